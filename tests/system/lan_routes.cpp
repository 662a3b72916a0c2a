// Static routes, policy rules and dual link, read back from the kernel.
#include "lan_helpers.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using sandbox::describe;
using sandbox::Sandbox;
using namespace lan_test;


// Each test builds a throwaway router in a Sandbox, stores settings, runs a service command, then
// compares the kernel's own JSON listings and the system log with exact counts. Nothing is reset
// between runs inside one test, so a count of one proves both that an entry was made and that a
// repeated start did not add it again. The patterns are pieces of JSON text, so they also depend
// on which keys stand next to each other. The gateway test goes further and lets each case start
// from the settings and routes the one before it left.
TEST(Routes, StaticRoutesAndRulesTwiceAddNothingTwice)
{
    Sandbox sb;
    sb.add_netns("isp");
    sb.veth("wan0", "isp", "eth0");
    sb.sh("ip addr add 10.1.0.2/24 dev wan0");
    sb.nvram_set({
        {"lan_gateway", "0.0.0.0"},
        {"wan_proto", "dhcp"},
        {"wan_gateway", "0.0.0.0"},
        {"static_route",
         // plain route; route into table 50 with metric and device; default
         // without gateway (ignored); default with gateway; too few fields;
         // an interface name too long for the kernel; source, MTU and MSS
         // into table 60; a mask with holes; an option as the metric.
         "10.20.0.0:255.255.0.0:10.1.0.1:0:any "
         "10.30.0.0:255.255.0.0:10.1.0.1:7:wan0:x:4:::50 "
         "0.0.0.0:0.0.0.0:0.0.0.0:0:any "
         "0.0.0.0:0.0.0.0:10.1.0.1:0:any "
         "10.40.0.0:255.255.0.0:10.1.0.1 "
         "10.50.0.0:255.255.0.0:0.0.0.0:0:averyverylongname0 "
         "10.60.0.0:255.255.0.0:0.0.0.0:0:wan0:x:1d:10.1.0.2::60:1400:1360 "
         "10.70.0.0:255.0.255.0:10.1.0.1:0:any "
         "10.80.0.0:255.255.0.0:10.1.0.1:-x:any"},
        // The second rule has every option of the first and one more; the
        // last selects no packets of its own and would take the kernel's
        // rule for the local table.
        {"pbr_rule", "82>192.168.2.0/24>>>>>>100 0>192.168.3.0/24 24>>10.8.0.0/16>>>0x10 "
                     "82>192.168.4.0/24>>>>>>-x 82>192.168.5.0/24>>>>>>100 a2>192.168.5.0/24>>>>0x5>>100 8>>>0"},
    });
    // The previous rule set, left by the configuration interface.
    sb.sh("ip rule add from 192.168.9.0/24 table 101");
    // This entry names the same source and table as the rule just added to the kernel. The file is
    // written once, before the loop, and must be gone after the first run.
    sb.write("/tmp/pbr_old", "82>192.168.9.0/24>>>>>>101\n");

    // The log check after the loop expects three lines for each bad entry, so its number must
    // change with the number of runs.
    for (int run = 1; run <= 3; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto r = sb.run("service set_routes start");
        ASSERT_EQ(r.status, 0) << describe(r);
        std::string main = sb.ip_json("route show table main");
        EXPECT_EQ(count(main, "\"dst\":\"10.20.0.0/16\",\"gateway\":\"10.1.0.1\""), 1u) << main;
        EXPECT_EQ(count(main, "\"dst\":\"default\",\"gateway\":\"10.1.0.1\""), 1u) << main;
        EXPECT_EQ(count(main, "\"dst\":\"default\""), 1u) << main;
        // For the rejected entries the bare address is searched, so a route with a wrong prefix
        // length or gateway would be noticed too.
        EXPECT_EQ(count(main, "10.40.0.0"), 0u) << main;
        EXPECT_EQ(count(main, "10.50.0.0"), 0u) << main;
        EXPECT_EQ(count(main, "10.70.0.0"), 0u) << "the holes counted would make it a /16\n" << main;
        EXPECT_EQ(count(main, "10.80.0.0"), 0u) << main;
        std::string t50 = sb.ip_json("route show table 50");
        EXPECT_EQ(count(t50, "\"dst\":\"10.30.0.0/16\",\"gateway\":\"10.1.0.1\",\"dev\":\"wan0\""), 1u) << t50;
        EXPECT_EQ(count(t50, "\"metric\":7"), 1u) << t50;
        std::string t60 = sb.ip_json("route show table 60");
        EXPECT_EQ(count(t60, "\"dst\":\"10.60.0.0/16\",\"dev\":\"wan0\""), 1u) << t60;
        EXPECT_EQ(count(t60, "\"prefsrc\":\"10.1.0.2\""), 1u) << t60;
        EXPECT_EQ(count(t60, "\"mtu\":1400"), 1u) << t60;
        EXPECT_EQ(count(t60, "\"advmss\":1360"), 1u) << t60;

        std::string rules = sb.ip_json("rule show");
        EXPECT_EQ(count(rules, "\"src\":\"192.168.2.0\",\"srclen\":24,\"table\":\"100\""), 1u) << rules;
        EXPECT_EQ(count(rules, "\"dst\":\"10.8.0.0\",\"dstlen\":16,\"fwmark\":\"0x10\""), 1u) << rules;
        EXPECT_EQ(count(rules, "192.168.3.0"), 0u) << "flags selecting nothing give no rule\n" << rules;
        EXPECT_EQ(count(rules, "192.168.4.0"), 0u) << rules;
        EXPECT_EQ(count(rules, "192.168.9.0"), 0u) << "the old rule set is deleted\n" << rules;
        // Two rules share this source. Here "table" must follow "srclen" directly, so the rule
        // with the mark does not match, and the next pattern matches only that one. Each is thus
        // counted on its own.
        EXPECT_EQ(count(rules, "\"src\":\"192.168.5.0\",\"srclen\":24,\"table\":\"100\""), 1u) << rules;
        EXPECT_EQ(count(rules, "\"src\":\"192.168.5.0\",\"srclen\":24,\"fwmark\":\"0x5\",\"table\":\"100\""), 1u)
            << rules;
        EXPECT_EQ(count(rules, "\"priority\":0,\"src\":\"all\",\"table\":\"local\""), 1u) << rules;
        // Together with the line above: the kernel's local rule is still there, and no other rule
        // was added at priority 0. Losing it would stop the router from receiving packets for its
        // own addresses.
        EXPECT_EQ(count(rules, "\"priority\":0,"), 1u) << rules;
        EXPECT_FALSE(present(sb, "/tmp/pbr_old"));
    }
    std::string log = sb.syslog();
    for (const char *bad : {"averyverylongname0", "10.40.0.0", "10.70.0.0", "10.80.0.0", "192.168.4.0", "\"8>>>0\""})
        EXPECT_EQ(count(log, bad), 3u) << bad << ": one line per run\n" << log;
}

// /tmp/pbr_old as a link planted in /tmp: it deletes no rule, and goes.
TEST(Routes, APlantedOldRuleSetDeletesNothing)
{
    Sandbox sb;
    sb.sh("ip rule add from 192.168.8.0/24 table 102");
    // The entry is well formed and fits the kernel rule above, so following the link would delete
    // that rule. A surviving rule therefore shows that the content was not used.
    sb.write("/tmp/elsewhere", "82>192.168.8.0/24>>>>>>102\n");
    sb.sh("ln -s /tmp/elsewhere /tmp/pbr_old");
    auto r = sb.run("service set_routes start");
    ASSERT_EQ(r.status, 0) << describe(r);
    std::string rules = sb.ip_json("rule show");
    EXPECT_EQ(count(rules, "\"src\":\"192.168.8.0\",\"srclen\":24,\"table\":\"102\""), 1u) << rules;
    EXPECT_FALSE(present(sb, "/tmp/pbr_old"));
    EXPECT_TRUE(present(sb, "/tmp/elsewhere"));
    EXPECT_EQ(count(sb.syslog(), "/tmp/pbr_old skipped"), 1u) << sb.syslog();
}

TEST(Routes, GatewaySettingsReplaceTheDefaultRoute)
{
    Sandbox sb;
    sb.add_netns("isp");
    sb.veth("wan0", "isp", "eth0");
    sb.sh("ip addr add 10.1.0.2/24 dev wan0 && ip route add default via 10.1.0.254");
    struct {
        const char *what;
        // Stored over the earlier cases' settings. A key keeps its value until a later case
        // overwrites it, which is why some cases set gateways back to 0.0.0.0.
        sandbox::Env settings;
        const char *gateway; // the one default route afterwards
    } cases[] = {
        {"no gateway anywhere: the default stays", {{"wan_proto", "dhcp"}}, "10.1.0.254"},
        {"WAN gateway", {{"wan_gateway", "10.1.0.1"}}, "10.1.0.1"},
        {"WAN off: its gateway is ignored", {{"wan_proto", "disabled"}, {"wan_gateway", "10.1.0.9"}}, "10.1.0.1"},
        {"LAN gateway", {{"wan_proto", "dhcp"}, {"wan_gateway", "0.0.0.0"}, {"lan_gateway", "10.1.0.5"}}, "10.1.0.5"},
        {"gateway learned on the LAN wins", {{"lan_dhcpgw", "10.1.0.6"}}, "10.1.0.6"},
        {"pptp server address", {{"lan_gateway", "0.0.0.0"}, {"lan_dhcpgw", "0.0.0.0"}, {"wan_proto", "pptp"}, {"pptp_get_ip", "10.1.0.7"}},
         "10.1.0.7"},
        // Left out, and the route that was there stays.
        {"a gateway that is no address",
         {{"wan_proto", "dhcp"}, {"wan_gateway", "0.0.0.0"}, {"lan_gateway", "10.1.0.5 dev lo"}}, "10.1.0.7"},
        {"a gateway on no link of the router", {{"lan_gateway", "10.77.0.1"}}, "10.1.0.7"},
        {"a static default route on no link",
         {{"lan_gateway", "0.0.0.0"}, {"static_route", "0.0.0.0:0.0.0.0:10.78.0.1:0:any"}}, "10.1.0.7"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sb.nvram_set(c.settings);
        auto r = sb.run("service set_routes start");
        ASSERT_EQ(r.status, 0) << describe(r);
        std::string main = sb.ip_json("route show table main");
        // A new default must replace the old one. Without this count, an old default left beside
        // the new one would pass the next check.
        EXPECT_EQ(count(main, "\"dst\":\"default\""), 1u) << main;
        EXPECT_EQ(count(main, std::string("\"dst\":\"default\",\"gateway\":\"") + c.gateway + "\""), 1u) << main;
    }
    std::string log = sb.syslog();
    EXPECT_EQ(count(log, "malformed setting lan_gateway"), 1u) << log;
    EXPECT_EQ(count(log, "default route via 10.77.0.1"), 1u) << log;
    EXPECT_EQ(count(log, "default route via 10.78.0.1"), 1u) << log;
}

TEST(DualLink, TwiceGivesOneMarkRuleOneRouteSetPerTableOnePolicyRule)
{
    Sandbox sb;
    sb.add_netns("peer");
    sb.veth("wlan0", "peer", "eth0");
    sb.veth("wlan1", "peer", "eth1");
    // Each parent gateway must lie in its own link's network, or the default routes of tables 100
    // and 200 could not be added.
    sb.sh("ip addr add 10.10.0.2/24 dev wlan0 && ip addr add 10.11.0.2/24 dev wlan1");
    sb.nvram_set({
        {"duallink", "master"},
        {"wlan0_ipaddr", "10.10.0.2"},
        {"wlan0_netmask", "255.255.255.0"},
        {"wlan0_duallink_parent", "10.10.0.1"},
        {"wlan1_ipaddr", "10.11.0.2"},
        {"wlan1_netmask", "255.255.255.0"},
        {"wlan1_duallink_parent", "10.11.0.1"},
    });
    for (int run = 1; run <= 2; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto r = sb.run("service duallink start");
        ASSERT_EQ(r.status, 0) << describe(r);
        std::string t100 = sb.ip_json("route show table 100");
        EXPECT_EQ(count(t100, "\"dst\":"), 2u) << t100;
        EXPECT_EQ(count(t100, "\"dst\":\"10.10.0.0/24\",\"dev\":\"wlan0\""), 1u) << t100;
        EXPECT_EQ(count(t100, "\"dst\":\"default\",\"gateway\":\"10.10.0.1\""), 1u) << t100;
        std::string t200 = sb.ip_json("route show table 200");
        EXPECT_EQ(count(t200, "\"dst\":"), 2u) << t200;
        EXPECT_EQ(count(t200, "\"dst\":\"10.11.0.0/24\",\"dev\":\"wlan1\""), 1u) << t200;
        EXPECT_EQ(count(t200, "\"dst\":\"default\",\"gateway\":\"10.11.0.1\""), 1u) << t200;
        std::string rules = sb.ip_json("rule show");
        // Counts the mark's rules whatever table they lead to; the next line then ties the single
        // one to table 200, wlan1's.
        EXPECT_EQ(count(rules, "\"fwmark\":\"0x1\""), 1u) << rules;
        EXPECT_EQ(count(rules, "\"fwmark\":\"0x1\",\"table\":\"200\""), 1u) << rules;
        std::string mangle = sb.iptables_save("mangle");
        // iptables appends a rule even if the same one exists, so a start that did not look for or
        // remove the earlier rule would show two here on the second run.
        EXPECT_EQ(count(mangle, "-A PREROUTING"), 1u) << mangle;
        // The full mask clears the old mark before 0x1 is set, so packets from br0 carry exactly
        // the value the policy rule looks for.
        EXPECT_EQ(count(mangle, "-A PREROUTING -i br0 -j MARK --set-xmark 0x1/0xffffffff"), 1u) << mangle;
    }
    // Off: routing and the mangle table stay as they are.
    sb.nvram_set("duallink", "0");
    ASSERT_EQ(sb.run("service duallink start").status, 0);
    // These are the two routes the loop left; a start with the feature off succeeds without
    // clearing them.
    EXPECT_EQ(count(sb.ip_json("route show table 200"), "\"dst\":"), 2u);
}

} // namespace
