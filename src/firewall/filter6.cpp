// The IPv6 packet filter: default drop for traffic to and through the
// router, the protections of the IPv4 filter, the ICMPv6 that IPv6 needs to
// work. The filter table is replaced in one ip6tables-restore, so no
// instant passes with a drop policy and half the rules, or with no rules.
#include "daemons.h"
#include "firewall.h"
#include "nvram.h"
#include "settings.h"
#include "utils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <cstdarg>
#include <initializer_list>
#include <unistd.h>

// Builds the ip6tables filter table as one text and loads it, with fallbacks when the load fails.
// The builder appends line after line to a shared buffer, naming verdicts through the global log_*
// targets, so those must be set for the context's log level first. The apply step loads modules,
// probes the kernel, strips what it cannot take, restores the text and records it as the last good
// set. When the restore fails it tries that record, then a small closed filter, then bare DROP
// policies. Mangle rules and the IPv4 rules for tunnels are added afterwards by single commands.
#define IP6T_GOOD "/tmp/.ip6t.good"

namespace {

// The table under construction. One buffer serves the whole process, so each build has to clear it
// first and two builds must not overlap.
std::string text6;

void r6(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Appends exactly one restore line per call, newline included, so a format must not end in its
// own. The attribute above makes the compiler check arguments against the format.
void r6(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vstrcatf(text6, fmt, ap);
    va_end(ap);
    text6 += '\n';
}

// True when the setting equals one of the words exactly; an empty list gives false.
bool proto_is(const char *key, std::initializer_list<const char *> words)
{
    for (const char *w : words)
        if (nvram_match(key, w))
            return true;
    return false;
}

} // namespace

// Returns the complete filter table from *filter to COMMIT. The caller must have run
// fw_set_targets(c.log_level) before: with targets left from another level, rules could jump to
// logdrop or logreject while the chains are not declared here, and the restore would fail.
std::string firewall6_rules(const fw_context &c)
{
    text6.clear();
    std::string wbuf;
    const char *face = safe_get_wan_face(wbuf);
    // A missing or malformed name becomes empty, and has_wan then keeps out every rule that would
    // print it. A bare "-i" with no name would make the loader refuse the whole table, not just
    // that line.
    std::string W = face && fw_valid_ifname(face) ? face : "";
    const char *L = c.lanif.c_str();
    int level = c.log_level;
    // These point into the global strings, so fw_set_targets must not run again until the build is
    // finished.
    const char *D = log_drop.c_str(), *A = log_accept.c_str(), *R = log_reject.c_str();
    bool has_wan = !W.empty();
    const char *w = W.c_str();

    r6("*filter");
    r6(":INPUT DROP [0:0]");
    r6(":FORWARD DROP [0:0]");
    r6(":OUTPUT ACCEPT [0:0]");
    r6(":tarpit - [0:0]");
    r6(":portscan - [0:0]");
    r6(":SECURITY - [0:0]");
    // Same condition as in fw_set_targets: above 0 the drop and reject targets are chain names,
    // and a chain has to be declared before a rule can jump to it. Level 1 still accepts with
    // plain ACCEPT; logaccept is jumped to from level 2.
    if (level > 0) {
        r6(":logdrop - [0:0]");
        r6(":logaccept - [0:0]");
        r6(":logreject - [0:0]");
        r6(":logreject_tcp - [0:0]");
    }
    if (has_wan) {
        if (nvram_matchi("block_syncflood", 1)) {
            r6("-A SECURITY -i %s -m recent --rcheck --name synflood --seconds 60 --reap", w);
            // the check names the list the rule fills, as the IPv4 one does
            r6("-A SECURITY -i %s -p tcp -m tcp --syn -m recent --set --name synflood -m recent --rcheck "
               "--seconds 60 --hitcount %d --name synflood -j %s",
               w, fw_get_num("tcp_maxhit", 1, FW_RECENT_MAXHIT, 100), D);
        }
        // an empty or bad limit would leave the drop alone: all WAN UDP lost
        if (nvram_matchi("block_udpflood", 1)) {
            // RETURN has to stand before the drop: packets within the rate leave SECURITY and go
            // on through INPUT or FORWARD, where they still need an accept, and only the excess
            // falls to the next rule.
            r6("-A SECURITY -i %s -p udp -m limit --limit %d/s -j RETURN", w,
               fw_get_num("udp_maxhit", 1, FW_LIMIT_MAXRATE, 5));
            r6("-A SECURITY -i %s -p udp -j %s", w, D);
        }
        // Only echo requests (type 128) are limited. Neighbour discovery and the error messages
        // share the protocol number and must not be caught by this limit.
        if (nvram_matchi("block_pod", 1)) {
            r6("-A SECURITY -i %s -p ipv6-icmp --icmpv6-type 128 -m limit --limit %d/s -j RETURN", w,
               fw_get_num("icmp_maxhit", 1, FW_LIMIT_MAXRATE, 5));
            r6("-A SECURITY -i %s -p ipv6-icmp --icmpv6-type 128 -j %s", w, D);
        }
    }
    if (nvram_match("block_tarpit", "1"))
        r6("-A tarpit -p tcp -j TARPIT");
    // Ends the chain for whatever TARPIT did not take: everything that is not TCP, or all packets
    // when block_tarpit is off.
    r6("-A tarpit -j %s", D);
    // LOG does not end the walk, so the packet goes on to the drop below.
    r6("-A portscan -j LOG --log-prefix \"portscan:\"");
    r6("-A portscan -j %s", D);
    // The order carries the logic. A WAN packet to TCP port 139 puts its sender on the portscan
    // list and is logged and dropped. For the next 86400 seconds, one day, the first rule sends
    // whatever comes from that sender to tarpit. Once the day is over the first rule no longer
    // matches, and the second takes the address off the list.
    if (has_wan && nvram_matchi("block_portscan", 1)) {
        for (const char *ch : {"INPUT", "FORWARD"})
            r6("-A %s -i %s -m recent --name portscan --rcheck --seconds 86400 -j tarpit", ch, w);
        for (const char *ch : {"INPUT", "FORWARD"})
            r6("-A %s -i %s -m recent --name portscan --remove", ch, w);
        for (const char *ch : {"INPUT", "FORWARD"})
            r6("-A %s -i %s -p tcp -m tcp --dport 139 -m recent --name portscan --set -j portscan", ch, w);
        for (const char *ch : {"INPUT", "FORWARD"})
            r6("-A %s -i %s -m psd --psd-weight-threshold 15 --psd-hi-ports-weight 3 -j %s", ch, w, D);
    }
    // Both chains pass through SECURITY before any accept rule; placed lower, the limits would
    // miss packets already accepted.
    r6("-A INPUT -j SECURITY");
    r6("-A FORWARD -j SECURITY");
    // Routing header type 0 is dropped ahead of the conntrack accepts, so an established flow
    // cannot carry it either. OUTPUT needs the rule as well, its policy being ACCEPT.
    for (const char *ch : {"INPUT", "FORWARD", "OUTPUT"})
        r6("-A %s -m rt --rt-type 0 -j %s", ch, D);
    r6("-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j %s", A);
    if (nvram_matchi("filter_invalid", 1))
        r6("-A INPUT -m conntrack --ctstate INVALID -j %s", D);
    if (has_wan) {
        // The port is the one the web server itself listens on, since no rule here translates a
        // WAN port to it.
        if (c.remote_web)
            r6("-A INPUT -i %s -p tcp --dport %d -j %s", w, c.web_lanport, A);
        if (c.remote_ssh)
            r6("-A INPUT -i %s -p tcp --dport %d -j %s", w, sshd_listen_port(), A);
        if (c.remote_telnet)
            r6("-A INPUT -i %s -p tcp --dport 23 -j %s", w, A);
    }
    r6("-A INPUT -i lo -j %s", A);
    // The loopback address is only genuine on lo, so as a source on another interface it is
    // forged.
    r6("-A INPUT ! -i lo -s ::1/128 -j tarpit");
    r6("-A FORWARD -s ::1/128 -j tarpit");
    if (has_wan) {
        r6("-A INPUT -i %s -s fc00::/7 -j tarpit", w);
        r6("-A FORWARD -i %s -s fc00::/7 -j tarpit", w);
    }
    r6("-A FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -j %s", A);
    // The DHCPv6 client's replies. Servers need not answer from their
    // own port (wide-dhcpv6's server answers from another), and a source port
    // is the sender's choice anyway: the client's port is what counts.
    r6("-A INPUT -p udp --dport 546 -m conntrack --ctstate NEW -j %s", A);
    r6("-A INPUT -i %s -j %s", L, A);
    // Only the opening packet of a flow from the LAN needs this; the rest, in both directions,
    // matches the RELATED,ESTABLISHED rule above.
    r6("-A FORWARD -m conntrack --ctstate NEW -i %s -j %s", L, A);
    std::string name;
    // Opens the router and forwarding to the other routed interfaces. Names on the WAN side must
    // be skipped here, since a match would accept everything arriving there; the LAN and the face
    // are left out as they have rules of their own.
    foreach (name, c.iflist.c_str(), next) {
        if (name.size() > 31 || name == W || name == c.lanif || fw_is_wanside(c, name) ||
            !fw_valid_ifname(name.c_str()) || !is_routed_if(name.c_str()))
            continue;
        r6("-A FORWARD -m conntrack --ctstate NEW -i %s -j %s", name.c_str(), A);
        r6("-A INPUT -i %s -j %s", name.c_str(), A);
    }
    for (int t : {1, 2, 3, 4, 128, 129})
        r6("-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type %d -j %s", t, A);
    // Neighbour discovery is valid only with hop limit 255. Each router on the way lowers the
    // value, so 255 proves the sender is on the same link.
    for (int t : {133, 134, 135, 136, 141, 142})
        r6("-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type %d -m hl --hl-eq 255 -j %s", t, A);
    // Multicast listener messages are sent from link-local addresses, so any other source is not
    // accepted here.
    for (int t : {130, 131, 132, 143})
        r6("-A INPUT -s fe80::/10 -p ipv6-icmp -m icmp6 --icmpv6-type %d -j %s", t, A);
    for (int t : {148, 149})
        r6("-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type %d -m hl --hl-eq 255 -j %s", t, A);
    for (int t : {151, 152, 153})
        r6("-A INPUT -s fe80::/10 -p ipv6-icmp -m icmp6 --icmpv6-type %d -m hl --hl-eq 1 -j %s", t, A);
    for (int t : {144, 145, 146, 147})
        r6("-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type %d -j %s", t, A);
    // Link-local and multicast senders are the LAN's; from the WAN only the
    // ICMPv6 above (neighbour discovery, router adverts, MLD) and the DHCPv6
    // reply come in. The WAN side is more than the face: with PPPoE, PPTP
    // or L2TP the ISP's neighbours reach the physical port directly, and
    // its link-local address answers for every service of the router.
    for (const std::string &side : c.wanside)
        if (side != W && side.size() <= 31)
            r6("-A INPUT -i %s -j %s", side.c_str(), D);
    // With no WAN face to except (a malformed or empty WAN name), the ISP's
    // port is still there under some name: nothing is let in by address.
    if (has_wan) {
        // The drops above must come first. With ppp0 as the face and eth1 as its physical port, "!
        // -i ppp0" also matches eth1, and a link-local sender there would be let in if eth1 had
        // not been dropped already.
        r6("-A INPUT ! -i %s -s fe80::/10 -j %s", w, A);
        r6("-A INPUT ! -i %s -d ff00::/8 -j %s", w, A);
    }
    for (int t : {1, 2, 3, 4, 128, 129})
        r6("-A FORWARD -p ipv6-icmp -m icmp6 --icmpv6-type %d -j %s", t, A);
    if (nvram_match("ipv6_typ", "ipv6in4"))
        r6("-A FORWARD -o ip6tun -j %s", A);

    bool open = nvram_match("filter", "off") || nvram_match("wan_proto", "disabled");
    bool chains = level > 0;
    // With the filter off or no WAN, an accept inserted at the top of each chain decides before
    // any rule below is reached. Otherwise a final reject answers what nothing matched, so the
    // sender gets an error and not the silence of the DROP policy.
    if (open) {
        r6("-I INPUT -j %s", A);
        r6("-I FORWARD -j %s", A);
    } else if (level == 0) {
        r6("-A INPUT -j REJECT --reject-with icmp6-adm-prohibited");
        r6("-A FORWARD -j REJECT --reject-with icmp6-adm-prohibited");
    } else {
        r6("-A INPUT -j %s", R);
        r6("-A FORWARD -j %s", R);
    }
    // The chains can be filled this late because the table takes effect as a whole at COMMIT; only
    // the declarations had to precede the jumps.
    if (chains) {
        if (nvram_matchi("log_accepted", 1))
            r6("-A logaccept -m state --state NEW -j LOG --log-prefix \"ACCEPT \" --log-tcp-sequence "
               "--log-tcp-options --log-ip-options");
        // Stands outside the log_accepted test: without a final verdict, packets sent here would
        // return to the calling chain unaccepted. The same holds for the closing rules of logdrop
        // and logreject.
        r6("-A logaccept -j ACCEPT");
        if (nvram_matchi("log_dropped", 1)) {
            r6("-A logdrop -m state --state NEW -j LOG --log-prefix \"DROP \" --log-tcp-sequence "
               "--log-tcp-options --log-ip-options");
            if (c.gateway && nvram_matchi("filter_invalid", 1))
                r6("-A logdrop -m state --state INVALID -j LOG --log-prefix \"DROP \" --log-tcp-sequence "
                   "--log-tcp-options --log-ip-options");
        }
        r6("-A logdrop -j DROP");
        if (nvram_matchi("log_rejected", 1)) {
            r6("-A logreject -j LOG --log-prefix \"REJECT \" --log-ip-options");
            r6("-A logreject_tcp -j LOG --log-prefix \"REJECT \" --log-tcp-sequence --log-tcp-options "
               "--log-ip-options");
        }
        r6("-A logreject_tcp -p tcp -j REJECT --reject-with icmp6-adm-prohibited");
        r6("-A logreject -j REJECT");
    }
    // These rules use -I and so land at the top, ahead of SECURITY and the tarpit rules. An
    // unusable port gives a null pointer and leaves out the port rule, but not the tun2 ones.
    if (nvram_matchi("openvpn_enable", 1) && !nvram_empty("openvpn_v6netmask") && nvram_matchi("ipv6_enable", 1)) {
        const char *port = fw_get_port("openvpn_port");
        if (port && has_wan && proto_is("openvpn_proto", {"udp", "udp6"}))
            r6("-I INPUT -p udp --dport %s -i %s -j %s", port, w, A);
        if (port && has_wan && proto_is("openvpn_proto", {"tcp-server", "tcp6-server"}))
            r6("-I INPUT -p tcp --dport %s -i %s -j %s", port, w, A);
        if (nvram_match("openvpn_tuntap", "tun")) {
            r6("-I INPUT -i tun2 -j %s", A);
            r6("-I FORWARD -i tun2 -j %s", A);
        }
    }
    r6("COMMIT");
    return text6;
}

// The fallback table: the LAN and loopback reach the router, the LAN may open flows outward, and
// from elsewhere only replies, neighbour discovery and DHCPv6 answers enter. It uses plain ACCEPT
// and not the log_* targets, so it loads whatever the log level and needs no logging chains. A
// null or malformed LAN name becomes br0.
std::string closed_filter6_rules(const char *lanif)
{
    const char *L = lanif && fw_valid_ifname(lanif) ? lanif : "br0";
    std::string t = "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n"
                    "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n-A INPUT -i lo -j ACCEPT\n";
    strcatf(t, "-A INPUT -i %s -j ACCEPT\n", L);
    // neighbour discovery keeps the links usable
    for (int type : {133, 134, 135, 136})
        strcatf(t, "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type %d -m hl --hl-eq 255 -j ACCEPT\n", type);
    // and the DHCPv6 server's replies the prefix of the whole LAN hangs on
    // (they come from another address than the client asked)
    t += "-A INPUT -p udp --dport 546 -j ACCEPT\n";
    t += "-A FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n";
    strcatf(t, "-A FORWARD -i %s -j ACCEPT\n", L);
    t += "COMMIT\n";
    return t;
}

// Loads a table and returns the loader's status, 0 for success. err comes back as a single line
// fit for the log: trailing newlines and blanks are cut first, then inner newlines become blanks.
// The "ip6" at the start of the program name also makes fw_restore choose a separate fallback file
// from the IPv4 one.
static int restore6(const std::string &text, std::string &err)
{
    int ret = fw_restore("ip6tables-restore", text, err);
    while (!err.empty() && (err.back() == '\n' || err.back() == ' '))
        err.pop_back();
    for (char &ch : err)
        if (ch == '\n')
            ch = ' ';
    return ret;
}

// Adds to the IPv4 filter what an IPv6 tunnel needs: protocol 41, which carries IPv6 inside IPv4,
// and for ipv6in4 also ICMP from the remote end. An IPv4 restore replaces that table, so this has
// to run after it, and at log level 2 or more the logaccept chain must already exist there.
static void tunnel_rules(void)
{
    const char *A = log_accept.c_str();
    bool in4 = nvram_match("ipv6_typ", "ipv6in4");
    if (in4 || nvram_match("ipv6_typ", "ipv6rd") || nvram_match("ipv6_typ", "ipv6to4"))
        eval_va("iptables", "-w", "-I", "INPUT", "-p", "41", "-j", A, nullptr);
    const char *end = nvram_safe_get("ipv6_tun_end_ipv4");
    // An empty or all-zero endpoint counts as not set and is passed over without a log entry.
    if (in4 && *end && strcmp(end, "0.0.0.0")) {
        // one address: a network or a name would open the router to more
        if (parse_ipv4(end, nullptr) == 0)
            eval_va("iptables", "-w", "-I", "INPUT", "-p", "icmp", "-s", end, "-j", A, nullptr);
        else
            fw_log_bad("ipv6_tun_end_ipv4", nullptr);
    }
}

// Loads the closed filter unless a full rule set has been recorded. Only a successful
// firewall6_apply writes that record, so a later call before then loads the closed filter again.
void firewall6_close_unbuilt(const char *lanif)
{
    // /tmp starts empty: no record, no IPv6 rule set loaded since boot.
    if (access(IP6T_GOOD, F_OK) == 0)
        return;
    insmod("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter ip6table_mangle");
    std::string err;
    if (restore6(closed_filter6_rules(lanif), err) == 0)
        return;
    yl_loginfo("firewall", "the closed IPv6 filter did not load: %.200s", err.c_str());
    // Last step when no table loads: the policies alone refuse what no rule accepts.
    eval_va("ip6tables", "-w", "-P", "INPUT", "DROP", nullptr);
    eval_va("ip6tables", "-w", "-P", "FORWARD", "DROP", nullptr);
}

// Builds the IPv6 side on its own. The order is fixed: the context supplies the log level, the
// level sets the targets, and the rules are written with those targets.
void start_firewall6(void)
{
    fw_context c;
    fw_context_fill(c);
    fw_set_targets(c.log_level);
    firewall6_apply(c);
}

// Loads the IPv6 rules for a filled context and leaves the best filter that can be had. Failures
// are logged, not returned. The mangle and tunnel steps run whichever filter ended up in place.
void firewall6_apply(const fw_context &c)
{
    insmod("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter ip6table_mangle");
    std::string built = firewall6_rules(c);
    fw_extensions ext;
    fw_extensions_probe6(ext);
    std::string text = fw_filter_unsupported(built, ext);
    std::string err;
    if (restore6(text, err) == 0) {
        // Records the text after unsupported rules were taken out, since that is what the kernel
        // accepted; the unreduced text might fail when used as the fallback.
        write_file(IP6T_GOOD, text, 0600);
    } else {
        yl_loginfo("firewall", "ip6tables-restore failed: %.300s", err.c_str());
        std::string good;
        // The size must be above 0, so an empty record is not loaded as if it were a rule set. The
        // first error is logged before this, because each restore overwrites err.
        if (read_file(IP6T_GOOD, good) > 0 && restore6(good, err) == 0) {
            yl_loginfo("firewall", "previous IPv6 rule set kept");
        } else if (restore6(closed_filter6_rules(c.lanif.c_str()), err) == 0) {
            yl_loginfo("firewall", "closed IPv6 filter loaded (only the LAN reaches the router)");
        } else {
            yl_loginfo("firewall", "the closed IPv6 filter did not load either: %.200s", err.c_str());
            eval_va("ip6tables", "-w", "-P", "INPUT", "DROP", nullptr);
            eval_va("ip6tables", "-w", "-P", "FORWARD", "DROP", nullptr);
        }
    }
    // The mangle table is not part of the restored text, so its rule outlives a rebuild. Deleting
    // before adding keeps a single copy; on the first run there is nothing to delete, and the
    // complaint is discarded.
    static const char *const del[] = {"ip6tables", "-w", "-t", "mangle", "-D", "FORWARD", "-p", "tcp", "-m", "tcp",
                                      "--tcp-flags", "SYN,RST", "SYN", "-j", "TCPMSS", "--clamp-mss-to-pmtu", nullptr};
    _evalpid(del, ">/dev/null", 30, nullptr);
    eval_va("ip6tables", "-w", "-t", "mangle", "-A", "FORWARD", "-p", "tcp", "-m", "tcp", "--tcp-flags", "SYN,RST",
            "SYN", "-j", "TCPMSS", "--clamp-mss-to-pmtu", nullptr);
    std::string wbuf;
    const char *face = safe_get_wan_face(wbuf);
    // Only for phone and 3G uplinks with a usable face. xt_HL is loaded first because both
    // commands name its target, and delete before insert again prevents duplicates.
    if (face && fw_valid_ifname(face) && proto_is("wan_proto", {"iphone", "android", "3g"})) {
        insmod("xt_HL");
        const char *dv[] = {"ip6tables", "-w", "-t", "mangle", "-D", "POSTROUTING", "-o", face,
                            "-j", "HL", "--hl-set", "65", nullptr};
        _evalpid(dv, ">/dev/null", 30, nullptr);
        eval_va("ip6tables", "-w", "-t", "mangle", "-I", "POSTROUTING", "-o", face, "-j", "HL", "--hl-set", "65",
                nullptr);
    }
    tunnel_rules();
}
