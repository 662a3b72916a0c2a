// The hotspot gateway and the captive portals in the sandbox. chilli,
// wifidog and nodogsplash have no Debian packages: recording shims take
// their argument vectors. What they would run runs for real: chilli's
// interface scripts with its environment against the real iptables, the
// real wget announcing the router to a provider in the ISP namespace, and
// wifidog's forward rule in the kernel's tables.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hotspot.h"

using sandbox::describe;
using sandbox::Sandbox;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

int count(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

bool called(Sandbox &sb, const std::string &line)
{
    for (const std::string &c : sb.calls())
        if (c == line)
            return true;
    return false;
}

Sandbox::Options portal_shims()
{
    Sandbox::Options o;
    o.shims = {"chilli", "wifidog", "nodogsplash"};
    return o;
}

std::string mode_of(Sandbox &sb, const std::string &inside)
{
    auto r = sb.run("stat -c %a " + inside);
    return r.ok() ? r.out : "missing";
}

const char CHILLI_ARGV[] = "chilli --statedir=/var/run/chilli1 --pidfile=/var/run/chilli1/chilli.pid -c ";

// The provider's registration host: one line per request path, and an
// answer that would leave a mark if anyone ran it.
const char PROVIDER[] = R"(import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open('/tmp/provider-requests', 'a') as f:
            f.write(self.path + '\n')
        body = b'#!/bin/sh\ntouch /tmp/downloaded-and-run\n'
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.HTTPServer(('10.0.0.1', 80), H).serve_forever()
)";

} // namespace

// The scripts chilli runs when its tunnel comes up (twice, as after a
// reload) and goes down leave the tables exactly as they were; in between
// each rule stands once.
TEST(HotspotService, InterfaceScriptsAgainstTheRealTables)
{
    Sandbox sb(portal_shims());
    sb.sh("ip link add wlan0 type veth peer name wlan0p && ip link add vlan2 type veth peer name vlan2p");
    sb.nvram_set({{"chilli_enable", "1"},
                  {"chilli_interface", "wlan0"},
                  {"wan_proto", "dhcp"},
                  {"wan_ifname", "vlan2"},
                  {"wan_ipaddr", "198.51.100.7"},
                  {"log_enable", "1"},
                  {"log_level", "2"},
                  {"chilli_radius", "10.0.0.8"},
                  {"chilli_pass", "pw"},
                  {"fon_userlist", "bob=pw1"},
                  {"jffs_mounted", "1"}});
    // The user's hook scripts on /jffs: made when missing, never replaced.
    sb.sh("mkdir -p /jffs/etc/chilli && echo mine > /jffs/etc/chilli/con-down.sh");
    auto r = sb.run("service chilli start");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(sb.read("/jffs/etc/chilli/con-up.sh"), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(sb, "/jffs/etc/chilli/con-up.sh"), "700\n");
    EXPECT_EQ(sb.read("/jffs/etc/chilli/con-down.sh"), "mine\n");
    EXPECT_TRUE(called(sb, "insmod tun"));
    EXPECT_TRUE(called(sb, std::string(CHILLI_ARGV) + "/tmp/chilli/chilli.conf"));
    EXPECT_TRUE(has(sb.syslog(), "chillispot: daemon successfully started"));
    for (const char *dir : {"/tmp/chilli", "/tmp/chilli/ip-up.sh", "/tmp/chilli/ip-down.sh", "/var/run/chilli1"})
        EXPECT_EQ(mode_of(sb, dir), "700\n") << dir;
    for (const char *secret : {"/tmp/chilli/chilli.conf", "/tmp/chilli/fonusers.local"})
        EXPECT_EQ(mode_of(sb, secret), "600\n") << secret;
    EXPECT_TRUE(sb.run("sh -n /tmp/chilli/ip-up.sh && sh -n /tmp/chilli/ip-down.sh").ok());

    sb.sh("iptables -N logaccept && iptables -N logdrop && echo 0 > /proc/sys/net/ipv4/conf/wlan0/rp_filter");
    auto tables = [&] { return sb.iptables_save("filter") + sb.iptables_save("nat"); };
    auto without_counters = [](std::string t) {
        // iptables-save's comment and counter lines differ between two saves.
        std::string out;
        size_t at = 0;
        for (size_t nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1) {
            std::string l = t.substr(at, nl - at);
            if (l.empty() || l[0] == '#' || l[0] == ':')
                continue;
            out += l + "\n";
        }
        return out;
    };
    std::string before = without_counters(tables());
    const sandbox::Env env = {{"DEV", "tun0"}, {"NET", "10.1.0.0"}, {"MASK", "255.255.255.0"}};
    for (int i = 0; i < 2; i++) {
        r = sb.run("/tmp/chilli/ip-up.sh", env);
        EXPECT_TRUE(r.ok()) << describe(r);
    }
    std::string up = tables();
    for (const char *rule : {"-A INPUT -i tun0 -j logaccept", "-A FORWARD -i tun0 -j logaccept",
                             "-A FORWARD -o tun0 -j logaccept", "-A INPUT ! -s 10.1.0.0/24 -i wlan0 -j logdrop",
                             "-A POSTROUTING -s 10.1.0.0/24 -o vlan2 -j SNAT --to-source 198.51.100.7"})
        EXPECT_EQ(count(up, std::string(rule) + "\n"), 1) << rule << "\n" << up;
    EXPECT_EQ(sb.sysctl("net.ipv4.conf.wlan0.rp_filter"), "1");
    r = sb.run("/tmp/chilli/ip-down.sh", env);
    EXPECT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(without_counters(tables()), before);
}

// A running chilli is reloaded, not started again; stop takes the files
// of the configuration away with it.
TEST(HotspotService, RunningGatewayReloadsAndStopCleansUp)
{
    Sandbox sb(portal_shims());
    sb.nvram_set({{"chilli_enable", "1"}, {"chilli_interface", "wlan0"}, {"wan_proto", "disabled"}});
    sb.write("/tmp/fake/chilli", "#!/bin/sh\ntrap '' HUP\nwhile :; do sleep 1; done\n", 0755);
    sb.spawn("exec /tmp/fake/chilli");
    ASSERT_TRUE(sb.wait_until("pgrep -x chilli >/dev/null"));
    auto r = sb.run("service chilli start");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_TRUE(has(sb.syslog(), "chilli: config reloaded"));
    EXPECT_FALSE(called(sb, std::string(CHILLI_ARGV) + "/tmp/chilli/chilli.conf"));
    ASSERT_TRUE(sb.exists("/tmp/chilli/chilli.conf"));

    ASSERT_TRUE(sb.run("service chilli stop").ok());
    EXPECT_FALSE(sb.run("pgrep -x chilli").ok());
    for (const char *f : {"/tmp/chilli/chilli.conf", "/tmp/chilli/ip-up.sh", "/tmp/chilli/ip-down.sh"})
        EXPECT_FALSE(sb.exists(f)) << f;
}

// The provider mode: the router's key built once and announced once over
// HTTP with its values URL-encoded, the answer never run; the network name
// set once; switching the mode off switches the gateway off, and the
// generic mode then never starts on the provider's stale file.
TEST(HotspotService, ProviderModeAnnouncesOnceAndSwitchesCleanly)
{
    Sandbox sb(portal_shims());
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    sb.sh("ip addr add 10.0.0.2/24 dev vlan2 && ip -n isp addr add 10.0.0.1/24 dev eth0 && "
          "echo '10.0.0.1 hotspot.tavrel.net' >> /etc/hosts");
    sb.write("/tmp/provider.py", PROVIDER);
    sb.spawn_in("isp", "exec python3 /tmp/provider.py");
    ASSERT_TRUE(sb.wait_until("ip netns exec isp ss -ltn | grep -q 10.0.0.1:80"));
    sb.nvram_set({{"hotss_enable", "1"},
                  {"hotss_interface", "wlan0"},
                  {"hotss_operatorid", "op 1&x"},
                  {"hotss_locationid", "loc/7"},
                  {"wl0_hwaddr", "00:11:22:aa:bb:cc"},
                  {"et0macaddr_safe", "00:11:22:33:44:55"},
                  {"wan_proto", "dhcp"},
                  {"wan_ifname", "vlan2"},
                  {"wan_ipaddr", "10.0.0.2"}});
    auto r = sb.run("service chilli start");
    ASSERT_TRUE(r.ok()) << describe(r);

    const std::string key = hotspot_remote_key("00:11:22:33:44:55");
    EXPECT_EQ(sb.nvram_get("hotss_remotekey"), key);
    ASSERT_TRUE(sb.wait_until("grep -q . /tmp/provider-requests")) << sb.syslog();
    EXPECT_EQ(sb.read("/tmp/provider-requests"),
              "/up.php?mac=00-11-22-aa-bb-cc&operator=op%201%26x&location=loc%2F7&remotekey=" + key + "\n");
    EXPECT_EQ(sb.nvram_get("wl0_ssid"), "TavrelSpot-op 1&x_loc/7");
    EXPECT_EQ(sb.nvram_get("chilli_enable"), "1");
    EXPECT_EQ(sb.nvram_get("chilli_def_enable"), "0");
    EXPECT_TRUE(called(sb, std::string(CHILLI_ARGV) + "/tmp/chilli/hotss.conf"));
    EXPECT_EQ(mode_of(sb, "/tmp/chilli/hotss.conf"), "600\n");
    // The first start (the gateway switched on only now) restricts the
    // hotspot interface too.
    EXPECT_TRUE(has(sb.read("/tmp/chilli/ip-up.sh"), "-I INPUT -i wlan0 ! -s \"$NET/$MASK\" -j DROP\n"));
    EXPECT_TRUE(has(sb.read("/tmp/chilli/ip-down.sh"), "-D INPUT -i wlan0 ! -s \"$NET/$MASK\" -j DROP\n"));
    std::string log = sb.syslog();
    EXPECT_TRUE(has(log, "hotspotsystem: daemon successfully started"));
    EXPECT_FALSE(has(log, key)) << "the key stays out of the log";
    EXPECT_EQ(count(log, "wget "), 1) << log;

    // Known key, name already set: no second announcement, the user's name stays.
    sb.nvram_set("wl0_ssid", "mine");
    ASSERT_TRUE(sb.run("service chilli start").ok());
    EXPECT_EQ(count(sb.syslog(), "wget "), 1);
    EXPECT_EQ(sb.nvram_get("wl0_ssid"), "mine");
    EXPECT_FALSE(sb.exists("/tmp/downloaded-and-run"));

    // The provider mode off: the gateway it had switched on goes off too.
    sb.nvram_set("hotss_enable", "0");
    ASSERT_TRUE(sb.run("service chilli start").ok());
    EXPECT_EQ(sb.nvram_get("chilli_enable"), "0");
    sb.nvram_set({{"chilli_enable", "1"}, {"chilli_interface", "wlan0"}});
    sb.clear_calls();
    ASSERT_TRUE(sb.run("service chilli start").ok());
    EXPECT_TRUE(called(sb, std::string(CHILLI_ARGV) + "/tmp/chilli/chilli.conf"));
    EXPECT_FALSE(sb.exists("/tmp/chilli/hotss.conf"));
    EXPECT_FALSE(sb.exists("/tmp/downloaded-and-run"));
}

// wifidog's forward rule to its server stands once however often it
// starts, follows a changed server, and goes with stop; nodogsplash's
// start reports what really happened.
TEST(HotspotService, PortalsStartWithTheirRules)
{
    Sandbox sb(portal_shims());
    sb.nvram_set({{"wd_enable", "1"}, {"wd_iface", "br0"}, {"wd_hostname", "10.0.0.5"}, {"wd_gwport", "2060"},
                  {"wd_auth", "1"}, {"wd_username", "gw"}, {"wd_password", "pw"}, {"wan_ifname", "vlan2"}});
    auto forward = [&](const char *host) {
        return count(sb.iptables_save("filter"), std::string("-A FORWARD -d ") + host + "/32 -i br0 -j ACCEPT\n");
    };
    for (int i = 0; i < 2; i++) {
        auto r = sb.run("service wifidog start");
        ASSERT_TRUE(r.ok()) << describe(r);
    }
    EXPECT_TRUE(called(sb, "insmod ipt_mark"));
    EXPECT_TRUE(called(sb, "insmod xt_mac"));
    EXPECT_TRUE(called(sb, "wifidog -c /tmp/wifidog/wifidog.conf"));
    EXPECT_EQ(mode_of(sb, "/tmp/wifidog"), "744\n");
    EXPECT_EQ(mode_of(sb, "/tmp/wifidog/wifidog.conf"), "600\n");
    EXPECT_TRUE(has(sb.read("/tmp/wifidog/wifidog.conf"), "HTTPDPassword pw\n"));
    EXPECT_EQ(forward("10.0.0.5"), 1);
    sb.nvram_set("wd_hostname", "10.0.0.6");
    ASSERT_TRUE(sb.run("service wifidog start").ok());
    EXPECT_EQ(forward("10.0.0.5"), 0);
    EXPECT_EQ(forward("10.0.0.6"), 1);
    ASSERT_TRUE(sb.run("service wifidog stop").ok());
    EXPECT_EQ(forward("10.0.0.6"), 0);

    sb.nvram_set({{"ND_enable", "1"}, {"lan_ifname", "br0"}});
    ASSERT_TRUE(sb.run("service splashd start").ok());
    EXPECT_TRUE(called(sb, "insmod ifb"));
    EXPECT_TRUE(called(sb, "nodogsplash -c /tmp/nodogsplash.conf"));
    EXPECT_TRUE(has(sb.read("/tmp/nodogsplash.conf"), "GatewayInterface\tbr0\n"));
    EXPECT_TRUE(has(sb.syslog(), "nodogsplash: nocatsplash daemon successfully started"));
    sb.shim_reply("nodogsplash", "", 1);
    ASSERT_TRUE(sb.run("service splashd start").ok());
    EXPECT_TRUE(has(sb.syslog(), "nodogsplash: nocatsplash daemon failed to start (status 1)"));
}
