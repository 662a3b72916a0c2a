// The switch programme and the VLAN tagging walks, from the shims' calls.
#include "lan_helpers.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using sandbox::describe;
using sandbox::Sandbox;
using namespace lan_test;


std::string fixture(const char *name)
{
    std::string path = std::string(TAVREL_SOURCE_DIR) + "/tests/fixtures/lan/" + name;
    std::string s;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        std::fclose(f);
    }
    return s;
}


// A 4-port board with one CPU port: WAN port 4, LAN ports 0-3, CPU 5.
const sandbox::Env board = {
    {"sw_wan", "4"},   {"sw_lan1", "0"}, {"sw_lan2", "1"}, {"sw_lan3", "2"},
    {"sw_lan4", "3"},  {"sw_cpuport", "5"}, {"portvlan_count", "3"}, {"portvlanlist", "0 1 2"},
    {"wan_ifname", "vlan2"}, {"lan_ifname", "br0"},
};

TEST(SwitchVlans, PortLayoutLinkTextsAndCpuInterfaces)
{
    Sandbox sb;
    sb.nvram_set(board);
    sb.nvram_set({
        {"vlans", "1"},
        // WAN port tagged in VLAN 2 (slot 2 = id 2).
        {"port0vlans", "2 16000"},
        // Fixed 10 Mbit/s half duplex; a word that is no number and a slot
        // beyond the table are ignored.
        {"port1vlans", "1 17000 18000 19000 20000 abc 99"},
        {"port2vlans", "1 17000 18000 24000 22000 23000"},
        {"port3vlans", "1 21000"},
        {"port4vlans", "0"},
        // The CPU port, tagged in VLANs 1 and 2.
        {"port5vlans", "1 2 16000 23000"},
        {"vlan1_hwaddr", "02:00:00:00:0A:01"},
    });
    // Stand-in for the CPU-side VLAN device vconfig would make.
    sb.sh("ip link add br0 type bridge && ip link add vlan1 type veth peer name vlan1x");
    auto r = sb.run("service setup_vlans start");
    ASSERT_EQ(r.status, 0) << describe(r);
    std::string want = fixture("setup_vlans.calls");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(joined(sb.calls()), want);
    // vlan1 is up, bridged, with its MAC; vlan2 is the WAN and left alone.
    EXPECT_EQ(trim(sb.run("basename \"$(readlink /sys/class/net/vlan1/master)\"").out), "br0");
    EXPECT_EQ(sysnet(sb, "vlan1/address"), "02:00:00:00:0a:01");
    // vconfig made no vlan2 here: one line for it, none for vlan1; the word
    // that is no number is named once.
    std::string log = sb.syslog();
    EXPECT_EQ(count(log, "VLAN device vlan2 does not exist after its step"), 1u) << log;
    EXPECT_EQ(count(log, "VLAN device vlan1 "), 0u) << log;
    EXPECT_EQ(count(log, "malformed entry of port1vlans skipped: \"abc\""), 1u) << log;
}

// An id of portvlanlist that is no VLAN number leaves its slot out: the
// switch would read "-x" as VLAN 0 and give it the slot's ports.
TEST(SwitchVlans, BadVlanIdLeavesItsSlotOut)
{
    Sandbox sb;
    sb.nvram_set(board);
    sb.nvram_set({{"vlans", "1"}, {"portvlanlist", "0 -x 2"}, {"port0vlans", "2"}, {"port1vlans", "1"},
                  {"port5vlans", "1 2 16000"}});
    auto r = sb.run("service setup_vlans start");
    ASSERT_EQ(r.status, 0) << describe(r);
    std::string calls = joined(sb.calls());
    EXPECT_EQ(calls.find("-x"), std::string::npos) << calls;
    EXPECT_TRUE(has(calls, "swconfig dev switch0 vlan 2 set ports '4 5t'\n")) << calls;
    EXPECT_FALSE(has(calls, "vlan 0 set ports '0")) << calls;
    EXPECT_EQ(count(sb.syslog(), "malformed entry of portvlanlist skipped: \"-x\""), 1u) << sb.syslog();
}

TEST(SwitchVlans, LampsOnlyOrNothing)
{
    struct {
        const char *what;
        sandbox::Env settings;
        const char *calls;
    } cases[] = {
        {"vlans 0: only the lamps", {{"vlans", "0"}, {"switch_leds", "0"}}, "swconfig dev switch0 set leds 0\n"},
        {"DSA switch: nothing", {{"vlans", "1"}, {"dsa", "1"}}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sb;
        sb.nvram_set(board);
        sb.nvram_set(c.settings);
        auto r = sb.run("service setup_vlans start");
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(joined(sb.calls()), c.calls);
    }
    Sandbox sb;
    sb.nvram_set({{"vlans", "1"}, {"sw_wan", "4"}}); // no CPU port known
    ASSERT_EQ(sb.run("service setup_vlans start").status, 0);
    EXPECT_EQ(joined(sb.calls()), "");
}

TEST(SwitchVlans, ProcSwitchVariantFindsTheInterfaceByMac)
{
    Sandbox sb;
    sb.sh("ip link add eth9 address 02:00:00:00:0c:01 type veth peer name eth9x");
    sb.nvram_set({
        {"et0macaddr", "02:00:00:00:0C:01"},
        {"et1macaddr", "02:00:00:00:0C:99"}, // no such interface
        {"vlan1hwname", "et0"},
        {"vlan2hwname", "et0"},
        {"vlan3hwname", "et1"},
        {"vlan4hwname", "et2"}, // no MAC setting
        {"vlan1ports", "0 1 2 3 5*"},
    });
    auto r = sb.run("service config_vlan start");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(joined(sb.calls()), "vconfig set_name_type VLAN_PLUS_VID_NO_PAD\n"
                                  "vconfig add eth9 1\n"
                                  "vconfig add eth9 2\n");
    EXPECT_NE(sb.ip_json("link show dev eth9").find("\"UP\""), std::string::npos);
    std::string log = sb.syslog();
    for (const char *dev : {"vlan1", "vlan2"})
        EXPECT_EQ(count(log, std::string("VLAN device ") + dev + " does not exist after its step"), 1u) << log;
}

TEST(VlanTagging, BothWalksAndTheirEnds)
{
    Sandbox::Options o;
    o.shims = {"ip"}; // 802.1ad devices do not exist here either
    Sandbox sb(o);
    const std::string ip = "/usr/bin/ip";
    // Stand-ins for the VLAN devices, so the address step and stop can act.
    for (const char *n : {"eth0.10", "eth0.20", "eth0.30"})
        sb.sh(ip + " link add " + n + " type veth peer name x" + std::string(n).substr(5));
    sb.nvram_set({
        // 802.1Q with defaults; 802.1ad with priority 3; kind 2 (neither);
        // a name too long; an entry of 300 characters; a malformed entry
        // that ends both walks; an entry after it.
        {"vlan_tags", "eth0>10 eth0>20>3>1 eth0>30>0>2 averyverylongnam>5 eth1>" + std::string(296, '7') +
                          " eth0 eth1>40"},
        {"eth0.20_bridged", "0"},
        {"eth0.20_ipaddr", "10.20.0.1"},
        {"eth0.20_netmask", "255.255.255.0"},
    });
    sb.clear_calls();
    auto r = sb.run("service vlantagging start");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(joined(sb.calls()), fixture("vlantagging_start.calls"));
    std::string a = sb.sh(ip + " -j -4 addr show dev eth0.20");
    EXPECT_NE(a.find("\"local\":\"10.20.0.1\",\"prefixlen\":24"), std::string::npos) << a;
    a = sb.sh(ip + " -j -4 addr show dev eth0.10");
    EXPECT_EQ(a.find("\"local\""), std::string::npos) << "bridged: no address\n" << a;
    a = sb.sh(ip + " -j link show dev eth0.10");
    EXPECT_NE(a.find("\"UP\""), std::string::npos) << a;
    std::string log = sb.syslog();
    size_t n = 0;
    for (size_t p = log.find("averyverylongnam"); p != std::string::npos; p = log.find("averyverylongnam", p + 1))
        n++;
    EXPECT_EQ(n, 1u) << log;

    sb.clear_calls();
    r = sb.run("service vlantagging stop");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(joined(sb.calls()), "vconfig set_name_type DEV_PLUS_VID_NO_PAD\n"
                                  "vconfig rem eth0.10\n"
                                  "ip link delete eth0.20\n");
}

// Ids that ip would read as other tags (octal, hex), ids beyond the tag
// range and priorities that are no 802.1p value: left out, one line each,
// and the entries around them still handled.
TEST(VlanTagging, IdsAndPrioritiesThatAreNoTags)
{
    Sandbox::Options o;
    o.shims = {"ip"};
    Sandbox sb(o);
    const char *bad[] = {"eth0>010>0>1", "eth0>0x10", "eth0>4096", "eth0>11>8", "eth0>12>-1>1", "eth0>+13"};
    std::string list = "eth0>0";
    for (const char *b : bad)
        list += std::string(" ") + b;
    sb.nvram_set({{"vlan_tags", list + " eth0>14>7>1"}});
    sb.clear_calls();
    ASSERT_EQ(sb.run("service vlantagging start").status, 0);
    std::string calls = joined(sb.calls());
    EXPECT_TRUE(has(calls, "vconfig add eth0 0\n")) << calls;
    EXPECT_TRUE(has(calls, "id 14 egress-qos-map 0:7 ")) << calls;
    EXPECT_EQ(count(calls, " add "), 2u) << calls;
    std::string log = sb.syslog();
    for (const char *b : bad)
        EXPECT_EQ(count(log, std::string("malformed entry of vlan_tags skipped: \"") + b + "\""), 1u) << b << "\n"
                                                                                                  << log;
}

// A kernel without VLAN devices: vconfig and ip succeed and nothing appears.
// One log line per missing device, and no further steps for it.
TEST(VlanTagging, MissingDevicesAreLogged)
{
    Sandbox::Options o;
    o.shims = {"ip"};
    Sandbox sb(o);
    sb.nvram_set({{"vlan_tags", "eth0>60 eth0>70>2>1"}});
    sb.clear_calls();
    auto r = sb.run("service vlantagging start");
    ASSERT_EQ(r.status, 0) << describe(r);
    std::string log = sb.syslog();
    for (const char *dev : {"eth0.60", "eth0.70"}) {
        std::string line = std::string("VLAN device ") + dev + " does not exist after its step";
        size_t first = log.find(line);
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
    }
    EXPECT_EQ(joined(sb.calls()).find("set_egress_map"), std::string::npos) << joined(sb.calls());
}

} // namespace
