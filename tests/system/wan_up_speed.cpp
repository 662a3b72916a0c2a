// What a WAN up does quickly: the DHCP client starts once the link carries
// packets (and on a link that never comes up all the same), and the running
// DNS server re-reads new upstream servers instead of a restart.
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

bool eventually(const std::function<bool()> &cond)
{
    for (int i = 0; i < 300; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
}

TEST(WanLinkWait, ClientOnADeadLinkStartsAndLeasesWhenTheLinkComesUp)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    isp_test::isp_net(sb);
    sb.run_in("isp", "ip link set eth0 down"); // no carrier on vlan2
    sb.nvram_set({{"wan_proto", "dhcp"}, {"wan_ifname", "vlan2"}, {"lan_ifname", "br0"},
                  {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}});

    auto r = sb.run("service wan_boot start");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(sb.run("cat /sys/class/net/vlan2/carrier").out, "0\n");
    ASSERT_TRUE(eventually([&] { return sb.run("pidof udhcpc").ok(); })) << sb.syslog();

    sb.run_in("isp", "ip link set eth0 up");
    isp_test::isp_dhcpd(sb, std::string("--no-ping ") + isp_test::ISP_POOL);
    EXPECT_TRUE(eventually([&] { return sb.nvram_get("wanup") == "1"; })) << sb.syslog();
}

TEST(WanUpDns, NewUpstreamServersReachTheRunningDaemonAndAConfigChangeRestartsIt)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    isp_test::isp_net(sb);
    isp_test::isp_dhcpd(sb, std::string("--no-ping --dhcp-option=option:dns-server,10.77.0.53 ") + isp_test::ISP_POOL);
    sb.nvram_set({{"wan_proto", "dhcp"}, {"wan_ifname", "vlan2"}, {"lan_ifname", "br0"},
                  {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}, {"dnsmasq_enable", "1"},
                  {"lan_proto", "dhcp"}});
    ASSERT_TRUE(sb.run("service dnsmasq start").ok());
    ASSERT_TRUE(eventually([&] { return sb.run("pidof dnsmasq").ok(); })) << sb.syslog();
    std::string pid = sb.sh("pidof dnsmasq");

    ASSERT_TRUE(sb.run("service wan_boot start").ok());
    ASSERT_TRUE(eventually([&] { return sb.nvram_get("wanup") == "1"; })) << sb.syslog();
    EXPECT_TRUE(eventually([&] { return sb.syslog().find("using nameserver 10.77.0.53#53") != std::string::npos; }))
        << sb.syslog();
    EXPECT_EQ(sb.sh("pidof dnsmasq"), pid) << "no restart for new servers";

    // the same WAN up after a change of the configuration: a new daemon
    sb.nvram_set({{"dnsmasq_strict", "1"}, {"wanup", "0"}});
    ASSERT_TRUE(sb.run("service wan_boot start").ok());
    ASSERT_TRUE(eventually([&] { return sb.nvram_get("wanup") == "1"; })) << sb.syslog();
    EXPECT_TRUE(eventually([&] {
        auto r = sb.run("pidof dnsmasq");
        return r.ok() && r.out != pid;
    })) << sb.syslog();
    EXPECT_NE(sb.read("/tmp/dnsmasq.conf").find("strict-order"), std::string::npos);
}

} // namespace
