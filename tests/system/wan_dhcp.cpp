// The WAN by DHCP against a real ISP: dnsmasq serves leases in an ISP
// namespace, the real udhcpc runs the hook through /tmp/dhcpc and /sbin/rc.
#include "sandbox.h"
#include "isp_helpers.h"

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
    isp_test::isp_dhcpd(sb, "--dhcp-authoritative --dhcp-range=" + range +
                           ",255.255.255.0,120 --dhcp-option=option:router,10.77.0.1 "
                           "--dhcp-option=option:dns-server,10.77.0.53 --dhcp-option=option:domain-name,isp.example "
                           "--dhcp-leasefile=/tmp/isp-" +
                           tag + ".leases --pid-file=/tmp/isp-dnsmasq.pid");
}

// A dhcp_auth WAN with its options against the ISP's logging server, the
// host name tavrel-gw: started, and its lease taken.
void dhcp_auth_wan(Sandbox &sb, const sandbox::Env &options)
{
    isp_test::isp_net(sb);
    isp_test::isp_dhcpd(sb, std::string("--log-dhcp ") + isp_test::ISP_POOL);
    sb.nvram_set(router);
    sb.nvram_set({{"wan_proto", "dhcp_auth"}, {"wan_hostname", "tavrel-gw"}});
    sb.nvram_set(options);
    auto r = sb.run("service wan_boot start");
    ASSERT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(eventually([&] { return sb.nvram_get("dhcpc_done") == "1"; })) << sb.syslog();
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
    // The WAN-dependent services were restarted (dynamic DNS, the VPN
    // client and router advertisement, all off, leave no trace).
    for (const char *svc : {"dnsmasq", "firewall", "process_monitor"})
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
    dhcp_auth_wan(sb, {{"dhcpc_vendorclass", "MSFT 5.0"}, {"dhcp_userclass", "Ab1"}, {"dhcp_clientid", "01020304"}});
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

// ---- Odd leases from a scripted ISP ---------------------------------------------------

// The ISP: 10.77.0.1/24 (and 10.77.0.254, 10.88.0.1 for the rows that name
// them) on its side of vlan2, and 198.51.100.1 behind it to ping through
// the default route.
void isp_link(Sandbox &sb)
{
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    sb.run_in("isp", "ip addr add 10.77.0.1/24 dev eth0; ip addr add 10.77.0.254/24 dev eth0; "
                     "ip addr add 10.88.0.1/32 dev eth0; ip link set lo up; ip addr add 198.51.100.1/32 dev lo");
}

// Its server (dnsmasq) sends what each case scripts.
void odd_isp(Sandbox &sb, const std::string &lease_time, const std::string &options)
{
    isp_link(sb);
    isp_test::isp_dhcpd(sb, "--dhcp-authoritative --dhcp-range=10.77.0.100,10.77.0.150,255.255.255.0," + lease_time +
                           " --dhcp-option=option:router,10.77.0.1 --dhcp-option=option:dns-server,10.77.0.53 "
                           "--dhcp-leasefile=/tmp/isp.leases --pid-file=/tmp/isp-dnsmasq.pid " +
                           options);
}

bool wan_bound(Sandbox &sb)
{
    return eventually([&] { return sb.nvram_get("wanup") == "1" && sb.nvram_get("dhcpc_done") == "1"; });
}

// /32 leases and gateways outside the lease's subnet get a default route
// through a host route to the gateway; an infinite lease is kept as one;
// a /0 mask is refused and the address stands alone.
TEST(WanDhcp, OddLeasesStillGiveAWorkingWan)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    const struct {
        const char *name, *lease_time, *options;
        int prefixlen;
        const char *gateway, *wan_lease, *log;
        const char *udhcpd = nullptr; // busybox udhcpd with this configuration instead
    } rows[] = {
        {"/32 lease", "120", "--dhcp-option=option:netmask,255.255.255.255", 32, "10.77.0.1", "120", nullptr},
        {"off-link gateway", "120", "--dhcp-option=option:router,10.88.0.1", 24, "10.88.0.1", "120", nullptr},
        {"infinite lease", "infinite", "", 24, "10.77.0.1", "4294967295", nullptr},
        // dnsmasq will not send a zero mask.
        {"/0 mask", "120", "", 32, "10.77.0.1", "120", "dropped subnet from the DHCP server (not a netmask): \"0.0.0.0\"",
         "start 10.77.0.100\nend 10.77.0.150\ninterface eth0\nlease_file /tmp/udhcpd.leases\n"
         "opt subnet 0.0.0.0\nopt router 10.77.0.1\nopt lease 120\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Sandbox sb;
        if (row.udhcpd) {
            isp_link(sb);
            sb.write("/etc/isp-udhcpd.conf", row.udhcpd);
            sb.spawn_in("isp", "exec busybox udhcpd -f /etc/isp-udhcpd.conf");
        } else {
            odd_isp(sb, row.lease_time, row.options);
        }
        sb.nvram_set(router);
        auto r = sb.run("service wan_boot start");
        ASSERT_TRUE(r.ok()) << describe(r);
        ASSERT_TRUE(wan_bound(sb)) << sb.syslog();
        std::string ip = sb.nvram_get("wan_ipaddr"), log = sb.syslog();
        EXPECT_TRUE(has(wan_addr(sb), "\"local\":\"" + ip + "\",\"prefixlen\":" + std::to_string(row.prefixlen)))
            << wan_addr(sb);
        EXPECT_TRUE(has(default_route(sb), std::string("\"gateway\":\"") + row.gateway + "\",\"dev\":\"vlan2\""))
            << default_route(sb) << log;
        EXPECT_FALSE(has(log, "not added")) << log;
        EXPECT_TRUE(has(log, "WAN is up. IP: " + ip)) << log;
        // The Internet behind the ISP answers through that default route.
        EXPECT_TRUE(sb.run("busybox ping -c1 -W2 198.51.100.1").ok()) << sb.sh("ip route; ip addr show dev vlan2");
        EXPECT_EQ(sb.nvram_get("wan_lease"), row.wan_lease);
        std::string expires = sb.read("/tmp/udhcpc.expires");
        if (std::string(row.lease_time) == "infinite") {
            EXPECT_EQ(expires, "infinite");
        } else {
            EXPECT_TRUE(sb.run("grep -qxE '[0-9]+' /tmp/udhcpc.expires").ok()) << expires;
        }
        if (row.log) {
            EXPECT_TRUE(has(log, row.log)) << log;
            EXPECT_EQ(sb.nvram_get("wan_netmask"), "255.255.255.255");
        }
    }
}

// Option 121 from the ISP with routes that would take the LAN, a second
// bridge, loopback, multicast and class E: each is refused with one log
// line, the usable route is installed, and the 0.0.0.0/0 entry is the
// gateway in place of the router option. A LAN host in the upper half of
// the LAN still reaches the router.
TEST(WanDhcp, ClasslessRoutesCannotTakeLocalSubnets)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    odd_isp(sb, "120",
            "--dhcp-option=121,192.168.1.128/25,10.77.0.1,127.0.0.0/8,10.77.0.1,10.20.0.0/16,10.77.0.1,"
            "224.0.0.0/4,10.77.0.1,240.0.0.0/4,10.77.0.1,203.0.113.0/24,10.77.0.254,0.0.0.0/0,10.77.0.254");
    sb.add_netns("lan");
    sb.veth("br0", "lan", "eth0");
    sb.sh("ip addr add 192.168.1.1/24 dev br0; ip link add br1 type bridge; ip addr add 10.20.0.1/24 dev br1; "
          "ip link set br1 up");
    sb.run_in("lan", "ip addr add 192.168.1.200/24 dev eth0");
    sb.nvram_set(router);
    auto r = sb.run("service wan_boot start");
    ASSERT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(wan_bound(sb)) << sb.syslog();

    std::string routes = sb.sh("ip -4 route show"), log = sb.syslog();
    EXPECT_TRUE(has(routes, "default via 10.77.0.254 dev vlan2")) << routes;
    EXPECT_TRUE(has(routes, "203.0.113.0/24 via 10.77.0.254 dev vlan2")) << routes;
    EXPECT_EQ(sb.nvram_get("wan_gateway"), "10.77.0.254");
    const struct {
        const char *route, *why;
    } refused[] = {
        {"192.168.1.128/25 10.77.0.1", "overlaps the LAN 192.168.1.0/24"},
        {"127.0.0.0/8 10.77.0.1", "overlaps loopback 127.0.0.0/8"},
        {"10.20.0.0/16 10.77.0.1", "overlaps br1 10.20.0.0/24"},
        {"224.0.0.0/4 10.77.0.1", "overlaps multicast 224.0.0.0/4"},
        {"240.0.0.0/4 10.77.0.1", "overlaps class E 240.0.0.0/4"},
    };
    for (const auto &f : refused) {
        std::string line = std::string("refused route ") + f.route + " from the DHCP server (staticroutes): " + f.why;
        EXPECT_EQ(count(log, line), 1) << line << "\n" << log;
        std::string dst = std::string(f.route).substr(0, std::string(f.route).find(' '));
        EXPECT_FALSE(has(routes, dst + " via")) << routes;
    }
    EXPECT_FALSE(has(log, "File exists")) << log;
    EXPECT_TRUE(sb.run_in("lan", "busybox ping -c1 -W2 192.168.1.1").ok()) << routes;
    EXPECT_TRUE(sb.run("busybox ping -c1 -W2 198.51.100.1").ok()) << routes;
}

// A lease hook still busy in its ".ipup" scripts when the WAN is stopped
// (or stopped and started again) does not complete the WAN afterwards:
// no wanup, no WAN services, nothing announced with an address of a WAN
// that is gone.
TEST(WanDhcp, LateHookDoesNotCompleteAStoppedWan)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "stop and start" : "stop");
        Sandbox sb;
        odd_isp(sb, "120", "");
        sb.nvram_set(router);
        sb.write("/tmp/etc/config/slow.ipup",
                 "#!/bin/sh\necho \"$(nvram get wan_ipaddr)\" >> /tmp/ipup-started\n"
                 "while [ ! -e /tmp/ipup-go ]; do sleep 0.05; done\necho done >> /tmp/ipup-done\n",
                 0755);
        auto r = sb.run("service wan_boot start");
        ASSERT_TRUE(r.ok()) << describe(r);
        ASSERT_TRUE(sb.wait_until("[ -s /tmp/ipup-started ]")) << sb.syslog();
        std::string before = sb.syslog();
        r = sb.run(restart ? "service wan stop && service wan_boot start" : "service wan stop");
        ASSERT_TRUE(r.ok()) << describe(r);
        if (restart) {
            // The new start's lease reaches its own ".ipup" step.
            ASSERT_TRUE(sb.wait_until("[ $(wc -l < /tmp/ipup-started) -ge 2 ]")) << sb.syslog();
        }
        sb.write("/tmp/ipup-go", "");
        int hooks = restart ? 2 : 1;
        ASSERT_TRUE(sb.wait_until("[ $(cat /tmp/ipup-done | wc -l) -ge " + std::to_string(hooks) + " ]"));
        // Until the old hook has either given up or (wrongly) completed.
        EXPECT_TRUE(eventually([&] {
            return has(sb.syslog(), "this completion ends here") || (!restart && sb.nvram_get("wanup") == "1");
        })) << sb.syslog();
        std::string log = sb.syslog(), after = log.substr(before.size());
        EXPECT_EQ(count(log, "this completion ends here"), 1) << log;
        EXPECT_FALSE(has(log, "IP: 0.0.0.0")) << log;
        EXPECT_FALSE(has(sb.read("/tmp/ipup-started"), "0.0.0.0")) << sb.read("/tmp/ipup-started");
        if (restart) {
            ASSERT_TRUE(wan_bound(sb)) << log;
            std::string ip = sb.nvram_get("wan_ipaddr");
            EXPECT_EQ(count(after, "WAN is up"), 1) << after;
            EXPECT_TRUE(has(after, "WAN is up. IP: " + ip)) << after;
            EXPECT_TRUE(has(wan_addr(sb), "\"local\":\"" + ip + "\"")) << wan_addr(sb);
        } else {
            EXPECT_FALSE(has(after, "WAN is up")) << after;
            // The WAN services were not started for the stopped WAN.
            EXPECT_FALSE(has(after, "ddns")) << after;
            EXPECT_EQ(sb.nvram_get("wanup"), "0");
            EXPECT_NE(sb.nvram_get("dhcpc_done"), "1");
            EXPECT_FALSE(sb.exists("/tmp/.wanuptime"));
            EXPECT_FALSE(sb.run("pidof udhcpc").ok());
            EXPECT_FALSE(has(sb.ip_json("link show dev vlan2"), "\"UP\"")) << sb.ip_json("link show dev vlan2");
        }
    }
}

// A static WAN whose address, mask or gateway does not parse stays down:
// logged with the setting's name, no "WAN is up", wanup 0, and the address
// and default route of the previous start are gone.
TEST(WanStatic, MalformedSettingIsAFailure)
{
    Sandbox sb;
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    sb.run_in("isp", "ip addr add 198.51.100.1/24 dev eth0");
    sb.nvram_set(router);
    const sandbox::Env good = {{"wan_proto", "static"},
                               {"wan_ipaddr", "198.51.100.10"},
                               {"wan_netmask", "255.255.255.0"},
                               {"wan_gateway", "198.51.100.1"}};
    const struct {
        const char *key, *value;
    } rows[] = {
        {"wan_ipaddr", "300.1.1.1"}, {"wan_ipaddr", "0.0.0.0"},      {"wan_ipaddr", ""},
        {"wan_netmask", "255.0.255.0"}, {"wan_netmask", "0.0.0.0"}, {"wan_gateway", "198.51.100.1x"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.key) + "=" + row.value);
        sb.nvram_set(good);
        auto r = sb.run("service wan_boot start");
        ASSERT_TRUE(r.ok()) << describe(r);
        ASSERT_EQ(sb.nvram_get("wanup"), "1") << sb.syslog();
        ASSERT_TRUE(has(wan_addr(sb), "198.51.100.10")) << wan_addr(sb);
        std::string line = std::string("malformed setting ") + row.key + ": the static WAN stays down";
        int ups = count(sb.syslog(), "WAN is up"), lines = count(sb.syslog(), line);

        sb.nvram_set(row.key, row.value);
        r = sb.run("service wan_boot start");
        ASSERT_TRUE(r.ok()) << describe(r);
        std::string log = sb.syslog();
        EXPECT_EQ(count(log, line), lines + 1) << log;
        EXPECT_EQ(count(log, "WAN is up"), ups) << log;
        EXPECT_EQ(sb.nvram_get("wanup"), "0");
        EXPECT_FALSE(has(wan_addr(sb), "198.51.100.10")) << wan_addr(sb);
        EXPECT_FALSE(has(default_route(sb), "gateway")) << default_route(sb);
        EXPECT_FALSE(sb.exists("/tmp/.wanuptime"));
    }
}

} // namespace

// An ISP that leases an address inside the LAN (here 192.168.1.200/25 of
// the LAN 192.168.1.0/24) would take the upper half of the LAN onto the
// WAN link through the lease's subnet route: the lease is refused with one
// log line, nothing of it reaches vlan2, and the router still reaches a LAN
// host in that half.
TEST(WanDhcp, LeaseInsideTheLanIsRefused)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    sb.run_in("isp", "ip addr add 192.168.1.129/25 dev eth0");
    isp_test::isp_dhcpd(sb, "--dhcp-authoritative --dhcp-range=192.168.1.200,192.168.1.210,255.255.255.128,120 "
                            "--dhcp-option=option:router,192.168.1.129 --dhcp-leasefile=/tmp/isp.leases");
    sb.add_netns("lan");
    sb.veth("br0", "lan", "eth0");
    sb.sh("ip addr add 192.168.1.1/24 dev br0");
    sb.run_in("lan", "ip addr add 192.168.1.220/24 dev eth0");
    sb.nvram_set(router);
    auto r = sb.run("service wan_boot start");
    ASSERT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(eventually([&] { return has(sb.syslog(), "refused the lease"); })) << sb.syslog();
    // The same lease once more: still refused, no WAN. Once the hook is
    // done, a release and a new request (a renew would go out from the
    // address the hook took away again).
    sb.sh("sleep 1; kill -USR2 $(cat /var/run/udhcpc.pid); sleep 0.3; kill -USR1 $(cat /var/run/udhcpc.pid)");
    ASSERT_TRUE(eventually([&] { return count(sb.syslog(), "refused the lease") >= 2; })) << sb.syslog();
    std::string log = sb.syslog(), routes = sb.sh("ip -4 route show");
    EXPECT_TRUE(has(log, "refused the lease 192.168.1.2")) << log;
    EXPECT_TRUE(has(log, "the address overlaps the LAN 192.168.1.0/24")) << log;
    EXPECT_FALSE(has(routes, "dev vlan2")) << routes;
    EXPECT_FALSE(has(wan_addr(sb), "192.168.1.")) << wan_addr(sb);
    EXPECT_FALSE(has(sb.nvram_get("wan_ipaddr"), "192.168.1.")) << sb.nvram_get("wan_ipaddr");
    EXPECT_NE(sb.nvram_get("wanup"), "1");
    EXPECT_FALSE(has(log, "WAN is up")) << log;
    EXPECT_TRUE(sb.run("busybox ping -c1 -W2 192.168.1.220").ok()) << routes;
}

// A client identifier or an authentication that is no hex string would make
// udhcpc refuse to start, and with it the WAN; its error message would also
// show the authentication. Each bad one is left out with a line naming the
// setting, the other options go on, and the secret is never logged.
TEST(WanDhcp, MalformedHexOptionsAreLeftOut)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    dhcp_auth_wan(sb, {{"dhcp_clientid", "01:0a:0b:0c"}, {"dhcp_authentication", "Secret Token 42"}});
    ASSERT_TRUE(eventually([&] { return sb.nvram_get("wanup") == "1"; })) << sb.syslog();
    std::string log = sb.syslog();
    EXPECT_TRUE(has(log, "dhcp_authentication")) << log;
    EXPECT_FALSE(has(log, "Secret")) << log;
    // The colon form udhcpc also reads is kept.
    EXPECT_TRUE(has(sb.read("/tmp/isp.leases"), " tavrel-gw 01:0a:0b:0c")) << sb.read("/tmp/isp.leases");

    sb.run("service wan stop");
    sb.nvram_set({{"dhcp_clientid", "client-7"}, {"dhcp_authentication", "00aabb"}});
    auto r = sb.run("service wan_boot start");
    ASSERT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(eventually([&] { return sb.nvram_get("wanup") == "1"; })) << sb.syslog();
    EXPECT_TRUE(has(sb.syslog(), "dhcp_clientid")) << sb.syslog();
}
