// The PPTP, L2TP and dual-access PPPoE links as the WAN start writes them,
// read by the real pppd (dry run, stand-in /dev/ppp) and the real xl2tpd in
// the sandbox; pppd's hooks driven with pppd's environment on a tun device
// named ppp0.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using sandbox::describe;
using sandbox::Sandbox;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

bool eventually(const std::function<bool()> &cond)
{
    for (int i = 0; i < 200; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

const sandbox::Env router = {{"wan_ifname", "vlan2"},         {"lan_ifname", "br0"},
                             {"lan_ipaddr", "192.168.1.1"},   {"lan_netmask", "255.255.255.0"},
                             {"wan_ipaddr", "10.77.0.2"},     {"wan_netmask", "255.255.255.0"},
                             {"ppp_username", "user@isp"},    {"ppp_passwd", "secret"}};

// Options of the router's pppd that Debian's lacks (it has the older MPPE
// options only): checked as text, left out of the dry run.
const char *const firmware_only[] = {"mppe required,stateless"};

struct Row {
    const char *name;
    sandbox::Env settings;
    std::vector<std::string> text;  // lines of the file
    std::vector<std::string> shown; // in pppd's list of options in effect
};

// The file pppd is started with, minus the router-only lines, run by the
// real pppd. Debian's pppd negotiates IPv6 unless told not to, the
// router's only with +ipv6: without IPv6 the dry run says noipv6.
sandbox::Result dry_run(Sandbox &sb, const std::string &file, bool ipv6, bool pppoe)
{
    std::string strip;
    for (const char *w : firmware_only)
        strip += " -e '/^" + std::string(w) + "$/d'";
    sb.sh("sed" + strip + " " + file + " > /tmp/dryrun.options");
    // The PPPoE plug-in is the device; the tunnels get a harmless pty in
    // place of the pptp or xl2tpd end.
    return sb.run(std::string("/usr/sbin/pppd file /tmp/dryrun.options ") + (pppoe ? "" : "pty /bin/true ") +
                  (ipv6 ? "" : "noipv6 ") + "dryrun nodetach");
}

void check_rows(Sandbox &sb, const char *proto, const char *start, const char *file, const std::vector<Row> &rows,
                const std::vector<const char *> &reset)
{
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(proto) + ": " + row.name);
        sb.run(std::string("rm -f ") + file);
        sb.nvram_set(router);
        sb.nvram_set("wan_proto", proto);
        for (const char *k : reset)
            sb.nvram_unset(k);
        sb.nvram_set(row.settings);
        auto r = sb.run(start);
        ASSERT_TRUE(r.ok()) << describe(r);
        std::string text = sb.read(file);
        for (const std::string &t : row.text)
            EXPECT_TRUE(has(text, t)) << t << "\n" << text;
        bool ipv6 = false;
        for (const auto &kv : row.settings)
            ipv6 |= kv.first == "ipv6_enable" && kv.second == "1";
        r = dry_run(sb, file, ipv6, has(text, "plugin /usr/lib/rp-pppoe.so"));
        EXPECT_EQ(r.status, 0) << describe(r) << text;
        for (const std::string &s : row.shown)
            EXPECT_TRUE(has(r.out + r.err, s)) << s << "\n" << r.out + r.err;
        // No value added an option of its own.
        for (const char *evil : {"\nplugin /tmp", "\nconnect /", "\npty 'x"})
            EXPECT_FALSE(has("\n" + r.out + r.err, evil)) << r.out + r.err;
    }
}

const char hostile_user[] = "o'brien \\ \"x\"\nplugin /tmp/evil.so";
const char hostile_user_shown[] = "user o'brien \\\\ \\\"x\\\"\\nplugin /tmp/evil.so";

TEST(WanPpp, PptpAndL2tpOptionsAcceptedByPppd)
{
    SANDBOX_NEEDS_HOST_ROOT("pppd is executable by root and group dip only");
    Sandbox::Options opt;
    opt.shims = {"pppd", "pptp", "listen", "xl2tpd"};
    Sandbox sb(opt);
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    sb.sh("touch /dev/ppp");

    std::vector<Row> pptp = {
        {"persistent",
         {{"pptp_server_name", "10.77.0.1"}, {"pptp_wan_gateway", "10.77.0.1"}},
         {"pty 'pptp 10.77.0.1 --localbind 10.77.0.2 --nolaunchpppd'\n", "mppe required,stateless\n"},
         {"user user@isp", "lcp-echo-interval 3", "noauth"}},
        {"demand, no encryption, synchronous",
         {{"pptp_server_name", "10.77.0.1"}, {"pptp_wan_gateway", "10.77.0.1"}, {"ppp_demand", "1"},
          {"ppp_idletime", "5"}, {"pptp_reorder", "0"}, {"pptp_synchronous", "1"}, {"pptp_encrypt", "0"},
          {"mtu_enable", "1"}, {"wan_mtu", "1400"}},
         {"--nolaunchpppd --nobuffer --sync'\nsync\n", "nomppe\nnoccp\n"},
         {"demand", "idle 300", "sync", "mtu 1400", "10.64.64.64:10.112.112.112", "ktune"}},
        {"hostile user", {{"pptp_server_name", "10.77.0.1"}, {"ppp_username", hostile_user}}, {}, {hostile_user_shown}},
    };
    check_rows(sb, "pptp", "service wan_boot start", "/tmp/ppp/options.pptp", pptp,
               {"ppp_demand", "ppp_idletime", "pptp_reorder", "pptp_synchronous", "pptp_encrypt", "mtu_enable",
                "wan_mtu", "pptp_wan_gateway"});
    EXPECT_EQ(sb.sh("stat -c %a /tmp/ppp/pap-secrets /tmp/ppp/chap-secrets /tmp/ppp"), "600\n600\n755\n");

    std::vector<Row> l2tp = {
        {"persistent, no encryption",
         {{"l2tp_server_name", "10.77.0.1"}, {"l2tp_wan_gateway", "10.77.0.1"}, {"l2tp_encrypt", "0"}},
         {"user 'user@isp'\n", "nomppe\nnoccp\n"},
         {"user user@isp", "crtscts", "refuse-eap", "lcp-echo-interval 30"}},
        {"demand, IPv6, encryption",
         {{"l2tp_server_name", "10.77.0.1"}, {"ppp_demand", "1"}, {"ppp_idletime", "1"}, {"ipv6_enable", "1"},
          {"mtu_enable", "1"}, {"wan_mtu", "1450"}},
         {"mppe required,stateless\nrequire-mschap-v2\n", "+ipv6\n"},
         {"idle 60", "mtu 1450", "ipv6 ,fe80::0000:0000:0000:0123"}},
        {"hostile user", {{"l2tp_server_name", "10.77.0.1"}, {"ppp_username", hostile_user}, {"l2tp_encrypt", "0"}},
         {}, {hostile_user_shown}},
    };
    check_rows(sb, "l2tp", "service wan_boot start", "/tmp/ppp/options.l2tp", l2tp,
               {"ppp_demand", "ppp_idletime", "ipv6_enable", "mtu_enable", "wan_mtu", "l2tp_encrypt",
                "l2tp_use_dhcp"});
    // The hostile name is left out of xl2tpd's file, which keeps its shape.
    std::string conf = sb.read("/tmp/xl2tpd/xl2tpd.conf");
    EXPECT_FALSE(has(conf, "name =")) << conf;
    EXPECT_FALSE(has(conf, "evil")) << conf;
}

TEST(WanPpp, DualAccessOptionsAcceptedByPppd)
{
    SANDBOX_NEEDS_HOST_ROOT("pppd is executable by root and group dip only");
    Sandbox::Options opt;
    opt.shims = {"pppd"};
    Sandbox sb(opt);
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    sb.sh("touch /dev/ppp; ln -sf $(ls /usr/lib/pppd/*/rp-pppoe.so | head -1) /usr/lib/rp-pppoe.so");
    std::vector<Row> rows = {
        {"static underlay, IPv6",
         {{"wan_ipaddr_static", "10.77.0.2"}, {"wan_netmask_static", "255.255.255.0"}, {"pptp_use_dhcp", "0"},
          {"ppp_demand", "1"}, {"ipv6_enable", "1"}, {"pptp_wan_gateway_static", "10.77.0.1"}},
         {"nic-vlan2\n", "persist\n", "ipv6 ,\n"},
         {"persist", "\nvlan2", "lcp-echo-failure 20", "ipv6 ,"}},
        {"hostile user", {{"pptp_use_dhcp", "0"}, {"ppp_username", hostile_user}}, {}, {hostile_user_shown}},
    };
    check_rows(sb, "pppoe_dual", "service wan_boot start", "/tmp/ppp/options.pppoe", rows,
               {"ppp_demand", "ipv6_enable"});
    EXPECT_FALSE(has(sb.read("/tmp/ppp/options.pppoe"), "demand"));
    EXPECT_EQ(sb.sh("stat -c %a /tmp/ppp/options.pppoe"), "600\n");
    // The plain WAN address is up at once, completed on the WAN interface
    // (pppd has named no link yet): its default route is there.
    sb.nvram_set({{"wan_gateway", "10.77.0.1"}, {"wan_ipaddr_static", "10.77.0.2"},
                  {"wan_netmask_static", "255.255.255.0"}});
    auto r = sb.run("service wan_boot start");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_TRUE(has(sb.ip_json("-4 route show default"), "\"gateway\":\"10.77.0.1\",\"dev\":\"vlan2\""))
        << sb.ip_json("-4 route show");
    std::string log = sb.syslog();
    EXPECT_TRUE(has(log, "WAN is up")) << log;
    EXPECT_EQ(sb.nvram_get("wanup"), "1");
    EXPECT_EQ(sb.nvram_get("wan_iface"), "vlan2");
}

// xl2tpd reads the file the start writes (it is told where), and dials when
// told through its control pipe; with no xl2tpd the write gives up at once.
TEST(WanPpp, Xl2tpdRunsTheConfigurationAndDials)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox::Options opt;
    opt.shims = {"pppd", "listen"};
    Sandbox sb(opt);
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    sb.run_in("isp", "ip addr add 10.77.0.1/24 dev eth0; ip link set eth0 up");
    sb.nvram_set(router);
    sb.nvram_set({{"wan_proto", "l2tp"}, {"l2tp_server_name", "10.77.0.1"}, {"l2tp_wan_gateway", "10.77.0.1"},
                  {"l2tp_use_dhcp", "0"}});
    // The provider's end: another xl2tpd as the LNS in the ISP namespace,
    // with its own control pipe and pid file, under a name of its own: the
    // L2TP start stops every process named xl2tpd.
    sb.write("/tmp/lns.conf", "[global]\nport = 1701\nlisten-addr = 10.77.0.1\n[lns default]\n"
                              "ip range = 10.64.0.10-10.64.0.20\nlocal ip = 10.64.0.1\nrequire authentication = no\n"
                              "pppoptfile = /tmp/lns.options\n");
    sb.write("/tmp/lns.options", "noauth\n");
    sb.sh("cp /usr/sbin/xl2tpd /usr/local/bin/isp-l2tpd");
    sb.spawn_in("isp", "exec isp-l2tpd -D -c /tmp/lns.conf -C /tmp/lns-control -p /tmp/lns.pid");

    auto r = sb.run("service l2tp_boot start");
    ASSERT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(sb.wait_until("pidof -s xl2tpd")) << sb.syslog();
    EXPECT_TRUE(has(sb.syslog(), "xl2tpd -c /tmp/xl2tpd/xl2tpd.conf"));
    EXPECT_EQ(sb.sh("stat -c %F /var/run/xl2tpd/l2tp-control"), "fifo\n");
    // The connect command reached xl2tpd: the tunnel and the call come up
    // and xl2tpd starts pppd with the options file it was given.
    EXPECT_TRUE(eventually([&] { return has(sb.syslog(), "Call established with 10.77.0.1"); })) << sb.syslog();
    EXPECT_TRUE(eventually([&] { return has(sb.syslog(), "\"file\" \n"); })) << sb.syslog();
    std::string log = sb.syslog();
    EXPECT_TRUE(has(log, "Connecting to host 10.77.0.1, port 1701")) << log;
    EXPECT_TRUE(has(log, "\"name\" \n")) << log;
    EXPECT_TRUE(has(log, "\"/tmp/ppp/options.l2tp\" \n")) << log;

    // A broken file is refused by the same xl2tpd: the path given is read.
    sb.write("/tmp/broken.conf", "[global]\nport = 1702\n[lac x]\nno such key = 1\n");
    r = sb.run("timeout 5 xl2tpd -D -c /tmp/broken.conf");
    EXPECT_NE(r.status, 0) << describe(r);
    EXPECT_NE(r.status, 124) << describe(r);

    // Dialling by hand through the pipe while xl2tpd reads it.
    r = sb.run("service force_to_dial start");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_FALSE(has(sb.syslog(), "no xl2tpd reads it"));

    // No reader: the write gives up and says so.
    sb.sh("kill $(pidof xl2tpd); while pidof xl2tpd >/dev/null; do sleep 0.05; done");
    sb.sh("[ -p /var/run/xl2tpd/l2tp-control ] || mkfifo /var/run/xl2tpd/l2tp-control");
    r = sb.run("timeout 10 service force_to_dial start");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(has(sb.syslog(), "no xl2tpd reads it")) << sb.syslog();
}

const sandbox::Env link_env = {{"IFNAME", "ppp0"},     {"IPLOCAL", "10.64.0.2"}, {"IPREMOTE", "10.64.0.1"},
                               {"DNS1", "192.0.2.53"}, {"DNS2", "192.0.2.54"},   {"MTU", "1480"},
                               {"AC_NAME", "bras"},    {"SRV_NAME", "fast"}};

TEST(WanPpp, HooksOnATunDeviceNamedPpp0)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    sb.sh("ip tuntap add ppp0 mode tun && ip link set ppp0 up && mkdir -p /tmp/ppp");
    sb.nvram_set(router);
    sb.nvram_set({{"wan_proto", "pppoe"}, {"ppp_traffic", "1"}, {"ppp_byte_in", "5000000000"}});

    // Hostile environments first: none of them changes a setting, the link
    // marker, an address or a route.
    const sandbox::Env hostile[] = {
        {{"IFNAME", "../../proc/sys/net/ipv4/conf/all"}, {"IPLOCAL", "10.64.0.9\nnameserver 6.6.6.6"}},
        {{"IFNAME", "ppp0"}, {"IPLOCAL", "10.64.0.9;reboot"}, {"IPREMOTE", "6.6.6.6 6.6.6.7"},
         {"DNS1", "$(reboot)"}},
    };
    const char *hostile_args[] = {"ppp0/../../x", "ppp0"};
    for (int i = 0; i < 2; i++) {
        auto r = sb.run(std::string("service ipup main ") + hostile_args[i] + " /dev/ppp", hostile[i]);
        EXPECT_LT(r.status, 128) << describe(r);
    }
    EXPECT_EQ(sb.nvram_get("wan_ipaddr"), "10.77.0.2");
    EXPECT_EQ(sb.nvram_get("wan_get_dns"), "");
    EXPECT_FALSE(has(sb.nvram_get("wan_gateway"), "6.6.6"));
    EXPECT_FALSE(has(sb.ip_json("-4 addr show dev ppp0"), "10.64.0.9"));
    EXPECT_FALSE(has(sb.ip_json("-4 route show"), "6.6.6"));
    EXPECT_FALSE(has(sb.read("/tmp/resolv.dnsmasq"), "6.6.6.6"));
    std::string log = sb.syslog();
    EXPECT_TRUE(has(log, "dropped IPLOCAL from pppd")) << log;
    // No arguments at all: refused, no crash.
    auto r = sb.run("service ipup main");
    EXPECT_EQ(r.status, 22) << describe(r);
    r = sb.run("service ipdown main");
    EXPECT_EQ(r.status, 1) << describe(r);
    sb.nvram_set("ppp_byte_in", "5000000000");
    sb.run("rm -f /tmp/ppp/link; service wan stop");

    // The link comes up.
    sb.nvram_set("wan_ipaddr", "10.77.0.2");
    r = sb.run("service ipup main ppp0 /dev/ppp 0 10.64.0.2 10.64.0.1", link_env);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(sb.read("/tmp/ppp/link"), "ppp0");
    EXPECT_EQ(sb.nvram_get("wan_ipaddr"), "10.64.0.2");
    EXPECT_EQ(sb.nvram_get("wan_ipaddr_buf"), "10.77.0.2");
    EXPECT_EQ(sb.nvram_get("wan_netmask"), "255.255.255.255");
    EXPECT_EQ(sb.nvram_get("wan_gateway"), "10.64.0.1");
    EXPECT_EQ(sb.nvram_get("wan_get_dns"), "192.0.2.53 192.0.2.54");
    EXPECT_EQ(sb.nvram_get("pppoe_ifname"), "ppp0");
    EXPECT_EQ(sb.nvram_get("wan_run_mtu"), "1480");
    EXPECT_EQ(sb.nvram_get("ppp_get_ac"), "bras");
    EXPECT_TRUE(has(sb.ip_json("-4 addr show dev ppp0"), "\"local\":\"10.64.0.2\",\"prefixlen\":32"))
        << sb.ip_json("-4 addr show dev ppp0");
    EXPECT_TRUE(has(sb.ip_json("-4 route show default"), "\"gateway\":\"10.64.0.1\",\"dev\":\"ppp0\""))
        << sb.ip_json("-4 route show");
    EXPECT_TRUE(has(sb.read("/tmp/resolv.dnsmasq"), "nameserver 192.0.2.53"));
    EXPECT_EQ(sb.nvram_get("wanup"), "1");
    EXPECT_TRUE(has(sb.syslog(), "WAN is up. IP: 10.64.0.2"));

    // And goes down: marker gone, traffic totals in 64 bits.
    r = sb.run("service ipdown main ppp0 /dev/ppp", {{"IFNAME", "ppp0"}, {"BYTES_RCVD", "1000"}, {"BYTES_SENT", "20"}});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_FALSE(sb.exists("/tmp/ppp/link"));
    EXPECT_EQ(sb.nvram_get("ppp_byte_in"), "5000001000");
    EXPECT_EQ(sb.nvram_get("ppp_byte_out"), "20");
    EXPECT_EQ(sb.nvram_get("pppoe_ifname"), "");
    EXPECT_EQ(sb.nvram_get("pppd_pppifname"), "");

}

} // namespace
