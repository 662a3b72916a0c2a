// The OpenVPN server's and client's files built in-process from a private
// settings store: the configuration lines each setting gives, hostile
// values that must never add a line, combinations the real openvpn parses
// (`openvpn --config F --version`), the policy-routing line check and the
// login check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "nvram.h"
#include "services.h"
#include "utils.h"
#include "support/private_store.h"

namespace {

// The tests do not touch this object by name. They reach the settings through the nvram calls, so
// it must be constructed before a test body runs, which its namespace scope provides.
PrivateStore g_store("openvpn_unit");

using Settings = std::vector<std::pair<const char *, const char *>>;

// Fills the store for one case: the shared defaults first, then the case's own settings. The text
// builders read the store when they are called, so load must come before them.
void load(const Settings &base, const Settings &s)
{
    // Without the clear, a setting from an earlier case would leak into this one. A left-over
    // openvpn_static, for example, could turn a certificate setup into a static key one.
    nvram_clear();
    for (const auto &kv : base)
        nvram_set(kv.first, kv.second);
    // This loop has to run second so that the case wins: with openvpn_proto given as tcp-server
    // here, the default udp set above is replaced.
    for (const auto &kv : s)
        nvram_set(kv.first, kv.second);
}

// A plain routed UDP server with certificates. ServerLines compares its whole text, so changing a
// value here changes what that test must expect. The LAN address and mask are needed because the
// pushed route is computed from them.
const Settings SERVER = {{"openvpn_switch", "1"},        {"openvpn_port", "1194"},   {"openvpn_proto", "udp"},
                         {"openvpn_tuntap", "tun"},      {"openvpn_net", "10.8.0.0"}, {"openvpn_tunmask", "255.255.255.0"},
                         {"openvpn_ca", "C"},            {"openvpn_crt", "C"},       {"openvpn_key", "K"},
                         {"openvpn_dh_btn", "1"},        {"openvpn_lzo", "off"},     {"openvpn_scramble", "off"},
                         {"openvpn_tlscip", "0"},        {"openvpn_dupcn", "0"},     {"openvpn_proxy", "0"},
                         {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}};

// The client's counterpart of SERVER. The WAN entries matter to the scripts: wan_ifname is the
// vlan2 that the FORWARD rules name.
const Settings CLIENT = {{"openvpncl_remoteip", "vpn.example.net"}, {"openvpncl_remoteport", "1194"},
                         {"openvpncl_proto", "udp"},               {"openvpncl_tuntap", "tun"},
                         {"openvpncl_ca", "C"},                    {"openvpncl_client", "C"},
                         {"openvpncl_key", "K"},                   {"openvpncl_lzo", "off"},
                         {"openvpncl_scramble", "off"},            {"openvpncl_tlscip", "0"},
                         {"wan_proto", "dhcp"},                    {"wan_ifname", "vlan2"}};

// Returns the text for argument 0, which names the ccd directory under /tmp/openvpn. The store
// stays loaded afterwards, so a direct builder call that follows sees the same settings.
std::string server(const Settings &s)
{
    load(SERVER, s);
    return openvpn_server_conf_text(0);
}

// Replaces whatever server() had loaded, as both share one store. A server text needed later must
// already be held in a string.
std::string client(const Settings &s)
{
    load(CLIENT, s);
    return openvpn_client_conf_text();
}

// Plain substring search with no regard to line starts. Where one option name ends another,
// callers put a line break in front: "\ncipher " does not match inside "data-ciphers".
bool has(const std::string &t, const std::string &p) { return t.find(p) != std::string::npos; }

// The error_code overload does not throw, so a failed clean-up is printed and the running test
// goes on.
void rm_rf(const std::string &dir)
{
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec)
        fprintf(stderr, "%s: %s\n", dir.c_str(), ec.message().c_str());
}

// What the real daemon says of the file: its exit status. The daemon
// checks at parse time that the files it names exist, so the file's
// directories move into a private temporary one with empty files in place.
int openvpn_parses(std::string conf, std::string *out = nullptr)
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/openvpn_unit_XXXXXX";
    // Callers compare with 0, so -1 makes the test fail when no directory could be made.
    if (!mkdtemp(dir))
        return -1;
    std::string d = dir;
    // mkdir makes one level at a time, so /openvpn must come before /openvpn/ccd.
    for (const char *sub : {"/openvpn", "/openvpn/ccd", "/openvpncl"})
        mkdir((d + sub).c_str(), 0700);
    // The closing slash keeps the two prefixes apart, and keeps both from matching the temporary
    // directory's own name, which goes on with "_unit_" after "openvpn".
    for (const char *prefix : {"/tmp/openvpn/", "/tmp/openvpncl/"}) {
        // Searching on from at + 1 ends the loop: the replaced path starts with the temporary
        // directory, which does not match the prefix, so no path is moved twice.
        for (size_t at = conf.find(prefix); at != std::string::npos; at = conf.find(prefix, at + 1)) {
            // A path ends at a space as well as at a line break, because options such as
            // ifconfig-pool-persist carry a further argument after the file name.
            size_t end = conf.find_first_of(" \n", at);
            // Skips the four characters of "/tmp": "/tmp/openvpn/ca.crt" becomes the temporary
            // directory plus "/openvpn/ca.crt". This must be taken before the replace below, since
            // end is a position in the unchanged text.
            std::string file = d + conf.substr(at + 4, end - at - 4);
            conf.replace(at, 4, d);
            // The execute bit is needed because the daemon also checks that the scripts it is to
            // run are executable. The result is not checked: for client-config-dir the path is the
            // ccd directory made above.
            write_file(file.c_str(), "", 0700);
        }
    }
    // Messages to the test, not to the host's log.
    for (size_t at = conf.find("syslog\n"); at != std::string::npos; at = conf.find("syslog\n"))
        conf.erase(at, 7);
    std::string path = d + "/test.conf";
    write_file(path.c_str(), conf, 0600);
    // Options are handled in order, so the file is read to its end before --version prints its
    // banner and exits, and no tunnel is started. Error messages join the same stream for the
    // failure text.
    std::string cmd = "openvpn --config " + path + " --version 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string text;
    char buf[512];
    // A line longer than the buffer arrives in pieces that join up unchanged. If popen failed, the
    // loop is skipped.
    while (p && fgets(buf, sizeof buf, p))
        text += buf;
    // Waits for the daemon, so the directory below is not removed while its files are still being
    // checked.
    int st = p ? pclose(p) : -1;
    rm_rf(d);
    // Cuts the version banner off and keeps the messages printed before it. If the parse failed
    // and no banner came, find returns npos and the whole output is kept.
    if (out)
        *out = text.substr(0, text.find("OpenVPN 2."));
    // A daemon killed by a signal has no exit status and gives -1. So does a failed popen, because
    // the -1 set above does not read as a normal exit.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The shell reads the whole script without a syntax error.
bool sh_parses(const std::string &script)
{
    // With -n the shell reads commands from its input and checks their syntax without running
    // them, so the iptables lines do not touch the host.
    FILE *p = popen("sh -n", "w");
    if (!p)
        return false;
    fwrite(script.data(), 1, script.size(), p);
    // Closing the pipe gives the shell its end of input, and the wait returns its status. Without
    // it the shell would go on waiting for more script.
    int st = pclose(p);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

} // namespace

// Checks the syntax of the route-up and route-down scripts over several setups, then the rules of
// one client setup in detail. The builders are called a second time for the failure message, which
// gives the same script because the store has not changed in between.
TEST(OpenvpnConf, ScriptsParseInEveryCombination)
{
    const std::vector<Settings> servers = {
        {},
        {{"openvpn_tuntap", "tap"}, {"openvpn_blockmulticast", "1"}, {"openvpn_dhcpbl", "1"}, {"openvpn_fw", "1"},
         {"openvpn_mit", "1"}, {"openvpn_gateway", "192.168.1.1"}, {"openvpn_mask", "255.255.255.0"}},
        {{"openvpn_allowcnwan", "1"}, {"openvpn_allowcnlan", "1"}, {"openvpn_v6netmask", "fd00::/64"},
         {"ipv6_enable", "1"}, {"wshaper_enable", "1"}, {"wan_proto", "dhcp"}, {"wan_ifname", "vlan2"}},
    };
    for (const auto &s : servers) {
        load(SERVER, s);
        EXPECT_TRUE(sh_parses(openvpn_server_routeup_text())) << openvpn_server_routeup_text();
        EXPECT_TRUE(sh_parses(openvpn_server_routedown_text())) << openvpn_server_routedown_text();
    }
    // The second entry is used again by its index below, so a new case belongs at the end of the
    // list.
    const std::vector<Settings> clients = {
        {},
        {{"openvpncl_route", "192.168.1.10\niif br1\ndport 80"}, {"openvpncl_spbr", "2"}, {"openvpncl_splitdns", "1"},
         {"openvpncl_killswitch", "1"}, {"wan_get_dns", "10.0.0.53 10.0.0.54"}, {"openvpncl_mit", "1"},
         {"openvpncl_nat", "1"}, {"openvpncl_fw", "0"}, {"ipv6_enable", "1"}},
        {{"openvpncl_route", "192.168.1.10"}, {"openvpncl_spbr", "1"}, {"openvpncl_splitdns", "1"},
         {"openvpncl_killswitch", "1"}, {"wshaper_enable", "1"}},
        {{"openvpncl_tuntap", "tap"}, {"openvpncl_bridge", "1"}, {"openvpncl_nat", "0"}, {"openvpncl_ip", "192.168.1.5"},
         {"openvpncl_mask", "255.255.255.0"}, {"openvpncl_blockmulticast", "1"}, {"openvpncl_route", "192.168.1.10"},
         {"openvpncl_spbr", "1"}},
    };
    for (const auto &s : clients) {
        load(CLIENT, s);
        EXPECT_TRUE(sh_parses(openvpn_client_routeup_text())) << openvpn_client_routeup_text();
        EXPECT_TRUE(sh_parses(openvpn_client_routedown_text())) << openvpn_client_routedown_text();
    }
    // The loop leaves the last case, the tap one, in the store, so the policy-routing case has to
    // be loaded again before its rules are read.
    load(CLIENT, clients[1]);
    std::string up = openvpn_client_routeup_text();
    // Three route lines give four rules: the address becomes -s, "iif br1" becomes -i br1, and
    // "dport 80" needs one rule for tcp and one for udp, since iptables takes --dport only with a
    // protocol. Matching one joined string checks their order too.
    EXPECT_TRUE(has(up, "iptables -A vpn-pbr -s 192.168.1.10 -j ACCEPT \niptables -A vpn-pbr -i br1 -j ACCEPT \n"
                        "iptables -A vpn-pbr -p tcp --dport 80 -j ACCEPT \niptables -A vpn-pbr -p udp --dport 80 -j ACCEPT \n"
                        "iptables -D FORWARD  -o vlan2 -j vpn-pbr\n"))
        << up;
    EXPECT_TRUE(has(up, "--dport 53 -j DNAT --to 10.0.0.53")) << up;
}

// Compares the whole default text once, then changes a few settings at a time and looks for the
// lines they add or remove.
TEST(OpenvpnConf, ServerLines)
{
    std::string c = server({});
    // An equality test on the full text also catches a line that moved or was added, which the
    // searches further down would miss.
    EXPECT_EQ(c, "ca /tmp/openvpn/ca.crt\ncert /tmp/openvpn/cert.pem\nkey /tmp/openvpn/key.pem\n"
                 "keepalive 10 120\nverb 3\nmute 3\nsyslog\nwritepid /var/run/openvpnd.pid\n"
                 "management 127.0.0.1 14\nmanagement-log-cache 100\ntopology subnet\nscript-security 2\n"
                 "port 1194\nproto udp\n"
                 "client-connect /tmp/openvpn/clcon.sh\nclient-disconnect /tmp/openvpn/cldiscon.sh\n"
                 "client-config-dir /tmp/openvpn/ccd\ntls-server\n"
                 "ifconfig-pool-persist /tmp/openvpn/ip-pool 86400\nfast-io\nmtu-disc yes\n"
                 "server 10.8.0.0 255.255.255.0\ndev tun2\ndh none\necdh-curve secp384r1\n"
                 "route-up /tmp/openvpn/route-up.sh\nroute-pre-down /tmp/openvpn/route-down.sh\n\n");
    // Uses the settings server({}) has just loaded. A non-zero argument moves the ccd directory to
    // /jffs.
    EXPECT_TRUE(has(openvpn_server_conf_text(1), "client-config-dir /jffs/etc/openvpn/ccd\n"));

    // Without the switch only the key lines and the free text.
    EXPECT_EQ(server({{"openvpn_switch", "0"}, {"openvpn_config", "verb 4"}}),
              "ca /tmp/openvpn/ca.crt\ncert /tmp/openvpn/cert.pem\nkey /tmp/openvpn/key.pem\nverb 4\n");
    // No empty field between the colons.
    EXPECT_TRUE(has(server({{"openvpn_dc1", "AES-256-GCM"}, {"openvpn_dc3", "CHACHA20-POLY1305"}}),
                    "data-ciphers AES-256-GCM:CHACHA20-POLY1305\n"));
    // The pushed LAN route is the LAN's network by its mask.
    EXPECT_TRUE(has(server({{"openvpn_redirgate", "2"}}), "push \"route 192.168.1.0 255.255.255.0 vpn_gateway\"\n"));
    EXPECT_TRUE(has(server({{"openvpn_redirgate", "2"}, {"lan_ipaddr", "10.1.7.1"}, {"lan_netmask", "255.255.0.0"}}),
                    "push \"route 10.1.0.0 255.255.0.0 vpn_gateway\"\n"));
    // TCP: no fragment even when set.
    c = server({{"openvpn_proto", "tcp-server"}, {"openvpn_fragment", "1400"}});
    // The daemon accepts fragment with UDP alone and would refuse the whole file over TCP.
    EXPECT_TRUE(has(c, "tcp-nodelay\n") && has(c, "mtu-disc yes\n") && !has(c, "fragment")) << c;
    // The setting 1 is a switch and not a size, so mssfix is written bare; the daemon then takes
    // its limit from the fragment line.
    c = server({{"openvpn_fragment", "1400"}, {"openvpn_mssfix", "1"}});
    EXPECT_TRUE(has(c, "fragment 1400\nmssfix\n")) << c;
    // A static key button without the key falls through to the certificates.
    c = server({{"openvpn_tls_btn", "2"}});
    EXPECT_TRUE(has(c, "ca /tmp/openvpn/ca.crt\n") && has(c, "tls-server\n")) << c;
    // With the key: a point-to-point link, none of the server-mode lines.
    c = server({{"openvpn_tls_btn", "2"}, {"openvpn_static", "S"}, {"openvpn_enuserpass", "1"},
                {"openvpn_userpassnum", "1"}, {"openvpn_redirgate", "1"}, {"openvpn_cl2cl", "1"}});
    EXPECT_TRUE(has(c, "secret /tmp/openvpn/static.key\n") && has(c, "dev tun2\nifconfig 10.8.0.1 255.255.255.0\n")) << c;
    // The login, redirect and client-to-client settings are switched on in this case on purpose,
    // so their lines are missing because of the static key and not because nobody asked for them.
    // "client-" covers client-connect, client-config-dir and client-to-client at once.
    for (const char *no : {"server ", "tls-server", "push", "client-", "ifconfig-pool", "auth-user-pass", "ca /"})
        EXPECT_FALSE(has(c, no)) << no << "\n" << c;
    // via-env hands the password to the script in its environment, which the daemon allows from
    // script-security 3 on; the default text has 2.
    c = server({{"openvpn_enuserpass", "1"}, {"openvpn_userpassnum", "2"}});
    EXPECT_TRUE(has(c, "script-security 3\nusername-as-common-name\nverify-client-cert optional\n"
                       "auth-user-pass-verify /tmp/openvpn/quickAuth.sh via-env\n"))
        << c;
    // A value that already begins with compress is a full option and is written as it stands,
    // while a value such as adaptive gets comp-lzo in front, as the next check shows.
    EXPECT_TRUE(has(server({{"openvpn_lzo", "compress lz4-v2"}}), "\ncompress lz4-v2\n"));
    EXPECT_TRUE(has(server({{"openvpn_lzo", "adaptive"}}), "\ncomp-lzo adaptive\n"));
    // A tap server with an address range is bridged: gateway, mask, first and last address go on
    // one line in that order, in place of the server line.
    c = server({{"openvpn_tuntap", "tap"}, {"openvpn_gateway", "192.168.1.1"}, {"openvpn_mask", "255.255.255.0"},
                {"openvpn_startip", "192.168.1.200"}, {"openvpn_endip", "192.168.1.210"}});
    EXPECT_TRUE(has(c, "server-bridge 192.168.1.1 255.255.255.0 192.168.1.200 192.168.1.210\ndev tap2\n")) << c;
}

TEST(OpenvpnConf, HostileValuesAddNoLine)
{
    // Each of these would add an option (a command run by the daemon) if
    // written as it is: the value is left out.
    const Settings bad = {{"openvpn_auth", "SHA256\nup /bin/evil"},
                          {"openvpn_cipher", "AES-256-GCM up /bin/evil"},
                          {"openvpn_dc1", "AES-128-GCM\nlearn-address /bin/evil"},
                          {"openvpn_tlscip", "X\"\nup /bin/evil"},
                          {"openvpn_port", "1194\nup /bin/evil"},
                          {"openvpn_proto", "udp\nup /bin/evil"},
                          {"openvpn_net", "10.8.0.0\nup /bin/evil"},
                          {"openvpn_lzo", "yes\nup /bin/evil"},
                          {"openvpn_scramble", "x;up /bin/evil"},
                          {"openvpn_mtu", "1500\nup /bin/evil"},
                          {"openvpn_v6netmask", "fd00::/64\nup /bin/evil"},
                          {"ipv6_enable", "1"}};
    for (const auto &kv : bad) {
        std::string c = server({kv});
        // The payloads share the word evil, so a trace is found whether it landed on a line of its
        // own or behind another option.
        EXPECT_FALSE(has(c, "evil")) << kv.first << "\n" << c;
    }
    const Settings badcl = {{"openvpncl_remoteip", "vpn.example.net\nup /bin/evil"},
                            {"openvpncl_remoteport", "1194 up"},
                            {"openvpncl_cipher", "AES\tup /bin/evil"},
                            {"openvpncl_tlscip", "a#\nup /bin/evil"},
                            {"openvpncl_scrmblpw", "pw\nup /bin/evil"},
                            {"openvpncl_scramble", "obfuscate"}};
    for (const auto &kv : badcl) {
        std::string c = client({kv});
        // The port value has no evil in it, so its own remains, "1194 up", are looked for as well.
        // The plain port 1194 in the default remote line does not match.
        EXPECT_FALSE(has(c, "evil") || has(c, "1194 up")) << kv.first << "\n" << c;
    }
    // The scripts never read the store at run time.
    load(SERVER, {{"openvpn_allowcnwan", "1"}, {"openvpn_allowcnlan", "1"}, {"openvpn_fw", "1"}, {"openvpn_mit", "1"}});
    for (const std::string &s : {openvpn_server_routeup_text(), openvpn_server_routedown_text()})
        EXPECT_FALSE(has(s, "$(nvram") || has(s, "<< EOF")) << s;
    // The same policy routing as before, but with the WAN disabled and the DNS server taken from
    // wan_dns instead of wan_get_dns.
    load(CLIENT, {{"openvpncl_route", "192.168.1.10"}, {"openvpncl_spbr", "2"}, {"openvpncl_splitdns", "1"},
                  {"openvpncl_killswitch", "1"}, {"wan_dns", "10.0.0.53"}, {"wan_proto", "disabled"}});
    std::string up = openvpn_client_routeup_text();
    EXPECT_FALSE(has(up, "$(nvram") || has(up, "<< EOF") || has(up, "$(get_wanface)")) << up;
    // With wan_proto disabled the outgoing side is br0, although the defaults still name vlan2 in
    // wan_ifname.
    EXPECT_TRUE(has(up, "iptables -I FORWARD -i br0 -o br0 -j vpn-pbr\n")) << up;
    // The DNS redirect applies to the policy-routed source address, so other hosts keep their
    // resolver.
    EXPECT_TRUE(has(up, "-p udp -s 192.168.1.10 --dport 53 -j DNAT --to 10.0.0.53")) << up;
}

TEST(OpenvpnConf, ClientLines)
{
    std::string c = client({});
    // As for the server, the whole text is compared, order included. The remote line joins
    // openvpncl_remoteip and openvpncl_remoteport.
    EXPECT_EQ(c, "ca /tmp/openvpncl/ca.crt\ncert /tmp/openvpncl/client.crt\nkey /tmp/openvpncl/client.key\n"
                 "management 127.0.0.1 16\nmanagement-log-cache 100\nverb 3\nmute 3\nsyslog\n"
                 "writepid /var/run/openvpncl.pid\nresolv-retry infinite\nscript-security 2\nnobind\nclient\n"
                 "dev tun1\nproto udp\nremote vpn.example.net 1194\nmtu-disc yes\nfast-io\n"
                 "route-up /tmp/openvpncl/route-up.sh\nroute-pre-down /tmp/openvpncl/route-down.sh\n\n");
    c = client({{"openvpncl_tls_btn", "2"}, {"openvpncl_static", "S"}, {"openvpncl_auth", "SHA256"},
                {"openvpncl_tlscip", "TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384"}});
    EXPECT_TRUE(has(c, "secret /tmp/openvpncl/static.key\n")) << c;
    // A cipher list for TLS was set, yet it must not appear, as static key mode has no TLS. The
    // line break in "client\n" marks the option itself, not a name that merely begins with client.
    EXPECT_FALSE(has(c, "client\n") || has(c, "tls-client") || has(c, "tls-cipher")) << c;
    // The second server is not set and the fourth has no port, so the third alone is added. The
    // gap at number two must not end the list.
    c = client({{"openvpncl_multirem", "1"}, {"openvpncl_randomsrv", "1"}, {"openvpncl_remoteip3", "10.0.0.3"},
                {"openvpncl_remoteport3", "443"}, {"openvpncl_remoteip4", "10.0.0.4"}});
    // Having mtu-disc directly after the third server proves that no line was written for the
    // fourth.
    EXPECT_TRUE(has(c, "remote vpn.example.net 1194\nserver-poll-timeout 20\nremote-random\nremote 10.0.0.3 443\n"
                       "mtu-disc")) << c;
    c = client({{"openvpncl_route", "192.168.1.10"}, {"openvpncl_spbr", "1"}});
    // With policy routing the default route must stay on the WAN: redirect-private leaves it
    // alone, and the pull-filter drops a redirect-gateway that the server pushes.
    EXPECT_TRUE(has(c, "redirect-private def1\npull-filter ignore \"redirect-gateway\"\n")) << c;
    c = client({{"openvpncl_tuntap", "tap"}});
    EXPECT_TRUE(has(c, "dev tap1\n")) << c;
    // client() returns the configuration, but the script is what is checked here, so the store is
    // loaded directly.
    load(CLIENT, {{"openvpncl_tuntap", "tap"}});
    EXPECT_FALSE(has(openvpn_client_routeup_text(), "dhcp-option")) << "no DNS handling for tap";
}

// Combinations of settings, parsed by the real daemon.
TEST(OpenvpnConf, RealDaemonParsesCombinations)
{
    // The cases mix transport, key type, device type and compression, because the daemon also
    // refuses options that are valid alone but not together.
    const std::vector<Settings> servers = {
        {},
        {{"openvpn_proto", "tcp-server"}, {"openvpn_auth", "SHA512"}, {"openvpn_cipher", "AES-256-CBC"}},
        {{"openvpn_dc1", "AES-256-GCM"}, {"openvpn_dc2", "AES-128-GCM"}, {"openvpn_dc3", "CHACHA20-POLY1305"},
         {"openvpn_tlsauth", "T"}, {"openvpn_tls_btn", "1"}, {"openvpn_redirgate", "1"}, {"openvpn_cl2cl", "1"}},
        {{"openvpn_tlsauth", "T"}, {"openvpn_tls_btn", "0"}, {"openvpn_redirgate", "2"}, {"openvpn_dupcn", "1"},
         {"openvpn_fragment", "1400"}, {"openvpn_mssfix", "1"}, {"openvpn_mtu", "1500"}, {"openvpn_lzo", "compress lz4"}},
        {{"openvpn_tlsauth", "T"}, {"openvpn_tls_btn", "4"}, {"openvpn_crl", "R"}, {"wshaper_enable", "1"},
         {"openvpn_enuserpass", "1"}, {"openvpn_userpassnum", "1"}, {"openvpn_lzo", "yes"}},
        {{"openvpn_tuntap", "tap"}, {"openvpn_gateway", "192.168.1.1"}, {"openvpn_mask", "255.255.255.0"},
         {"openvpn_startip", "192.168.1.200"}, {"openvpn_endip", "192.168.1.210"}},
        {{"openvpn_tuntap", "tap"}, {"openvpn_proxy", "1"}, {"openvpn_redirgate", "1"}},
        {{"openvpn_v6netmask", "fd00:8::/64"}, {"ipv6_enable", "1"}, {"openvpn_redirgate", "1"}},
        {{"openvpn_pkcs", "1"}, {"openvpn_pkcs12", "P"}, {"openvpn_dh", "D"}, {"openvpn_dh_btn", "0"}},
        {{"openvpn_tls_btn", "2"}, {"openvpn_static", "S"}, {"openvpn_cipher", "AES-256-CBC"}},
        {{"openvpn_tls_btn", "2"}, {"openvpn_static", "S"}, {"openvpn_tuntap", "tap"}},
    };
    for (size_t i = 0; i < servers.size(); i++) {
        std::string out, c = server(servers[i]);
        // Needs an openvpn program on the path: without one the shell exits with 127 and the case
        // fails. The message carries the case number, the text and the daemon's own words.
        EXPECT_EQ(openvpn_parses(c, &out), 0) << "server case " << i << "\n" << c << "\n" << out;
    }
    const std::vector<Settings> clients = {
        {},
        {{"openvpncl_proto", "tcp-client"}, {"openvpncl_auth", "SHA256"}, {"openvpncl_cipher", "AES-256-GCM"},
         {"openvpncl_upauth", "1"}, {"openvpncl_certtype", "1"}},
        {{"openvpncl_tlsauth", "T"}, {"openvpncl_tls_btn", "0"}, {"openvpncl_dc1", "AES-256-GCM"},
         {"openvpncl_fragment", "1300"}, {"openvpncl_mssfix", "1"}, {"openvpncl_mtu", "1400"}},
        {{"openvpncl_tlsauth", "T"}, {"openvpncl_tls_btn", "1"}, {"openvpncl_route", "192.168.1.10"},
         {"openvpncl_spbr", "1"}, {"openvpncl_lzo", "compress lz4-v2"}, {"openvpncl_nobind", "0"}},
        {{"openvpncl_tlsauth", "T"}, {"openvpncl_tls_btn", "4"}, {"openvpncl_tuntap", "tap"},
         {"openvpncl_route", "192.168.1.10"}, {"openvpncl_spbr", "1"}, {"wshaper_enable", "1"}},
        {{"openvpncl_multirem", "1"}, {"openvpncl_remoteip2", "10.0.0.2"}, {"openvpncl_remoteport2", "1195"},
         {"openvpncl_randomsrv", "1"}, {"openvpncl_tlscip", "TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384"}},
        {{"openvpncl_pkcs", "1"}, {"openvpncl_pkcs12", "P"}},
        {{"openvpncl_tls_btn", "2"}, {"openvpncl_static", "S"}, {"openvpncl_auth", "SHA256"}},
    };
    for (size_t i = 0; i < clients.size(); i++) {
        std::string out, c = client(clients[i]);
        EXPECT_EQ(openvpn_parses(c, &out), 0) << "client case " << i << "\n" << c << "\n" << out;
    }
}

// A link size below the daemon's minimum (tun-mtu 100, fragment 68) would
// make it refuse the whole file and the tunnel never come up: the size is
// left out instead. "0" is off.
TEST(OpenvpnConf, SizesTheDaemonRefusesAreLeftOut)
{
    struct Case {
        // The last two members are the lines expected in the text, and a null pointer means that
        // the option must be absent.
        const char *mtu, *fragment, *mtu_line, *fragment_line;
    } cases[] = {
        {"50", "67", nullptr, nullptr},          {"99", "1", nullptr, nullptr},
        {"100", "68", "tun-mtu 100\n", "fragment 68\n"}, {"1500", "1400", "tun-mtu 1500\n", "fragment 1400\n"},
        {"0", "0", nullptr, nullptr},            {"70000", "-5", nullptr, nullptr},
    };
    // 99 and 67 are one below the limits and 100 and 68 are exactly on them. 70000 and -5 test
    // values that are too large and negative.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mtu) + " / " + c.fragment);
        // The braces evaluate from left to right and server() returns its own string, so the store
        // being cleared by client() does not change the first text.
        std::string conf[] = {server({{"openvpn_mtu", c.mtu}, {"openvpn_fragment", c.fragment}}),
                              client({{"openvpncl_mtu", c.mtu}, {"openvpncl_fragment", c.fragment}})};
        for (const std::string &t : conf) {
            // Comparing two truth values covers both directions: the option is there when a line
            // is expected and missing when none is.
            EXPECT_EQ(has(t, "tun-mtu"), c.mtu_line != nullptr) << t;
            EXPECT_EQ(has(t, "fragment"), c.fragment_line != nullptr) << t;
            // The guard is needed because has() builds a string from the pointer, which must not
            // be null.
            if (c.mtu_line) {
                EXPECT_TRUE(has(t, c.mtu_line)) << t;
            }
            if (c.fragment_line) {
                EXPECT_TRUE(has(t, c.fragment_line)) << t;
            } else {
                // Leaving fragment out must bring the file back to its usual mtu-disc line, as if
                // the size had not been set.
                EXPECT_TRUE(has(t, "mtu-disc yes\n")) << t;
            }
            std::string out;
            // Values on the limit have to satisfy the daemon too, not just this program's own
            // range check.
            EXPECT_EQ(openvpn_parses(t, &out), 0) << t << "\n" << out;
        }
    }
}

// A cipher or digest the daemon does not know would make it refuse its
// whole file: that name alone is left out.
TEST(OpenvpnConf, NamesTheDaemonDoesNotKnowAreLeftOut)
{
    std::string c = server({{"openvpn_dc1", "aes-256-gcm"}, {"openvpn_dc2", "NO-SUCH-CIPHER"},
                            {"openvpn_dc3", "CHACHA20-POLY1305"}, {"openvpn_cipher", "BF-CBC-X"},
                            {"openvpn_auth", "SHA999"}});
    // The unknown middle name goes without leaving an empty field, and the lower-case name is
    // accepted and kept as typed.
    EXPECT_TRUE(has(c, "\ndata-ciphers aes-256-gcm:CHACHA20-POLY1305\n")) << c;
    EXPECT_FALSE(has(c, "\ncipher ") || has(c, "\nauth ")) << c;
    // A later line is still present, so dropping the names did not cut the rest of the file.
    EXPECT_TRUE(has(c, "\ntls-server\n")) << c;
    c = server({{"openvpn_cipher", "AES-256-CBC"}, {"openvpn_auth", "SHA512"}});
    EXPECT_TRUE(has(c, "\nauth SHA512\ncipher AES-256-CBC\n")) << c;
    c = client({{"openvpncl_dc1", "NO-SUCH-CIPHER"}, {"openvpncl_cipher", "none"}, {"openvpncl_auth", "MD9"}});
    EXPECT_FALSE(has(c, "data-ciphers") || has(c, "\nauth ")) << c;
    // "none" is no cipher name but a word the daemon accepts for this option, so the name check
    // has to let it through.
    EXPECT_TRUE(has(c, "\ncipher none\n")) << c;
}

// A lone address gets "from" put before it, while lines that already carry keywords keep their
// words. A trailing comment or carriage return is dropped.
TEST(OpenvpnConf, PolicyRoutingLines)
{
    struct Case {
        const char *line;
        // 1 is a usable rule, 0 a line with nothing in it, and -1 a refused line.
        int result;
        const char *words;
    } cases[] = {
        {"192.168.1.0/24", 1, "from 192.168.1.0/24"},
        {"192.168.1.10", 1, "from 192.168.1.10"},
        {"192.168.1.10 # the printer", 1, "from 192.168.1.10"},
        {"192.168.1.10\r", 1, "from 192.168.1.10"},
        {"iif br1", 1, "iif br1"},
        {"from 10.0.0.0/8 to 8.8.8.8 ipproto udp dport 53", 1, "from 10.0.0.0/8 to 8.8.8.8 ipproto udp dport 53"},
        {"not from 192.168.1.10", 1, "not from 192.168.1.10"},
        {"# a comment", 0, ""},
        {"", 0, ""},
        {"   ", 0, ""},
        {"10.0.0.300", -1, ""},
        {"192.168.1.0/33", -1, ""},
        {"192.168.1.0/0", -1, ""},
        {"192.168.1.0/255.255.255.0", -1, ""},
        {"192.168.1", -1, ""},
        {"192.168.1.10; reboot", -1, ""},
        {"192.168.1.10 table 1", -1, ""},
        {"iif br1;reboot", -1, ""},
        {"iif", -1, ""},
        {"$(reboot)", -1, ""},
        {"from `reboot`", -1, ""},
        {"dport 99999", -1, ""},
    };
    for (const auto &c : cases) {
        // The marker shows whether the function wrote to its output at all; an empty vector could
        // not tell that.
        std::vector<std::string> w{"untouched"};
        int r = ovpn_pbr_line(c.line, w);
        EXPECT_EQ(r, c.result) << c.line;
        std::string joined;
        for (const auto &x : w)
            joined += (joined.empty() ? "" : " ") + x;
        // The words are replaced only on success. For 0 and -1 the caller's vector must come back
        // as it was.
        EXPECT_EQ(joined, r > 0 ? c.words : "untouched") << c.line;
    }
}

TEST(OpenvpnConf, LoginCheck)
{
    // Entries are split at spaces, and name and password at the first equals sign, so bob's
    // password is x=y. The count of 3 goes by position: the unusable third entry uses up a place
    // and carol stays out.
    load({}, {{"openvpn_userpassnum", "3"}, {"openvpn_userpass", "alice=s3cret bob=x=y bad\nline=z carol=c"}});
    std::string list = openvpn_server_auth_text();
    // Two usable entries (the third holds a line break; the fourth is past the count).
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;
    // The password must not be readable in the list, although the check below still accepts it.
    EXPECT_FALSE(has(list, "s3cret")) << list;
    struct Case {
        const char *user, *pw;
        // Refused are patterns ("*", "s*"), another user's password, part of a password, a
        // shortened name and a name with a space added: both fields have to match whole.
        int ok;
    } cases[] = {{"alice", "s3cret", 1}, {"bob", "x=y", 1},    {"alice", "*", 0},  {"alice", "s*", 0},
                 {"alice", "", 0},       {"alice", "x=y", 0},  {"bob", "x", 0},    {"carol", "c", 0},
                 {"", "", 0},            {"alic", "s3cret", 0}, {"alice ", "s3cret", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(openvpn_auth_check(list, c.user, c.pw), c.ok) << c.user << " / " << c.pw;
    // A missing user name counts as a failed login and must not crash the check.
    EXPECT_EQ(openvpn_auth_check(list, nullptr, "s3cret"), 0);
}
