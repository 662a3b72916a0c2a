// The DHCP client starts once the WAN link carries packets, and on a link
// that never comes up it starts all the same and gets its lease when the
// link does.
#include "sandbox.h"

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
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    sb.run_in("isp", "ip addr add 10.77.0.1/24 dev eth0");
    sb.run_in("isp", "ip link set eth0 down"); // no carrier on vlan2
    sb.sh("cp /usr/sbin/dnsmasq /usr/local/bin/isp-dhcpd");
    sb.nvram_set({{"wan_proto", "dhcp"}, {"wan_ifname", "vlan2"}, {"lan_ifname", "br0"},
                  {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}});

    auto r = sb.run("service wan_boot start");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(sb.run("cat /sys/class/net/vlan2/carrier").out, "0\n");
    ASSERT_TRUE(eventually([&] { return sb.run("pidof udhcpc").ok(); })) << sb.syslog();

    sb.run_in("isp", "ip link set eth0 up");
    sb.spawn_in("isp", "exec isp-dhcpd --keep-in-foreground --port=0 --interface=eth0 --bind-interfaces "
                       "--user=root --group=root --no-ping --dhcp-range=10.77.0.100,10.77.0.150,255.255.255.0,120 "
                       "--dhcp-option=option:router,10.77.0.1 --dhcp-leasefile=/tmp/isp.leases");
    EXPECT_TRUE(eventually([&] { return sb.nvram_get("wanup") == "1"; })) << sb.syslog();
}

} // namespace
