// The OpenVPN server: key files, configuration, event scripts and the
// firewall script under /tmp/openvpn, the login applet, start and stop.
//
// The daemon runs as /tmp/openvpn/openvpnserver (a link to the real
// program inside our private directory, not a name anybody may plant in
// /tmp), so it is told apart from the client by its name.
//
// Every value from the settings is checked by type and written as a
// literal: the scripts never read the store at run time, and the firewall
// script is complete before the daemon starts, so neither a setting nor
// the peer can add a command to them.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core.h"
#include "daemons.h"
#include "nvram.h"
#include "service.h"
#include "services.h"
#include "settings.h"
#include "utils.h"

// Turns the stored settings into the files one server run needs, then starts or stops the daemon
// on them. start_openvpnserver is the main path: modules and directories first, then keys, connect
// scripts, configuration, login list and route scripts, with the launch last because the daemon
// works from those files. The text builders return strings and write no file; they share the small
// tests for static key, IPv6 tunnel and password login, so that all outputs agree on the mode. The
// route-up script runs the firewall script, and the route-down script deletes the same rules word
// for word, so the two must change together. The login check runs in a process of its own and gets
// its users from the list file alone.
static const char *ovpn_setting_ipv6_net(const char *key);

namespace {

const char DIR_[] = "/tmp/openvpn";
const char CCD[] = "/tmp/openvpn/ccd";
const char LINK[] = "/tmp/openvpn/openvpnserver";
const char AUTH_FILE[] = "/tmp/openvpn/openvpn-auth";
const char AUTH_SCRIPT[] = "/tmp/openvpn/quickAuth.sh";
const char FW_SCRIPT[] = "/tmp/openvpnsrv_fw.sh";
const char CIPHER_CHARS[] = "-_.";
// Adds the characters that join and modify names in an OpenSSL cipher list, so
// "ECDHE+AESGCM:!aNULL" passes as one token. A blank is still refused, since it would start a
// second argument.
const char TLS_CIPHER_CHARS[] = "-_.:+!@=";

bool set(const char *key) { return !nvram_empty(key); }

bool proto_udp(const char *proto) { return !strcmp(proto, "udp") || !strcmp(proto, "udp4") || !strcmp(proto, "udp6"); }

// Gives nullptr when no listed protocol is set. The configuration then gets no proto line and the
// link counts as UDP, which is OpenVPN's own default.
const char *server_proto(void)
{
    static const char *const PROTOS[] = {"udp", "udp4", "udp6", "tcp-server", "tcp4-server", "tcp6-server",
                                         "tcp", "tcp4", "tcp6", nullptr};
    return setting_choice("openvpn_proto", PROTOS, nullptr);
}

// Needs both the mode and the key text. With mode 2 but no key, the configuration takes the
// certificate branch instead.
bool static_key(void) { return nvram_matchi("openvpn_tls_btn", 2) && set("openvpn_static"); }

// Tests the network as well as the switch, so a caller that gets true may write openvpn_v6netmask
// into a file or script as it stands.
bool ipv6_tunnel(void) { return nvram_matchi("ipv6_enable", 1) && ovpn_setting_ipv6_net("openvpn_v6netmask"); }

// A user count of 0 turns password login off even when the switch is on, so the daemon is not told
// to ask a list without entries.
bool userpass_on(void) { return nvram_matchi("openvpn_enuserpass", 1) && nvram_invmatchi("openvpn_userpassnum", 0); }

// The tunnel network and mask of the routed server, both valid; "" else.
bool tun_net(std::string &net, std::string &mask)
{
    // Both values are read before either output is touched: on failure net and mask keep what they
    // held. fw_text relies on this when it takes an empty net to mean that there is no usable
    // tunnel network.
    const char *n = setting_ipv4("openvpn_net", nullptr);
    const char *m = setting_netmask("openvpn_tunmask", nullptr);
    if (!n || !m)
        return false;
    net = n;
    mask = m;
    return true;
}

// The server's own tunnel address: the first host of the network.
std::string tun_local(const std::string &net, const std::string &mask)
{
    // Expects strings that tun_net has accepted; the conversions are not checked again here.
    struct in_addr a, m;
    inet_pton(AF_INET, net.c_str(), &a);
    inet_pton(AF_INET, mask.c_str(), &m);
    a.s_addr = htonl((ntohl(a.s_addr) & ntohl(m.s_addr)) + 1);
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

// The name ends up in shell commands, so it must pass as an interface name. Without a valid one
// the result is empty, and the callers leave out the masquerade rules for the WAN.
std::string wan_face(void)
{
    std::string buf;
    const char *w = safe_get_wan_face(buf);
    return w && parse_ifname(w) == 0 ? w : "";
}

} // namespace

// A valid IPv6 network ("2001:db8::/64") in the setting; nullptr else.
static const char *ovpn_setting_ipv6_net(const char *key)
{
    // An empty setting is the normal "no IPv6" case and is not logged; only a value that fails to
    // parse is.
    const char *v = nvram_safe_get(key);
    if (!*v)
        return nullptr;
    struct in6_addr a;
    int bits;
    // Only the verdict matters here. The parsed address and prefix length are dropped and the
    // setting's own text is handed back.
    if (parse_cidr6(v, 0, &a, &bits) == 0)
        return v;
    setting_log_bad(key, nullptr);
    return nullptr;
}

std::string openvpn_server_conf_text(int jffs)
{
    std::string c;
    bool stat = static_key();
    // One of three key sources is used: a static key, a PKCS#12 bundle, or separate files. The
    // bundle can carry CA, certificate and key together, which is why its branch names no other
    // files for them.
    if (stat) {
        c += "secret /tmp/openvpn/static.key\n";
    } else if (nvram_matchi("openvpn_pkcs", 1) && set("openvpn_pkcs12")) {
        // The Diffie-Hellman file is named only for button value 0. Value 1 leads to "dh none"
        // further down, so the two lines never both come from here.
        if (set("openvpn_dh") && nvram_matchi("openvpn_dh_btn", 0))
            c += "dh /tmp/openvpn/dh.pem\n";
        c += "pkcs12 /tmp/openvpn/cert.p12\n";
    } else {
        if (set("openvpn_dh") && nvram_matchi("openvpn_dh_btn", 0))
            c += "dh /tmp/openvpn/dh.pem\n";
        if (set("openvpn_ca"))
            c += "ca /tmp/openvpn/ca.crt\n";
        if (set("openvpn_crt"))
            c += "cert /tmp/openvpn/cert.pem\n";
        if (set("openvpn_key"))
            c += "key /tmp/openvpn/key.pem\n";
    }
    // With the switch off, the file holds just the key lines above and the operator's own lines
    // below.
    if (nvram_matchi("openvpn_switch", 1)) {
        const char *proto = server_proto();
        // Decides more than the protocol: fast-io and fragment are for UDP only, tcp-nodelay for
        // TCP.
        bool udp = !proto || proto_udp(proto);
        c += "keepalive 10 120\nverb 3\nmute 3\nsyslog\nwritepid /var/run/openvpnd.pid\n"
             "management 127.0.0.1 14\nmanagement-log-cache 100\ntopology subnet\nscript-security 2\n";
        if (int port = setting_port("openvpn_port", 0))
            strcatf(c, "port %d\n", port);
        if (proto)
            strcatf(c, "proto %s\n", proto);
        if (const char *v = ovpn_setting_cipher("openvpn_auth", true))
            strcatf(c, "auth %s\n", v);
        if (const char *v = ovpn_setting_cipher("openvpn_cipher", false))
            strcatf(c, "cipher %s\n", v);
        std::string dc = ovpn_data_ciphers("openvpn");
        if (!dc.empty())
            strcatf(c, "data-ciphers %s\n", dc.c_str());
        // Connect scripts and per-client files belong to server mode, which a static key link does
        // not have. The directory must be the one start_openvpnserver fills, so both go by the
        // same jffs value.
        if (!stat) {
            c += "client-connect /tmp/openvpn/clcon.sh\nclient-disconnect /tmp/openvpn/cldiscon.sh\n";
            c += jffs ? "client-config-dir /jffs/etc/openvpn/ccd\n" : "client-config-dir /tmp/openvpn/ccd\n";
        }
        // disable-dco goes along with scramble, so that packets pass through the daemon and not
        // through the kernel offload module that ovpn_load_modules loads.
        if (set("openvpn_scramble") && nvram_invmatch("openvpn_scramble", "off"))
            if (const char *v = ovpn_setting_token("openvpn_scramble", CIPHER_CHARS))
                strcatf(c, "disable-dco\nscramble %s\n", v);
        c += ovpn_compress_line("openvpn_lzo");
        // A static key is a point-to-point link: the daemon refuses the
        // server-mode lines with it.
        if (!stat) {
            if (nvram_invmatch("openvpn_auth", "none"))
                c += "tls-server\n";
            if (nvram_matchi("openvpn_dupcn", 1))
                c += "duplicate-cn\n";
            // The address pool file is tied to common names, so it is left out when several
            // clients may share one.
            if (nvram_matchi("openvpn_dupcn", 0) && nvram_matchi("openvpn_proxy", 0))
                c += "ifconfig-pool-persist /tmp/openvpn/ip-pool 86400\n";
            if (nvram_matchi("openvpn_cl2cl", 1))
                c += "client-to-client\n";
            if (nvram_matchi("openvpn_redirgate", 1)) {
                c += ipv6_tunnel() ? "push \"redirect-gateway ipv6 def1\"\n" : "push \"redirect-gateway def1\"\n";
            } else if (nvram_matchi("openvpn_redirgate", 2)) {
                // The LAN's network from its mask (a /16 LAN is not a /24).
                struct in_addr a, m;
                int bits;
                if (parse_ipv4(get_lan_ipaddr(), &a) == 0 && parse_netmask(get_lan_netmask(), &bits) == 0 &&
                    inet_pton(AF_INET, get_lan_netmask(), &m) == 1) {
                    a.s_addr &= m.s_addr;
                    char net[INET_ADDRSTRLEN];
                    inet_ntop(AF_INET, &a, net, sizeof net);
                    strcatf(c, "push \"route %s %s vpn_gateway\"\n", net, get_lan_netmask());
                }
            }
            // "0" stands for no choice here and would pass the token check, so it has to be caught
            // first.
            if (nvram_invmatch("openvpn_tlscip", "0"))
                if (const char *v = ovpn_setting_token("openvpn_tlscip", TLS_CIPHER_CHARS))
                    strcatf(c, "tls-cipher %s\n", v);
        }
        c += udp ? "fast-io\n" : "tcp-nodelay\n";
        if (int mtu = ovpn_setting_size("openvpn_mtu", 100))
            strcatf(c, "tun-mtu %d\n", mtu);
        // Zero covers TCP, the off value and a refused size alike. In each case no fragment line
        // is written and the file gets "mtu-disc yes" instead; mssfix is considered only together
        // with a fragment size.
        int frag = udp ? ovpn_setting_size("openvpn_fragment", 68) : 0;
        if (set("openvpn_fragment") && frag && udp) {
            strcatf(c, "fragment %d\n", frag);
            if (nvram_matchi("openvpn_mssfix", 1))
                c += "mssfix\n";
        } else {
            c += "mtu-disc yes\n";
        }
        std::string net, mask;
        if (nvram_match("openvpn_tuntap", "tun")) {
            bool have = tun_net(net, mask);
            if (stat) {
                c += "dev tun2\n";
                if (have)
                    strcatf(c, "ifconfig %s %s\n", tun_local(net, mask).c_str(), mask.c_str());
            } else {
                if (have)
                    strcatf(c, "server %s %s\n", net.c_str(), mask.c_str());
                c += "dev tun2\n";
                // The setting can be written unchecked here because ipv6_tunnel has just validated
                // it.
                if (ipv6_tunnel())
                    strcatf(c, "server-ipv6 %s\n", nvram_safe_get("openvpn_v6netmask"));
            }
        } else if (stat) {
            // No address is given for the bridged device: the route-up script puts tap2 into br0.
            c += "dev tap2\n";
        } else if (nvram_match("openvpn_tuntap", "tap") && nvram_matchi("openvpn_proxy", 0)) {
            const char *gw = setting_ipv4("openvpn_gateway", nullptr);
            const char *m = setting_netmask("openvpn_mask", nullptr);
            const char *s = setting_ipv4("openvpn_startip", nullptr);
            const char *e = setting_ipv4("openvpn_endip", nullptr);
            // The four values make sense only together, so one bad address drops the whole line
            // and leaves the device alone.
            if (gw && m && s && e)
                strcatf(c, "server-bridge %s %s %s %s\n", gw, m, s, e);
            c += "dev tap2\n";
        } else if (nvram_match("openvpn_tuntap", "tap") && nvram_matchi("openvpn_proxy", 1) &&
                   nvram_matchi("openvpn_redirgate", 1)) {
            // Without arguments, server-bridge leaves addressing to the DHCP server on the LAN,
            // and clients take their gateway from it too. The nogw form below does the same
            // without sending traffic through that gateway.
            c += "server-bridge\ndev tap2\n";
        } else {
            c += "server-bridge nogw\ndev tap2\n";
        }
        // The same key file serves three modes, and the button picks the option that reads it. For
        // tls-auth the trailing 0 is the key direction; the clients must use 1.
        if (!stat && set("openvpn_tlsauth")) {
            if (nvram_matchi("openvpn_tls_btn", 1))
                c += "tls-crypt /tmp/openvpn/ta.key\n";
            else if (nvram_matchi("openvpn_tls_btn", 4))
                c += "tls-crypt-v2 /tmp/openvpn/ta.key\n";
            else if (nvram_matchi("openvpn_tls_btn", 0))
                c += "tls-auth /tmp/openvpn/ta.key 0\n";
        }
        if (!stat && nvram_matchi("openvpn_dh_btn", 1))
            c += "dh none\necdh-curve secp384r1\n";
        c += "route-up /tmp/openvpn/route-up.sh\nroute-pre-down /tmp/openvpn/route-down.sh\n";
        if (!stat && set("openvpn_crl"))
            c += "crl-verify /tmp/openvpn/ca.crl\n";
        if (nvram_matchi("wshaper_enable", 1))
            c += "passtos\n";
        // Level 3 replaces the script-security 2 written earlier: OpenVPN hands a password to a
        // script through the environment only from that level on. With the client certificate
        // optional, the user name takes the place of the common name.
        if (!stat && userpass_on())
            c += "script-security 3\nusername-as-common-name\nverify-client-cert optional\n"
                 "auth-user-pass-verify /tmp/openvpn/quickAuth.sh via-env\n";
    }
    // The operator's own lines, last so that they win.
    strcatf(c, "%s\n", nvram_safe_get("openvpn_config"));
    // Nothing may be added after the operator's lines. Before the launch, drop_rejected_options
    // cuts them off only if the file ends in exactly that setting plus one newline.
    return c;
}

namespace {

// The firewall commands of a connected server, every value a literal.
std::string fw_text(void)
{
    bool tap = nvram_match("openvpn_tuntap", "tap");
    bool tun = nvram_match("openvpn_tuntap", "tun");
    const char *dev = tap ? "tap2" : "tun2";
    std::string s = "#!/bin/sh\n";
    // Each ebtables rule is deleted before it is inserted, so running the script again does not
    // pile up copies.
    if (nvram_matchi("openvpn_blockmulticast", 1) && tap)
        strcatf(s,
                "insmod ebtables\ninsmod ebtable_filter\ninsmod ebtable_nat\ninsmod ebt_pkttype\n"
                "ebtables -t nat -D POSTROUTING -o %s --pkttype-type multicast -j DROP\n"
                "ebtables -t nat -I POSTROUTING -o %s --pkttype-type multicast -j DROP\n",
                dev, dev);
    // Ports 67 and 68 are DHCP. Dropping them in both directions keeps each side of the bridge
    // from getting leases from the other. With the proxy setting on, clients depend on the LAN's
    // DHCP, so the block is left out.
    if (nvram_matchi("openvpn_dhcpbl", 1) && tap && nvram_matchi("openvpn_proxy", 0)) {
        s += "insmod ebtables\ninsmod ebt_ip\ninsmod ebtable_filter\ninsmod ebtable_nat\n";
        const char *rule = "-p ipv4 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP";
        strcatf(s, "ebtables -t nat -D PREROUTING -i %s %s\n", dev, rule);
        strcatf(s, "ebtables -t nat -D POSTROUTING -o %s %s\n", dev, rule);
        strcatf(s, "ebtables -t nat -I PREROUTING -i %s %s\n", dev, rule);
        strcatf(s, "ebtables -t nat -I POSTROUTING -o %s %s\n", dev, rule);
    }
    // Only new connections from the tunnel are dropped, so replies to connections opened from this
    // side still pass.
    if (nvram_default_matchi("openvpn_fw", 1, 0))
        strcatf(s,
                "iptables -I INPUT -i %s -m state --state NEW -j DROP\n"
                "iptables -I FORWARD -i %s -m state --state NEW -j DROP\n",
                dev, dev);
    // net is filled only in tun mode, and the masquerade blocks below test it for that reason.
    std::string net, mask, local;
    if (tun && tun_net(net, mask))
        local = tun_local(net, mask) + "/" + mask;
    else if (tap && setting_ipv4("openvpn_gateway", nullptr) && setting_netmask("openvpn_mask", nullptr))
        local = std::string(nvram_safe_get("openvpn_gateway")) + "/" + nvram_safe_get("openvpn_mask");
    if (nvram_match("openvpn_mit", "1") && !local.empty())
        strcatf(s,
                "iptables -t raw -D PREROUTING ! -i %s -d %s -j DROP\n"
                "iptables -t raw -I PREROUTING ! -i %s -d %s -j DROP\n",
                dev, local.c_str(), dev, local.c_str());
    std::string wan = wan_face();
    const char *v6 = ipv6_tunnel() ? nvram_safe_get("openvpn_v6netmask") : nullptr;
    if (tun && nvram_matchi("openvpn_allowcnwan", 1) && !wan.empty() && !net.empty()) {
        // On the first run there is no rule to delete, so the error is silenced.
        strcatf(s, "iptables -t nat -D POSTROUTING -s %s/%s -o %s -j MASQUERADE >/dev/null 2>&1\n", net.c_str(),
                mask.c_str(), wan.c_str());
        strcatf(s, "iptables -t nat -A POSTROUTING -s %s/%s -o %s -j MASQUERADE\n", net.c_str(), mask.c_str(),
                wan.c_str());
        if (v6) {
            strcatf(s, "ip6tables -t nat -D POSTROUTING -s %s -o %s -j MASQUERADE >/dev/null 2>&1\n", v6, wan.c_str());
            strcatf(s, "ip6tables -t nat -A POSTROUTING -s %s -o %s -j MASQUERADE\n", v6, wan.c_str());
        }
    }
    // Gives tunnel clients the router's bridge address as their source, so LAN hosts can answer
    // without a route to the tunnel network. "br+" matches every interface whose name starts with
    // br.
    if (tun && nvram_matchi("openvpn_allowcnlan", 1) && !net.empty()) {
        strcatf(s, "iptables -t nat -D POSTROUTING -o br+ -s %s/%s -j MASQUERADE >/dev/null 2>&1\n", net.c_str(),
                mask.c_str());
        strcatf(s, "iptables -t nat -A POSTROUTING -o br+ -s %s/%s -j MASQUERADE\n", net.c_str(), mask.c_str());
        if (v6) {
            strcatf(s, "ip6tables -t nat -D POSTROUTING -o br+ -s %s -j MASQUERADE >/dev/null 2>&1\n", v6);
            strcatf(s, "ip6tables -t nat -A POSTROUTING -o br+ -s %s -j MASQUERADE\n", v6);
        }
    }
    return s;
}

} // namespace

std::string openvpn_server_routeup_text(void)
{
    std::string s = "#!/bin/sh\n";
    if (nvram_match("openvpn_tuntap", "tap"))
        s += "brctl addif br0 tap2\nifconfig tap2 0.0.0.0 up\n";
    if (nvram_matchi("wshaper_enable", 1))
        s += "startservice set_routes -f\nservice firewall restart\nsleep 5\n";
    if (nvram_match("openvpn_tuntap", "tun"))
        s += "nvram set dnsmasq_addifvpn=tun2\nservice dnsmasq restart\n";
    // The firewall script comes after the firewall restart and the wait, so its rules are laid
    // over what the restart leaves. The closing exit 0 reports success to the daemon even if a
    // command failed.
    strcatf(s, "%s\nexit 0\n", FW_SCRIPT);
    return s;
}

std::string openvpn_server_routedown_text(void)
{
    bool tap = nvram_match("openvpn_tuntap", "tap");
    bool tun = nvram_match("openvpn_tuntap", "tun");
    const char *dev = tap ? "tap2" : "tun2";
    std::string s = "#!/bin/sh\n";
    if (nvram_matchi("openvpn_blockmulticast", 1) && tap)
        strcatf(s, "ebtables -t nat -D POSTROUTING -o %s --pkttype-type multicast -j DROP\n", dev);
    if (nvram_matchi("openvpn_dhcpbl", 1) && tap && nvram_matchi("openvpn_proxy", 0))
        strcatf(s,
                "ebtables -t nat -D PREROUTING -i %s -p ipv4 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP\n"
                "ebtables -t nat -D POSTROUTING -o %s -p ipv4 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP\n",
                dev, dev);
    // A -D finds a rule only by the same match and target, so these lines must repeat those in
    // fw_text exactly. The script does not stop on errors: a rule that is already gone does not
    // keep the later ones from being removed.
    if (nvram_default_matchi("openvpn_fw", 1, 0))
        strcatf(s,
                "iptables -D INPUT -i %s -m state --state NEW -j DROP\n"
                "iptables -D FORWARD -i %s -m state --state NEW -j DROP\n",
                dev, dev);
    std::string net, mask;
    bool have = tun_net(net, mask);
    if (nvram_match("openvpn_mit", "1")) {
        std::string local;
        if (tun && have)
            local = tun_local(net, mask) + "/" + mask;
        else if (tap && setting_ipv4("openvpn_gateway", nullptr) && setting_netmask("openvpn_mask", nullptr))
            local = std::string(nvram_safe_get("openvpn_gateway")) + "/" + nvram_safe_get("openvpn_mask");
        if (!local.empty())
            strcatf(s, "iptables -t raw -D PREROUTING ! -i %s -d %s -j DROP\n", dev, local.c_str());
    }
    std::string wan = wan_face();
    const char *v6 = ipv6_tunnel() ? nvram_safe_get("openvpn_v6netmask") : nullptr;
    if (nvram_matchi("openvpn_allowcnwan", 1) && have && !wan.empty()) {
        strcatf(s, "iptables -t nat -D POSTROUTING -s %s/%s -o %s -j MASQUERADE\n", net.c_str(), mask.c_str(),
                wan.c_str());
        if (v6)
            strcatf(s, "ip6tables -t nat -D POSTROUTING -s %s -o %s -j MASQUERADE\n", v6, wan.c_str());
    }
    if (nvram_matchi("openvpn_allowcnlan", 1) && have) {
        strcatf(s, "iptables -t nat -D POSTROUTING -o br+ -s %s/%s -j MASQUERADE\n", net.c_str(), mask.c_str());
        if (v6)
            strcatf(s, "ip6tables -t nat -D POSTROUTING -o br+ -s %s -j MASQUERADE\n", v6);
    }
    // Undoes the interface entry that route-up made for dnsmasq, and restarts it so that it stops
    // using tun2.
    if (tun)
        s += "nvram unset dnsmasq_addifvpn\nservice dnsmasq restart\n";
    if (tap)
        s += "brctl delif br0 tap2\nifconfig tap2 down\n";
    s += "exit 0\n";
    return s;
}

// ---- Login -----------------------------------------------------------------------------

std::string openvpn_server_auth_text(void)
{
    std::string out;
    int num = setting_int("openvpn_userpassnum", 0, 100000, 0);
    std::string entry;
    int n = 0;
    foreach (entry, nvram_safe_get("openvpn_userpass"), next) {
        // Refused entries count too: with a count of 2 and a malformed first entry, at most one
        // line comes out.
        if (n++ >= num)
            break;
        // The first "=" divides the entry, so "bob=a=b" is user bob with password "a=b". Both
        // parts must be non-empty.
        size_t eq = entry.find('=');
        bool ok = eq != std::string::npos && eq > 0 && eq + 1 < entry.size();
        // Blanks and control characters are refused because the list is split at the first space
        // and at newlines; a user name holding either would be read back as something else.
        for (unsigned char ch : entry)
            ok = ok && ch >= 0x21 && ch != 0x7f;
        std::string hash = ok ? zencrypt(entry.c_str() + eq + 1) : "";
        if (hash.empty()) {
            // Without its '=' the entry may be a password alone: the log
            // shows the user name or nothing of it.
            setting_log_bad("openvpn_userpass", eq == std::string::npos ? "" : entry.substr(0, eq).c_str());
            continue;
        }
        strcatf(out, "%s %s\n", entry.substr(0, eq).c_str(), hash.c_str());
    }
    return out;
}

int openvpn_auth_check(const std::string &list, const char *user, const char *password)
{
    // An empty user name is refused at once, and so is a missing password.
    if (!user || !*user || !password)
        return 0;
    size_t at = 0;
    while (at < list.size()) {
        size_t nl = list.find('\n', at);
        std::string line = list.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? list.size() : nl + 1;
        size_t sp = line.find(' ');
        // The whole name must match, so "bo" does not find the line of "bob". A line without a
        // space has no hash and is skipped.
        if (sp == std::string::npos || line.compare(0, sp, user) != 0 || strlen(user) != sp)
            continue;
        // The first line with the name decides. A second entry for the same user is never tried,
        // even if its password would fit.
        return zcheck(password, line.c_str() + sp + 1) ? 1 : 0;
    }
    return 0;
}

// Run by the daemon with the client's user name and password in the
// environment: exit 0 admits the client.
int openvpn_auth_main(int, char **)
{
    std::string list;
    // If the list cannot be read, everybody is refused.
    if (read_file(AUTH_FILE, list) < 0)
        return 1;
    const char *user = getenv("username");
    int ok = openvpn_auth_check(list, user, getenv("password"));
    if (!ok)
        yl_loginfo("openvpn", "login refused for a client");
    return ok ? 0 : 1;
}

// ---- Start and stop ----------------------------------------------------------------------

static bool jffs_mounted_now(void)
{
    std::string mounts;
    // The blanks around the name make it match the mount point field alone, so "/jffs2" or a
    // device with jffs in its name does not count.
    return read_file("/proc/mounts", mounts) > 0 && mounts.find(" /jffs ") != std::string::npos;
}

int start_openvpnserver(void)
{
    if (nvram_invmatchi("openvpn_enable", 1))
        return 0;
    ovpn_load_modules(false);
    update_timezone();
    // Read once and used for both the configuration text and the choice of directory, so the two
    // cannot disagree within one start.
    int jffs = jffs_mounted_now();
    yl_loginfo("openvpn", "OpenVPN daemon (Server) starting/restarting...");
    if (make_own_dir(DIR_, 0700) != 0 || make_own_dir(CCD, 0700) != 0) {
        yl_loginfo("openvpn", "ERROR: %s is not a private directory", DIR_);
        return 0;
    }
    // Pairs each key file with its setting. The paths are repeated in the configuration text and
    // in the list that stop_openvpnserver deletes, so a change here is needed there too.
    static const struct {
        const char *file, *key;
    } KEYS[] = {{"/tmp/openvpn/dh.pem", "openvpn_dh"},     {"/tmp/openvpn/ca.crt", "openvpn_ca"},
                {"/tmp/openvpn/cert.pem", "openvpn_crt"},  {"/tmp/openvpn/ca.crl", "openvpn_crl"},
                {"/tmp/openvpn/key.pem", "openvpn_key"},   {"/tmp/openvpn/ta.key", "openvpn_tlsauth"},
                {"/tmp/openvpn/cert.p12", "openvpn_pkcs12"}, {"/tmp/openvpn/static.key", "openvpn_static"}};
    for (const auto &k : KEYS)
        write_nvram(k.file, k.key);
    if (jffs) {
        mkdir("/jffs/etc", 0700);
        mkdir("/jffs/etc/openvpn", 0700);
        mkdir("/jffs/etc/openvpn/ccd", 0700);
        // An empty setting leaves a DEFAULT file already on flash as it is, whereas the copy under
        // /tmp is written either way.
        if (set("openvpn_ccddef"))
            service_file("openvpn", "/jffs/etc/openvpn/ccd/DEFAULT", nvram_safe_get("openvpn_ccddef"), 0700);
    } else {
        service_file("openvpn", "/tmp/openvpn/ccd/DEFAULT", nvram_safe_get("openvpn_ccddef"), 0700);
    }
    // The operator's own connect and disconnect commands.
    if (service_file("openvpn", "/tmp/openvpn/clcon.sh", strprintf("#!/bin/sh\n%s\n", nvram_safe_get("openvpn_clcon")),
                     0700) ||
        service_file("openvpn", "/tmp/openvpn/cldiscon.sh",
                     strprintf("#!/bin/sh\n%s\n", nvram_safe_get("openvpn_cldiscon")), 0700))
        return 0;
    if (service_file("openvpn", "/tmp/openvpn/openvpn.conf", openvpn_server_conf_text(jffs), 0600))
        return 0;
    if (userpass_on()) {
        // A failure here does not end the start: the daemon still comes up, but password logins
        // are refused.
        if (write_file(AUTH_FILE, openvpn_server_auth_text(), 0600)) {
            // The list of an earlier start would still let a removed user
            // in; without one, no login by password succeeds.
            unlink(AUTH_FILE);
            service_failed();
            yl_loginfo("openvpn", "ERROR: Could not open %s to store usernames and passwords", AUTH_FILE);
        }
        if (write_file(AUTH_SCRIPT, "#!/bin/sh\nexec /sbin/openvpn_auth\n", 0700))
            yl_loginfo("openvpn", "ERROR: Could not open username/password authentication script %s ", AUTH_SCRIPT);
    }
    // All three must be in place before the launch, since route-up.sh calls the firewall script as
    // soon as the tunnel is up.
    if (service_file("openvpn", FW_SCRIPT, fw_text(), 0700) ||
        service_file("openvpn", "/tmp/openvpn/route-up.sh", openvpn_server_routeup_text(), 0700) ||
        service_file("openvpn", "/tmp/openvpn/route-down.sh", openvpn_server_routedown_text(), 0700))
        return 0;
    // symlink fails if the name exists, so a link left by an earlier run has to go first.
    unlink(LINK);
    if (symlink("/usr/sbin/openvpn", LINK) != 0)
        return 0;
    // The second argument names both the directory under /tmp and the openvpn_config setting that
    // the launcher may cut off. The launcher logs the result itself, and this function returns 0
    // whatever it is.
    openvpn_launch(LINK, "openvpn");
    return 0;
}

int stop_openvpnserver(void)
{
    // If this returns zero, neither rules nor files are touched.
    if (!stop_daemon("openvpnserver", "OpenVPN daemon (Server)"))
        return 0;
    // Removes the DHCP block even when the route-down script did not run. The other rules are
    // deleted by that script alone.
    eval_va("ebtables", "-t", "nat", "-D", "POSTROUTING", "-o", "tap2", "-p", "ipv4", "--ip-proto", "udp",
            "--ip-sport", "67:68", "--ip-dport", "67:68", "-j", "DROP", nullptr);
    eval_va("ebtables", "-t", "nat", "-D", "PREROUTING", "-i", "tap2", "-p", "ipv4", "--ip-proto", "udp",
            "--ip-sport", "67:68", "--ip-dport", "67:68", "-j", "DROP", nullptr);
    // The address pool file is not listed, so clients can get their old addresses back after a
    // restart. The DEFAULT file on flash stays as well.
    static const char *const FILES[] = {
        "/tmp/openvpn/ccd/DEFAULT", "/tmp/openvpn/dh.pem",       "/tmp/openvpn/ca.crt",
        "/tmp/openvpn/cert.pem",    "/tmp/openvpn/ca.crl",       "/tmp/openvpn/key.pem",
        "/tmp/openvpn/ta.key",      "/tmp/openvpn/cert.p12",     "/tmp/openvpn/static.key",
        "/tmp/openvpn/openvpn.conf", "/tmp/openvpn/route-up.sh", "/tmp/openvpn/route-down.sh",
        FW_SCRIPT,                  AUTH_FILE,                   AUTH_SCRIPT,
        "/tmp/openvpn/clcon.sh",    "/tmp/openvpn/cldiscon.sh",  LINK};
    for (const char *f : FILES)
        unlink(f);
    return 0;
}

// This pair and the wan pair below read the same setting, 0 for this one and 1 for the other, so a
// given value lets only one of them act. It is read on every call: if it changes while the server
// runs, the pair that started it no longer stops it.
int start_openvpnserversys(void)
{
    if (nvram_matchi("openvpn_onwan", 0))
        start_openvpnserver();
    return 0;
}

int stop_openvpnserversys(void)
{
    if (nvram_matchi("openvpn_onwan", 0))
        stop_openvpnserver();
    return 0;
}

int start_openvpnserverwan(void)
{
    if (nvram_matchi("openvpn_onwan", 1))
        start_openvpnserver();
    return 0;
}

int stop_openvpnserverwan(void)
{
    if (nvram_matchi("openvpn_onwan", 1))
        stop_openvpnserver();
    return 0;
}
