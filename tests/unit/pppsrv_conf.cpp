// The PPPoE and PPTP servers' files built in-process from a private
// settings store (settings in, whole text out), hostile values that must
// never add an option, a secrets line or a pptpd.conf line, and the
// accounting applets on a private /tmp: whole-field matching of user names
// and pids, totals that add up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

#include "nvram.h"
#include "service.h"
#include "services.h"
#include "utils.h"
#include "support/private_store.h"

namespace {

// Takes /var/tmp as its second argument, away from /tmp, which the accounting tests further down
// replace with a private one.
PrivateStore g_store("pppsrv_unit", "/var/tmp");

using Settings = std::vector<std::pair<const char *, const char *>>;

// Settings of the router itself, loaded under both servers' cases. They supply values that the
// expected texts show: wan_dns becomes the ms-dns line and lan_ipaddr the address after -L.
const Settings ROUTER = {{"lan_ifname", "br0"},       {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
                         {"wan_proto", "dhcp"},       {"wan_ifname", "vlan2"},       {"wan_dns", "192.0.2.53"}};

// The numbers differ where they can, so a swapped pair shows up in the expected text: the session
// limit 2 must end up behind -x and the client count 10 behind -N.
const Settings PPPOE = {{"pppoeserver_enabled", "1"},     {"pppoeserver_interface", "br0"},
                        {"pppoeserver_mtu", "1492"},      {"pppoeserver_mru", "1492"},
                        {"pppoeserver_lcpechoint", "10"}, {"pppoeserver_lcpechofail", "5"},
                        {"pppoeserver_idle", "0"},        {"pppoeserver_pool", "192.168.1.100"},
                        {"pppoeserver_sessionlimit", "2"}, {"pppoeserver_clcount", "10"}};

const Settings PPTP = {{"pptpd_enable", "1"}, {"pptpd_mtu", "1436"},          {"pptpd_mru", "1436"},
                       {"pptpd_conn", "8"},   {"pptpd_lip", "192.168.1.1"},   {"pptpd_rip", "192.168.1.200-210"}};

// Three layers in rising priority: router, server, case. A case can therefore override a router
// value such as wan_proto.
void load(const Settings &base, const Settings &s)
{
    // Starts from nothing, so a RADIUS or filter setting of an earlier case cannot change this
    // one's text.
    nvram_clear();
    for (const Settings *set : {&ROUTER, &base, &s})
        for (const auto &kv : *set)
            nvram_set(kv.first, kv.second);
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Runs an applet's main routine with these arguments.
int applet(int (*fn)(int, char **), std::vector<std::string> args)
{
    // The pointers lead into the strings of args, which is this function's own copy. The applet
    // may write to its arguments, and args must not grow while argv is in use.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // A main routine expects a null pointer after the last argument; the count passed below leaves
    // it out.
    argv.push_back(nullptr);
    return fn(static_cast<int>(args.size()), argv.data());
}

// The result of the read is not looked at, so a file that cannot be read and an empty one are not
// told apart.
std::string file(const char *path)
{
    std::string text;
    read_file(path, text);
    return text;
}

TEST(PppoeServerConf, OptionsFile)
{
    load(PPPOE, {});
    // The full text is compared, so the order of the options is fixed as well as their values.
    EXPECT_EQ(pppoeserver_options_text(),
              "nobsdcomp\nnodeflate\nnolzs\nnomppc\nnomppe\n"
              "auth\nrefuse-eap\nrefuse-pap\nrefuse-chap\nrefuse-mschap\nrequire-mschap-v2\nnopcomp\ndefault-mru\n"
              "mtu 1492\nmru 1492\ndefault-asyncmap\nnoipdefault\ndefaultroute\nnetmask 255.255.255.255\n"
              "ip-up-script /tmp/pppoeserver/ip-up.sh\nip-down-script /tmp/pppoeserver/ip-down.sh\n"
              "lcp-echo-adaptive\nlcp-echo-interval 10\nlcp-echo-failure 5\nlcp-echo-adaptive\nidle 0\n"
              "proxyarp\nktune\nms-dns 192.0.2.53\nchap-secrets /tmp/pppoeserver/chap-secrets\n");

    // Turns the five compression and encryption switches on together, so that the "no" lines at
    // the top of the default text change to their positive forms, and moves the server to br1 with
    // RADIUS logins.
    load(PPPOE, {{"pppoeserver_bsdcomp", "1"}, {"pppoeserver_deflate", "1"}, {"pppoeserver_lzs", "1"},
                 {"pppoeserver_mppc", "1"}, {"pppoeserver_encryption", "1"}, {"pppoeserver_interface", "br1"},
                 {"wan_wins", "192.0.2.9"}, {"pppoeradius_enabled", "1"}});
    std::string o = pppoeserver_options_text();
    // rfind with position 0 tries the very start and nothing else, so this is a starts-with test.
    EXPECT_EQ(o.rfind("bsdcomp 12\ndeflate 12\nlzs\nmppc\nrequire-mppe-128\nauth\n", 0), 0u) << o;
    // "idle 0" is followed directly by noktune, which shows that proxyarp is gone under these
    // settings.
    EXPECT_TRUE(has(o, "idle 0\nnoktune\nms-wins 192.0.2.9\nms-dns 192.0.2.53\n")) << o;
    EXPECT_TRUE(has(o, "\nlogin\nplugin radius.so\nplugin radattr.so\n"
                       "radius-config-file /tmp/pppoeserver/radius/radiusclient.conf\n"))
        << o;
    // With RADIUS the accounts are checked elsewhere, so the options must not point to a local
    // secrets file.
    EXPECT_FALSE(has(o, "chap-secrets")) << o;

    // Values that would add an option, or that pppd refuses, are left out.
    load(PPPOE, {{"pppoeserver_mtu", "1492\nplugin /tmp/evil.so"}, {"pppoeserver_mru", "99999"},
                 {"pppoeserver_idle", "0 connect /bin/sh"}, {"wan_wins", "1.2.3.4\nplugin x"}});
    // 99999 is a clean number but out of range, and "1492\nplugin ..." begins with a good one.
    // Both options must vanish whole, not be cut down to the usable part.
    o = pppoeserver_options_text();
    // The line break in front ties the search to the start of a line. Otherwise "mru" would be
    // found inside default-mru, which stays.
    for (const char *gone : {"plugin", "connect", "mtu", "mru", "idle", "ms-wins"})
        EXPECT_FALSE(has(o, std::string("\n") + gone)) << o;
}

TEST(PppoeServerConf, SecretsFromTheUserList)
{
    load(PPPOE, {{"pppoeserver_chaps", "bob:pw:0.0.0.0:on alice:pa\"ss:192.168.1.50:on eve:x:0.0.0.0:off "
                                       "short:x:0.0.0.0 bad:x:1.2.3:on o'k\\:p:0.0.0.0:on"}});
    // Inside the double quotes a quote mark and a backslash get a backslash before them, so pa"ss
    // cannot end its field early. The apostrophe needs none.
    EXPECT_EQ(pppoeserver_secrets_text(), "\"bob\" * \"pw\" *\n\"alice\" * \"pa\\\"ss\" 192.168.1.50\n"
                                          "\"o'k\\\\\" * \"p\" *\n");
}

TEST(PppoeServerConf, RadiusClientWithAndWithoutBackup)
{
    const char *fixed = "auth_order\tradius\nlogin_tries\t4\nlogin_timeout\t60\nnologin\t/etc/nologin\n"
                        "issue\t/etc/issue\nservers\t/tmp/pppoeserver/radius/servers\ndictionary\t/etc/dictionary\n"
                        "login_radius\t/usr/local/sbin/login.radius\nseqfile\t/var/run/radius.seq\n"
                        "mapfile\t/etc/port-id-map\ndefault_realm\nradius_timeout\t10\nradius_retries\t3\n"
                        "login_local\t/bin/login\n";
    // Ports and key of the backup server are set here but its address is not, so the first cases
    // show that these alone do not bring a backup in.
    const Settings primary = {{"pppoeradius_enabled", "1"},           {"pppoeserver_authserverip", "10.0.0.5"},
                              {"pppoeserver_authserverport", "1812"}, {"pppoeserver_acctserverport", "1813"},
                              {"pppoeserver_sharedkey", "s3cret"},    {"pppoeserver_authserverport_backup", "1645"},
                              {"pppoeserver_acctserverport_backup", "1646"},
                              {"pppoeserver_sharedkey_backup", "other"}};
    for (const char *none : {"", "0.0.0.0"}) {
        SCOPED_TRACE(none);
        // The RADIUS settings stand in the place of PPPOE here: these two texts need nothing from
        // the server's own settings.
        load(primary, {{"pppoeserver_authserverip_backup", none}});
        EXPECT_EQ(pppoeserver_radius_conf_text(),
                  std::string(fixed) + "authserver 10.0.0.5:1812\nacctserver 10.0.0.5:1813\n");
        EXPECT_EQ(pppoeserver_radius_servers_text(), "10.0.0.5 s3cret\n");
    }
    load(primary, {{"pppoeserver_authserverip_backup", "10.0.0.6"}});
    // Primary and backup share one line, separated by a comma and with the primary first, each
    // with its own port. The servers file below gives them a line each.
    EXPECT_EQ(pppoeserver_radius_conf_text(), std::string(fixed) + "authserver 10.0.0.5:1812, 10.0.0.6:1645\n"
                                                                   "acctserver 10.0.0.5:1813, 10.0.0.6:1646\n");
    EXPECT_EQ(pppoeserver_radius_servers_text(), "10.0.0.5 s3cret\n10.0.0.6 other\n");

    // A key that would end its line or field is left out, not cut.
    load(primary, {{"pppoeserver_authserverip_backup", "10.0.0.6"}, {"pppoeserver_sharedkey", "a b"},
                   {"pppoeserver_sharedkey_backup", "k\n10.6.6.6 evil"}});
    // Both keys are refused, so both servers lose their line and the file is empty. "a b" would
    // have been read as a key plus a further field.
    EXPECT_EQ(pppoeserver_radius_servers_text(), "");
}

TEST(PppoeServerConf, ScriptsByWanAndFilter)
{
    load(PPPOE, {});
    // With a DHCP WAN the script does nothing but record the connection. The fifth argument that
    // pppd hands to it is the peer's address.
    EXPECT_EQ(pppoeserver_ipup_text(), "#!/bin/sh\naddpppoeconnected \"$PPPD_PID\" \"$1\" \"$5\" \"$PEERNAME\"\n");
    EXPECT_EQ(pppoeserver_ipdown_text(), "#!/bin/sh\ndelpppoeconnected \"$PPPD_PID\" \"$PEERNAME\"\n"
                                         "addpppoetime -a \"$PEERNAME\" \"$CONNECT_TIME\" \"$BYTES_SENT\" "
                                         "\"$BYTES_RCVD\"\n");
    // With a PPP WAN, "ppp+" would open the WAN too: forwarding is opened
    // per connection.
    load(PPPOE, {{"wan_proto", "pppoe"}, {"filter", "on"}, {"pppoeradius_enabled", "1"}});
    // Both scripts come from one load, so the rules opened in one can be compared with those
    // closed in the other.
    std::string up = pppoeserver_ipup_text(), down = pppoeserver_ipdown_text();
    EXPECT_TRUE(has(up, "#!/bin/sh\niptables -I INPUT -i \"$1\" -j ACCEPT\niptables -I FORWARD -i \"$1\" -j ACCEPT\n"
                        "iptables -I FORWARD -o \"$1\" -j ACCEPT\naddpppoeconnected "))
        << up;
    EXPECT_TRUE(has(up, "tc qdisc add dev \"$1\" root tbf rate \"$OUT\"kbit latency 50ms burst \"$OUT\"kbit\nfi\n"));
    // iptables -D removes a rule only if it is described as it was when inserted, so these lines
    // have to mirror the -I lines of the up script.
    EXPECT_TRUE(has(down, "iptables -D FORWARD -i \"$1\" -j ACCEPT\niptables -D FORWARD -o \"$1\" -j ACCEPT\n"
                          "iptables -D INPUT -i \"$1\" -j ACCEPT\ntc qdisc del root dev \"$1\"\n"
                          "tc qdisc del dev \"$1\" ingress\n"))
        << down;
    // Every WAN that is a PPP link, L2TP, 3G and PPPoA among them.
    for (const char *wan : {"pptp", "pppoe_dual", "l2tp", "3g", "pppoa"}) {
        // No filter setting here, so the FORWARD rule is the one looked for.
        load(PPPOE, {{"wan_proto", wan}});
        EXPECT_TRUE(has(pppoeserver_ipup_text(), "FORWARD -o")) << wan;
    }
}

TEST(PppoeServerConf, CommandLine)
{
    // A lambda and not a stored string, because the arguments must be built again after each load.
    auto joined = [] {
        std::string s;
        for (const std::string &a : pppoeserver_argv())
            s += (s.empty() ? "" : " ") + a;
        return s;
    };
    load(PPPOE, {});
    // Follows the settings through: -L is the LAN address, -x the session limit, -N the client
    // count and -R the start of the pool.
    EXPECT_EQ(joined(), "pppoe-server -k -I br0 -L 192.168.1.1 -i -x 2 -N 10 -R 192.168.1.100 "
                        "-X /var/run/pppoeserver.pid -O /tmp/pppoeserver/pppoe-server-options");
    // On br1 the address comes from br1_ipaddr and not from the LAN. The unusable limit, the zero
    // count and the bad pool take their switches with them, since a lone -x would swallow the next
    // argument.
    load(PPPOE, {{"pppoeserver_interface", "br1"}, {"br1_ipaddr", "10.1.0.1"}, {"pppoeserver_sessionlimit", "x"},
                 {"pppoeserver_clcount", "0"}, {"pppoeserver_pool", "10.1.0.10; reboot"}});
    EXPECT_EQ(joined(), "pppoe-server -k -I br1 -L 10.1.0.1 -i -X /var/run/pppoeserver.pid "
                        "-O /tmp/pppoeserver/pppoe-server-options");
    for (const char *bad : {"", "br0 -O /tmp/x", "../../etc"}) {
        load(PPPOE, {{"pppoeserver_interface", bad}});
        // Without a usable interface there is nothing to serve, so the result is no command at all
        // and not one with -I missing.
        EXPECT_TRUE(pppoeserver_argv().empty()) << bad;
    }
}

TEST(PptpServerConf, OptionsFile)
{
    load(PPTP, {});
    EXPECT_EQ(pptpd_options_text(),
              "lock\nname *\nnobsdcomp\nnodeflate\nauth\nrefuse-pap\nrefuse-eap\nrefuse-chap\nrefuse-mschap\n"
              "require-mschap-v2\nmppe stateless\nmppc\ndebug\nlogfd 2\nms-ignore-domain\n"
              "chap-secrets /tmp/pptpd/chap-secrets\nip-up-script /tmp/pptpd/ip-up\nip-down-script /tmp/pptpd/ip-down\n"
              "proxyarp\nipcp-accept-local\nipcp-accept-remote\nlcp-echo-failure 15\nlcp-echo-interval 4\n"
              "lcp-echo-adaptive\nmtu 1436\nmru 1436\nms-dns 192.0.2.53\n");

    // Two WINS sources and two DNS sources at once: the WAN's value or the router's own comes
    // first, then the ones set for this server. The second WINS entry holds a line break and is
    // dropped.
    load(PPTP, {{"pptpd_radius", "1"}, {"pptpd_forcemppe", "1"}, {"wan_wins", "192.0.2.9"}, {"pptpd_wins1", "10.0.0.1"},
                {"pptpd_wins2", "x\nplugin y"}, {"dnsmasq_enable", "1"}, {"pptpd_dns1", "10.0.0.53"},
                {"ipv6_enable", "1"}});
    std::string o = pptpd_options_text();
    // The RADIUS plugin lines have to open the file, ahead of lock.
    EXPECT_EQ(o.rfind("plugin radius.so\nplugin radattr.so\nradius-config-file /tmp/pptpd/radius/radiusclient.conf\n"
                      "lock\n",
                      0),
              0u)
        << o;
    // Forcing encryption turns "mppe stateless" into a requirement and rules out the 40 and 56 bit
    // keys.
    EXPECT_TRUE(has(o, "\nmppe required,stateless,no40,no56\nmppc\n")) << o;
    // The router's own DNS server is the only automatic one.
    EXPECT_TRUE(has(o, "\nmru 1436\nms-wins 192.0.2.9\nms-wins 10.0.0.1\nms-dns 192.168.1.1\nms-dns 10.0.0.53\n"
                       "+ipv6\n"))
        << o;
    EXPECT_FALSE(has(o, "192.0.2.53")) << o;
    EXPECT_FALSE(has(o, "plugin y")) << o;

    // The LAN address as stored reaches the file only as an address.
    load(PPTP, {{"dnsmasq_enable", "1"}, {"lan_ipaddr", "192.168.1.1\nplugin /tmp/evil.so"}});
    // With the router's own DNS server on and its address unusable there is no ms-dns line; the
    // WAN's server does not step in.
    o = pptpd_options_text();
    EXPECT_FALSE(has(o, "evil") || has(o, "ms-dns")) << o;
    load(PPPOE, {{"lan_ipaddr", "192.168.1.1 -O /tmp/evil"}});
    // Looks at each argument singly. In a joined line an option smuggled in as part of an address
    // would look like a separate one.
    for (const std::string &a : pppoeserver_argv())
        EXPECT_FALSE(has(a, "evil")) << a;
}

TEST(PptpServerConf, ConfAndAddressLists)
{
    load(PPTP, {{"pptpd_bcrelay", "1"}});
    // The relay interface is lan_ifname. The address range is written as stored, in the short form
    // 200-210.
    EXPECT_EQ(pptpd_conf_text(), "bcrelay br0\nconnections 8\nlocalip 192.168.1.1\nremoteip 192.168.1.200-210\n");
    // pptpd.conf names the pppd program and its options: no value adds a line.
    load(PPTP, {{"pptpd_rip", "192.168.1.200-210\nppp /tmp/evil"}, {"pptpd_lip", "192.168.1.1 option /tmp/o"},
                {"pptpd_conn", "8\nlogwtmp"}});
    // All three values are refused and the relay is off, so not one line is left.
    EXPECT_EQ(pptpd_conf_text(), "");

    // A range may stand in a middle number ("192.168.0-255.2") and may have equal ends, but must
    // not run backwards like 8-5. An empty item after a comma, a space or a prefix length is
    // refused.
    struct {
        const char *spec;
        int ok;
    } cases[] = {{"192.168.0.2", 1},       {"192.168.0.2,192.168.0.5-8", 1}, {"192.168.0-255.2", 1},
                 {"10.0.0.1-1", 1},        {"", 0},                          {"192.168.0", 0},
                 {"192.168.0.8-5", 0},     {"192.168.0.256", 0},             {"192.168.0.2,", 0},
                 {"192.168.0.2 ,1.2.3.4", 0}, {"1.2.3.4/24", 0},             {"1.2.3.-4", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(pptpd_ip_spec_ok(c.spec), c.ok) << c.spec;
}

TEST(PptpServerConf, RadiusAndScripts)
{
    // The server may be given by host name, not just by address.
    load(PPTP, {{"pptpd_radius", "1"}, {"pptpd_radserver", "radius.example.net"}, {"pptpd_radpass", "k3y"}});
    const char *fixed = "auth_order radius\nlogin_tries 4\nlogin_timeout 60\nradius_timeout 10\nnologin /etc/nologin\n"
                        "servers /tmp/pptpd/radius/servers\ndictionary /etc/dictionary\nseqfile /var/run/radius.seq\n"
                        "mapfile /etc/port-id-map\nradius_retries 3\n";
    // No port: the service name.
    EXPECT_EQ(pptpd_radius_conf_text(), std::string(fixed) + "authserver radius.example.net:radius\n");
    EXPECT_EQ(pptpd_radius_servers_text(), "radius.example.net\tk3y\n");
    // Added to the loaded settings without a new load, so server and key stay. The text compared
    // above had no acctserver line; with an accounting port set there is one.
    nvram_set("pptpd_radport", "1812");
    nvram_set("pptpd_acctport", "1813");
    EXPECT_EQ(pptpd_radius_conf_text(),
              std::string(fixed) + "authserver radius.example.net:1812\nacctserver radius.example.net:1813\n");
    // The first part looks like a good address, but the value is judged whole. Without a server
    // neither file has a use, so both are empty, fixed lines included.
    nvram_set("pptpd_radserver", "10.0.0.5\nauthserver 6.6.6.6");
    EXPECT_EQ(pptpd_radius_conf_text(), "");
    EXPECT_EQ(pptpd_radius_servers_text(), "");

    load(PPTP, {{"pptpd_ipdown_script", "logger vpn-event"}});
    // The address passed in is the target of the DNAT rule. Of pppd's arguments the script hands
    // on $1, the interface, $5, the peer's address inside the tunnel, and $6, the extra parameter.
    EXPECT_EQ(pptpd_ipup_text("192.168.1.255"),
              "#!/bin/sh\nstartservice set_routes -f\n"
              "service pptpd main peer-up \"$PPPD_PID\" \"$1\" \"$5\" \"$6\" \"$PEERNAME\"\n"
              "iptables -I INPUT -i \"$1\" -j ACCEPT\niptables -I FORWARD -i \"$1\" -j ACCEPT\n"
              "iptables -t nat -I PREROUTING -i \"$1\" -p udp -m udp --sport 9 -j DNAT --to-destination "
              "192.168.1.255\nlogger vpn-event\n");
    // Takes the same address as the up script: with another one the -D line would not match the
    // rule and it would stay behind.
    EXPECT_EQ(pptpd_ipdown_text("192.168.1.255"),
              "#!/bin/sh\nservice pptpd main peer-down \"$PPPD_PID\" \"$PEERNAME\" \"$CONNECT_TIME\" \"$BYTES_SENT\" "
              "\"$BYTES_RCVD\"\n"
              "iptables -D INPUT -i \"$1\" -j ACCEPT\niptables -D FORWARD -i \"$1\" -j ACCEPT\n"
              "iptables -t nat -D PREROUTING -i \"$1\" -p udp -m udp --sport 9 -j DNAT --to-destination "
              "192.168.1.255\nlogger vpn-event\n");
}

TEST(PppAccounting, PppoeConnectionsAndTotals)
{
    // The work sits in a lambda, so a failing ASSERT leaves the lambda and not the test function
    // directly.
    with_private_tmp([] {
        // Names that go wrong if treated as a pattern, an option or shell text: "." matches any
        // character, "bob" is the start of "bobby", "-v" looks like a switch, and "a b" has the
        // separator of other files in it.
        const char *users[] = {"bob", "bobby", ".", "a b", "x/y", "-v", "$(reboot)"};
        int pid = 100;
        for (const char *u : users)
            EXPECT_EQ(applet(addpppoeconnected_main, {"addpppoeconnected", std::to_string(pid++), "ppp0", "10.0.0.2", u}), 0);
        // A second session of bob, whose pid 1000 begins with the 100 of the first. The deletions
        // below depend on both.
        EXPECT_EQ(applet(addpppoeconnected_main, {"addpppoeconnected", "1000", "ppp9", "10.0.0.9", "bob"}), 0);
        std::string want = "100\tppp0\t10.0.0.2\tbob\n101\tppp0\t10.0.0.2\tbobby\n102\tppp0\t10.0.0.2\t.\n"
                           "103\tppp0\t10.0.0.2\ta b\n104\tppp0\t10.0.0.2\tx/y\n105\tppp0\t10.0.0.2\t-v\n"
                           "106\tppp0\t10.0.0.2\t$(reboot)\n1000\tppp9\t10.0.0.9\tbob\n";
        EXPECT_EQ(file("/tmp/pppoe_connected"), want);
        // Refused: a name that would end its line or field, no pid, no address.
        for (const auto &args : std::vector<std::vector<std::string>>{
                 {"addpppoeconnected", "7", "ppp0", "10.0.0.2", "eve\n1\tppp0\t1.2.3.4\tmallory"},
                 {"addpppoeconnected", "7", "ppp0", "10.0.0.2", "eve\tx"},
                 {"addpppoeconnected", "7x", "ppp0", "10.0.0.2", "eve"},
                 {"addpppoeconnected", "7", "ppp0", "10.0.0.2/8", "eve"},
                 {"addpppoeconnected", "7", "ppp0"}})
            EXPECT_NE(applet(addpppoeconnected_main, args), 0) << args.back();
        // The refused calls must not leave even part of a line.
        EXPECT_EQ(file("/tmp/pppoe_connected"), want);

        // The pid matches as a number, never as a prefix of another.
        ASSERT_TRUE(write_file("/tmp/pppoe_uptime", "bob\t5\nbobby\t6\n.\t7\n") == 0);
        // 10 is the start of 100 and 1000 but the pid of nobody, so the list stays as it was. The
        // call still succeeds.
        EXPECT_EQ(applet(delpppoeconnected_main, {"delpppoeconnected", "10", "bob"}), 0);
        EXPECT_EQ(file("/tmp/pppoe_connected"), want);
        EXPECT_EQ(applet(delpppoeconnected_main, {"delpppoeconnected", "100", "bob"}), 0);
        // The first "101" in the text begins bobby's line, so this expects all but the first line,
        // bob's other session with pid 1000 included.
        EXPECT_EQ(file("/tmp/pppoe_connected"), want.substr(want.find("101")));
        // bob's uptime line goes with the session, and bobby's, which begins with the same
        // letters, stays.
        EXPECT_EQ(file("/tmp/pppoe_uptime"), "bobby\t6\n.\t7\n");

        // Two sessions of one user add up; no other name's line moves.
        for (const char *u : users)
            EXPECT_EQ(applet(addpppoetime_main, {"addpppoetime", "-a", u, "1", "2", "3"}), 0) << u;
        // Adds to the 1, 2 and 3 from the loop: 11, 2002 and 30003. An updated line moves to the
        // end of the file, which is why bob is no longer first below.
        EXPECT_EQ(applet(addpppoetime_main, {"addpppoetime", "-a", "bob", "10", "2000", "30000"}), 0);
        // Empty counters count as zero: x/y keeps 1, 2 and 3 but still moves to the end.
        EXPECT_EQ(applet(addpppoetime_main, {"addpppoetime", "-a", "x/y", "", "", ""}), 0);
        EXPECT_EQ(file("/tmp/pppoe_peer.db"),
                  "1\t\t2\t\t3\t\tbobby\n1\t\t2\t\t3\t\t.\n1\t\t2\t\t3\t\ta b\n1\t\t2\t\t3\t\t-v\n"
                  "1\t\t2\t\t3\t\t$(reboot)\n11\t\t2002\t\t30003\t\tbob\n1\t\t2\t\t3\t\tx/y\n");
        // The plain form sets a user's totals; counters beyond 32 bits stay whole.
        EXPECT_EQ(applet(addpppoetime_main, {"addpppoetime", ".", "5", "6000000000", "7"}), 0);
        // Adds the same values to those just set: 5 + 5 = 10, 6000000000 twice is 12000000000, and
        // 7 + 7 = 14. The middle one does not fit in 32 bits even before the sum.
        EXPECT_EQ(applet(addpppoetime_main, {"addpppoetime", "-a", ".", "5", "6000000000", "7"}), 0);
        std::string db = file("/tmp/pppoe_peer.db");
        EXPECT_TRUE(has(db, "\n10\t\t12000000000\t\t14\t\t.\n")) << db;
        EXPECT_TRUE(has(db, "1\t\t2\t\t3\t\tbobby\n")) << db;
        // A negative counter, and in the next line a name with a line break, are refused, and the
        // file must be the same afterwards.
        EXPECT_NE(applet(addpppoetime_main, {"addpppoetime", "-a", "bob", "1", "-2", "3"}), 0);
        EXPECT_NE(applet(addpppoetime_main, {"addpppoetime", "-a", "bob\n", "1", "2", "3"}), 0);
        EXPECT_EQ(file("/tmp/pppoe_peer.db"), db);
    });
}

// Connections that end at the same moment are all counted.
TEST(PppAccounting, ConcurrentEndsAllCount)
{
    with_private_tmp([] {
        std::vector<pid_t> kids;
        // The children are all started before the first wait, so that their updates can overlap.
        // An update that read the old totals and wrote them back without locking could lose
        // another's count.
        for (int i = 0; i < 16; i++) {
            pid_t p = fork();
            ASSERT_GE(p, 0);
            // _exit ends the child without running the parent's clean-up code in it. The exit
            // status is the sum of both applets' results, 0 when both succeed.
            if (p == 0)
                _exit(applet(addpppoetime_main, {"addpppoetime", "-a", "bob", "1", "10", "100"}) +
                      applet(pptpd_main, {"pptpd", "peer-down", "9", "bob", "1", "1024", "2048"}));
            kids.push_back(p);
        }
        for (pid_t p : kids) {
            int st = 0;
            ASSERT_EQ(waitpid(p, &st, 0), p);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        }
        // 16 times 1, 10 and 100. A lost update would give less.
        EXPECT_EQ(file("/tmp/pppoe_peer.db"), "16\t\t160\t\t1600\t\tbob\n");
        // The PPTP totals are kept in units of 1024 bytes: 1024 counts as 1 and 2048 as 2, times
        // 16 gives 16 and 32.
        EXPECT_EQ(file("/tmp/pptp_peer.db"), "bob 16 16 32\n");
    });
}

TEST(PppAccounting, PptpConnectionsAndTotals)
{
    with_private_tmp([] {
        EXPECT_EQ(applet(pptpd_main, {"pptpd", "peer-up", "200", "ppp0", "192.168.1.200", "203.0.113.7", "bob"}), 0);
        // An empty outer address is accepted and its field is left out, with no double space in
        // the line.
        EXPECT_EQ(applet(pptpd_main, {"pptpd", "peer-up", "2000", "ppp1", "192.168.1.201", "", "a b"}), 0);
        EXPECT_EQ(applet(pptpd_main, {"pptpd", "peer-up", "20", "ppp2", "192.168.1.202", "203.0.113.8", "bobby"}), 0);
        // This file separates its fields with spaces, so an address with a space in it is refused.
        EXPECT_NE(applet(pptpd_main, {"pptpd", "peer-up", "21", "ppp3", "192.168.1.203", "x y", "eve"}), 0);
        EXPECT_EQ(file("/tmp/pptp_connected"), "200 ppp0 192.168.1.200 203.0.113.7 bob\n2000 ppp1 192.168.1.201 a b\n"
                                                "20 ppp2 192.168.1.202 203.0.113.8 bobby\n");
        // The name "a b" has the separator in it, so the three totals have to be counted from the
        // end of the line.
        ASSERT_EQ(write_file("/tmp/pptp_peer.db", "bobby 1 1 1\na b 5 5 5\nx/y 2 2 2\n"), 0);
        // First of bob's two sessions: 60 seconds, 4096 / 1024 = 4 and 2048 / 1024 = 2.
        EXPECT_EQ(applet(pptpd_main, {"pptpd", "peer-down", "200", "bob", "60", "4096", "2048"}), 0);
        // Adds 60, 1 and 0, as 1023 bytes are less than one unit. bob ends at 120, 5 and 2.
        EXPECT_EQ(applet(pptpd_main, {"pptpd", "peer-down", "20", "bob", "60", "1024", "1023"}), 0);
        EXPECT_EQ(applet(pptpd_main, {"pptpd", "peer-down", "2000", "a b", "1", "1024", "1024"}), 0);
        // No connection has pid 9, yet the time still counts: x/y goes from 2 to 3.
        EXPECT_EQ(applet(pptpd_main, {"pptpd", "peer-down", "9", "x/y", "1", "0", "0"}), 0);
        EXPECT_EQ(file("/tmp/pptp_connected"), "");
        // Updated lines move to the end in the order of their updates, and bobby, who had no
        // session ending, stays on top.
        EXPECT_EQ(file("/tmp/pptp_peer.db"), "bobby 1 1 1\nbob 120 5 2\na b 6 6 6\nx/y 3 2 2\n");
    });
}

TEST(PptpdApplet, Usage)
{
    // No command and an unknown one are treated alike: a usage line on stderr and status 22, which
    // is EINVAL on Linux.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{{"pptpd"}, {"pptpd", "reload"}}) {
        // Capturing starts before the call and ends with GetCapturedStderr, so it has to be
        // started again for each case.
        testing::internal::CaptureStderr();
        EXPECT_EQ(applet(pptpd_main, args), 22);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "usage: poptop [start|stop|restart]\n");
    }
}

} // namespace
