// The PPPoE server, the PPPoE relay and the PPTP server with the real
// daemons in the sandbox. A LAN client (namespace "pc", behind the bridge
// br0) runs real PPPoE discovery against the pppoe-server command line we
// generate; the server hands pppd our options file, and the real pppd
// dry-runs it (the kernel here has no PPP, so no link comes up). The
// connection scripts are then run as pppd runs them, on tun devices named
// like PPP links: the accounting applets, the firewall rules and their
// removal. pptpd listens on 1723, takes a real PPTP call from the LAN
// client and hands pppd our options the same way, and restarts under the
// applet of its own name.
#include "sandbox.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using sandbox::describe;
using sandbox::Sandbox;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Words of the router's pppd that Debian's lacks: checked as text in the
// files, left out of the dry runs (line starts; a trailing blank marks a
// word with an argument).
const char *const firmware_only[] = {"nolzs", "lzs", "nomppc", "mppc", "chap-secrets ", "mppe ", "ms-ignore-domain"};

std::string strip_firmware_only(const std::string &from, const std::string &to)
{
    std::string cmd = "sed";
    for (std::string w : firmware_only)
        cmd += " -e '/^" + (w.back() == ' ' ? w : w + "$") + "/d'";
    return cmd + " " + from + " > " + to;
}

// Debian's pppd in place of the router's, as the daemons run it: it records
// its arguments, and dry-runs the options file it was handed without the
// router's own words. The router's pppd reads the secrets from the file
// the options name; Debian's from /etc/ppp, where the test puts them.
std::string pppd_stand_in()
{
    return "#!/bin/sh\necho \"$@\" > /tmp/pppd.args\nn=$#\nprev=\nfor a in \"$@\"; do\n"
           "  if [ \"$prev\" = file ]; then " +
           strip_firmware_only("\"$a\"", "/tmp/pppd.options") +
           "; a=/tmp/pppd.options; fi\n"
           "  set -- \"$@\" \"$a\"; prev=$a\ndone\nshift $n\n"
           "/usr/sbin/pppd.real \"$@\" dryrun > /tmp/pppd.out 2>&1\necho $? > /tmp/pppd.status\n";
}

// Debian's pppoe-server is built without kernel-mode PPPoE, the router's
// with it: "-k" is the one argument it does not know.
const char PPPOE_SERVER_STAND_IN[] = "#!/bin/sh\necho \"$@\" > /tmp/pppoe-server.args\nn=$#\n"
                                     "for a in \"$@\"; do [ \"$a\" = -k ] || set -- \"$@\" \"$a\"; done\nshift $n\n"
                                     "exec /usr/sbin/pppoe-server \"$@\"\n";

const sandbox::Env ROUTER = {{"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
                             {"wan_ifname", "vlan2"}, {"wan_proto", "dhcp"},       {"wan_dns", "192.0.2.53"}};

// JFFS on the router (here a plain directory).
const sandbox::Env JFFS = {{"usb_enable", "1"}, {"usb_storage", "1"}, {"usb_automnt", "1"}, {"usb_mntpoint", "jffs"}};

// A name that would add a secrets line of its own if it were not quoted.
const char HOSTILE[] = "m\"\nmallory";

const sandbox::Env PPPOE = {
    {"pppoeserver_enabled", "1"},       {"pppoeserver_interface", "br0"},  {"pppoeserver_mtu", "1492"},
    {"pppoeserver_mru", "1492"},        {"pppoeserver_lcpechoint", "10"},  {"pppoeserver_lcpechofail", "5"},
    {"pppoeserver_idle", "0"},          {"pppoeserver_pool", "192.168.1.100"}, {"pppoeserver_sessionlimit", "2"},
    {"pppoeserver_clcount", "10"},
    {"pppoeserver_chaps", std::string("bob:pw:0.0.0.0:on eve:pw:0.0.0.0:off ") + HOSTILE + ":pw:0.0.0.0:on"}};

// The router's LAN: the bridge br0 with one port, the client "pc" behind it.
void lan(Sandbox &sb)
{
    sb.add_netns("pc");
    sb.sh("ip link add br0 type bridge && ip link set br0 up && ip addr add 192.168.1.1/24 dev br0 && "
          "ip link add lan0 type veth peer name eth0 netns pc && ip link set lan0 master br0 up && "
          "ip -n pc link set eth0 up");
}

void pppd_stand_in(Sandbox &sb)
{
    sb.sh("mv /usr/sbin/pppd /usr/sbin/pppd.real && touch /dev/ppp");
    sb.write("/usr/sbin/pppd", pppd_stand_in(), 0755);
}

// The rule set without iptables-save's time stamp and counters.
std::string rules(Sandbox &sb, const std::string &table = {})
{
    std::string out, text = sb.iptables_save(table);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == ':')
            line = line.substr(0, line.rfind(" ["));
        out += line + "\n";
    }
    return out;
}

std::string mode(Sandbox &sb, const std::string &path) { return sb.sh("stat -c %a " + path); }

// pppd's arguments and environment for a connection script.
sandbox::Result script(Sandbox &sb, const std::string &path, const std::string &ifname, const std::string &pid,
                       const std::string &user, const sandbox::Env &more = {})
{
    sandbox::Env env = {{"PPPD_PID", pid}, {"PEERNAME", user}, {"IFNAME", ifname}};
    env.insert(env.end(), more.begin(), more.end());
    return sb.exec({path, ifname, "/dev/pts/1", "115200", "192.168.1.1", "192.168.1.100", "203.0.113.7"}, env);
}

TEST(PppoeServer, DiscoveryHandsOurOptionsAndSecretsToPppd)
{
    SANDBOX_NEEDS_HOST_ROOT("pppd is executable by root and group dip only");
    Sandbox sb;
    lan(sb);
    sb.write("/usr/local/sbin/pppoe-server", PPPOE_SERVER_STAND_IN, 0755);
    pppd_stand_in(sb);
    sb.nvram_set(ROUTER);
    sb.nvram_set(PPPOE);
    // The accounting database saved on JFFS comes back at the start.
    sb.nvram_set(JFFS);
    sb.write("/jffs/etc/pppoeserver/pppoe_peer.db", "5\t\t6\t\t7\t\tbob\n");
    sb.sh("iptables -L -n > /dev/null");
    std::string before = rules(sb, "filter");
    auto r = sb.run("service pppoeserver start");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(sb.read("/tmp/pppoe-server.args"),
              "-k -I br0 -L 192.168.1.1 -i -x 2 -N 10 -R 192.168.1.100 -X /var/run/pppoeserver.pid "
              "-O /tmp/pppoeserver/pppoe-server-options\n");
    EXPECT_EQ(mode(sb, "/tmp/pppoeserver"), "700\n");
    EXPECT_EQ(mode(sb, "/tmp/pppoeserver/chap-secrets"), "600\n");
    EXPECT_EQ(mode(sb, "/tmp/pppoeserver/ip-up.sh"), "700\n");
    EXPECT_EQ(mode(sb, "/tmp/pppoeserver/ip-down.sh"), "700\n");
    EXPECT_EQ(sb.read("/tmp/pppoe_peer.db"), "5\t\t6\t\t7\t\tbob\n");
    std::string fw = rules(sb, "filter");
    EXPECT_TRUE(has(fw, "-A FORWARD -i ppp+ -j ACCEPT") && has(fw, "-A FORWARD -o ppp+ -j ACCEPT")) << fw;
    // The router's own words, compared as text.
    std::string options = sb.read("/tmp/pppoeserver/pppoe-server-options");
    EXPECT_TRUE(has(options, "nodeflate\nnolzs\nnomppc\nnomppe\n")) << options;
    EXPECT_TRUE(has(options, "\nchap-secrets /tmp/pppoeserver/chap-secrets\n")) << options;

    // PADI, PADO, PADR, PADS: the client gets session 1, and the server
    // starts pppd on our options for it.
    sb.sh("cp /tmp/pppoeserver/chap-secrets /etc/ppp/chap-secrets");
    ASSERT_TRUE(sb.wait_until("test -s /var/run/pppoeserver.pid"));
    r = sb.run_in("pc", "pppoe -I eth0 -d -t 1");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(r.out.rfind("1:", 0), 0u) << r.out;
    ASSERT_TRUE(sb.wait_until("test -s /tmp/pppd.status"));
    std::string args = sb.read("/tmp/pppd.args");
    EXPECT_TRUE(has(args, " file /tmp/pppoeserver/pppoe-server-options 192.168.1.1:192.168.1.100 ")) << args;
    std::string out = sb.read("/tmp/pppd.out");
    EXPECT_EQ(sb.read("/tmp/pppd.status"), "0\n") << out;
    for (const char *shown : {"require-mschap-v2", "ip-up-script /tmp/pppoeserver/ip-up.sh", "ms-dns 192.0.2.53",
                              "lcp-echo-interval 10", "proxyarp"})
        EXPECT_TRUE(has(out, shown)) << shown << "\n" << out;

    // The secrets as the real pppd reads them: a secret exists for the
    // enabled users only, the hostile name is one client of its own.
    struct {
        std::string name;
        int status;
    } users[] = {{"bob", 0}, {HOSTILE, 0}, {"mallory", 1}, {"eve", 1}, {"bobby", 1}, {"m\"", 1}};
    for (const auto &u : users) {
        r = sb.exec({"/usr/sbin/pppd.real", "file", "/tmp/pppd.options", "pty", "/bin/true", "remotename", u.name,
                     "dryrun", "nodetach"});
        EXPECT_EQ(r.status, u.status) << u.name << "\n" << describe(r);
    }

    // Stopped: the files and the forwarding rules go, the database is saved.
    sb.sh("addpppoetime -a bob 1 1 1");
    r = sb.run("service pppoeserver stop");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(sb.run("pidof pppoe-server").status, 1);
    for (const char *f : {"/tmp/pppoeserver/pppoe-server-options", "/tmp/pppoeserver/ip-up.sh",
                          "/tmp/pppoeserver/ip-down.sh", "/tmp/pppoe_connected"})
        EXPECT_FALSE(sb.exists(f)) << f;
    EXPECT_EQ(rules(sb, "filter"), before);
    EXPECT_EQ(sb.read("/jffs/etc/pppoeserver/pppoe_peer.db"), "6\t\t7\t\t8\t\tbob\n");
    EXPECT_EQ(mode(sb, "/jffs/etc/pppoeserver"), "700\n");
}

TEST(PppoeServer, ConnectionScriptsKeepTheBooks)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    sb.nvram_set(ROUTER);
    sb.nvram_set(PPPOE);
    // A PPP WAN on ppp0: forwarding is opened per connection; the filter
    // on: so is the router itself. The firewall build starts the server.
    sb.nvram_set({{"wan_proto", "pppoe"}, {"pppoe_ifname", "ppp0"}, {"filter", "on"}});
    auto r = sb.run("service firewall start");
    ASSERT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(sb.exists("/tmp/pppoeserver/ip-up.sh")) << sb.syslog();
    const std::vector<std::string> names = {"bob", "bobby", ".", "a b", "x/y"};
    for (size_t i = 0; i < names.size(); i++)
        sb.sh("ip tuntap add ppp" + std::to_string(i + 1) + " mode tun");
    std::string before = rules(sb);
    ASSERT_TRUE(has(before, "*filter")) << before;
    EXPECT_FALSE(has(before, "ppp+")) << before;

    // Two sessions of one user add up.
    for (const char *t : {"10", "15"}) {
        r = script(sb, "/tmp/pppoeserver/ip-up.sh", "ppp1", "4242", "bob");
        ASSERT_TRUE(r.ok()) << describe(r);
        EXPECT_EQ(sb.read("/tmp/pppoe_connected"), "4242\tppp1\t192.168.1.100\tbob\n");
        std::string fw = rules(sb, "filter");
        for (const char *rule : {"-A INPUT -i ppp1 -j ACCEPT", "-A FORWARD -i ppp1 -j ACCEPT",
                                 "-A FORWARD -o ppp1 -j ACCEPT"})
            EXPECT_TRUE(has(fw, rule)) << rule << "\n" << fw;
        r = script(sb, "/tmp/pppoeserver/ip-down.sh", "ppp1", "4242", "bob",
                   {{"CONNECT_TIME", t}, {"BYTES_SENT", "3000000000"}, {"BYTES_RCVD", "700"}});
        ASSERT_TRUE(r.ok()) << describe(r);
        EXPECT_EQ(sb.read("/tmp/pppoe_connected"), "");
        EXPECT_EQ(rules(sb), before);
    }
    EXPECT_EQ(sb.read("/tmp/pppoe_peer.db"), "25\t\t6000000000\t\t1400\t\tbob\n");

    // Names that are patterns or commands to grep and sed touch only
    // their own lines, with sessions open side by side.
    auto ifname = [](size_t i) { return "ppp" + std::to_string(i + 1); };
    for (size_t i = 0; i < names.size(); i++)
        ASSERT_TRUE(script(sb, "/tmp/pppoeserver/ip-up.sh", ifname(i), std::to_string(500 + i), names[i]).ok());
    EXPECT_EQ(sb.read("/tmp/pppoe_connected"),
              "500\tppp1\t192.168.1.100\tbob\n501\tppp2\t192.168.1.100\tbobby\n502\tppp3\t192.168.1.100\t.\n"
              "503\tppp4\t192.168.1.100\ta b\n504\tppp5\t192.168.1.100\tx/y\n");
    for (size_t i = names.size(); i-- > 1;)
        ASSERT_TRUE(script(sb, "/tmp/pppoeserver/ip-down.sh", ifname(i), std::to_string(500 + i), names[i],
                           {{"CONNECT_TIME", std::to_string(i)}, {"BYTES_SENT", "1"}, {"BYTES_RCVD", "2"}})
                        .ok());
    EXPECT_EQ(sb.read("/tmp/pppoe_connected"), "500\tppp1\t192.168.1.100\tbob\n");
    EXPECT_EQ(sb.read("/tmp/pppoe_peer.db"), "25\t\t6000000000\t\t1400\t\tbob\n4\t\t1\t\t2\t\tx/y\n"
                                             "3\t\t1\t\t2\t\ta b\n2\t\t1\t\t2\t\t.\n1\t\t1\t\t2\t\tbobby\n");
    // A name that would end its line is refused; nothing else moves.
    const char forged[] = "eve\n1\tppp2\t1.2.3.4\tbob";
    script(sb, "/tmp/pppoeserver/ip-up.sh", "ppp2", "600", forged);
    EXPECT_EQ(sb.read("/tmp/pppoe_connected"), "500\tppp1\t192.168.1.100\tbob\n");
    ASSERT_TRUE(script(sb, "/tmp/pppoeserver/ip-down.sh", "ppp2", "600", forged).ok());
    ASSERT_TRUE(script(sb, "/tmp/pppoeserver/ip-down.sh", "ppp1", "500", "bob").ok());
    EXPECT_EQ(sb.read("/tmp/pppoe_connected"), "");
    EXPECT_EQ(rules(sb), before);
}

// Every WAN that is a PPP link (L2TP and 3G here) keeps "ppp+" out of the
// rules, or the Internet would reach the LAN through it. A user entry that
// cannot be used is named in the log by its user, never with its password.
TEST(PppoeServer, PppWansStayClosedAndPasswordsStayOutOfTheLog)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    sb.nvram_set(ROUTER);
    sb.nvram_set(PPPOE);
    sb.nvram_set({{"pppoeserver_chaps", "bob:pw:0.0.0.0:on carol:Hunter2pw:10.0.0.300:on"}});
    for (const char *wan : {"l2tp", "3g"}) {
        SCOPED_TRACE(wan);
        sb.nvram_set({{"wan_proto", wan}});
        auto r = sb.run("service firewall start");
        ASSERT_TRUE(r.ok()) << describe(r);
        ASSERT_TRUE(sb.exists("/tmp/pppoeserver/ip-up.sh")) << sb.syslog();
        std::string fw = rules(sb, "filter");
        EXPECT_FALSE(has(fw, "ppp+")) << fw;
        EXPECT_TRUE(has(sb.read("/tmp/pppoeserver/ip-up.sh"), "iptables -I FORWARD -i \"$1\" -j ACCEPT\n"));
    }
    EXPECT_EQ(sb.read("/tmp/pppoeserver/chap-secrets"), "\"bob\" * \"pw\" *\n");
    std::string log = sb.syslog();
    EXPECT_TRUE(has(log, "malformed entry of pppoeserver_chaps skipped: \"carol\"")) << log;
    EXPECT_FALSE(has(log, "Hunter2pw")) << log;
}

TEST(PppoeRelay, RelaysDiscoveryBetweenLanAndWan)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    lan(sb);
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    sb.run_in("isp", "/usr/sbin/pppoe-server -I eth0 -C isp-ac -X /tmp/isp-ac.pid -O /dev/null");
    sb.nvram_set(ROUTER);
    sb.nvram_set("pppoerelay_enable", "1");
    auto r = sb.run("service pppoerelay start");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_TRUE(has(sb.syslog(), "pppoe-relay -S vlan2 -C br0"));
    ASSERT_TRUE(sb.wait_until("pidof pppoe-relay && test -s /tmp/isp-ac.pid"));
    r = sb.run_in("pc", "pppoe -I eth0 -A -t 1");
    EXPECT_TRUE(has(r.out, "Access-Concentrator: isp-ac")) << describe(r);
    sb.run("service pppoerelay stop");
    EXPECT_EQ(sb.run("pidof pppoe-relay").status, 1);
}

TEST(PptpServer, ListensTakesACallAndRestartsUnderItsApplet)
{
    SANDBOX_NEEDS_HOST_ROOT("pppd is executable by root and group dip only");
    Sandbox sb;
    lan(sb);
    // The installed applet shares /usr/sbin with the daemon here (/sbin is
    // a link to it): the daemon goes back to its place, the applet comes
    // first on PATH, as /sbin comes before /usr/sbin on the router.
    std::string daemon;
    ASSERT_GT(read_file("/usr/sbin/pptpd", daemon), 0);
    sb.sh("rm /usr/sbin/pptpd && ln -s /sbin/service /usr/local/sbin/pptpd");
    sb.write("/usr/sbin/pptpd", daemon, 0755);
    pppd_stand_in(sb);
    sb.sh("ip -n pc addr add 192.168.1.50/24 dev eth0");
    sb.nvram_set(ROUTER);
    sb.nvram_set({{"pptpd_enable", "1"},
                  {"pptpd_mtu", "1436"},
                  {"pptpd_mru", "1436"},
                  {"pptpd_conn", "8"},
                  {"pptpd_lip", "192.168.1.1"},
                  {"pptpd_rip", "192.168.1.200-210"},
                  {"pptpd_bcrelay", "1"},
                  {"pptpd_auth", "bob * secret *"},
                  {"pptpd_ipdown_script", "echo \"$1\" >> /tmp/vpn-events"}});
    sb.nvram_set(JFFS);
    sb.sh("mkdir /jffs");
    const std::string listening = "grep -q ' 00000000:06BB 00000000:0000 0A ' /proc/net/tcp";

    auto r = sb.run("pptpd start");
    ASSERT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(sb.wait_until(listening + " && test -s /var/run/pptpd.pid")) << sb.syslog();
    EXPECT_TRUE(has(sb.syslog(), "pptpd: /usr/sbin/pptpd -c /tmp/pptpd/pptpd.conf -o /tmp/pptpd/options.pptpd"));
    EXPECT_EQ(sb.read("/tmp/pptpd/pptpd.conf"),
              "bcrelay br0\nconnections 8\nlocalip 192.168.1.1\nremoteip 192.168.1.200-210\n");
    EXPECT_EQ(mode(sb, "/tmp/pptpd"), "700\n");
    EXPECT_EQ(mode(sb, "/tmp/pptpd/chap-secrets"), "600\n");
    EXPECT_EQ(mode(sb, "/tmp/pptpd/ip-up"), "744\n");
    EXPECT_EQ(sb.read("/tmp/pptpd/chap-secrets"), "bob * secret *\n");
    std::string pid1 = sb.read("/var/run/pptpd.pid");

    // A PPTP client on the LAN places a call: pptpd starts pppd on our
    // options, and the real pppd reads them (the router's words as text).
    std::string options = sb.read("/tmp/pptpd/options.pptpd");
    EXPECT_TRUE(has(options, "\nmppe stateless\nmppc\ndebug\nlogfd 2\nms-ignore-domain\n"
                             "chap-secrets /tmp/pptpd/chap-secrets\n"))
        << options;
    sb.sh("cp /tmp/pptpd/chap-secrets /etc/ppp/chap-secrets");
    sb.run_in("pc", "timeout 10 pptp 192.168.1.1 --nolaunchpppd --nohostroute < /dev/zero > /dev/null");
    ASSERT_TRUE(sb.wait_until("test -s /tmp/pppd.status")) << sb.syslog();
    EXPECT_TRUE(has(sb.read("/tmp/pppd.args"), "file /tmp/pptpd/options.pptpd 115200 192.168.1.1:192.168.1.200 "
                                               "ipparam 192.168.1.50"))
        << sb.read("/tmp/pppd.args");
    std::string out = sb.read("/tmp/pppd.out");
    EXPECT_EQ(sb.read("/tmp/pppd.status"), "0\n") << out;
    for (const char *shown : {"ip-up-script /tmp/pptpd/ip-up", "require-mschap-v2", "mtu 1436", "ms-dns 192.0.2.53"})
        EXPECT_TRUE(has(out, shown)) << shown << "\n" << out;

    // "restart" stops the daemon, never the applet doing it.
    r = sb.run("pptpd restart");
    ASSERT_EQ(r.status, 0) << describe(r);
    ASSERT_TRUE(sb.wait_until(listening + " && test -s /var/run/pptpd.pid && test \"$(cat /var/run/pptpd.pid)\" != " +
                              pid1.substr(0, pid1.find('\n'))))
        << sb.syslog();
    r = sb.run("pptpd");
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.err, "usage: poptop [start|stop|restart]\n");

    // A connection as pppd runs the scripts: accounting, rules and the
    // administrator's lines, all undone by ip-down.
    sb.sh("ip tuntap add ppp0 mode tun && iptables -L -n > /dev/null && iptables -t nat -L -n > /dev/null");
    std::string before = rules(sb);
    r = script(sb, "/tmp/pptpd/ip-up", "ppp0", "777", "bob");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(sb.read("/tmp/pptp_connected"), "777 ppp0 192.168.1.100 203.0.113.7 bob\n");
    std::string nat = rules(sb, "nat");
    EXPECT_TRUE(has(nat, "-A PREROUTING -i ppp0 -p udp -m udp --sport 9 -j DNAT --to-destination 192.168.1.255"))
        << nat;
    for (const char *t : {"100", "20"})
        ASSERT_TRUE(script(sb, "/tmp/pptpd/ip-down", "ppp0", "777", "bob",
                           {{"CONNECT_TIME", t}, {"BYTES_SENT", "2048"}, {"BYTES_RCVD", "10240"}})
                        .ok());
    EXPECT_EQ(sb.read("/tmp/pptp_peer.db"), "bob 120 4 20\n");
    EXPECT_EQ(sb.read("/tmp/pptp_connected"), "");
    EXPECT_EQ(sb.read("/tmp/vpn-events"), "ppp0\nppp0\nppp0\n");
    EXPECT_EQ(rules(sb), before);

    r = sb.run("pptpd stop");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(sb.run("pidof pptpd").status, 1);
    EXPECT_EQ(sb.run("pidof bcrelay").status, 1);
    EXPECT_TRUE(has(sb.syslog(), "pptpd: daemon successfully stopped"));
    EXPECT_EQ(sb.read("/jffs/etc/pptpd/pptp_peer.db"), "bob 120 4 20\n");
    EXPECT_EQ(mode(sb, "/jffs/etc/pptpd"), "700\n");
}

} // namespace

// Files the VPN servers' starts cannot write (here a file size limit in
// place of a full /tmp): the secrets of the earlier start are not left for
// pppd, so a user taken out of them never logs in, and the start fails.
TEST(PppServers, SecretsThatCannotBeWrittenAreNotLeftFromBefore)
{
    Sandbox sb;
    lan(sb);
    sb.nvram_set(ROUTER);
    sb.nvram_set({{"pptpd_enable", "1"}, {"pptpd_lip", "192.168.1.1"}, {"pptpd_rip", "192.168.1.200-210"},
                  {"pptpd_auth", "bob * secret *"}});
    sb.nvram_set(PPPOE);
    struct Row {
        const char *service, *secrets, *key, *now, *tag;
    } rows[] = {
        {"pptpd", "/tmp/pptpd/chap-secrets", "pptpd_auth", "alice * pw *", "pptpd"},
        {"pppoeserver", "/tmp/pppoeserver/chap-secrets", "pppoeserver_chaps", "alice:pw:0.0.0.0:on", "pppoe-server"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.service);
        ASSERT_TRUE(sb.run(std::string("service ") + row.service + " start").ok());
        ASSERT_TRUE(has(sb.read(row.secrets), "bob")) << sb.read(row.secrets);
        sb.nvram_set(row.key, row.now);
        auto r = sb.run(std::string("trap '' XFSZ; ulimit -f 0; exec service ") + row.service + " start");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(sb.exists(row.secrets)) << sb.read(row.secrets);
        EXPECT_TRUE(has(sb.syslog(), std::string(row.tag) + ": cannot write " + row.secrets + ": File too large"))
            << sb.syslog();
        ASSERT_TRUE(sb.run(std::string("service ") + row.service + " start").ok());
        EXPECT_TRUE(has(sb.read(row.secrets), "alice")) << sb.read(row.secrets);
        EXPECT_FALSE(has(sb.read(row.secrets), "bob")) << sb.read(row.secrets);
    }
}
