// Extra bridges and their ports, read back from /sys/class/net.
#include "lan_helpers.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using sandbox::describe;
using sandbox::Sandbox;
using namespace lan_test;





void veth_pair(Sandbox &sb, const std::string &name)
{
    sb.sh("ip link add " + name + " type veth peer name " + name + "x");
}

TEST(Bridges, CreatedWithTheirOptionsUntilAMalformedEntry)
{
    Sandbox sb;
    const std::string long_entry = "br7>On>" + std::string(300, '1');
    sb.nvram_set({
        {"lan_hwaddr", "02:00:00:00:00:AA"},
        {"br1_hwaddr", "02:00:00:00:01:01"},
        // br6's numbers are out of the kernel's ranges (a priority it would
        // wrap to 4464); the next name is too long for the kernel; br3 lacks
        // the spanning-tree field and ends the walk, so br4 is never made.
        {"bridges", "br1>On>4096>1400>4>10 " + long_entry +
                        " br2>Off br5>On>abc>xyz>q>r br6>On>70000>70000>1>50 averyverylongbridge>On br3 br4>On"},
        {"static_route", "10.9.0.0:255.255.0.0:0.0.0.0:0:br1"},
    });
    auto r = sb.run("service bridging start");
    ASSERT_EQ(r.status, 0) << describe(r);

    struct {
        const char *leaf, *want;
    } br1[] = {
        {"br1/bridge/stp_state", "1"}, {"br1/bridge/priority", "4096"}, {"br1/bridge/forward_delay", "400"},
        {"br1/bridge/max_age", "1000"}, {"br1/mtu", "1400"},           {"br1/address", "02:00:00:00:01:01"},
        {"br2/bridge/stp_state", "0"}, {"br2/bridge/priority", "32768"}, {"br2/bridge/forward_delay", "1500"},
        {"br2/bridge/max_age", "2000"}, {"br2/address", "02:00:00:00:00:aa"},
        // Fields that are no numbers leave the kernel's values.
        {"br5/bridge/stp_state", "1"}, {"br5/bridge/priority", "32768"}, {"br5/bridge/forward_delay", "1500"},
        {"br5/bridge/max_age", "2000"}, {"br5/mtu", "1500"},
        // Numbers out of range likewise: left out, or the default times.
        {"br6/bridge/priority", "32768"}, {"br6/bridge/forward_delay", "1500"}, {"br6/bridge/max_age", "2000"},
        {"br6/mtu", "1500"},
    };
    for (const auto &c : br1)
        EXPECT_EQ(sysnet(sb, c.leaf), c.want) << c.leaf;
    EXPECT_NE(std::stoi(sysnet(sb, "br1/flags"), nullptr, 16) & 1, 0) << "br1 is up";
    EXPECT_EQ(sb.nvram_get("br1_mtu"), "1400");
    for (const char *gone : {"br3", "br4", "br7", "averyverylongbridge"})
        EXPECT_FALSE(present(sb, std::string("/sys/class/net/") + gone)) << gone;
    // The routes run after the walk, even after its early end.
    EXPECT_NE(sb.ip_json("route show table main").find("\"dst\":\"10.9.0.0/16\",\"dev\":\"br1\""), std::string::npos);
    std::string log = sb.syslog();
    EXPECT_EQ(count(log, "averyverylongbridge"), 1u) << log;
    EXPECT_EQ(count(log, "entry of 307 characters"), 1u) << log;
    // One line for each bad field, naming the list and the bridge; a bad
    // MTU is not copied to the bridge's MTU setting.
    for (const char *bridge : {"br5", "br6"}) {
        for (const char *field : {"priority", "MTU", "forward delay", "maximum age"})
            EXPECT_EQ(count(log, std::string("bridges: ") + field + " of " + bridge + " is not a number"), 1u)
                << bridge << " " << field << "\n" << log;
        EXPECT_EQ(sb.nvram_get(std::string(bridge) + "_mtu"), "") << bridge;
    }

    r = sb.run("service bridging stop");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_FALSE(present(sb, "/sys/class/net/br1"));
    EXPECT_FALSE(present(sb, "/sys/class/net/br2"));
    EXPECT_FALSE(present(sb, "/sys/class/net/br5"));
    EXPECT_FALSE(present(sb, "/sys/class/net/br6"));
}

TEST(Bridges, PortsJoinAndLeaveByTheEopAndEarlyStopRules)
{
    Sandbox sb;
    sb.sh("ip link add br1 type bridge && ip link add br2 type bridge && ip link add EOP1 type bridge");
    for (const char *p : {"p1", "p2", "p3", "p4", "p5"})
        veth_pair(sb, p);
    sb.nvram_set("bridgesif", "br1>p1>40>1>1>25 EOP1>p2 br2>p3 br1 br2>p4 br2>p5>x>y>z>w");

    // One row per port: after start, after stop.
    struct {
        const char *port, *after_start, *after_stop;
    } rows[] = {
        {"p1", "br1", ""},  // options applied; removed
        {"p2", "", ""},     // tunnel port: not added here, still walked by stop
        {"p3", "br2", ""},  // plain entry
        {"p4", "br2", "br2"}, // after the entry without interface: start skips it, stop ends there
        {"p5", "br2", "br2"}, // fields that are not numbers change nothing harmful
    };
    auto r = sb.run("service bridgesif start");
    ASSERT_EQ(r.status, 0) << describe(r);
    for (const auto &row : rows)
        EXPECT_EQ(master_of(sb, row.port), row.after_start) << row.port;
    EXPECT_EQ(sysnet(sb, "br1/brif/p1/priority"), "40");
    EXPECT_EQ(sysnet(sb, "br1/brif/p1/hairpin_mode"), "1");
    EXPECT_EQ(sysnet(sb, "br1/brif/p1/path_cost"), "25");
    std::string log = sb.syslog();
    for (const char *field : {"port priority", "hairpin mode", "spanning tree", "path cost"})
        EXPECT_EQ(count(log, std::string("bridgesif: ") + field + " of p5 is not a number"), 1u) << field << "\n" << log;

    // EOP1's port is removed by stop like any other: put it there first.
    sb.sh("ip link set p2 master EOP1");
    r = sb.run("service bridgesif stop");
    ASSERT_EQ(r.status, 0) << describe(r);
    for (const auto &row : rows)
        EXPECT_EQ(master_of(sb, row.port), row.after_stop) << row.port;
}

// The LAN bridge and the interfaces that are no bridges, through restarts
// of the bridges and of the LAN: the LAN keeps its ports and address, and
// no other interface is given the LAN's MAC or taken down.
TEST(Bridges, RestartsKeepTheLanAndLeaveOtherInterfacesAlone)
{
    Sandbox sb;
    sb.nvram_set({
        {"lan_ipaddr", "192.168.1.1"},
        {"lan_netmask", "255.255.255.0"},
        {"lan_hwaddr", "02:00:00:00:00:AA"},
        {"wan_proto", "dhcp"},
        {"bridges", "br0>On>32768>1500>15>20 vlan2>Off lo>On"},
        {"bridgesif", "br0>eth3>20"},
    });
    for (const char *p : {"vlan1", "vlan2", "eth3"})
        veth_pair(sb, p);
    const std::string wan_mac = sysnet(sb, "vlan2/address");
    ASSERT_EQ(sb.run("service lan start").status, 0);
    ASSERT_EQ(sb.run("service bridgesif start").status, 0);
    sb.sh("ip link set vlan2 up");

    auto check = [&](const char *what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(master_of(sb, "vlan1"), "br0");
        EXPECT_EQ(master_of(sb, "eth3"), "br0");
        EXPECT_EQ(sysnet(sb, "br0/brif/eth3/priority"), "20");
        std::string addr = sb.ip_json("-4 addr show dev br0");
        EXPECT_TRUE(has(addr, "\"local\":\"192.168.1.1\",\"prefixlen\":24")) << addr;
        EXPECT_EQ(sysnet(sb, "vlan2/address"), wan_mac);
        EXPECT_NE(std::stoi(sysnet(sb, "vlan2/flags"), nullptr, 16) & 1, 0) << "the WAN port stays up";
        EXPECT_FALSE(present(sb, "/sys/class/net/vlan2/bridge"));
    };
    check("started");
    auto r = sb.run("service bridging restart");
    ASSERT_EQ(r.status, 0) << describe(r);
    check("bridges restarted");
    r = sb.run("service bridging stop");
    ASSERT_EQ(r.status, 0) << describe(r);
    std::string lo = sb.ip_json("link show dev lo");
    EXPECT_TRUE(has(lo, "\"UP\"")) << lo;
    check("bridges stopped");
    r = sb.run("service lan restart");
    ASSERT_EQ(r.status, 0) << describe(r);
    check("LAN restarted");

    std::string log = sb.syslog();
    for (const char *bad : {"\"vlan2>Off\"", "\"lo>On\""})
        EXPECT_EQ(count(log, bad), 2u) << bad << ": one line for each run of the service\n" << log;
}

TEST(Bridges, SetportprioAndGetbridge)
{
    Sandbox sb;
    sb.sh("ip link add br1 type bridge && ip link add br2 type bridge");
    veth_pair(sb, "p1");
    veth_pair(sb, "p9");
    sb.sh("ip link set p1 master br2 && ip link set p9 master br2");
    sb.nvram_set("bridgesif", "br1>p1>12>1>1>33");

    // The options go to the bridge named on the command line.
    auto r = sb.run("setportprio br2 p1");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(sysnet(sb, "br2/brif/p1/priority"), "12");
    EXPECT_EQ(sysnet(sb, "br2/brif/p1/path_cost"), "33");
    // An interface of no entry: nothing changes, success.
    std::string before = sysnet(sb, "br2/brif/p9/priority");
    r = sb.run("setportprio br2 p9");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(sysnet(sb, "br2/brif/p9/priority"), before);
    r = sb.run("setportprio br2");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "syntax: setportprio [bridge] [ifname]\n");

    // getbridge: the bridge the settings assign, else the one it is in.
    r = sb.run("getbridge p1");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "br1\n");
    EXPECT_EQ(sb.run("getbridge p9").out, "br2\n");
    r = sb.run("getbridge");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "syntax: getbridge [ifname]\n");
}

} // namespace
