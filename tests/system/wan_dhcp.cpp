// The WAN by DHCP against a real ISP: dnsmasq serves leases in an ISP
// namespace, the real udhcpc runs the hook through /tmp/dhcpc and /sbin/rc.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

using sandbox::describe;
using sandbox::Sandbox;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

int count(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        n++;
    return n;
}

// Waits (bounded, generously) until cond holds; the result of the last check.
bool eventually(const std::function<bool()> &cond)
{
    for (int i = 0; i < 300; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
}

const sandbox::Env router = {{"wan_proto", "dhcp"},      {"wan_ifname", "vlan2"},
                             {"lan_ifname", "br0"},      {"lan_ipaddr", "192.168.1.1"},
                             {"lan_netmask", "255.255.255.0"}};

// The ISP's server runs under a name of its own: the router's DNS restarts
// stop every process named dnsmasq.
void isp_dhcp_server(Sandbox &sb, const std::string &range, const std::string &tag)
{
    sb.sh("[ -e /usr/local/bin/isp-dhcpd ] || cp /usr/sbin/dnsmasq /usr/local/bin/isp-dhcpd");
    sb.spawn_in("isp", "exec isp-dhcpd --keep-in-foreground --port=0 --interface=eth0 --bind-interfaces --user=root "
                       "--group=root --dhcp-authoritative --dhcp-range=" +
                           range +
                           ",255.255.255.0,120 --dhcp-option=option:router,10.77.0.1 "
                           "--dhcp-option=option:dns-server,10.77.0.53 --dhcp-option=option:domain-name,isp.example "
                           "--dhcp-leasefile=/tmp/isp-" +
                           tag + ".leases --pid-file=/tmp/isp-dnsmasq.pid");
}

std::string wan_addr(Sandbox &sb) { return sb.ip_json("-4 addr show dev vlan2"); }
std::string default_route(Sandbox &sb) { return sb.ip_json("-4 route show default"); }

TEST(WanDhcp, LeaseRenewMoveAndStop)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    sb.run_in("isp", "ip addr add 10.77.0.1/24 dev eth0");
    isp_dhcp_server(sb, "10.77.0.100,10.77.0.150", "a");
    sb.nvram_set(router);

    auto r = sb.run("service wan_boot start");
    ASSERT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(eventually([&] { return sb.nvram_get("wanup") == "1" && sb.nvram_get("dhcpc_done") == "1"; }))
        << sb.syslog();

    // The events came through the link to /sbin/rc, the multi-call program.
    EXPECT_EQ(sb.sh("readlink /tmp/dhcpc"), "/sbin/rc\n");
    std::string ip = sb.nvram_get("wan_ipaddr");
    EXPECT_EQ(ip.compare(0, 9, "10.77.0.1"), 0) << ip;
    EXPECT_TRUE(has(wan_addr(sb), "\"local\":\"" + ip + "\",\"prefixlen\":24")) << wan_addr(sb);
    EXPECT_TRUE(has(default_route(sb), "\"gateway\":\"10.77.0.1\",\"dev\":\"vlan2\"")) << default_route(sb);
    EXPECT_EQ(sb.nvram_get("wan_gateway"), "10.77.0.1");
    EXPECT_EQ(sb.nvram_get("wan_netmask"), "255.255.255.0");
    EXPECT_EQ(sb.nvram_get("wan_get_dns"), "10.77.0.53");
    EXPECT_EQ(sb.nvram_get("wan_get_domain"), "isp.example");
    EXPECT_EQ(sb.nvram_get("wan_lease"), "120");
    EXPECT_TRUE(has(sb.read("/tmp/resolv.dnsmasq"), "nameserver 10.77.0.53"))
        << sb.run("ls -la /tmp; cat /tmp/resolv.dnsmasq /tmp/resolv.conf").out;
    EXPECT_TRUE(sb.run("grep -qxE '[0-9]+' /tmp/.wanuptime").ok()) << sb.read("/tmp/.wanuptime");
    std::string log = sb.syslog();
    EXPECT_TRUE(has(log, "udhcpc -i vlan2 -p /var/run/udhcpc.pid -s /tmp/dhcpc -O routes -O msstaticroutes -O "
                         "staticroutes"))
        << log;
    EXPECT_TRUE(has(log, "WAN is up. IP: " + ip)) << log;
    // The WAN-dependent services were restarted (dynamic DNS is off and
    // leaves no trace).
    for (const char *svc : {"dnsmasq", "openvpn", "radvd", "firewall", "process_monitor"})
        EXPECT_TRUE(has(log, svc)) << svc << "\n" << log;

    // A renew with the same lease changes nothing else.
    int ups = count(log, "WAN is up");
    sb.nvram_set("wan_lease", "1");
    sb.sh("kill -USR1 $(cat /var/run/udhcpc.pid)");
    ASSERT_TRUE(eventually([&] { return sb.nvram_get("wan_lease") == "120"; })) << sb.syslog();
    EXPECT_EQ(count(sb.syslog(), "WAN is up"), ups);
    EXPECT_EQ(sb.nvram_get("wan_ipaddr"), ip);
    EXPECT_EQ(sb.nvram_get("dhcpc_done"), "");
    EXPECT_TRUE(has(default_route(sb), "\"gateway\":\"10.77.0.1\"")) << default_route(sb);

    // The ISP hands out other addresses; a forced release and renew moves
    // everything to the new one.
    sb.sh("kill $(cat /tmp/isp-dnsmasq.pid); while kill -0 $(cat /tmp/isp-dnsmasq.pid) 2>/dev/null; do sleep 0.1; done");
    isp_dhcp_server(sb, "10.77.0.200,10.77.0.210", "b");
    sb.sh("kill -USR2 $(cat /var/run/udhcpc.pid)");
    ASSERT_TRUE(eventually([&] { return sb.nvram_get("wan_ipaddr") == "0.0.0.0"; })) << sb.syslog();
    EXPECT_FALSE(has(wan_addr(sb), ip)) << wan_addr(sb);
    sb.sh("kill -USR1 $(cat /var/run/udhcpc.pid)");
    // The hook has finished when it marks the lease done.
    ASSERT_TRUE(eventually([&] {
        return sb.nvram_get("wan_ipaddr").compare(0, 9, "10.77.0.2") == 0 && sb.nvram_get("dhcpc_done") == "1";
    })) << sb.syslog();
    std::string moved = sb.nvram_get("wan_ipaddr");
    EXPECT_TRUE(has(wan_addr(sb), "\"local\":\"" + moved + "\"")) << wan_addr(sb);
    EXPECT_FALSE(has(wan_addr(sb), "\"local\":\"" + ip + "\"")) << wan_addr(sb);
    EXPECT_TRUE(has(default_route(sb), "\"gateway\":\"10.77.0.1\",\"dev\":\"vlan2\"")) << default_route(sb);
    EXPECT_TRUE(has(sb.syslog(), "WAN is up. IP: " + moved));
    EXPECT_EQ(sb.nvram_get("wanup"), "1");

    // Teardown, and a second one that finds nothing to do.
    r = sb.run("service wan stop");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(sb.nvram_get("wanup"), "0");
    EXPECT_FALSE(sb.exists("/tmp/.wanuptime"));
    EXPECT_EQ(sb.nvram_get("wan_get_dns"), "");
    EXPECT_TRUE(eventually([&] { return !sb.run("pidof udhcpc").ok(); }));
    EXPECT_FALSE(has(sb.ip_json("link show dev vlan2"), "\"UP\"")) << sb.ip_json("link show dev vlan2");
    EXPECT_FALSE(has(default_route(sb), "gateway")) << default_route(sb);
    r = sb.run("service wan stop");
    EXPECT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(sb.nvram_get("wanup"), "0");
}

// The options of the client's vector as the real udhcpc sends them and the
// ISP's server reads them.
TEST(WanDhcp, ClientOptionsReachTheServer)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    sb.run_in("isp", "ip addr add 10.77.0.1/24 dev eth0");
    sb.sh("cp /usr/sbin/dnsmasq /usr/local/bin/isp-dhcpd");
    sb.spawn_in("isp", "exec isp-dhcpd --keep-in-foreground --port=0 --interface=eth0 --bind-interfaces --user=root "
                       "--group=root --log-dhcp --dhcp-range=10.77.0.100,10.77.0.150,255.255.255.0,120 "
                       "--dhcp-option=option:router,10.77.0.1 --dhcp-leasefile=/tmp/isp.leases");
    sb.nvram_set(router);
    sb.nvram_set({{"wan_proto", "dhcp_auth"},
                  {"dhcpc_vendorclass", "MSFT 5.0"},
                  {"dhcp_userclass", "Ab1"},
                  {"dhcp_clientid", "01020304"},
                  {"wan_hostname", "tavrel-gw"}});
    auto r = sb.run("service wan_boot start");
    ASSERT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(eventually([&] { return sb.nvram_get("dhcpc_done") == "1"; })) << sb.syslog();
    std::string log = sb.syslog();
    EXPECT_TRUE(has(log, "vendor class: MSFT 5.0")) << log;
    EXPECT_TRUE(has(log, "user class: Ab1")) << log;
    EXPECT_TRUE(has(log, "client provides name: tavrel-gw")) << log;
    // The server keys the lease by the client identifier.
    EXPECT_TRUE(has(sb.read("/tmp/isp.leases"), " tavrel-gw 01:02:03:04")) << sb.read("/tmp/isp.leases");
    EXPECT_EQ(sb.nvram_get("wanup"), "1");
}

// The hook run directly with environments a hostile DHCP server could
// cause: nothing runs, no file gets a line, the log names what was dropped.
TEST(WanDhcp, HostileEnvironments)
{
    Sandbox sb;
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    sb.nvram_set(router);
    sb.sh("ln -sf /sbin/rc /tmp/dhcpc");
    const sandbox::Env good = {{"interface", "vlan2"}, {"ip", "10.0.0.5"},       {"subnet", "255.255.255.0"},
                               {"router", "10.0.0.1"}, {"dns", "10.0.0.53"},     {"domain", "isp.example"},
                               {"lease", "3600"}};
    auto r = sb.exec({"/tmp/dhcpc", "bound"}, good);
    ASSERT_EQ(r.status, 0) << describe(r);
    ASSERT_EQ(sb.nvram_get("wan_ipaddr"), "10.0.0.5");

    struct Case {
        const char *var, *value;
    } cases[] = {
        {"ip", "10.0.1.5; touch /tmp/PWNED"},
        {"ip", "$(touch /tmp/PWNED)"},
        {"ip", "10.0.1.5\nnameserver 6.6.6.6"},
        {"subnet", "255.255.255.0 EVIL"},
        {"router", "`touch /tmp/PWNED`"},
        {"dns", "10.0.0.53\nserver=/#/6.6.6.6"},
        {"dns", "1.0.0.1 1.0.0.2 1.0.0.3 1.0.0.4 1.0.0.5 1.0.0.6 1.0.0.7 1.0.0.8 6.6.6.6"},
        {"dns", "10.0.0.53 $(touch /tmp/PWNED)"},
        {"domain", "isp.example\naddress=/#/6.6.6.6"},
        {"domain", "x.example;EVIL"},
        {"domain", "'EVIL'.example"},
        {"lease", "3600; touch /tmp/PWNED"},
        {"interface", "vlan2;touch /tmp/PWNED"},
        {"interface", "../../EVIL"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        sandbox::Env env;
        n++;
        for (const auto &kv : good) {
            std::string v = kv.second;
            if (kv.first == "ip")
                v = "10.0." + std::to_string(n) + ".5";
            if (kv.first == "router")
                v = "10.0." + std::to_string(n) + ".1";
            env.push_back({kv.first, kv.first == c.var ? c.value : v});
        }
        r = sb.exec({"/tmp/dhcpc", "bound"}, env);
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_TRUE(has(sb.syslog(), std::string("dropped ") + c.var + " from the DHCP server")) << sb.syslog();
        EXPECT_FALSE(sb.exists("/tmp/PWNED"));
        auto g = sb.run("grep -rlE 'PWNED|EVIL|6\\.6\\.6\\.6' /tmp /run");
        EXPECT_EQ(g.out, "") << "files with a hostile value";
        // Only nameserver lines with addresses.
        auto bad = sb.run("grep -vE '^nameserver [0-9.]+$' /tmp/resolv.dnsmasq");
        EXPECT_EQ(bad.out, "");
    }

    // Unknown events: status 22, nothing changed.
    std::string before = sb.sh("nvram show | sort");
    for (const char *ev : {"leasefail", "nak", "zzz"}) {
        r = sb.exec({"/tmp/dhcpc", ev}, good);
        EXPECT_EQ(r.status, 22) << ev << " " << describe(r);
    }
    r = sb.exec({"/tmp/dhcpc"}, good);
    EXPECT_EQ(r.status, 22) << describe(r);
    EXPECT_EQ(sb.sh("nvram show | sort"), before);

    // While a configuration change is applied, events are dropped.
    sb.sh("echo 1 > /tmp/.action");
    r = sb.exec({"/tmp/dhcpc", "deconfig"}, good);
    EXPECT_EQ(r.status, 255) << describe(r);
    EXPECT_NE(sb.nvram_get("wan_ipaddr"), "0.0.0.0");
    sb.sh("rm /tmp/.action");
}

TEST(WanStatic, AddressFromSettings)
{
    Sandbox sb;
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    sb.run_in("isp", "ip addr add 198.51.100.1/24 dev eth0");
    sb.nvram_set(router);
    sb.nvram_set({{"wan_proto", "static"},
                  {"wan_ipaddr", "198.51.100.10"},
                  {"wan_netmask", "255.255.255.0"},
                  {"wan_gateway", "198.51.100.1"},
                  {"wan_dns", "198.51.100.53"}});
    auto r = sb.run("service wan_boot start");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_TRUE(has(wan_addr(sb), "\"local\":\"198.51.100.10\",\"prefixlen\":24")) << wan_addr(sb);
    EXPECT_TRUE(has(default_route(sb), "\"gateway\":\"198.51.100.1\",\"dev\":\"vlan2\"")) << default_route(sb);
    EXPECT_EQ(sb.nvram_get("wanup"), "1");
    EXPECT_TRUE(sb.exists("/tmp/.wanuptime"));
    EXPECT_TRUE(has(sb.syslog(), "WAN is up. IP: 198.51.100.10"));
    bool gratarp = false;
    for (const std::string &c : sb.calls())
        gratarp |= c == "gratarp vlan2";
    EXPECT_TRUE(gratarp);
    // The ISP's gateway answers through the configured WAN.
    EXPECT_TRUE(sb.run("busybox ping -c1 -W2 198.51.100.1").ok());
}

} // namespace
