// Route records of static routes, arguments of policy rules, switch port links, and
// the MAC address rules that the WAN and IPv6 code build on.
#include "lan.h"
#include "nvram.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// The route a step asks for in ip(8)'s words, "-" for an entry that adds
// nothing and "bad" for one that is refused.
std::string route_text(const static_route_step &st)
{
    if (st.skip)
        return st.bad ? "bad" : "-";
    const kroute &r = st.route;
    std::string s = (r.dst.family ? kaddr_text(r.dst) : "0.0.0.0") + "/" + std::to_string(r.dst_len);
    if (r.gateway.family)
        s += " via " + kaddr_text(r.gateway);
    if (!r.dev.empty())
        s += " dev " + r.dev;
    if (r.metric)
        s += " metric " + std::to_string(r.metric);
    if (r.src.family)
        s += " src " + kaddr_text(r.src);
    if (r.scope >= 0)
        s += " scope " + std::to_string(r.scope);
    if (r.table != 254)
        s += " table " + std::to_string(r.table);
    if (r.mtu)
        s += " mtu " + std::to_string(r.mtu);
    if (r.advmss)
        s += " advmss " + std::to_string(r.advmss);
    if (st.set_default)
        s += " +default";
    return s;
}

TEST(StaticRoute, EntriesToRouteRecords)
{
    const std::string long_dev = "10.6.0.0:255.255.0.0:0.0.0.0:0:averyveryverylongname";
    const std::string huge_mtu = "10.7.0.0:255.255.0.0:10.0.0.1:0:any:x:8::::" + std::string(300, '9');
    struct {
        std::string entry;
        const char *route;
    } cases[] = {
        // Metric 0 and interface "any" add nothing.
        {"10.0.0.0:255.0.0.0:192.168.1.254:0:any", "10.0.0.0/8 via 192.168.1.254"},
        {"172.16.0.0:255.240.0.0:0.0.0.0:5:br0", "172.16.0.0/12 dev br0 metric 5"},
        {"172.17.0.0:255.255.0.0:10.0.0.1::", "172.17.0.0/16 via 10.0.0.1"},
        // The empty default row adds nothing and is no fault.
        {"0.0.0.0:0.0.0.0:0.0.0.0:0:any", "-"},
        // A default route of the main table also replaces the main default.
        {"0.0.0.0:0.0.0.0:10.1.1.1:0:any", "0.0.0.0/0 via 10.1.1.1 +default"},
        {"0.0.0.0:0.0.0.0:10.1.1.1:0:any:x:4:::7", "0.0.0.0/0 via 10.1.1.1 table 7"},
        {"0.0.0.0:255.0.0.0:10.1.1.1:0:any", "0.0.0.0/8 via 10.1.1.1"},
        // Every option, and the names of scopes and tables.
        {"10.2.0.0:255.255.0.0:10.0.0.1:0:any:x:1f:10.0.0.2:link:9:1400:1360",
         "10.2.0.0/16 via 10.0.0.1 src 10.0.0.2 scope 253 table 9 mtu 1400 advmss 1360"},
        {"10.2.0.0:255.255.0.0:0.0.0.0:0:br0:x:0x6::host:local", "10.2.0.0/16 dev br0 scope 254 table 255"},
        // Options the flags do not select are never read; selected but empty
        // ones are left out.
        {"10.3.0.0:255.255.0.0:10.0.0.1:0:any:x:0:junk:junk:junk:junk:junk", "10.3.0.0/16 via 10.0.0.1"},
        {"10.3.0.0:255.255.0.0:10.0.0.1:0:any:x:c::", "10.3.0.0/16 via 10.0.0.1"},
        // A field that would add words or options of its own.
        {"1.2.3.0 table 5:255.255.255.0:10.0.0.1:0:any", "bad"},
        {"10.4.0.0:255.255.0.0:10.0.0.1 onlink:0:any", "bad"},
        {"10.4.0.0:255.255.0.0:-x:0:any", "bad"},
        {"10.4.0.0:255.255.0.0:10.0.0.1:1 mtu 9000:any", "bad"},
        {"10.4.0.0:255.255.0.0:10.0.0.1:0:-x", "bad"},
        {"10.4.0.0:255.255.0.0:10.0.0.1:0:a/b", "bad"},
        {long_dev, "bad"},
        {"10.4.0.0:255.255.0.0:10.0.0.1:0:any:x:4:::5 proto static", "bad"},
        {"10.4.0.0:255.255.0.0:10.0.0.1:0:any:x:2::link onlink", "bad"},
        {"10.4.0.0:255.255.0.0:10.0.0.1:0:any:x:1:-x", "bad"},
        {"10.4.0.0:255.255.0.0:10.0.0.1:0:any:x:zz:10.0.0.2", "bad"},
        {"10.4.0.0:255.255.0.0:10.0.0.1:0:any:x:-1", "bad"},
        // Masks with holes, no mask, and host bits in the destination.
        {"10.5.0.0:255.0.255.0:10.0.0.1:0:any", "bad"},
        {"10.5.0.0:255.255.255.1:10.0.0.1:0:any", "bad"},
        {"10.5.0.0:16:10.0.0.1:0:any", "bad"},
        {"10.5.0.1:255.255.0.0:10.0.0.1:0:any", "bad"},
        // Numbers out of their range.
        {"10.6.0.0:255.255.0.0:10.0.0.1:-1:any", "bad"},
        {"10.6.0.0:255.255.0.0:10.0.0.1:2147483648:any", "bad"},
        {"10.6.0.0:255.255.0.0:10.0.0.1:0x10:any", "bad"},
        {"10.6.0.0:255.255.0.0:10.0.0.1:0:any:x:8::::67", "bad"},
        {"10.6.0.0:255.255.0.0:10.0.0.1:0:any:x:8::::65536", "bad"},
        {huge_mtu, "bad"},
        {"10.6.0.0:255.255.0.0:10.0.0.1:0:any:x:4:::0", "bad"},
        {"10.6.0.0:255.255.0.0:10.0.0.1:0:any:x:4:::2147483648", "bad"},
        {"10.6.0.0:255.255.0.0:10.0.0.1:0:any:x:2::256", "bad"},
        {"10.6.0.0:255.255.0.0:10.0.0.1:0:any:x:10:::::0", "bad"},
        {"10.6.0.0:255.255.0.0:10.0.0.1:0:any:x:1:10.0.0.300", "bad"},
        // Missing fields.
        {"10.7.0.0:255.255.0.0:10.0.0.1:0", "bad"},
        {"10.7.0.0", "bad"},
        {"", "bad"},
        {":255.255.0.0:10.0.0.1:0:any", "bad"},
        {"10.7.0.0::10.0.0.1:0:any", "bad"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(route_text(static_route_plan(c.entry.c_str())), c.route) << c.entry;
}

TEST(PolicyRule, EntriesToCheckedArguments)
{
    struct {
        const char *entry;
        const char *args; // "bad": refused
    } cases[] = {
        {"82>192.168.2.0/24>>>>>>100", "from 192.168.2.0/24 table 100"},
        {"0>192.168.2.0/24>>>>>>100", ""},
        {"", ""},
        // Flagged but missing: left out.
        {"86>192.168.2.0/24", "from 192.168.2.0/24"},
        // Table order, not bit order: iif, oif, then nat...
        {"ffff>10.0.0.0/8>10.1.0.0/255.255.0.0>100>10>0x10/0xff>3/5>main>0>eth1>1.2.3.4>unicast>tcp>80>1000-2000>eth2",
         "not from 10.0.0.0/8 to 10.1.0.0/16 priority 100 tos 0x10 fwmark 0x10/0xff realms 3/5 table 254"
         " suppress_prefixlength 0 iif eth1 oif eth2 nat 1.2.3.4 type unicast ipproto tcp sport 80 dport 1000-2000"},
        // Written back as ip reads them with the same meaning (it takes a
        // leading 0 as octal and a TOS as hex).
        {"a0>>>>>16>>7", "fwmark 0x10 table 7"},
        {"1008>>>010>>>>>>>>>6", "priority 10 ipproto 6"},
        {"84>>all>>>>>100", "to all table 100"},
        // Nothing but "any" selectors, and no priority or table of their
        // own: "ip rule del" would take the kernel's local, main or default
        // rule.
        {"4>>all", "bad"},
        {"1", "bad"},
        {"8>>>0", "bad"},
        {"80>>>>>>>main", "bad"},
        {"88>>>32767>>>>default", "bad"},
        {"18f7>0.0.0.0/0>all>>0>0x0>0/0>local>>>>unicast>0", "bad"},
        {"18f7>0.0.0.0/0>all>>0>0x0>0/0>local>>>>unicast>6", "not from 0.0.0.0/0 to all tos 0x00 fwmark 0x0 realms 0/0 table 255 type unicast ipproto 6"},
        {"88>>>0>>>>100", "priority 0 table 100"},
        {"88>>>0>>>>main", "priority 0 table 254"},
        {"8>>>100", "priority 100"},
        {"20>>>>>0x0/0xff", "fwmark 0x0/0xff"},
        // Values that would add words or options, or are out of range.
        {"zz>1.2.3.4", "bad"},
        {"2>192.168.2.0/24 table 5", "bad"},
        {"80>>>>>>>-x", "bad"},
        {"80>>>>>>>0", "bad"},
        {"200>>>>>>>>>a/b", "bad"},
        {"8000>>>>>>>>>>>>>>>averyveryverylongname", "bad"},
        {"8>>>4294967296", "bad"},
        {"10>>>>100", "bad"},
        {"20>>>>>010", "bad"},
        {"40>>>>>>256", "bad"},
        {"100>>>>>>>>33", "bad"},
        {"400>>>>>>>>>>1.2.3", "bad"},
        {"800>>>>>>>>>>>goto", "bad"},
        {"1000>>>>>>>>>>>>256", "bad"},
        {"2000>>>>>>>>>>>>>0", "bad"},
        {"4000>>>>>>>>>>>>>>80-", "bad"},
    };
    for (const auto &c : cases) {
        bool bad = false;
        std::string args;
        for (const std::string &w : policy_rule_args(c.entry, &bad))
            args += (args.empty() ? "" : " ") + w;
        EXPECT_EQ(bad ? std::string("bad") : args, c.args) << c.entry;
    }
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
