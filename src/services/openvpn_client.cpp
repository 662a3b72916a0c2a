// The OpenVPN client: key files, configuration and event scripts under
// /tmp/openvpncl, policy routing of listed LAN sources through table 10,
// the kill switch and the DNS servers the remote server pushes.
//
// The scripts hold every setting as a checked literal. What only the
// daemon knows at run time (the tunnel addresses, the pushed DNS servers)
// comes from the remote server, so the scripts accept it only as a dotted
// IPv4 address and always quote it.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <linux/rtnetlink.h>
#include <arpa/inet.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core.h"
#include "daemons.h"
#include "kernel.h"
#include "nvram.h"
#include "service.h"
#include "services.h"
#include "settings.h"
#include "utils.h"

namespace {

// Only start_openvpn uses this name, to make the directory. The config text, the scripts and the
// file lists spell the path out in full, so moving the directory means changing those strings too.
const char DIR_[] = "/tmp/openvpncl";
const char FW_SCRIPT[] = "/tmp/openvpncl_fw.sh";
// The route-up script builds the firewall script at this name, then moves it to FW_SCRIPT and runs
// it there, so a half-written script never sits at the final path.
const char FW_NEW[] = "/tmp/openvpncl/fw.sh.new";
// The undo list of the split-DNS rules: route-down.sh runs its lines, so it
// lives in our private directory, where nobody else can add one.
const char OVPNDEL[] = "/tmp/openvpncl/OVPNDEL";
// Written by setup_pbr, one listed source to a line, and removed again by stop_client.
const char POLICY_IPS[] = "/tmp/openvpncl/policy_ips";
const char CIPHER_CHARS[] = "-_.";
const char TLS_CIPHER_CHARS[] = "-_.:+!@=";

bool set(const char *key) { return !nvram_empty(key); }

// The button value alone is not enough: with an empty key text the client is configured for TLS
// instead. The result also decides whether "client" and the other TLS lines are written.
bool static_key(void) { return nvram_matchi("openvpncl_tls_btn", 2) && set("openvpncl_static"); }

bool tap(void) { return nvram_match("openvpncl_tuntap", "tap"); }

// The unit number is fixed so that the scripts can name the interface when they are generated,
// before the daemon has created it.
const char *dev(void) { return tap() ? "tap1" : "tun1"; }

// Null stands for "no choice made": the config then gets no proto line and the daemon uses its own
// default.
const char *client_proto(void)
{
    static const char *const PROTOS[] = {"udp", "udp4", "udp6", "tcp-client", "tcp4-client", "tcp6-client",
                                         "tcp", "tcp4", "tcp6", nullptr};
    return setting_choice("openvpncl_proto", PROTOS, nullptr);
}

// Null counts as UDP because OpenVPN uses UDP when the config has no proto line.
bool proto_udp(const char *p) { return !p || !strcmp(p, "udp") || !strcmp(p, "udp4") || !strcmp(p, "udp6"); }

// With NAT on, a tap device stays a routed interface. Both scripts ask this same function, so that
// the interface added to br0 by route-up.sh is also the one taken out by route-down.sh.
bool bridged(void) { return tap() && nvram_matchi("openvpncl_bridge", 1) && nvram_matchi("openvpncl_nat", 0); }

// Needs a non-empty source list and a mode other than 0. Mode 1 sends the listed sources through
// the tunnel; other modes send them through the WAN gateway.
bool pbr_on(void) { return set("openvpncl_route") && nvram_invmatch("openvpncl_spbr", "0"); }

// Gives "" when there is no WAN interface or its name is not a valid one. Callers then leave out
// their WAN rules, since the name goes unquoted into shell lines.
std::string wan_face(void)
{
    std::string buf;
    const char *w = safe_get_wan_face(buf);
    return w && parse_ifname(w) == 0 ? w : "";
}

// With the WAN disabled the forward rules are narrowed to traffic that comes in from br0;
// otherwise they match any incoming interface.
const char *bridge_match(void) { return nvram_match("wan_proto", "disabled") ? "-i br0" : ""; }

// A remote server: a host name or an address.
bool remote_ok(const char *host) { return parse_hostname(host) == 0 || parse_domain(host) == 0 || valid_ipv4(host) || valid_ipv6(host); }

// Appends one complete "remote" line or leaves the text as it was. An empty host or port is passed
// over silently, as it means an unused slot, while a host of the wrong form is logged. Port 0 is
// the default handed to setting_port and marks a port that cannot be used.
bool remote_line(std::string &c, const char *hostkey, const char *portkey)
{
    const char *h = nvram_safe_get(hostkey);
    if (!*h || nvram_empty(portkey))
        return false;
    int port = setting_port(portkey, 0);
    if (!remote_ok(h)) {
        setting_log_bad(hostkey, nullptr);
        return false;
    }
    if (!port)
        return false;
    strcatf(c, "remote %s %d\n", h, port);
    return true;
}

// The valid lines of the source list, as prepared for "ip rule add".
std::vector<std::vector<std::string>> pbr_rules(bool log)
{
    std::vector<std::vector<std::string>> rules;
    std::string list = nvram_safe_get("openvpncl_route");
    size_t at = 0;
    // The position goes one past the size to end the loop, so the last line is read without
    // needing a line break. For "a\nb" (size 3) it runs 0, 2, 4. A trailing break gives one empty
    // line more, which ovpn_pbr_line answers with 0.
    while (at <= list.size()) {
        size_t nl = list.find('\n', at);
        std::string line = list.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? list.size() + 1 : nl + 1;
        std::vector<std::string> words;
        int r = ovpn_pbr_line(line, words);
        if (r > 0)
            rules.push_back(words);
        else if (r < 0 && log) {
            // Control characters become blanks and the text is cut to 127 characters, so a bad
            // setting line takes one bounded line in the log.
            for (char &ch : line)
                if ((unsigned char)ch < 0x20 || ch == 0x7f)
                    ch = ' ';
            if (line.size() > 127)
                line.resize(127);
            yl_loginfo("openvpn", "ip rule %s has NO valid IP address, not added to table %s", line.c_str(), "10");
        }
    }
    return rules;
}

// What the firewall lines of a rule match: "-s <net>", "-i <if>" or a
// port ("--dport 80"); "" for rules they cannot express.
std::string pbr_match(const std::vector<std::string> &w, bool ports)
{
    if (w.size() != 2)
        return "";
    if (w[0] == "from" && w[1] != "all")
        return "-s " + w[1];
    if (w[0] == "iif")
        return "-i " + w[1];
    // The result starts with two dashes, which is how the kill switch code tells a port match from
    // the others. Callers that already match a port pass false.
    if (ports && (w[0] == "dport" || w[0] == "sport"))
        return "--" + w[0] + " " + w[1];
    return "";
}

// The first WAN DNS server, for split DNS through the WAN.
std::string first_wan_dns(void)
{
    // The fixed servers go before the ones the WAN handed out, and just the first word of the
    // chosen list is looked at. If that is not an IPv4 address the result is "", without trying
    // the next one.
    const char *l = nvram_safe_get("wan_dns");
    if (!*l)
        l = nvram_safe_get("wan_get_dns");
    std::string w;
    foreach_first(l, w, " ");
    return valid_ipv4(w.c_str()) ? w : "";
}

} // namespace

int ovpn_pbr_line(const std::string &raw, std::vector<std::string> &words)
{
    if (raw.empty() || raw[0] == '#')
        return 0;
    std::string line = raw;
    size_t cut = line.find('#');
    // The carriage return of a list with CRLF line ends is looked for when there is no comment, as
    // cutting at '#' already takes the line's end with it.
    if (cut == std::string::npos)
        cut = line.find('\r');
    if (cut != std::string::npos)
        line.resize(cut);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    size_t lead = line.find_first_not_of(" \t");
    if (lead == std::string::npos)
        return 0;
    line.erase(0, lead);
    // The limit is for the trimmed text as the user wrote it, before "from " is added.
    if (line.size() > 127)
        return -1;
    // A bare address is the short form of a source rule. A line that starts with a letter, such as
    // "iif br1", must name its selector itself.
    if (isdigit((unsigned char)line[0]))
        line = "from " + line;
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        size_t e = line.find_first_of(" \t", i);
        if (e == std::string::npos)
            e = line.size();
        if (e > i)
            w.push_back(line.substr(i, e - i));
        i = e + 1;
    }
    // Only selectors of "ip rule", each with a value of its type.
    for (size_t k = 0; k < w.size(); k++) {
        const std::string &key = w[k];
        if (key == "not")
            continue;
        // This must come before the increment below, which would otherwise read past the last word
        // when a selector has no value.
        if (k + 1 >= w.size())
            return -1;
        const char *v = w[++k].c_str();
        struct in_addr a;
        int bits;
        uint64_t n;
        int port;
        static const char *const PROTOS[] = {"tcp", "udp", "icmp", nullptr};
        int idx;
        if (key == "from" || key == "to") {
            // A prefix length of 0 would send everything; a mask form is no selector.
            const char *slash = strchr(v, '/');
            if (strcmp(v, "all") && (parse_cidr4(v, 1, &a, &bits) != 0 ||
                                     (slash && parse_uint(slash + 1, 1, 32, &n) != 0)))
                return -1;
        } else if (key == "iif" || key == "oif") {
            // The name also goes into the firewall lines of the scripts.
            if (parse_ifname(v) != 0 || !ovpn_token_ok(v, "-_."))
                return -1;
        } else if (key == "fwmark") {
            if (parse_uint(v, 0, 0xffffffffu, &n) != 0)
                return -1;
        } else if (key == "tos" || key == "dsfield") {
            if (parse_uint(v, 0, 255, &n) != 0)
                return -1;
        } else if (key == "ipproto") {
            // Three protocols go by name, others by number: "udp" and "47" both pass.
            if (parse_choice(v, PROTOS, &idx) != 0 && parse_uint(v, 0, 255, &n) != 0)
                return -1;
        } else if (key == "sport" || key == "dport") {
            if (parse_port(v, &port) != 0)
                return -1;
        } else {
            return -1;
        }
    }
    words = w;
    return 1;
}

// Table 10 and the rules that send to it are plain kernel state, set in
// process rather than by a run of "ip" per route and rule.
static const int PBR_TABLE = 10;

// Used before table 10 is filled and when the client stops. It reports 0 whether or not there was
// anything to remove.
int flush_pbr_table(void)
{
    kroute_flush(AF_INET, PBR_TABLE, nullptr);
    // A rule with only its table given matches the first rule to that table.
    krule any;
    any.table = PBR_TABLE;
    // One rule goes per call, so the loop runs until a deletion fails, which normally means none
    // is left. The bound keeps it from running on without end if deletions kept succeeding.
    for (int i = 0; i < 1000; i++)
        if (krule_del(any) != 0)
            break;
    return 0;
}

// Builds the whole config from the settings as they are now and writes nothing itself. A helper
// that returns null, 0 or an empty text means its directive is left out, so the daemon falls back
// to its own default.
std::string openvpn_client_conf_text(void)
{
    std::string c;
    bool stat = static_key();
    // One source of keys is named: the static key goes before the PKCS#12 bundle, and that before
    // the separate files. The paths must stay the same as in the KEYS list of start_openvpn, which
    // writes the files.
    if (stat) {
        c += "secret /tmp/openvpncl/static.key\n";
    } else if (nvram_matchi("openvpncl_pkcs", 1) && set("openvpncl_pkcs12")) {
        c += "pkcs12 /tmp/openvpncl/cert.p12\n";
    } else {
        if (set("openvpncl_ca"))
            c += "ca /tmp/openvpncl/ca.crt\n";
        if (set("openvpncl_client"))
            c += "cert /tmp/openvpncl/client.crt\n";
        if (set("openvpncl_key"))
            c += "key /tmp/openvpncl/client.key\n";
    }
    c += "management 127.0.0.1 16\n";
    // OpenVPN runs user scripts only from script-security 2 on; without it route-up.sh and
    // route-down.sh, named further down, would not run.
    c += "management-log-cache 100\nverb 3\nmute 3\nsyslog\nwritepid /var/run/openvpncl.pid\nresolv-retry infinite\n"
         "script-security 2\n";
    if (nvram_invmatchi("openvpncl_nobind", 0))
        c += "nobind\n";
    // A static key is a point-to-point link: no client mode.
    if (!stat)
        c += "client\n";
    const char *proto = client_proto();
    strcatf(c, "dev %s\n", dev());
    if (proto)
        strcatf(c, "proto %s\n", proto);
    if (const char *v = ovpn_setting_cipher("openvpncl_cipher", false))
        strcatf(c, "cipher %s\n", v);
    if (const char *v = ovpn_setting_cipher("openvpncl_auth", true))
        strcatf(c, "auth %s\n", v);
    std::string dc = ovpn_data_ciphers("openvpncl");
    if (!dc.empty())
        strcatf(c, "data-ciphers %s\n", dc.c_str());
    if (nvram_matchi("openvpncl_upauth", 1))
        c += "auth-user-pass /tmp/openvpncl/credentials\n";
    remote_line(c, "openvpncl_remoteip", "openvpncl_remoteport");
    if (nvram_matchi("openvpncl_multirem", 1)) {
        // Limits the wait for an answer to 20 seconds, so a dead server soon gives way to the next
        // one in the list.
        c += "server-poll-timeout 20\n";
        if (nvram_matchi("openvpncl_randomsrv", 1))
            c += "remote-random\n";
        // The first server's settings carry no number, so the extra ones start at 2. The temporary
        // strings live until the call returns, so their pointers are valid inside it.
        for (int i = 2; i <= 5; i++)
            remote_line(c, strprintf("openvpncl_remoteip%d", i).c_str(), strprintf("openvpncl_remoteport%d", i).c_str());
    }
    if (set("openvpncl_scramble") && nvram_invmatch("openvpncl_scramble", "off")) {
        if (nvram_match("openvpncl_scramble", "obfuscate")) {
            if (const char *pw = ovpn_setting_token("openvpncl_scrmblpw", CIPHER_CHARS))
                strcatf(c, "disable-dco\nscramble %s %s\n", "obfuscate", pw);
        } else if (const char *v = ovpn_setting_token("openvpncl_scramble", CIPHER_CHARS)) {
            strcatf(c, "disable-dco\nscramble %s\n", v);
        }
    }
    c += ovpn_compress_line("openvpncl_lzo");
    // In mode 1 only the listed sources may take the tunnel, through table 10. A tun client
    // therefore ignores the default route the server pushes, and a tap client leaves the
    // interface's address alone.
    if (set("openvpncl_route") && nvram_matchi("openvpncl_spbr", 1)) {
        c += "redirect-private def1\n";
        c += tap() ? "ifconfig-noexec\n" : "pull-filter ignore \"redirect-gateway\"\n";
    }
    if (!stat && nvram_invmatch("openvpncl_auth", "none") && nvram_invmatch("openvpncl_tlscip", "0"))
        c += "tls-client\n";
    if (int mtu = ovpn_setting_size("openvpncl_mtu", 100))
        strcatf(c, "tun-mtu %d\n", mtu);
    // OpenVPN takes "fragment" over UDP only, so a TCP client counts as having no size. Without a
    // size the config asks for path MTU discovery instead, and mssfix is left out too.
    int frag = proto_udp(proto) ? ovpn_setting_size("openvpncl_fragment", 68) : 0;
    if (frag && proto_udp(proto)) {
        strcatf(c, "fragment %d\n", frag);
        if (nvram_matchi("openvpncl_mssfix", 1))
            c += "mssfix\n";
    } else {
        c += "mtu-disc yes\n";
    }
    if (!stat && nvram_matchi("openvpncl_certtype", 1))
        c += "remote-cert-tls server\n";
    if (proto_udp(proto))
        c += "fast-io\n";
    // The same file ta.key serves three modes and the button picks the directive. For tls-auth the
    // 1 is the key direction of the client side; the server must use 0.
    if (!stat && set("openvpncl_tlsauth")) {
        if (nvram_matchi("openvpncl_tls_btn", 1))
            c += "tls-crypt /tmp/openvpncl/ta.key\n";
        else if (nvram_matchi("openvpncl_tls_btn", 4))
            c += "tls-crypt-v2 /tmp/openvpncl/ta.key\n";
        else if (nvram_matchi("openvpncl_tls_btn", 0))
            c += "tls-auth /tmp/openvpncl/ta.key 1\n";
    }
    if (!stat && set("openvpncl_tlscip") && nvram_invmatch("openvpncl_tlscip", "0"))
        if (const char *v = ovpn_setting_token("openvpncl_tlscip", TLS_CIPHER_CHARS))
            strcatf(c, "tls-cipher %s\n", v);
    // Copies the TOS byte of the inner packet to the outer one, so that shaping can still tell the
    // traffic apart once it is encrypted.
    if (nvram_matchi("wshaper_enable", 1))
        c += "passtos\n";
    c += "route-up /tmp/openvpncl/route-up.sh\nroute-pre-down /tmp/openvpncl/route-down.sh\n";
    // The user's own lines come last and go in as an argument, so a percent sign in them is not
    // taken for a format. The route-up script later searches the finished file for "dhcp-option
    // DNS" lines among them.
    strcatf(c, "%s\n", nvram_safe_get("openvpncl_config"));
    return c;
}

// Accepts a dotted IPv4 address only: what the remote server hands the
// scripts is used nowhere else.
static const char IP4OK[] = "ip4ok() {\n"
                            "\tcase \"$1\" in ''|*[!0-9.]*|*..*|.*|*.|*.*.*.*.*) return 1;; *.*.*.*) ;; *) return 1;; esac\n"
                            "\t(IFS=.; for o in $1; do [ ${#o} -le 3 ] && [ \"$o\" -le 255 ] || exit 1; done)\n"
                            "}\n"
                            "ip4ok \"$ifconfig_local\" || ifconfig_local=\n"
                            "ip4ok \"$ifconfig_netmask\" || ifconfig_netmask=\n"
                            "ip4ok \"$ifconfig_remote\" || ifconfig_remote=\n"
                            "ip4ok \"$route_vpn_gateway\" || route_vpn_gateway=\n"
                            "vpn_netmask=\n"
                            "[ -n \"$ifconfig_netmask\" ] && vpn_netmask=\"/$ifconfig_netmask\"\n";

// The text is made before the daemon starts, so names put in here are fixed for the run, while
// $ifconfig_local and the like are filled in when OpenVPN calls the script. The script sets up the
// interface, builds the firewall script, handles DNS, runs the firewall script and last fills
// table 10.
std::string openvpn_client_routeup_text(void)
{
    const char *d = dev();
    bool tun = !tap();
    std::string wan = wan_face();
    const char *bm = bridge_match();
    std::string s = "#!/bin/sh\n";
    if (bridged()) {
        strcatf(s, "brctl addif br0 %s\nifconfig %s 0.0.0.0 up\n", d, d);
        const char *ip = setting_ipv4("openvpncl_ip", nullptr);
        const char *mask = setting_netmask("openvpncl_mask", nullptr);
        // An address without a mask, or the reverse, is not used: the bridged interface then stays
        // up with no address of its own.
        if (ip && mask)
            strcatf(s, "ifconfig %s %s netmask %s up\n", d, ip, mask);
    }
    // The restart comes before the tunnel's own rules, so these are added on top of the rebuilt
    // firewall.
    if (nvram_matchi("wshaper_enable", 1))
        s += "startservice set_routes -f\nservice firewall restart\nsleep 5\n";
    // Besides defining ip4ok this clears each server-given address that fails it and sets
    // $vpn_netmask, so it has to stand before the first use of those variables.
    s += IP4OK;

    // The firewall script: fixed lines first, then the ones that need the
    // tunnel's addresses.
    strcatf(s, "fw=%s\ncat > \"$fw\" << 'EOF'\n#!/bin/sh\n", FW_NEW);
    if (nvram_matchi("openvpncl_nat", 1)) {
        // Deleting first keeps a second route-up from stacking a copy of the rule. On the first
        // run there is nothing to delete, so that error is thrown away.
        strcatf(s, "iptables -D POSTROUTING -t nat -o %s -j MASQUERADE 2> /dev/null\niptables -I POSTROUTING -t nat -o %s -j MASQUERADE\n", d, d);
        if (nvram_matchi("ipv6_enable", 1))
            strcatf(s, "ip6tables -D POSTROUTING -t nat -o %s -j MASQUERADE 2> /dev/null\nip6tables -I POSTROUTING -t nat -o %s -j MASQUERADE\n", d, d);
    }
    if (nvram_matchi("openvpncl_blockmulticast", 1) && tap() && nvram_matchi("openvpncl_bridge", 1))
        strcatf(s,
                "insmod ebtables\ninsmod ebtable_filter\ninsmod ebtable_nat\ninsmod ebt_pkttype\n"
                "ebtables -t nat -D POSTROUTING -o %s --pkttype-type multicast -j DROP\n"
                "ebtables -t nat -I POSTROUTING -o %s --pkttype-type multicast -j DROP\n",
                d, d);
    // Lets new connections from the tunnel reach the router and the networks behind it. With
    // another setting these lines are missing and such connections are left to the rest of the
    // firewall.
    if (nvram_matchi("openvpncl_fw", 0) && tun) {
        for (const char *ipt : {"iptables", "ip6tables"}) {
            // Leaving the loop is enough because ip6tables is the last of the two.
            if (!strcmp(ipt, "ip6tables") && nvram_invmatchi("ipv6_enable", 1))
                break;
            strcatf(s,
                    "%s -D INPUT -i %s -m state --state NEW -j ACCEPT 2> /dev/null\n"
                    "%s -D FORWARD -i %s -m state --state NEW -j ACCEPT 2> /dev/null\n"
                    "%s -I INPUT -i %s -m state --state NEW -j ACCEPT\n"
                    "%s -I FORWARD -i %s -m state --state NEW -j ACCEPT\n",
                    ipt, d, ipt, d, ipt, d, ipt, d);
        }
    }
    // Refused lines are not logged here, as setup_pbr reports them when it adds the rules.
    auto rules = pbr_rules(false);
    bool spbr2_ks = nvram_matchi("openvpncl_killswitch", 1) && nvram_matchi("openvpncl_spbr", 2);
    if (spbr2_ks && !wan.empty()) {
        // Listed sources leave through the WAN even with the kill switch.
        s += "iptables -N vpn-pbr\n";
        for (const auto &r : rules) {
            std::string m = pbr_match(r, true);
            if (m.empty())
                continue;
            if (m[1] == '-') {
                strcatf(s, "iptables -A vpn-pbr -p tcp %s -j ACCEPT \n", m.c_str());
                strcatf(s, "iptables -A vpn-pbr -p udp %s -j ACCEPT \n", m.c_str());
            } else {
                strcatf(s, "iptables -A vpn-pbr %s -j ACCEPT \n", m.c_str());
            }
        }
        strcatf(s, "iptables -D FORWARD %s -o %s -j vpn-pbr\n", bm, wan.c_str());
        // Inserted at the top of FORWARD, so it stands above the DROP that start_openvpn put there
        // before the launch. Below that rule the chain would never be reached.
        strcatf(s, "iptables -I FORWARD %s -o %s -j vpn-pbr\n", bm, wan.c_str());
    }
    // Ends the literal part. The quoted 'EOF' kept the shell from expanding anything in it, so
    // lines that need $ifconfig_local or $dns have to be appended from outside, after this point.
    s += "EOF\n";
    if (nvram_match("openvpncl_mit", "1"))
        strcatf(s,
                "[ -n \"$ifconfig_local\" ] && printf '%%s\\n' "
                "\"iptables -t raw -D PREROUTING ! -i %s -d $ifconfig_local$vpn_netmask -j DROP 2> /dev/null\" "
                "\"iptables -t raw -I PREROUTING ! -i %s -d $ifconfig_local$vpn_netmask -j DROP\" >> \"$fw\"\n",
                d, d);

    if (tun) {
        // The pushed servers, each an address or nothing.
        s += "alldns=\n"
             "i=1\n"
             "while :; do\n"
             "\teval \"opt=\\${foreign_option_$i}\"\n"
             "\t[ -n \"$opt\" ] || break\n"
             "\tcase \"$opt\" in \"dhcp-option DNS \"*) d=\"${opt#dhcp-option DNS }\"; ip4ok \"$d\" && alldns=\"$alldns$d \";; esac\n"
             "\ti=$((i + 1))\n"
             "done\n";
        // With policy mode 1 and split DNS on, the router keeps its own servers and just the
        // listed sources are redirected. With mode 2 and split DNS on both are true: the router
        // takes the pushed servers and the listed sources go to the WAN's.
        bool replace = nvram_invmatch("openvpncl_spbr", "1") || nvram_matchi("openvpncl_splitdns", 0);
        bool split = nvram_matchi("openvpncl_splitdns", 1) && nvram_invmatch("openvpncl_spbr", "0");
        // Keeps the present servers for route-down.sh to put back. The copy is made in the private
        // directory and then moved, which replaces whatever has the target name instead of writing
        // through it.
        s += "if [ -n \"$alldns\" ]; then\n"
             "cat /tmp/resolv.dnsmasq > /tmp/openvpncl/resolv.isp && mv -f /tmp/openvpncl/resolv.isp /tmp/resolv.dnsmasq_isp\n";
        // The new list grows in the private directory and is moved into place after the loop, so
        // the resolver file is never seen half filled.
        if (replace)
            s += ": > /tmp/openvpncl/resolv.new\nnvram set openvpn_get_dns=\"$alldns\"\n";
        s += "set=0\nfor dns in $alldns; do\n";
        if (replace)
            s += "echo \"nameserver $dns\" >> /tmp/openvpncl/resolv.new\n";
        // Each pushed server gets a host route through the tunnel, unless the config itself names
        // that server.
        strcatf(s,
                "grep -q \"^dhcp-option DNS $dns\" /tmp/openvpncl/openvpn.conf || ip route add \"$dns\" via \"$route_vpn_gateway\" dev %s 2> /dev/null\n",
                d);
        if (split) {
            // The flag lets the first pushed server alone set up redirection; later servers would
            // add rules for the same traffic.
            s += "if [ $set -eq 0 ]; then\nlogger -p user.info \"OpenVPN split DNS invoked\"\n";
            std::string target = "$dns";
            bool usable = true;
            // In this mode the listed sources bypass the tunnel, so they are sent to a WAN server,
            // whose address is already known here. Without a valid one no redirection is written.
            if (nvram_matchi("openvpncl_spbr", 2)) {
                target = first_wan_dns();
                usable = !target.empty();
            }
            if (usable) {
                for (const auto &r : rules) {
                    // Port selectors are not wanted here, since the rule already matches port 53.
                    std::string m = pbr_match(r, false);
                    if (m.empty())
                        continue;
                    for (const char *p : {"udp", "tcp"}) {
                        std::string rule = strprintf("-p %s %s --dport 53 -j DNAT --to %s", p, m.c_str(), target.c_str());
                        // The undo line carries no redirection: route-down.sh runs it as bare
                        // words, where ">/dev/null" would reach iptables as an argument.
                        strcatf(s, "echo \"iptables -t nat -D PREROUTING %s\" >> %s\n", rule.c_str(), OVPNDEL);
                        strcatf(s, "echo \"iptables -t nat -D PREROUTING %s >/dev/null 2>&1\" >> \"$fw\"\n", rule.c_str());
                        strcatf(s, "echo \"iptables -t nat -I PREROUTING %s\" >> \"$fw\"\n", rule.c_str());
                    }
                }
            }
            s += "set=1\nfi\n";
        }
        s += "done\n";
        if (replace)
            s += "mv -f /tmp/openvpncl/resolv.new /tmp/resolv.dnsmasq\n";
        s += "else\nlogger -p user.warning \"OpenVPN No VPN DNS servers available\"\nfi\n";
        if (spbr2_ks)
            s += "logger -p user.info \"OpenVPN firewall PBR via WAN escape\"\n";
    }
    // Comes after the last line is appended. The script is made executable, moved to its final
    // name and run from there.
    strcatf(s, "chmod 700 \"$fw\"\nmv -f \"$fw\" %s\n%s\n", FW_SCRIPT, FW_SCRIPT);

    if (pbr_on()) {
        // Removes by priority the rules that send all traffic to table 10. A rule with a selector,
        // such as "from all iif br1 lookup 10", has words in between and does not match.
        s += "for i in $(ip rule | grep 'from all lookup 10' | cut -d: -f1); do ip rule del prior $i; done\n";
        if (!tap()) {
            s += "ip route flush table 10\n";
            // Two halves of the address space stand in for a default route. They vanish with the
            // tunnel, and then the prohibit route takes over if the kill switch is on. It is added
            // again here because the flush above removed the one from setup_pbr.
            if (nvram_matchi("openvpncl_spbr", 1)) {
                s += "if [ -n \"$route_vpn_gateway\" ]; then\n"
                     "ip route add 0.0.0.0/1 via \"$route_vpn_gateway\" table 10\n"
                     "ip route add 128.0.0.0/1 via \"$route_vpn_gateway\" table 10\n"
                     "fi\n";
                if (nvram_matchi("openvpncl_killswitch", 1))
                    s += "ip route add prohibit default table 10 >/dev/null 2>&1\n";
            } else if (const char *gw = setting_ipv4("wan_gateway", nullptr)) {
                strcatf(s, "ip route add default via %s table 10 >/dev/null 2>&1\n", gw);
            }
            // Gives table 10 the remaining main routes, so listed sources still reach the local
            // networks. $route is left unquoted so that it splits into separate arguments for ip.
            s += "ip route show | grep -Ev '^default |^0.0.0.0/1 |^128.0.0.0/1 ' | while read route; do\n"
                 "\t ip route add $route table 10 >/dev/null 2>&1\ndone\n";
        }
        // Never through a link somebody planted at the name.
        s += "ip route flush cache\n"
             "[ -L /tmp/gateway.txt ] || printf '%s\\n' \"$ifconfig_remote\" \"$route_vpn_gateway\" \"$ifconfig_local\" "
             ">>/tmp/gateway.txt\n";
    }
    s += "exit 0\n";
    return s;
}

// OpenVPN runs this before it takes the routes down, also when it reconnects. Its conditions have
// to follow those of the route-up text: a rule is deleted only by the same match it was added
// with. Both texts come from one start, so later changes to the settings do not set them apart.
std::string openvpn_client_routedown_text(void)
{
    const char *d = dev();
    bool tun = !tap();
    std::string s = "#!/bin/sh\n";
    if (bridged())
        strcatf(s, "brctl delif br0 %s\nifconfig %s down\n", d, d);
    else if (tap() && set("openvpncl_ip"))
        strcatf(s, "ifconfig %s down\n", d);
    if (nvram_matchi("openvpncl_nat", 1))
        strcatf(s, "iptables -D POSTROUTING -t nat -o %s -j MASQUERADE\nip6tables -D POSTROUTING -t nat -o %s -j MASQUERADE\n", d, d);
    if (nvram_matchi("openvpncl_fw", 0) && tun)
        strcatf(s,
                "iptables -D INPUT -i %s -m state --state NEW -j ACCEPT\niptables -D FORWARD -i %s -m state --state NEW -j ACCEPT\n"
                "ip6tables -D INPUT -i %s -m state --state NEW -j ACCEPT\nip6tables -D FORWARD -i %s -m state --state NEW -j ACCEPT\n",
                d, d, d, d);
    // The policy rules stay while the client merely reconnects; stopping
    // the client removes them (stop_openvpn).
    if (tun)
        s += "[ -f /tmp/resolv.dnsmasq_isp ] && cp -f /tmp/resolv.dnsmasq_isp /tmp/resolv.dnsmasq && nvram unset openvpn_get_dns\n";
    if (nvram_match("openvpncl_mit", "1")) {
        // The deletion needs the same address and mask as the rule route-up.sh inserted, so they
        // are checked and put together by the same lines.
        s += IP4OK;
        strcatf(s, "[ -n \"$ifconfig_local\" ] && iptables -t raw -D PREROUTING ! -i %s -d \"$ifconfig_local$vpn_netmask\" -j DROP\n", d);
    }
    // Runs each recorded deletion, then removes the list. route-up.sh only appends to it, so a
    // list left behind would be replayed in full after the next connection.
    if (nvram_match("openvpncl_splitdns", "1"))
        strcatf(s,
                "ovpndel=%s\n"
                "if [ -f \"$ovpndel\" ]; then\n"
                "(while read line; do $line >/dev/null 2>&1; done < \"$ovpndel\")\n"
                "rm -f \"$ovpndel\"\n"
                "fi\n",
                OVPNDEL);
    std::string wan = wan_face();
    // The jump goes first, then the chain's rules, then the chain: iptables will not delete a
    // chain that is still referred to or not empty.
    if (nvram_matchi("openvpncl_killswitch", 1) && nvram_matchi("openvpncl_spbr", 2) && !wan.empty())
        strcatf(s, "iptables -D FORWARD %s -o %s -j vpn-pbr\niptables -F vpn-pbr\niptables -X vpn-pbr\n", bridge_match(),
                wan.c_str());
    if (nvram_matchi("openvpncl_blockmulticast", 1) && tap() && nvram_matchi("openvpncl_bridge", 1))
        strcatf(s, "ebtables -t nat -D POSTROUTING -o %s --pkttype-type multicast -j DROP\n", d);
    s += "ip route flush cache\nexit 0\n";
    return s;
}

// ---- Start and stop ----------------------------------------------------------------------

static void ip_argv(std::vector<std::string> words)
{
    words.insert(words.begin(), "ip");
    log_eval_words(words);
}

// Sets up table 10 and its rules before the daemon is launched, so the listed sources are already
// blocked or sent to the WAN while the tunnel is coming up. For a tun device route-up.sh later
// rebuilds the routes; the rules made here stay.
static void setup_pbr(void)
{
    std::string shown = nvram_safe_get("openvpncl_route");
    for (char &ch : shown)
        if ((unsigned char)ch < 0x20 || ch == 0x7f)
            ch = ' ';
    if (shown.size() > 255)
        shown.resize(255);
    yl_loginfo("openvpn", "PBR via tunnel now using setroute_pbr(): %s", shown.c_str());
    // A restart would otherwise add the same rules a second time and keep those of sources no
    // longer listed.
    flush_pbr_table();
    if (nvram_matchi("openvpncl_killswitch", 1) && nvram_matchi("openvpncl_spbr", 1)) {
        // Without a matching route in table 10 the kernel would go on to the next rule and find
        // the main table's way out through the WAN. The prohibit route ends the search with an
        // error instead.
        kroute prohibit;
        prohibit.type = RTN_PROHIBIT;
        prohibit.table = PBR_TABLE;
        // The kernel helpers return a negative error number, hence the sign change for strerror.
        if (int r = kroute_add(prohibit))
            yl_loginfo("openvpn", "cannot add the kill switch route to table 10: %s", strerror(-r));
        yl_loginfo("openvpn", "PBR killswitch is active using: %s", shown.c_str());
    } else {
        kroute def;
        def.table = PBR_TABLE;
        // Without a usable WAN gateway no default route is added, and the listed sources fall
        // through to the main table.
        if (const char *gw = setting_ipv4("wan_gateway", nullptr); gw && kaddr_parse(gw, def.gateway) == 0)
            if (int r = kroute_add(def))
                yl_loginfo("openvpn", "cannot add the default route to table 10: %s", strerror(-r));
        yl_loginfo("openvpn", "PBR is active but NO killwitch: %s", shown.c_str());
    }
    // The main table's routes (but the default ones and the tunnel's two
    // halves of the address space) serve table 10 too.
    std::vector<kroute> routes;
    if (kroute_list(AF_INET, RT_TABLE_MAIN, routes) == 0)
        for (kroute k : routes) {
            uint32_t dst = k.dst.family ? ntohl(k.dst.v4.s_addr) : 0;
            if (k.dst_len == 0 || (k.dst_len == 1 && (dst == 0 || dst == 0x80000000u)))
                continue;
            // k is a copy of the list's entry, so the main table's own route is not changed.
            k.table = PBR_TABLE;
            kroute_add(k);
        }
    std::string ips;
    auto rules = pbr_rules(true);
    for (const auto &r : rules) {
        std::vector<std::string> w{"rule", "add"};
        w.insert(w.end(), r.begin(), r.end());
        w.push_back("table");
        w.push_back("10");
        ip_argv(w);
        // The scripts' view: the source as written.
        std::string line;
        for (size_t i = (r.size() == 2 && r[0] == "from") ? 1 : 0; i < r.size(); i++)
            line += (line.empty() ? "" : " ") + r[i];
        ips += line + "\n";
    }
    write_file(POLICY_IPS, ips, 0600);
}

static void wan_drop(const char *ipt, const char *op, const std::string &wan)
{
    // Blocks what is forwarded out through the WAN. The router's own packets do not pass FORWARD,
    // so the daemon can still reach its server.
    eval_va(ipt, op, "FORWARD", "-o", wan.c_str(), "-j", "DROP", nullptr);
}

// Returns 0 in every case. The kill switch and the policy rules go in before the launch, so no
// forwarded traffic slips out while the tunnel comes up. If the config or a script cannot be
// written the daemon is not launched, and a kill switch already set stays in force.
int start_openvpn(void)
{
    if (nvram_invmatchi("openvpncl_enable", 1))
        return 0;
    ovpn_load_modules(true);
    yl_loginfo("openvpn", "OpenVPN daemon (Client) starting/restarting...");
    // Keys, credentials and the scripts the daemon runs are written here, so without a directory
    // closed to other users the start ends before the first of them.
    if (make_own_dir(DIR_, 0700) != 0) {
        yl_loginfo("openvpn", "ERROR: %s is not a private directory", DIR_);
        return 0;
    }
    static const struct {
        const char *file, *key;
    } KEYS[] = {{"/tmp/openvpncl/ca.crt", "openvpncl_ca"},       {"/tmp/openvpncl/client.crt", "openvpncl_client"},
                {"/tmp/openvpncl/client.key", "openvpncl_key"}, {"/tmp/openvpncl/ta.key", "openvpncl_tlsauth"},
                {"/tmp/openvpncl/cert.p12", "openvpncl_pkcs12"}, {"/tmp/openvpncl/static.key", "openvpncl_static"}};
    // The files are handled whatever the mode; the config text decides which of them the daemon
    // reads.
    for (const auto &k : KEYS)
        write_nvram(k.file, k.key);
    if (pbr_on())
        setup_pbr();
    if (nvram_match("wan_proto", "disabled"))
        yl_loginfo("openvpn", "Router is not in Gateway mode, WAP detected will try to adjust firewall rules but checking is necessary!");
    std::string wan = wan_face();
    // Policy mode 1 is left out because there the prohibit route in table 10 does the blocking,
    // for the listed sources alone. Deleting before inserting keeps a restart from leaving two
    // copies of the rule.
    if (nvram_matchi("openvpncl_killswitch", 1) && nvram_invmatch("openvpncl_spbr", "1") && !wan.empty()) {
        yl_loginfo("openvpn", "General Killswitch for OpenVPN enabled from OpenVPN");
        wan_drop("iptables", "-D", wan);
        wan_drop("iptables", "-I", wan);
        if (nvram_matchi("ipv6_enable", 1)) {
            wan_drop("ip6tables", "-D", wan);
            wan_drop("ip6tables", "-I", wan);
        }
        if (nvram_match("sfe", "1")) {
            stop_sfe();
            start_sfe();
        }
        // Connections tracked before the switch would still pass.
        conntrack_flush();
    }
    if (nvram_matchi("openvpncl_upauth", 1)) {
        const char *u = nvram_safe_get("openvpncl_user"), *p = nvram_safe_get("openvpncl_pass");
        // OpenVPN reads the user name from the first line and the password from the second, so a
        // line break inside either would shift them. If both hold one, the user name is the
        // setting reported.
        if (strpbrk(u, "\r\n") || strpbrk(p, "\r\n"))
            setting_log_bad(strpbrk(u, "\r\n") ? "openvpncl_user" : "openvpncl_pass", nullptr);
        else
            service_file("openvpn", "/tmp/openvpncl/credentials", strprintf("%s\n%s\n", u, p), 0600);
    }
    if (service_file("openvpn", "/tmp/openvpncl/openvpn.conf", openvpn_client_conf_text(), 0600))
        return 0;
    if (service_file("openvpn", "/tmp/openvpncl/route-up.sh", openvpn_client_routeup_text(), 0700) ||
        service_file("openvpn", "/tmp/openvpncl/route-down.sh", openvpn_client_routedown_text(), 0700))
        return 0;
    openvpn_launch("openvpn", "openvpncl");
    if (nvram_matchi("openvpncl_wdog", 1) && f_exists("/usr/bin/controlovpnwdog.sh"))
        eval_va("/usr/bin/controlovpnwdog.sh", "1", bridged() ? "1" : "0", nullptr);
    return 0;
}

// Removes what the start set up. A client whose daemon died is cleaned up
// just the same: its configuration is still there.
static int stop_client(bool wandone)
{
    bool ran = stop_daemon("openvpn", "OpenVPN daemon (Client)");
    if (!ran && !f_exists("/tmp/openvpncl/openvpn.conf"))
        return 0;
    // Has to name each file the start and the scripts leave in the directory. openvpn.conf matters
    // most: its presence is what tells the next stop that there is still something to clean up.
    static const char *const FILES[] = {
        "/tmp/openvpncl/ca.crt",       "/tmp/openvpncl/client.crt",  "/tmp/openvpncl/client.key",
        "/tmp/openvpncl/ta.key",       "/tmp/openvpncl/cert.p12",    "/tmp/openvpncl/static.key",
        "/tmp/openvpncl/openvpn.conf", "/tmp/openvpncl/route-up.sh", "/tmp/openvpncl/route-down.sh",
        "/tmp/openvpncl/credentials",  POLICY_IPS,                   FW_SCRIPT,
        OVPNDEL,                       FW_NEW,                       "/tmp/openvpncl/resolv.new",
        "/tmp/openvpncl/resolv.isp"};
    for (const char *f : FILES)
        unlink(f);
    flush_pbr_table();
    std::string wan = wan_face();
    // The kill switch setting is not asked, as it may have been changed since the start. Deleting
    // a rule that is not there does no more than fail.
    if (!wan.empty()) {
        wan_drop("iptables", "-D", wan);
        if (!wandone)
            wan_drop("ip6tables", "-D", wan);
    }
    if (!ran && !wandone) {
        // The daemon could not restore the upstream servers itself.
        if (f_exists("/tmp/resolv.dnsmasq_isp"))
            dns_to_resolv();
    }
    if (f_exists("/usr/bin/controlovpnwdog.sh"))
        eval_va("/usr/bin/controlovpnwdog.sh", "0", nullptr);
    return 0;
}

int stop_openvpn(void)
{
    // Cleared first, so the pushed servers are forgotten even when there turns out to be no client
    // to stop.
    nvram_unset("openvpn_get_dns");
    return stop_client(false);
}

int stop_openvpn_wandone(void)
{
    // Unlike stop_openvpn this leaves things alone when the client is disabled, and it does not
    // restore the resolver for a daemon that had died.
    if (nvram_invmatchi("openvpncl_enable", 1))
        return 0;
    return stop_client(true);
}
