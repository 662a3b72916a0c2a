// The LAN from the factory settings, against the real kernel: br0 with its
// address and MAC, its ports, loopback, the routes, a LAN host reaching the
// router, and the tear-down.
#include "defaults.h"
#include "lan_helpers.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using sandbox::describe;
using sandbox::Sandbox;
using namespace lan_test;

// Stores every name and value of lan_defaults in one call; the table ends at the entry whose name
// is null. Each test calls this before its own nvram_set, so a setting the test writes afterwards
// replaces the factory one.
void factory_lan(Sandbox &sb)
{
    sandbox::Env e;
    for (const nvram_default *d = lan_defaults; d->name; d++)
        e.emplace_back(d->name, d->value);
    sb.nvram_set(e);
}

// The store may hold a MAC with capital hex digits while the kernel prints sysfs addresses in
// small ones, so MACs are compared only after passing through here. The argument is a copy, so the
// caller's string is unchanged.
std::string lower(std::string s)
{
    // tolower is undefined for negative values other than EOF, hence the cast through unsigned
    // char where char is signed.
    for (char &c : s)
        c = char(std::tolower((unsigned char)c));
    return s;
}





// Follows one sandbox from start to tear-down: the kernel state and the store are read after the
// start, then a host pings the router, and only then is the LAN stopped.
TEST(LanBringUp, FactoryLanServesALanHostAndComesApart)
{
    Sandbox sb;
    factory_lan(sb);
    sb.nvram_set("static_route", "10.9.0.0:255.255.0.0:192.168.1.254:0:any");
    sb.add_netns("lanhost");
    // The near ends, vlan1 and vlan2, have to exist before the service starts, since the start is
    // what puts vlan1 into br0.
    sb.veth("vlan1", "lanhost", "eth0");
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");

    auto r = sb.run("service lan start");
    ASSERT_EQ(r.status, 0) << describe(r);

    EXPECT_TRUE(present(sb, "/sys/class/net/br0/bridge"));
    std::string addr = sb.ip_json("-4 addr show dev br0");
    EXPECT_TRUE(has(addr, "\"local\":\"192.168.1.1\",\"prefixlen\":24")) << addr;
    EXPECT_TRUE(has(addr, "\"UP\"")) << addr;
    EXPECT_EQ(master_of(sb, "vlan1"), "br0");
    EXPECT_EQ(master_of(sb, "vlan2"), "") << "the WAN interface is never a LAN port";

    // The LAN MAC is settled in the store and given to the bridge.
    std::string mac = sb.nvram_get("lan_hwaddr");
    // Six pairs of hex digits and five colons make 17 characters. An empty or partial MAC ends the
    // test here, before the comparisons that rely on it.
    ASSERT_EQ(mac.size(), 17u);
    EXPECT_EQ(lower(sysnet(sb, "br0/address")), lower(mac));
    EXPECT_EQ(sb.nvram_get("et0macaddr"), mac);
    EXPECT_EQ(sb.nvram_get("lan_ifname"), "br0");
    EXPECT_EQ(sb.nvram_get("wan_ifname"), "vlan2");
    EXPECT_EQ(sb.nvram_get("wan_ifnames"), "vlan2");

    std::string lo = sb.ip_json("-4 addr show dev lo");
    EXPECT_TRUE(has(lo, "\"local\":\"127.0.0.1\",\"prefixlen\":8")) << lo;
    std::string routes = sb.ip_json("route show table main");
    EXPECT_TRUE(has(routes, "\"dst\":\"10.9.0.0/16\",\"gateway\":\"192.168.1.254\"")) << routes;
    EXPECT_TRUE(has(routes, "\"dst\":\"127.0.0.0/8\",\"dev\":\"lo\"")) << routes;

    // The address is announced; the radios' placeholders do not stop the LAN.
    bool gratarp = false;
    // The whole recorded command line must match, so a gratarp for another interface or with
    // further arguments does not count.
    for (const auto &c : sb.calls())
        gratarp |= c == "gratarp br0";
    EXPECT_TRUE(gratarp);

    // The host's address is in br0's /24, so the ping needs no route of its own and passes through
    // vlan1 and the bridge. The namespace has its own eth0, apart from the router's interfaces.
    r = sb.run_in("lanhost", "ip addr add 192.168.1.100/24 dev eth0 && busybox ping -c 1 -W 5 192.168.1.1");
    EXPECT_EQ(r.status, 0) << describe(r);

    r = sb.run("service lan stop");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_FALSE(present(sb, "/sys/class/net/br0"));
    // Only the bridge is removed: its port must survive, with no master left.
    EXPECT_TRUE(present(sb, "/sys/class/net/vlan1"));
    EXPECT_EQ(master_of(sb, "vlan1"), "");
}

// Each case gets a fresh sandbox, so no bridge, route or setting carries over from the one before.
TEST(LanBringUp, KeptMacRoutedMemberAndWanChoice)
{
    // An empty wan_ifname means that the store names no WAN interface; an empty master means that
    // the interface is in no bridge.
    struct Case {
        const char *what;
        sandbox::Env settings;
        const char *wan_ifname;
        const char *vlan1_master;
        const char *vlan2_master;
        const char *default_gw; // "" for no default route
    } cases[] = {
        {"WAN off: no WAN interface, vlan2 becomes a LAN port", {{"wan_proto", "disabled"}}, "", "br0", "br0", ""},
        {"wan_ifname2 names the WAN", {{"wan_proto", "dhcp"}, {"wan_ifname2", "eth1"}}, "eth1", "br0", "br0", ""},
        {"vlan1 routed with its own address",
         {{"wan_proto", "dhcp"}, {"vlan1_bridged", "0"}, {"vlan1_ipaddr", "192.168.5.1"},
          {"vlan1_netmask", "255.255.255.0"}},
         "vlan2", "", "", ""},
        {"LAN gateway; a learned gateway of 0.0.0.0 leaves it",
         {{"lan_gateway", "192.168.1.254"}, {"lan_dhcpgw", "0.0.0.0"}}, "vlan2", "br0", "", "192.168.1.254"},
        {"a gateway learned on the LAN replaces it",
         {{"lan_gateway", "192.168.1.254"}, {"lan_dhcpgw", "192.168.1.253"}}, "vlan2", "br0", "", "192.168.1.253"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sb;
        factory_lan(sb);
        // The MAC is chosen here instead of being left to the start, and every case expects br0 to
        // carry exactly this one.
        sb.nvram_set("lan_hwaddr", "02:12:34:56:78:9A");
        // Written last, so a case can replace both the factory values and the ones set above.
        sb.nvram_set(c.settings);
        sb.add_netns("lanhost");
        sb.veth("vlan1", "lanhost", "eth0");
        // This eth1 is the far end inside lanhost. The eth1 named by the wan_ifname2 case is a
        // router interface that is not created here; naming it is enough to free vlan2 for br0.
        sb.veth("vlan2", "lanhost", "eth1");
        auto r = sb.run("service lan start");
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(sb.nvram_get("wan_ifname"), c.wan_ifname);
        EXPECT_EQ(sb.nvram_get("wan_ifnames"), c.wan_ifname);
        EXPECT_EQ(master_of(sb, "vlan1"), c.vlan1_master);
        EXPECT_EQ(master_of(sb, "vlan2"), c.vlan2_master);
        EXPECT_EQ(lower(sysnet(sb, "br0/address")), "02:12:34:56:78:9a");
        std::string routes = sb.ip_json("route show table main");
        if (*c.default_gw) {
            EXPECT_EQ(count(routes, "\"dst\":\"default\""), 1u) << routes;
            EXPECT_EQ(count(routes, std::string("\"dst\":\"default\",\"gateway\":\"") + c.default_gw + "\""), 1u)
                << routes;
        } else {
            EXPECT_EQ(count(routes, "\"dst\":\"default\""), 0u) << routes;
        }
        // An empty vlan1_master marks the routed case, whose address is written out here; another
        // case with vlan1 unbridged would need the same address.
        if (!*c.vlan1_master) {
            std::string a = sb.ip_json("-4 addr show dev vlan1");
            EXPECT_TRUE(has(a, "\"local\":\"192.168.5.1\",\"prefixlen\":24")) << a;
        }
        // stop_lan leaves the WAN interface where it is.
        r = sb.run("service lan stop");
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_FALSE(present(sb, "/sys/class/net/br0"));
    }
}

// A member that was a routed interface and is bridged after a LAN restart
// keeps no address of its own, nor the route of its old network.
TEST(LanBringUp, ARoutedMemberBridgedAgainLosesItsAddress)
{
    Sandbox sb;
    factory_lan(sb);
    sb.nvram_set({{"wan_proto", "dhcp"}, {"vlan1_bridged", "0"}, {"vlan1_ipaddr", "192.168.5.1"},
                  {"vlan1_netmask", "255.255.255.0"}});
    sb.add_netns("lanhost");
    sb.veth("vlan1", "lanhost", "eth0");
    sb.veth("vlan2", "lanhost", "eth1");
    ASSERT_EQ(sb.run("service lan start").status, 0);
    // Proves the address was there first; otherwise its absence after the restart would show
    // nothing.
    ASSERT_TRUE(has(sb.ip_json("-4 addr show dev vlan1"), "192.168.5.1"));
    // Only the flag changes. vlan1_ipaddr and vlan1_netmask stay in the store, so the restart has
    // to ignore them for a bridged member.
    sb.nvram_set("vlan1_bridged", "1");
    auto r = sb.run("service lan restart");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(master_of(sb, "vlan1"), "br0");
    std::string a = sb.ip_json("-4 addr show dev vlan1");
    EXPECT_FALSE(has(a, "\"local\"")) << a;
    std::string routes = sb.ip_json("route show table main");
    EXPECT_FALSE(has(routes, "192.168.5.0")) << routes;
    EXPECT_TRUE(has(sb.ip_json("-4 addr show dev br0"), "\"local\":\"192.168.1.1\""));
}

TEST(LanBringUp, UnusableMemberNamesAreSkippedWithOneLogLine)
{
    Sandbox sb;
    factory_lan(sb);
    sb.nvram_set("lan_ifname", "br0");
    // One usable name and two the kernel refuses: averyverylongname0 has 18 characters where an
    // interface name may have 15, and a slash is not allowed in a name.
    sb.nvram_set("lan_ifnames", "vlan1 averyverylongname0 a/b");
    sb.add_netns("lanhost");
    sb.veth("vlan1", "lanhost", "eth0");
    // The bridge is built by hand because only the stop is under test; it takes its members from
    // the settings above.
    sb.sh("ip link add br0 type bridge && ip link set vlan1 master br0");
    auto r = sb.run("service lan stop");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_FALSE(present(sb, "/sys/class/net/br0"));
    EXPECT_EQ(master_of(sb, "vlan1"), "");
    std::string log = sb.syslog();
    size_t n = 0;
    for (size_t p = log.find("averyverylongname0"); p != std::string::npos; p = log.find("averyverylongname0", p + 1))
        n++;
    // Every occurrence in the log is counted, so naming the interface again, even within the same
    // line, would fail this.
    EXPECT_EQ(n, 1u) << log;
    EXPECT_TRUE(has(log, "\"a/b\"")) << log;
}

} // namespace
