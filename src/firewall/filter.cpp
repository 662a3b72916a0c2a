// The filter section of the rule buffer: chain declarations, INPUT, FORWARD,
// a few OUTPUT rules and the helper chains (flood limits, port scans,
// brute-force limits, tarpit, logging).
#include "daemons.h"
#include "firewall.h"
#include "nvram.h"
#include "routing.h"
#include "settings.h"
#include "utils.h"

#include <cstdlib>
#include <cstring>

// Writes the iptables filter table into the rule buffer as text, from the chain declarations to
// COMMIT. filter_table_rules drives it: it declares chains, fills the helper chains, then takes
// one of two paths, the full INPUT and FORWARD rules while the WAN is active or a reduced set
// while it is not, and ends with the tarpit and logging chains. The first rule that gives a
// verdict decides a packet, so the order of the calls is itself the policy. The context is passed
// as const; besides rule text the code adds actions such as module loads, and it merges the lines
// deferred in fwbuf into FORWARD.
#define ACCEPT_T log_accept.c_str()
#define DROP_T log_drop.c_str()
#define TCPREJ_T log_tcpreject.c_str()

// Interfaces of the interface list other than the LAN interface and every
// WAN-side one (names of at most 79 characters): these loops accept, and a
// WAN-side interface must never get an accept of its own from them.
template <class F> static void each_other_if(const fw_context &c, F fn)
{
    std::string word;
    foreach (word, c.iflist.c_str(), next) {
        // Names that fail here are skipped without a log line, unlike in each_listed_ifname.
        if (word.size() > 79 || word == c.face || word == c.lanif || fw_is_wanside(c, word) ||
            !fw_valid_ifname(word.c_str()))
            continue;
        // The pointer is good only for this call, since the next word reuses the string; a
        // callback must not keep it.
        fn(word.c_str());
    }
}

// Serves three chains. With forward set and a WAN present, a bridge is accepted towards the WAN
// only; with forward set but no WAN, the last branch accepts whatever comes in from it. OUTPUT
// matches the bridge with -o, because locally sent packets have no input interface. Every call
// also adds the address action again for each bridge it handles.
void extra_bridge_rules(const fw_context &c, const char *chain, int forward)
{
    std::string entry, buf;
    foreach (entry, nvram_safe_get("bridges"), next) {
        if (entry.size() > 255) {
            fw_log_bad("bridges", entry.c_str());
            continue;
        }
        const char *name = getentrybyidx(buf, entry.c_str(), 0);
        // An entry without a name ends the whole list, while a name that is merely invalid costs
        // just its own entry.
        if (!name || !*name)
            break;
        std::string br = name;
        if (!fw_valid_ifname(br.c_str())) {
            fw_log_bad("bridges", entry.c_str());
            continue;
        }
        if (!ifexists(br.c_str()))
            continue;
        const char *ip = nvram_nget("%s_ipaddr", br.c_str());
        const char *mask = nvram_nget("%s_netmask", br.c_str());
        if (parse_ipv4(ip, nullptr) < 0 || parse_ipv4(mask, nullptr) < 0 || !strcmp(ip, "0.0.0.0") ||
            !strcmp(mask, "0.0.0.0"))
            fw_action_add(FWA_IFCONFIG, {br});
        else
            fw_action_add(FWA_IFCONFIG, {br, ip, mask});
        if (forward && !c.wanif.empty())
            ipt_forward("-i %s -o %s -j %s", br.c_str(), c.wanif.c_str(), ACCEPT_T);
        else if (!strcmp(chain, "OUTPUT"))
            ipt_append("%s -o %s -j %s", chain, br.c_str(), ACCEPT_T);
        else
            ipt_append("%s -i %s -j %s", chain, br.c_str(), ACCEPT_T);
    }
}

// An isolated interface keeps DHCP and DNS to the router and loses every other new connection. The
// three accepts must stand ahead of the drop, and the drop ahead of the routed accept below, which
// would otherwise let everything in.
static void isolation_input_rules(const char *ifn)
{
    if (nvram_nmatch("1", "%s_isolation", ifn)) {
        ipt_input("-i %s -p udp --dport 67 -j %s", ifn, ACCEPT_T);
        ipt_input("-i %s -p udp --dport 53 -j %s", ifn, ACCEPT_T);
        ipt_input("-i %s -p tcp --dport 53 -j %s", ifn, ACCEPT_T);
        ipt_input("-i %s -m state --state NEW -j %s", ifn, DROP_T);
    }
    if (is_routed_if(ifn))
        ipt_input("-i %s -j %s", ifn, ACCEPT_T);
}

// Takes a plain function pointer, so its callers can pass only lambdas without captures;
// each_other_if is a template and has no such limit.
static void each_listed_ifname(const char *key, void (*fn)(const char *))
{
    std::string word;
    foreach (word, nvram_safe_get(key), next) {
        if (!fw_valid_ifname(word.c_str())) {
            fw_log_bad(key, word.c_str());
            continue;
        }
        fn(word.c_str());
    }
}

// The interfaces under the face (the port a PPPoE, PPTP or L2TP session
// runs over, often with a DHCP lease of its own) get the DHCP server's
// answer and, for PPTP, the tunnel's GRE; nothing else of their own.
static void underlay_rules(const fw_context &c)
{
    for (const std::string &u : c.wanside) {
        // The WAN interface may be in this list too; its own rules are written by the callers.
        if (u == c.wanif)
            continue;
        ipt_input("-i %s -p udp --sport 67 --dport 68 -j %s", u.c_str(), ACCEPT_T);
        if (nvram_match("wan_proto", "pptp"))
            ipt_input("-i %s -p 47 -j %s", u.c_str(), ACCEPT_T);
    }
}

// Runs only with the filter on and in gateway mode, after the jump to SECURITY. A new INPUT rule
// has to go ahead of the tarpit jump near the end, which lets nothing past it.
static void input_rules(const fw_context &c)
{
    const char *W = c.wanif.c_str();
    const char *L = c.lanif.c_str();
    const char *lan = c.lanaddr.c_str();
    bool haveW = !c.wanif.empty();

    // Stands first so that replies and running connections are settled here. The rules below
    // therefore judge mostly new connections, and the logbrute jumps count connection attempts
    // rather than every packet of a session.
    ipt_input("-m state --state RELATED,ESTABLISHED -j %s", ACCEPT_T);
    if (nvram_matchi("filter_invalid", 1))
        ipt_input("-m state --state INVALID -j %s", DROP_T);
    if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) {
        if (const char *tv = fw_get_ifname("tvnicfrom"))
            ipt_input("-i %s -j %s", tv, ACCEPT_T);
    }
    if (haveW) {
        // Must precede the accept for port 1723 further down: a source under the limit returns
        // from logbrute and goes on to that accept.
        if (nvram_matchi("pptpd_enable", 1) && nvram_matchi("limit_pptp", 1))
            ipt_input("-i %s -p tcp --dport %d -j logbrute", W, 1723);
        if (nvram_match("wan_proto", "dhcp") || nvram_match("wan_proto", "dhcp_auth"))
            ipt_input("-i %s -p udp --sport 67 --dport 68 -j %s", W, ACCEPT_T);
        // The login server's heartbeats while the heartbeat login stands
        // (hb_connect records it, its end clears it): a build without them
        // would drop the link.
        if (nvram_match("wan_proto", "heartbeat") && !c.wanaddr.empty()) {
            const char *server = fw_get_addr("hb_login_ip");
            const char *port = fw_get_port("hb_login_port");
            if (server && port)
                ipt_input("-i %s -p udp -s %s -d %s --dport %s -j %s", W, server, c.wanaddr.c_str(), port,
                          ACCEPT_T);
        }
    }
    underlay_rules(c);
    if (nvram_matchi("pptpd_enable", 1) || nvram_matchi("pptpd_client_enable", 1) || nvram_match("wan_proto", "pptp")) {
        if (haveW) {
            ipt_input("-i %s -p tcp --dport %d -j %s", W, 1723, ACCEPT_T);
            ipt_input("-i %s -p 47 -j %s", W, ACCEPT_T);
        }
        // Under lockdown the LAN may send only DHCP requests to the router. The drop comes before
        // the general LAN accept below, so that accept never sees these packets; connections
        // already established still pass through the first rule.
        if (nvram_matchi("pptpd_lockdown", 1)) {
            ipt_input("-i %s -p udp --sport 67 --dport 68 -j %s", L, ACCEPT_T);
            ipt_input("-i %s -j %s", L, DROP_T);
        }
    }
    if (nvram_matchi("openvpn_enable", 1)) {
        const char *proto = nvram_safe_get("openvpn_proto");
        // Only the server forms open a port: "udp4" gives -p udp and "tcp6-server" gives -p tcp,
        // while a value such as "tcp-client" sets neither flag and opens nothing.
        bool udp = !strcmp(proto, "udp") || !strcmp(proto, "udp4") || !strcmp(proto, "udp6");
        bool tcp = !strcmp(proto, "tcp-server") || !strcmp(proto, "tcp4-server") || !strcmp(proto, "tcp6-server");
        if ((udp || tcp) && haveW) {
            if (const char *port = fw_get_port("openvpn_port"))
                ipt_input("-i %s -p %s --dport %s -j %s", W, udp ? "udp" : "tcp", port, ACCEPT_T);
        }
        // The digit in the format follows the string, so both rules name tun2. The FORWARD accept
        // is written before forward_chain_rules runs and so stands ahead of everything that method
        // adds, its drops included.
        if (nvram_match("openvpn_tuntap", "tun")) {
            ipt_input("-i %s2 -j %s", "tun", ACCEPT_T);
            ipt_forward("-i %s2 -j %s", "tun", ACCEPT_T);
        }
    }
    // The WAN's RIP port opens for a version ripd takes routes by; an unset
    // or malformed setting takes none, so it opens nothing.
    const char *wan_rip = haveW && c.wan_active ? rip_version("dr_wan_rx") : nullptr;
    if (wan_rip && strcmp(wan_rip, "0"))
        ipt_input("-p udp -i %s --dport %d -j %s", W, 520, ACCEPT_T);
    if (nvram_invmatchi("dr_lan_rx", 0))
        ipt_input("-p udp -i %s --dport %d -j %s", L, 520, ACCEPT_T);
    // These drops have to come before the no_firewall_if and routed-interface accepts below, which
    // would take the RIP packets first.
    each_listed_ifname("no_route_if",
                       [](const char *n) { ipt_input("-p udp -i %s --dport %d -j %s", n, 520, DROP_T); });
    if (haveW) {
        if (nvram_matchi("ipv6_enable", 1))
            ipt_input("-i %s -p 41 -j %s", W, ACCEPT_T);
        if (nvram_match("wk_mode", "ospf"))
            ipt_input("-i %s -p ospf -j %s", W, ACCEPT_T);
        if (nvram_match("wk_mode", "bgp"))
            ipt_input("-i %s -p tcp --dport 179 -j %s", W, ACCEPT_T);
        if (nvram_match("wk_mode", "olsr"))
            ipt_input("-i %s -p udp --dport 698 -j %s", W, ACCEPT_T);
    }
    if (nvram_matchi("wl0_br1_enable", 1) && nvram_invmatchi("wl0_br1_nat", 1) && nvram_invmatchi("wl0_br1_nat", 2))
        ipt_input("-i br1 -j %s", ACCEPT_T);
    if (nvram_matchi("wl1_br1_enable", 1) && nvram_invmatchi("wl1_br1_nat", 1) && nvram_invmatchi("wl1_br1_nat", 2))
        ipt_input("-i br1 -j %s", ACCEPT_T);
    // Remote management reaches the router only through its DNAT rules,
    // which carry the allowed sources: a WAN neighbour that routes to the
    // LAN address directly matches none of these.
    if (haveW && !c.lanaddr.empty()) {
        if (c.remote_web)
            ipt_input("-i %s -p tcp -d %s --dport %d -m conntrack --ctstate DNAT -j %s", W, lan, c.web_lanport,
                      ACCEPT_T);
        if (c.remote_ssh) {
            // The filter table sees a packet after DNAT has rewritten it, so the rule names the
            // port sshd listens on and not the one the remote side used.
            int sp = sshd_listen_port();
            if (nvram_matchi("limit_ssh", 1))
                ipt_input("-i %s -p tcp -d %s --dport %d -m conntrack --ctstate DNAT -j logbrute", W, lan, sp);
            ipt_input("-i %s -p tcp -d %s --dport %d -m conntrack --ctstate DNAT -j %s", W, lan, sp, ACCEPT_T);
        }
        if (c.remote_telnet) {
            if (nvram_matchi("limit_telnet", 1))
                ipt_input("-i %s -p tcp -d %s --dport 23 -m conntrack --ctstate DNAT -j logbrute", W, lan);
            ipt_input("-i %s -p tcp -d %s --dport 23 -m conntrack --ctstate DNAT -j %s", W, lan, ACCEPT_T);
        }
    }
    if (haveW) {
        // Dropping ICMP here leaves the router's own pings working, as their replies already
        // matched the ESTABLISHED rule at the top.
        if (c.wan_active)
            ipt_input("-i %s -p icmp -j %s", W, nvram_matchi("block_wan", 1) ? DROP_T : ACCEPT_T);
        ipt_input("-i %s -p igmp -j %s", W, doMultiCast() ? ACCEPT_T : DROP_T);
        if (nvram_matchi("snmpd_enable", 1) && nvram_matchi("block_snmp", 0))
            ipt_input("-i %s -p udp --dport 161 -j %s", W, ACCEPT_T);
        if (nvram_matchi("block_ident", 0))
            ipt_input("-i %s -p tcp --dport %d -j %s", W, 113, ACCEPT_T);
    }
    ipt_input("-i lo -m state --state NEW -j ACCEPT");
    ipt_input("-i %s -m state --state NEW -j %s", L, ACCEPT_T);
    // Comes before the isolation rules, so for an interface that is both listed here and isolated,
    // this accept wins for new connections to the router.
    each_listed_ifname("no_firewall_if",
                       [](const char *n) { ipt_input("-i %s -m state --state NEW -j %s", n, ACCEPT_T); });
    each_other_if(c, isolation_input_rules);
    extra_bridge_rules(c, "INPUT", 0);
    // The tarpit chain ends in a drop, which closes INPUT for whatever no earlier rule accepted.
    // Its own rules are appended later by filter_table_rules; a jump needs only the chain's
    // declaration to come first.
    ipt_input("-j %s", "tarpit");
    if (nvram_matchi("wl0_br1_enable", 1) && nvram_invmatchi("wl0_br1_nat", 1) && nvram_invmatchi("wl_br1_nat", 2))
        ipt_append("OUTPUT -o br1 -j %s", ACCEPT_T);
    if (nvram_matchi("wl1_br1_enable", 1) && nvram_invmatchi("wl1_br1_nat", 1) && nvram_invmatchi("wl_br1_nat", 2))
        ipt_append("OUTPUT -o br1 -j %s", ACCEPT_T);
    extra_bridge_rules(c, "OUTPUT", 0);
}

// Tells forward_chain_rules where to put its accept for established connections. One filled host
// or URL list, or one rule whose text starts with $STAT:1 or $STAT:2, among the 20 groups is
// enough; a host or URL list counts whatever the status of its rule. The results of nvram_nget are
// read directly, so they must not be null.
static bool access_rules_present(void)
{
    for (int n = 1; n <= 20; n++) {
        if (*nvram_nget("filter_web_host%d", n) || *nvram_nget("filter_web_url%d", n))
            return true;
        const char *r = nvram_nget("filter_rule%d", n);
        if (!strncmp(r, "$STAT:1", 7) || !strncmp(r, "$STAT:2", 7))
            return true;
    }
    return false;
}

// The first rule drops a source recorded within the given seconds; --rcheck does not renew the
// time, so the ban runs from when the source was recorded. A source that gets past it has no
// recent record, and the second rule, which has no target, erases any old one. A TCP packet to
// port 139 then records the source and goes to the portscan chain. The callers use 86400 seconds
// (a day) for INPUT and 3600 (an hour) for FORWARD, both on the same list.
static void portscan_rules(const char *emitter_chain, const char *W, int seconds)
{
    // Any name other than INPUT writes to FORWARD.
    auto emit = !strcmp(emitter_chain, "INPUT") ? ipt_input : ipt_forward;
    emit("-i %s -m recent --name portscan --rcheck --seconds %d -j %s", W, seconds, DROP_T);
    emit("-i %s -m recent --name portscan --remove", W);
    emit("-i %s -p tcp -m tcp --dport 139 -m recent --name portscan --set -j %s", W, "portscan");
    emit("-i %s -m psd --psd-weight-threshold 15 --psd-hi-ports-weight 3 -j %s", W, DROP_T);
}

// Runs whenever the WAN is active, with the filter on or off; filter_on guards the parts that
// belong to the filter alone. The order runs from drops that must beat the accept for established
// traffic, through the lan2wan checks, to the accepts for new connections and the closing tarpit.
void forward_chain_rules(const fw_context &c)
{
    const char *W = c.wanif.c_str();
    const char *L = c.lanif.c_str();
    const char *lan = c.lanaddr.c_str();
    bool haveW = !c.wanif.empty();
    bool filter_on = nvram_invmatch("filter", "off");

    if (nvram_matchi("chilli_enable", 1) || nvram_matchi("hotss_enable", 1)) {
        const char *I = fw_get_ifname(nvram_matchi("hotss_enable", 1) ? "hotss_interface" : "chilli_interface");
        if (I) {
            fw_action_add(FWA_INSMOD, {"xt_coova"});
            ipt_forward("-i %s -m coova --name chilli -j ACCEPT", I);
            ipt_forward("-o %s -m coova --name chilli --dest -j ACCEPT", I);
        }
    }
    if (nvram_matchi("block_portscan", 1) && haveW)
        portscan_rules("FORWARD", W, 3600);
    ipt_forward("-j SECURITY");
    bool access = access_rules_present();
    // Placed ahead of the accept for established traffic, so connections already leaving by the
    // WAN are cut as well, not just new ones.
    if (nvram_matchi("openvpncl_enable", 1) && nvram_matchi("openvpncl_killswitch", 1) &&
        nvram_invmatch("openvpncl_spbr", "1") && haveW) {
        ipt_forward("-o %s -j %s", W, DROP_T);
        yl_loginfo("openvpn", "General Killswitch for OpenVPN enabled via Firewall");
    }
    // Keeps isolated interfaces from opening connections into the LAN. It has to come before their
    // general accept for new connections further down; replies to the LAN are not NEW and pass.
    if (!c.lanaddr.empty())
        each_other_if(c, [&](const char *ifn) {
            if (nvram_nmatch("1", "%s_isolation", ifn))
                ipt_forward("-i %s -d %s/%s -m state --state NEW -j %s", ifn, lan, c.lanmask.c_str(), DROP_T);
        });
    // Without access rules, established traffic is accepted early and skips the checks below. With
    // them, the same accept is written after the lan2wan jump instead, so that later packets of a
    // connection are still examined: an HTTP request, for instance, is sent only after the
    // handshake, when the connection already counts as established.
    if (!access)
        ipt_forward("-m state --state RELATED,ESTABLISHED -j %s", ACCEPT_T);
    if (nvram_matchi("filter_invalid", 1) && haveW) {
        if (const char *wa = fw_get_addr("wan_ipaddr"))
            ipt_forward("! -s %s -o %s -p tcp -m state --state INVALID -j %s", wa, W, "tarpit");
    }
    ipt_forward("-j upnp");
    if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) {
        if (const char *tv = fw_get_ifname("tvnicfrom")) {
            ipt_forward("-i %s -j %s", tv, ACCEPT_T);
            ipt_forward("-o %s -j %s", tv, ACCEPT_T);
        }
    }
    each_other_if(c, [](const char *ifn) {
        if (is_routed_if(ifn) && nvram_nmatch("1", "%s_nat", ifn))
            ipt_forward("-i %s -j lan2wan", ifn);
    });
    ipt_forward("-j lan2wan");
    if (filter_on && c.webfilter && haveW) {
        fw_action_add(FWA_INSMOD, {"ipt_webstr"});
        ipt_forward("-i %s -o %s -p tcp -m webstr --content %d -j %s", L, W, c.webfilter, TCPREJ_T);
    }
    if (access)
        ipt_forward("-m state --state RELATED,ESTABLISHED -j %s", ACCEPT_T);
    ipt_forward("-i %s -o %s -j %s", L, L, ACCEPT_T);
    // LAN to LAN traffic was accepted just above. What else comes from the LAN ends here, so under
    // lockdown the later rules that match the LAN as input see nothing.
    if (nvram_matchi("pptpd_lockdown", 1))
        ipt_forward("-i %s -j %s", L, DROP_T);
    if (filter_on) {
        static const char *const protos[] = {"tcp", "udp", "both", nullptr};
        static const entry_field fields[] = {{FT_CHOICE, 0, 0, false, protos}, {FT_PORT}, {FT_PORT}};
        std::string entry, b0;
        foreach (entry, nvram_safe_get("filter_port"), next) {
            // Switched-off entries are passed over before parsing, because "disable" is not among
            // the allowed protocols and would be logged as a bad entry.
            const char *proto = getentrybyidx(b0, entry.c_str(), 0);
            if (entry.size() <= 254 && proto && !strcmp(proto, "disable"))
                continue;
            std::vector<entry_value> v;
            // Both ports must be valid and in rising order. An entry "both" with ports 6881 and
            // 6889 yields two rules for 6881:6889, TCP to the tarpit chain and UDP to the drop
            // target.
            if (entry.size() > 254 || parse_entry(entry.c_str(), "><:,", fields, 3, v) < 0 || v[1].num > v[2].num) {
                fw_log_bad("filter_port", entry.c_str());
                continue;
            }
            const char *first = v[1].text.c_str(), *last = v[2].text.c_str();
            if (!strcmp(proto, "tcp") || !strcmp(proto, "both"))
                ipt_forward("-i %s -p tcp --dport %s:%s -j %s", L, first, last, "tarpit");
            if (!strcmp(proto, "udp") || !strcmp(proto, "both"))
                ipt_forward("-i %s -p udp --dport %s:%s -j %s", L, first, last, DROP_T);
        }
    }
    if (nvram_match("wk_mode", "ospf")) {
        ipt_forward("-p ospf -j %s", ACCEPT_T);
    } else if (nvram_match("wk_mode", "bgp")) {
        ipt_forward("-p tcp --sport 179 -j %s", ACCEPT_T);
        ipt_forward("-p tcp --dport 179 -j %s", ACCEPT_T);
    } else if (nvram_match("wk_mode", "olsr")) {
        ipt_forward("-p udp --dport 698 -j %s", ACCEPT_T);
        ipt_forward("-p udp --sport 698 -j %s", ACCEPT_T);
    }
    // The value 1 lets br0 open connections to br1 and passes only replies back; 2 is the reverse.
    // With any other value just the direction from br1 to br0 is accepted here.
    if (nvram_matchi("wl0_br1_enable", 1)) {
        if (nvram_matchi("wl0_br1_nat", 1)) {
            ipt_forward("-i br0 -o br1 -j %s", ACCEPT_T);
            ipt_forward("-o br0 -i br1 -m state --state ESTABLISHED,RELATED -j %s", ACCEPT_T);
        } else if (nvram_matchi("wl0_br1_nat", 2)) {
            ipt_forward("-o br0 -i br1 -j %s", ACCEPT_T);
            ipt_forward("-i br0 -o br1 -m state --state ESTABLISHED,RELATED -j %s", ACCEPT_T);
        } else {
            ipt_forward("-i br1 -o br0 -j %s", ACCEPT_T);
        }
        if (!c.face.empty())
            ipt_forward("-i br1 -o %s -j %s", c.face.c_str(), ACCEPT_T);
    }
    if (nvram_states("pptp_pass"))
        fw_action_add(FWA_VPNMODULES, {});
    if (filter_on && haveW) {
        if (nvram_matchi("pptp_pass", 1) && !c.lanaddr.empty()) {
            ipt_forward("-o %s -s %s/%d -p tcp --dport %d -j %s", W, lan, c.lanbits, 1723, ACCEPT_T);
            ipt_forward("-o %s -s %s/%d -p gre -j %s", W, lan, c.lanbits, ACCEPT_T);
        }
        // A value of 0 blocks the protocol. The L2TP and IPsec rules below send UDP to the same
        // chain, where the TARPIT rule matches only TCP, so UDP falls through to the drop.
        if (nvram_matchi("pptp_pass", 0))
            ipt_forward("-o %s -p tcp --dport %d -j %s", W, 1723, "tarpit");
        if (nvram_matchi("l2tp_pass", 0))
            ipt_forward("-o %s -p udp --dport %d -j %s", W, 1701, "tarpit");
        if (nvram_matchi("ipsec_pass", 0))
            ipt_forward("-o %s -p udp --dport %d -j %s", W, 500, "tarpit");
    }
    bool tv = (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) ||
              ((nvram_match("wan_proto", "pptp") || nvram_match("wan_proto", "l2tp") ||
                nvram_match("wan_proto", "pppoe_dual")) &&
               nvram_matchi("pptp_iptv", 1) && nvram_exists("tvnicfrom"));
    if (doMultiCast() > 0) {
        // If the TV setup applies but its interface name is refused, no multicast accept is
        // written, not even for the WAN.
        const char *tvif = tv ? fw_get_ifname("tvnicfrom") : nullptr;
        if (tvif)
            ipt_forward("-i %s -p udp --destination %s -j %s", tvif, "224.0.0.0/4", ACCEPT_T);
        else if (!tv && haveW)
            ipt_forward("-i %s -p udp --destination %s -j %s", W, "224.0.0.0/4", ACCEPT_T);
    }
    // Deferred lines get their place here: behind the lan2wan checks and the blocked ports, ahead
    // of the accepts for new connections and the closing tarpit. Clearing the block and its flag
    // keeps it from being written twice.
    if (fwbuf.deferred_open) {
        // The block ends in its own line break; the emitter's one follows.
        // Appended as it is: every deferred line was checked to be one
        // whole line when it was added.
        if (!fwbuf.deferred.empty()) {
            fwbuf.text += fwbuf.deferred;
            fwbuf.text += '\n';
        }
        fwbuf.deferred.clear();
        fwbuf.deferred_open = false;
    }
    if (haveW) {
        ipt_forward("-i %s -o %s -j TRIGGER --trigger-type in", W, L);
        ipt_forward("-i %s -j trigger_out", L);
    }
    // The prefix and the setting are joined with nothing between them, so "192.168.1." and "50"
    // give 192.168.1.50. Only connections that were redirected by DNAT match.
    if (c.dmz)
        ipt_forward("-o %s -d %s%s -m conntrack --ctstate DNAT -j %s", L, c.lanprefix.c_str(),
                    nvram_safe_get("dmz_ipaddr"), ACCEPT_T);
    each_other_if(c, [&](const char *ifn) {
        if (nvram_nmatch("1", "%s_isolation", ifn)) {
            ipt_forward("-i br0 -o %s -m state --state NEW -j %s", ifn, DROP_T);
            // Inserted at the head of INPUT although the rest of INPUT is already written:
            // appended, it would stand behind the isolation drop and the tarpit jump and never
            // match.
            if (nvram_matchi("privoxy_transp_enable", 1) && !c.lanaddr.empty())
                ipt_line("-I INPUT -i %s -d %s/%s -p tcp --dport 8118 -j %s", ifn, lan, c.lanmask.c_str(),
                         ACCEPT_T);
        }
        if (haveW) {
            ipt_forward("-i %s -o %s -j TRIGGER --trigger-type in", W, ifn);
            ipt_forward("-i %s -j trigger_out", ifn);
            // Names no output interface, so it is the earlier isolation drops that keep an
            // isolated interface out of the LAN.
            ipt_forward("-i %s -m state --state NEW -j %s", ifn, ACCEPT_T);
        }
    });
    ipt_forward("-i %s -m state --state NEW -j %s", L, ACCEPT_T);
    extra_bridge_rules(c, "FORWARD", 1);
    // With the filter off there is no closing rule, and a packet that matched nothing falls to the
    // policy of the chain.
    if (filter_on)
        ipt_forward("-j %s", "tarpit");
    access_rules_pass(c.lanprefix.c_str());
    port_trigger_rules(nvram_safe_get("port_trigger"));
}

// Without a WAN address (from boot until the lease, whenever the ISP's
// DHCP or the PPP session is down) the filter closes just the same: the
// LAN keeps its DHCP, DNS and management, our other interfaces keep what
// they had, every WAN-side interface is dropped. Connection tracking is
// off then (raw_notrack_all), so these accepts match no state.
static void wan_down_rules(const fw_context &c)
{
    const char *W = c.wanif.c_str();
    const char *L = c.lanif.c_str();
    ipt_input("-j SECURITY");
    ipt_input("-m state --state RELATED,ESTABLISHED -j %s", ACCEPT_T);
    // Lets the DHCP server's answer in, without which the WAN could not get its lease and leave
    // this state.
    if (!c.wanif.empty() && (nvram_match("wan_proto", "dhcp") || nvram_match("wan_proto", "dhcp_auth")))
        ipt_input("-i %s -p udp --sport 67 --dport 68 -j %s", W, ACCEPT_T);
    underlay_rules(c);
    ipt_input("-i lo -j ACCEPT");
    ipt_input("-i %s -j %s", L, ACCEPT_T);
    each_listed_ifname("no_firewall_if", [](const char *n) { ipt_input("-i %s -j %s", n, ACCEPT_T); });
    each_other_if(c, [](const char *ifn) {
        if (nvram_nmatch("1", "%s_isolation", ifn)) {
            ipt_input("-i %s -p udp --dport 67 -j %s", ifn, ACCEPT_T);
            ipt_input("-i %s -p udp --dport 53 -j %s", ifn, ACCEPT_T);
            ipt_input("-i %s -p tcp --dport 53 -j %s", ifn, ACCEPT_T);
            // Drops everything that is left, not just NEW as in isolation_input_rules, because
            // untracked packets carry no such state.
            ipt_input("-i %s -j %s", ifn, DROP_T);
        } else if (is_routed_if(ifn)) {
            ipt_input("-i %s -j %s", ifn, ACCEPT_T);
        }
    });
    extra_bridge_rules(c, "INPUT", 0);
    ipt_input("-j %s", "tarpit");
    extra_bridge_rules(c, "OUTPUT", 0);

    ipt_forward("-m state --state RELATED,ESTABLISHED -j %s", ACCEPT_T);
    // Isolation is cut in both directions here, as replies cannot be told from new traffic without
    // tracking. Both drops must precede the two broad accepts that follow.
    if (!c.lanaddr.empty())
        each_other_if(c, [&](const char *ifn) {
            if (nvram_nmatch("1", "%s_isolation", ifn)) {
                ipt_forward("-i %s -d %s/%s -j %s", ifn, c.lanaddr.c_str(), c.lanmask.c_str(), DROP_T);
                ipt_forward("-i %s -o %s -j %s", L, ifn, DROP_T);
            }
        });
    ipt_forward("-i %s -j %s", L, ACCEPT_T);
    // WAN-side interfaces are left out by each_other_if, so what they send on goes to the tarpit
    // jump below.
    each_other_if(c, [&](const char *ifn) { ipt_forward("-i %s -j %s", ifn, ACCEPT_T); });
    ipt_forward("-j %s", "tarpit");
}

// Builds the whole table in the order iptables-restore needs: header, chain declarations, rules,
// COMMIT. A chain has to be declared before a rule jumps to it, so the optional chains are
// declared under settings that must cover every place that uses them.
void filter_table_rules(const fw_context &c)
{
    const char *W = c.wanif.c_str();
    bool haveW = !c.wanif.empty();

    ipt_line("%s", ipt_filter_header);
    if (c.log_level > 0)
        ipt_line(":logaccept - [0:0]\n:logdrop - [0:0]\n:logreject - [0:0]\n:logreject_tcp - [0:0]");
    ipt_line(":trigger_out - [0:0]\n:upnp - [0:0]\n:lan2wan - [0:0]");
    // The 20 pairs of group chains match the range that access_rules_present scans; change both
    // together.
    for (int n = 1; n <= 20; n++) {
        ipt_line(":grp_%d - [0:0]", n);
        ipt_line(":advgrp_%d - [0:0]", n);
    }
    // Has to cover each setting under which a rule jumps to logbrute, or iptables-restore would
    // refuse the table for an unknown chain.
    if (nvram_matchi("limit_telnet", 1) || nvram_matchi("limit_pptp", 1) || nvram_matchi("limit_ssh", 1) ||
        nvram_matchi("limit_ftp", 1)) {
        ipt_line(":logbrute - [0:0]");
        ipt_append("logbrute -m recent --set --name BRUTEFORCE --rsource");
        // A source still under the limit returns and meets the accept rule of its service. Beyond
        // it, the next rule lets one packet a minute through for all sources together, and the
        // rest are logged if asked and dropped.
        ipt_append("logbrute -m recent ! --update --seconds 60 --hitcount 4 --name BRUTEFORCE --rsource -j RETURN");
        ipt_append("logbrute -m limit --limit 1/min --limit-burst 1 -j RETURN");
        if (nvram_matchi("log_enable", 1) && nvram_matchi("log_dropped", 1))
            ipt_append("logbrute -j LOG --log-prefix \"[DROP BRUTEFORCE] : \" --log-tcp-options --log-ip-options");
        ipt_append("logbrute -j DROP");
    }
    ipt_append("portscan -j LOG --log-prefix \"portscan:\"");
    ipt_append("portscan -j %s", DROP_T);

    if (c.wan_active) {
        if (haveW) {
            if (nvram_matchi("block_syncflood", 1)) {
                // Has no target: it is there to purge entries older than 60 seconds from the list.
                // The rule after it records the SYN first and then counts, so with a hit count of
                // 100 the hundredth SYN from one source within 60 seconds is already dropped.
                ipt_security("-i %s -m recent --rcheck --name synflood --seconds 60 --reap", W);
                // the check names the list the rule fills (without a name
                // it reads the list DEFAULT, which nothing fills)
                ipt_security("-i %s -p tcp -m tcp --syn -m recent --set --name synflood -m recent --rcheck "
                             "--seconds 60 --hitcount %d --name synflood -j %s",
                             W, fw_get_num("tcp_maxhit", 1, FW_RECENT_MAXHIT, 100), DROP_T);
            }
            if (nvram_matchi("block_udpflood", 1)) {
                // Packets within the rate leave SECURITY for the chain that jumped to it, and the
                // surplus meets the drop below. The rate is shared by all senders: at 5 per
                // second, one more packet is allowed every 200 ms once the burst is spent.
                ipt_security("-i %s -p udp -m limit --limit %d/s -j RETURN", W,
                             fw_get_num("udp_maxhit", 1, FW_LIMIT_MAXRATE, 5));
                ipt_security("-i %s -p udp -j %s", W, DROP_T);
            }
            if (nvram_matchi("block_pod", 1)) {
                ipt_security("-i %s -p icmp --icmp-type 8 -m limit --limit %d/s -j RETURN", W,
                             fw_get_num("icmp_maxhit", 1, FW_LIMIT_MAXRATE, 5));
                ipt_security("-i %s -p icmp --icmp-type 8 -j %s", W, DROP_T);
            }
            if (nvram_matchi("block_portscan", 1))
                portscan_rules("INPUT", W, 86400);
        }
        ipt_input("-j SECURITY");
        // With the filter off or outside gateway mode INPUT gets no closing rule; only the
        // management ports listed below are shut on the WAN, each unless its remote access is on.
        if (nvram_invmatch("filter", "off") && c.gateway) {
            input_rules(c);
        } else if (haveW) {
            if (!c.remote_web) {
                if (const char *p = fw_get_port("http_wanport"))
                    ipt_input("-p tcp -i %s --dport %s -j %s", W, p, "tarpit");
                ipt_input("-p tcp -i %s --dport 80 -j %s", W, "tarpit");
                ipt_input("-p tcp -i %s --dport 443 -j %s", W, "tarpit");
                ipt_input("-p tcp -i %s --dport 69 -j %s", W, "tarpit");
            }
            if (!c.remote_ssh) {
                ipt_input("-i %s -p tcp --dport %d -j %s", W, sshd_listen_port(), "tarpit");
            }
            if (!c.remote_telnet)
                ipt_input("-p tcp -i %s --dport 23 -j %s", W, "tarpit");
        }
        forward_chain_rules(c);
    } else {
        wan_down_rules(c);
    }
    // TARPIT works on TCP alone, so the drop after it is needed for other protocols, and for TCP
    // too when the setting is off.
    if (nvram_match("block_tarpit", "1"))
        ipt_append("tarpit -p tcp -j TARPIT");
    ipt_append("tarpit -j %s", DROP_T);
    if (c.log_level > 0) {
        // LOG does not end a packet's way through the chain, so each logging chain needs its
        // verdict after the log rule. Matching NEW keeps this to about one line per connection.
        if (nvram_matchi("log_accepted", 1))
            ipt_append("logaccept -m state --state NEW -j LOG --log-prefix \"ACCEPT \" --log-tcp-sequence "
                       "--log-tcp-options --log-ip-options");
        ipt_append("logaccept -j ACCEPT");
        if (nvram_matchi("log_dropped", 1)) {
            ipt_append("logdrop -m state --state NEW -j LOG --log-prefix \"DROP \" --log-tcp-sequence "
                       "--log-tcp-options --log-ip-options");
            if (c.gateway && nvram_matchi("filter_invalid", 1))
                ipt_append("logdrop -m state --state INVALID -j LOG --log-prefix \"DROP \" --log-tcp-sequence "
                           "--log-tcp-options --log-ip-options");
        }
        ipt_append("logdrop -j DROP");
        if (nvram_matchi("log_rejected", 1)) {
            ipt_append("logreject -j LOG --log-prefix \"REJECT \" --log-ip-options");
            ipt_append("logreject_tcp -j LOG --log-prefix \"REJECT \" --log-tcp-sequence --log-tcp-options "
                       "--log-ip-options");
        }
        ipt_append("logreject -j REJECT");
        // A TCP reset can answer only TCP, and iptables refuses the option without -p tcp; a
        // packet of another protocol would return to the calling chain.
        ipt_append("logreject_tcp -p tcp -j REJECT --reject-with tcp-reset");
    }
    // iptables-restore puts the table in force only at this line.
    ipt_line("COMMIT");
}
