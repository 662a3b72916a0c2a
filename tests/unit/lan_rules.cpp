// Command texts of static routes, policy rules and switch port links, and
// the MAC address rules that the WAN and IPv6 code build on.
#include "lan.h"
#include "nvram.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

struct RouteCase {
    const char *entry;
    bool skip;
    bool set_default;
    const char *line;
};

TEST(StaticRoute, EntriesToCommandLines)
{
    const std::string long_dev = "averyveryverylongname";
    const std::string huge_mtu(300, '9');
    const RouteCase cases[] = {
        // The plain case: metric 0 and interface "any" add nothing.
        {"10.0.0.0:255.0.0.0:192.168.1.254:0:any", false, false, "ip route add to 10.0.0.0/8 via 192.168.1.254"},
        {"172.16.0.0:255.240.0.0:0.0.0.0:5:br0", false, false, "ip route add to 172.16.0.0/12 dev br0 metric 5"},
        // A default route without gateway is ignored entirely.
        {"0.0.0.0:0.0.0.0:0.0.0.0:0:any", true, false, ""},
        // A default route replaces the main default, unless it goes into a table.
        {"0.0.0.0:0.0.0.0:10.1.1.1:0:any", false, true, "ip route add to 0.0.0.0/0 via 10.1.1.1"},
        {"0.0.0.0:0.0.0.0:10.1.1.1:0:any:x:4:::7", false, false, "ip route add to 0.0.0.0/0 via 10.1.1.1 table 7"},
        // Every option, in its order.
        {"10.2.0.0:255.255.0.0:10.0.0.1:0:any:x:1f:10.0.0.2:link:9:1400:1360", false, false,
         "ip route add to 10.2.0.0/16 via 10.0.0.1 src 10.0.0.2 scope link table 9 mtu 1400 advmss 1360"},
        // A flagged option whose field is missing or empty is left out.
        {"10.3.0.0:255.255.0.0:10.0.0.1:0:any:x:c::", false, false, "ip route add to 10.3.0.0/16 via 10.0.0.1"},
        // Flags that are not a number select nothing.
        {"10.4.0.0:255.255.0.0:10.0.0.1:0:any:x:zz:10.0.0.2", false, false, "ip route add to 10.4.0.0/16 via 10.0.0.1"},
        // Fewer than five fields: skipped.
        {"10.5.0.0:255.255.0.0:10.0.0.1:0", true, false, ""},
        {"10.5.0.0", true, false, ""},
        {"", true, false, ""},
    };
    for (const auto &c : cases) {
        static_route_step st = static_route_plan(c.entry);
        EXPECT_EQ(st.skip, c.skip) << c.entry;
        EXPECT_EQ(st.set_default, c.set_default) << c.entry;
        EXPECT_EQ(st.line, c.line) << c.entry;
    }
    // An interface name the kernel cannot have, and a line too long for the
    // command buffer: skipped, never cut.
    EXPECT_TRUE(static_route_plan(("10.6.0.0:255.255.0.0:0.0.0.0:0:" + long_dev).c_str()).skip);
    EXPECT_TRUE(static_route_plan("10.6.0.0:255.255.0.0:0.0.0.0:0:a/b").skip);
    EXPECT_TRUE(static_route_plan(("10.7.0.0:255.255.0.0:10.0.0.1:0:any:x:8::::" + huge_mtu).c_str()).skip);
    EXPECT_TRUE(static_route_plan(("0.0.0.0:0.0.0.0:10.0.0.1:0:any:x:8::::" + huge_mtu).c_str()).skip);
}

TEST(PolicyRule, FlagsSelectOptionsInTableOrder)
{
    struct {
        const char *entry;
        const char *opts;
    } cases[] = {
        {"82>192.168.2.0/24>>>>>>100", " from 192.168.2.0/24 table 100"},
        {"0>192.168.2.0/24>>>>>>100", ""},
        {"", ""},
        {"zz>1.2.3.4", ""},
        // Flagged but missing: left out.
        {"86>192.168.2.0/24", " from 192.168.2.0/24"},
        // Table order, not bit order: iif, oif, then nat...
        {"ffff>F1>F2>F3>F4>F5>F6>F7>F8>eth1>F10>F11>F12>F13>F14>eth2",
         " not from F1 to F2 priority F3 tos F4 fwmark F5 realms F6 table F7 suppress_prefixlength F8"
         " iif eth1 oif eth2 nat F10 type F11 ipproto F12 sport F13 dport F14"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(policy_rule_options(c.entry), c.opts) << c.entry;
    bool bad = false;
    EXPECT_EQ(policy_rule_options("8200>>>>>>>>>a/b", &bad), "");
    EXPECT_TRUE(bad);
    EXPECT_EQ(policy_rule_options("8000>>>>>>>>>>>>>>>averyveryverylongname", &bad), "");
    EXPECT_TRUE(bad);
}

TEST(SwitchLink, TextsOfTheLinkWords)
{
    struct {
        int flags;
        const char *text;
    } cases[] = {
        {0, "autoneg on"},
        {SW_LINK_HALF | SW_LINK_SLOW, "autoneg on"}, // only with fixed settings
        {SW_LINK_FIXED, "duplex full speed 1000 autoneg on"},
        {SW_LINK_FIXED | SW_LINK_SLOW | SW_LINK_10 | SW_LINK_HALF, "duplex half speed 10 autoneg off"},
        {SW_LINK_FIXED | SW_LINK_SLOW | SW_LINK_FLOW, "duplex full speed 100 autoneg off rxflow txflow"},
        {SW_LINK_FIXED | SW_LINK_FLOW, "duplex full speed 1000 autoneg on"}, // flow control needs 18000
    };
    for (const auto &c : cases)
        EXPECT_EQ(switch_link_text(c.flags), c.text) << c.flags;
}

// The MAC rules read the store: a private one for this program, emptied
// before each test.
class MacRules : public ::testing::Test {
protected:
    static std::string dir;
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/lan_rules.XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("NVRAM_LIVE_DIR", (dir + "/live").c_str(), 1);
        setenv("NVRAM_PERSIST_DIR", (dir + "/persist").c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        const char *argv[] = {"rm", "-rf", dir.c_str(), nullptr};
        _evalpid(argv, nullptr, 0, nullptr);
    }
    void SetUp() override { nvram_clear(); }
};
std::string MacRules::dir;

TEST_F(MacRules, AddAndSubtractCarry)
{
    std::string m = "00:11:22:33:44:FF";
    MAC_ADD(m);
    EXPECT_EQ(m, "00:11:22:33:45:00");
    MAC_SUB(m);
    EXPECT_EQ(m, "00:11:22:33:44:FF");
    m = "not a mac";
    MAC_ADD(m);
    EXPECT_EQ(m, "not a mac");
}

TEST_F(MacRules, WanAndDuidAddresses)
{
    struct {
        const char *proto, *port_swap, *et1;
        const char *wan, *duid;
    } cases[] = {
        {"dhcp", "0", "", "00:11:22:33:44:11", "00:11:22:33:44:10"},
        // WAN off: the WAN MAC is the base MAC.
        {"disabled", "0", "", "00:11:22:33:44:10", "00:11:22:33:44:10"},
        {"dhcp", "1", "00:11:22:33:44:55", "00:11:22:33:44:56", "00:11:22:33:44:55"},
        {"dhcp", "1", "", "00:11:22:33:44:12", "00:11:22:33:44:11"},
    };
    for (const auto &c : cases) {
        nvram_set("et0macaddr", "00:11:22:33:44:10");
        nvram_set("wan_proto", c.proto);
        nvram_set("port_swap", c.port_swap);
        nvram_set("et1macaddr", c.et1);
        std::string wan, duid;
        compute_wan_hwaddr(wan);
        wan_duid_mac(duid);
        EXPECT_EQ(wan, c.wan) << c.proto << " " << c.port_swap << " " << c.et1;
        EXPECT_EQ(duid, c.duid) << c.proto << " " << c.port_swap << " " << c.et1;
    }
}

} // namespace

namespace {

// The dual link's plan from the settings: each leg's network (host bits
// cleared) and default route into its table, the mark rule to the right
// table, and a leg whose values do not parse left without routes.
using DualLinkPlan = MacRules;
TEST_F(DualLinkPlan, SettingsToRoutesAndRule)
{
    EXPECT_FALSE(duallink_plan_of_settings().on);
    nvram_set("duallink", "slave");
    nvram_set("wlan0_ipaddr", "10.10.0.2");
    nvram_set("wlan0_netmask", "255.255.255.0");
    nvram_set("wlan0_duallink_parent", "10.10.0.1");
    nvram_set("wlan1_ipaddr", "10.11.0.2\nx");
    nvram_set("wlan1_netmask", "255.255.0.0");
    nvram_set("wlan1_duallink_parent", "10.11.0.1; reboot");
    duallink_plan p = duallink_plan_of_settings();
    ASSERT_TRUE(p.on);
    EXPECT_FALSE(p.master);
    ASSERT_EQ(p.routes.size(), 2u) << "wlan1's values are refused";
    EXPECT_EQ(kaddr_text(p.routes[0].dst), "10.10.0.0");
    EXPECT_EQ(p.routes[0].dst_len, 24);
    EXPECT_EQ(kaddr_text(p.routes[0].src), "10.10.0.2");
    EXPECT_EQ(p.routes[0].dev, "wlan0");
    EXPECT_EQ(p.routes[0].table, 100);
    EXPECT_EQ(p.routes[1].dst.family, 0) << "the default route";
    EXPECT_EQ(kaddr_text(p.routes[1].gateway), "10.10.0.1");
    EXPECT_EQ(p.routes[1].table, 100);
    EXPECT_EQ(p.rule.fwmark, 1u);
    EXPECT_EQ(p.rule.table, 100);
    nvram_set("duallink", "master");
    EXPECT_EQ(duallink_plan_of_settings().rule.table, 200);
}

} // namespace
