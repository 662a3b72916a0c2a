// The routing daemons' files built in-process from a private settings
// store: the whole text for tables of settings, the user's own texts kept
// as they are, and hostile values that must never add a line or a
// directive. The daemons themselves read these files in the system tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "nvram.h"
#include "parse.h"
#include "quote.h"
#include "routing.h"
#include "settings.h"
#include "utils.h"
#include "support/private_store.h"

namespace {

// Its root directory also holds the scratch files that the vtysh test writes.
PrivateStore g_store("routing_unit");

using Settings = std::vector<std::pair<const char *, const char *>>;

// A LAN on br0 and a WAN on vlan2 with addresses.
void load(const Settings &extra)
{
    // Tests call this several times in one body, so the store is emptied first: a case sees the
    // defaults below and its own settings, nothing from the case before.
    nvram_clear();
    setting_log_reset();
    for (const auto &kv : Settings{{"lan_ifname", "br0"},
                                   {"lan_ipaddr", "192.168.1.1"},
                                   {"lan_netmask", "255.255.255.0"},
                                   {"wan_proto", "dhcp"},
                                   {"wan_ifname", "vlan2"},
                                   {"wan_ipaddr", "10.0.0.2"},
                                   {"wan_netmask", "255.255.255.0"}})
        nvram_set(kv.first, kv.second);
    // Written after the defaults so that a case can replace one: {"wan_proto", "disabled"}
    // overrides "dhcp".
    for (const auto &kv : extra)
        nvram_set(kv.first, kv.second);
}

// Folds the return code into the text: "-" stands for a refused file, which lets a table hold one
// expected string for either outcome.
std::string ripd()
{
    std::string t;
    return ripd_conf_text(t) == 0 ? t : "-";
}

// Same convention as ripd(): a nonzero return gives "-", whatever was left in the text.
std::string bgpd()
{
    std::string t;
    return bgpd_conf_text(t) == 0 ? t : "-";
}

} // namespace

TEST(RoutingConf, RipdByVersionsSentAndReceived)
{
    // The settings go on top of the defaults of load(), so a row names only what differs from a
    // plain LAN and WAN.
    struct Case {
        Settings set;
        const char *want;
    };
    // A version of "0" writes no version line and instead puts the deny-all list "private" on that
    // interface, "out" for tx and "in" for rx. In the first row dr_wan_tx is 0, so vlan2 gets only
    // its receive line and "private out". The access-list line itself is written even when no
    // distribute-list uses it.
    const Case cases[] = {
        {{{"dr_lan_tx", "2"}, {"dr_lan_rx", "2"}, {"dr_wan_tx", "0"}, {"dr_wan_rx", "1 2"}},
         "router rip\n  network br0\n  network vlan2\nredistribute connected\n"
         "interface br0\n  ip rip send version 2\n  ip rip receive version 2\n"
         "interface vlan2\n  ip rip receive version 1 2\n"
         "router rip\n  distribute-list private out vlan2\naccess-list private deny any\n"},
        // No WAN: only the LAN, which neither sends nor takes routes.
        {{{"wan_proto", "disabled"}, {"dr_lan_tx", "0"}, {"dr_lan_rx", "0"}},
         "router rip\n  network br0\nredistribute connected\ninterface br0\nrouter rip\n"
         "  distribute-list private out br0\n  distribute-list private in  br0\naccess-list private deny any\n"},
        // Unset and malformed versions leave the daemon's defaults, but for
        // routes from the WAN: none is taken unless the setting asks.
        {{{"dr_lan_tx", "3"}, {"dr_wan_rx", "2\npassword x"}},
         "router rip\n  network br0\n  network vlan2\nredistribute connected\ninterface br0\ninterface vlan2\n"
         "router rip\n  distribute-list private in  vlan2\naccess-list private deny any\n"},
        {{},
         "router rip\n  network br0\n  network vlan2\nredistribute connected\ninterface br0\ninterface vlan2\n"
         "router rip\n  distribute-list private in  vlan2\naccess-list private deny any\n"},
        // The WAN face is the LAN bridge: named once.
        {{{"wan_ifname", "br0"}, {"dr_lan_tx", "1"}},
         "router rip\n  network br0\nredistribute connected\ninterface br0\n  ip rip send version 1\n"
         "router rip\naccess-list private deny any\n"},
        {{{"ripd_copt", "1"}, {"ripd_conf", "router rip\n network 10.0.0.0/8\n"}},
         "router rip\n network 10.0.0.0/8\n"},
        {{{"lan_ifname", "br0\npassword x"}}, "-"},
    };
    for (const Case &c : cases) {
        // A bad version costs only its own line, but a bad LAN name, as in the last row, refuses
        // the whole file and yields "-".
        load(c.set);
        EXPECT_EQ(ripd(), c.want);
    }
}

TEST(RoutingConf, BgpdNetworksAsPrefixLengths)
{
    load({{"routing_bgp_as", "65001"}, {"routing_bgp_neighbor_ip", "10.0.0.1"}, {"routing_bgp_neighbor_as", "65002"}});
    EXPECT_EQ(bgpd(), "router bgp 65001\n  network 192.168.1.1/24\n  network 10.0.0.2/24\n"
                      "neighbor 10.0.0.1 remote-as 65002\naccess-list all permit any\n");
    struct Case {
        Settings set;
        const char *want;
    };
    const Case cases[] = {
        {{{"routing_bgp_as", "4200000000"}, {"routing_bgp_neighbor_ip", "2001:db8::1"},
          {"routing_bgp_neighbor_as", "65002"}, {"wan_proto", "disabled"}},
         "router bgp 4200000000\n  network 192.168.1.1/24\nneighbor 2001:db8::1 remote-as 65002\n"
         "access-list all permit any\n"},
        // A peer without a usable address or AS is left out; no WAN
        // address, no WAN network.
        {{{"routing_bgp_as", "65001"}, {"routing_bgp_neighbor_ip", "10.0.0.1 password x"},
          {"routing_bgp_neighbor_as", "65002"}, {"wan_ipaddr", "0.0.0.0"}},
         "router bgp 65001\n  network 192.168.1.1/24\naccess-list all permit any\n"},
        {{{"routing_bgp_as", "65001"}, {"routing_bgp_neighbor_ip", "10.0.0.1"},
          {"routing_bgp_neighbor_as", "65002\nneighbor 6.6.6.6 remote-as 1"}, {"wan_netmask", "255.0.255.0"}},
         "router bgp 65001\n  network 192.168.1.1/24\naccess-list all permit any\n"},
        {{{"routing_bgp_as", "65001 x"}}, "-"},
        {{{"routing_bgp_as", "0"}}, "-"},
        {{}, "-"},
        {{{"bgpd_copt", "1"}, {"bgpd_conf", "router bgp 7\n"}}, "router bgp 7\n"},
    };
    for (const Case &c : cases) {
        // Must come before bgpd(), which reads the store as it is at that moment.
        load(c.set);
        EXPECT_EQ(bgpd(), c.want);
    }
}

TEST(RoutingConf, Ospf6dInterfacesJoinTheBackbone)
{
    // Each WDS link tests one rule. The first is complete. The second has a line break in its
    // description and a cost of -1, so it keeps its interface block with an empty "! WDS: "
    // comment and no cost line. The third is disabled, and the fourth has a space in its interface
    // name; both vanish.
    load({{"wlan0_br1_enable", "1"},   {"wlan0_mode", "ap"},        {"wlan0_wds1_enable", "1"},
          {"wlan0_wds1_if", "wds0.1"}, {"wlan0_wds1_desc", "roof"}, {"wlan0_wds1_ospf", "10"},
          {"wlan0_wds2_enable", "1"},  {"wlan0_wds2_if", "wds0.2"}, {"wlan0_wds2_desc", "x\ninterface evil"},
          {"wlan0_wds2_ospf", "-1"},   {"wlan0_wds3_enable", "0"},  {"wlan0_wds3_if", "wds0.3"},
          {"wlan0_wds4_enable", "1"},  {"wlan0_wds4_if", "wds 4"},  {"wl_wds2_ospf", "-1"},
          {"wl_wds2_if", "wds0.2"},    {"wl_wds3_ospf", "5"},       {"wl_wds3_if", "wds0.3"},
          {"zebra_log", "1"}});
    // Two families of keys feed this text. Under wlan0_wds2_ospf a -1 means no cost line, while
    // under wl_wds2_ospf it makes the interface passive, hence the second block for wds0.2. The
    // value 5 in wl_wds3_ospf writes nothing.
    EXPECT_EQ(ospf6d_conf_text(1), "!\n!\n!\n!\n"
                                   "interface br0\n ipv6 ospf6 area 0.0.0.0\n!\n"
                                   "interface vlan2\n ipv6 ospf6 area 0.0.0.0\n"
                                   "!\n! 'Subnet' WDS bridge\ninterface br1\n ipv6 ospf6 area 0.0.0.0\n"
                                   "!\n! WDS: roof\ninterface wds0.1\n ipv6 ospf6 area 0.0.0.0\n ipv6 ospf6 cost 10\n"
                                   "!\n! WDS: \ninterface wds0.2\n ipv6 ospf6 area 0.0.0.0\n"
                                   "!\n"
                                   "interface wds0.2\n ipv6 ospf6 passive\n!\n"
                                   "router ospf6\n redistribute kernel\n redistribute connected\n redistribute static\n"
                                   "!\nlog file /var/log/ospf6.log\n!\nline vty\n!\n");
    // The radios' links only for radios that exist.
    load({{"wan_proto", "disabled"}, {"wlan0_br1_enable", "1"}});
    // With the count at 0 the br1 block is gone although wlan0_br1_enable is still 1. No zebra_log
    // means no "log file" line.
    EXPECT_EQ(ospf6d_conf_text(0), "!\n!\n!\n!\ninterface br0\n ipv6 ospf6 area 0.0.0.0\n!\n"
                                   "router ospf6\n redistribute kernel\n redistribute connected\n redistribute static\n"
                                   "!\nline vty\n!\n");
}

TEST(RoutingConf, OspfdNamesAddressedInterfacesOnce)
{
    // The interfaces differ in one point each: eth2 is bridged and gets no line, eth3 has a broken
    // netmask and so an interface line but no network, and br0 repeats the LAN address, which must
    // not be listed twice. br1 has no br1_bridged key.
    load({{"eth1_bridged", "0"},         {"eth1_ipaddr", "172.16.0.1"},      {"eth1_netmask", "255.255.0.0"},
          {"eth2_bridged", "1"},         {"eth2_ipaddr", "1.2.3.4"},         {"eth2_netmask", "255.0.0.0"},
          {"etherip0_bridged", "0"},     {"etherip0_ipaddr", "10.9.9.1"},    {"etherip0_netmask", "255.255.255.0"},
          {"br1_ipaddr", "192.168.2.1"}, {"br1_netmask", "255.255.255.0"},   {"br0_bridged", "0"},
          {"br0_ipaddr", "192.168.1.1"}, {"br0_netmask", "255.255.255.0"},   {"eth3_bridged", "0"},
          {"eth3_ipaddr", "10.3.0.1"},   {"eth3_netmask", "255.255.0.0\nx"}, {"router_name", "tavrel"},
          {"ospfd_default_route", "1"}});
    EXPECT_EQ(ospfd_conf_text("lo br0 vlan2 eth1 eth2 etherip0 eth3 br1 bad\"name", "br0 br1"),
              "interface br0\ninterface vlan2\ninterface eth1\ninterface eth3\ninterface br1\n"
              "router ospf\n passive-interface lo\n passive-interface br0:0\n ospf router-id 192.168.1.1\n"
              " redistribute kernel metric-type 1\n redistribute connected metric-type 1\n"
              " redistribute static metric-type 1\n"
              " network 192.168.1.1/24 area 0.0.0.0\n network 10.0.0.2/24 area 0.0.0.0\n"
              " network 172.16.0.1/16 area 0.0.0.0\n network 10.9.9.1/24 area 0.0.0.0\n"
              " network 192.168.2.1/24 area 0.0.0.0\n"
              " default-information originate\nhostname tavrel\n!\nline vty\n!\n");
    // A space makes the router name unusable, so no hostname line is written.
    load({{"zebra_log", "1"}, {"router_name", "bad name"}, {"wan_ipaddr", ""}});
    // The empty WAN address removes both the network line and the interface line of vlan2. Without
    // ospfd_default_route the default route is turned off by an explicit "no" line.
    EXPECT_EQ(ospfd_conf_text("lo br0 vlan2", "br0"),
              "interface br0\nrouter ospf\n passive-interface lo\n passive-interface br0:0\n"
              " ospf router-id 192.168.1.1\n redistribute kernel metric-type 1\n"
              " redistribute connected metric-type 1\n redistribute static metric-type 1\n"
              " network 192.168.1.1/24 area 0.0.0.0\n no default-information originate\n"
              "!\nlog file /var/log/ospf.log\n!\nline vty\n!\n");
    // With ospfd_copt at 1 the stored text is returned as it is, and the interface lists play no
    // part.
    load({{"ospfd_copt", "1"}, {"ospfd_conf", "router ospf\n"}});
    EXPECT_EQ(ospfd_conf_text("br0", "br0"), "router ospf\n");
}

// The richest files of the tests above, as frr's own parser reads them
// (the radios' WDS links exist only here: the sandbox has no radios).
TEST(RoutingConf, VtyshAcceptsTheRichestFiles)
{
    // The shell returns a nonzero status when it cannot find the program, so this also covers a
    // machine where frr is not installed.
    if (system("vtysh --help >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no vtysh: install frr (scripts/deps.sh)";
    // One set of settings serves all four daemons, because all the texts are built from this
    // single load before the first check runs.
    load({{"wlan0_br1_enable", "1"},    {"wlan0_mode", "ap"},           {"wlan0_wds1_enable", "1"},
          {"wlan0_wds1_if", "wds0.1"},  {"wlan0_wds1_desc", "roof"},    {"wlan0_wds1_ospf", "10"},
          {"wl_wds2_ospf", "-1"},       {"wl_wds2_if", "wds0.2"},       {"zebra_log", "1"},
          {"eth1_bridged", "0"},        {"eth1_ipaddr", "172.16.0.1"},  {"eth1_netmask", "255.255.0.0"},
          {"router_name", "tavrel"},    {"ospfd_default_route", "1"},   {"routing_bgp_as", "65001"},
          {"routing_bgp_neighbor_ip", "2001:db8::1"}, {"routing_bgp_neighbor_as", "65002"},
          {"dr_lan_tx", "1 2"},         {"dr_lan_rx", "0"},             {"dr_wan_tx", "0"},
          {"dr_wan_rx", "1"}});
    const std::pair<const daemon_desc *, std::string> files[] = {
        {&ripd_desc, ripd()},
        {&bgpd_desc, bgpd()},
        {&ospf6d_desc, ospf6d_conf_text(1)},
        {&ospfd_desc, ospfd_conf_text("lo br0 vlan2 eth1", "br0")},
    };
    // Both paths are reused for every daemon, each round writing over the file of the one before.
    std::string path = g_store.root + "/check.conf", report = g_store.root + "/check.out";
    for (const auto &[desc, text] : files) {
        SCOPED_TRACE(desc->tag);
        // Has to stop the test: after a failed write the check would read the previous daemon's
        // file and report on the wrong text.
        ASSERT_EQ(write_file(path.c_str(), text), 0);
        std::string out;
        int st = daemon_check(*desc, path.c_str(), report.c_str());
        // The report only explains a failure; the verdict is the status that daemon_check
        // returned.
        read_file(report.c_str(), out);
        EXPECT_EQ(st, 0) << out << "\n" << text;
    }
}

// A stored copy of an earlier file already has the log line: storing and
// restarting again and again keeps the file as it is.
TEST(RoutingConf, ZebraLogLineOnceAcrossStoreAndRestart)
{
    // The stored text has no log line yet, so one is put in front of it.
    load({{"zebra_copt", "1"}, {"zebra_log", "1"}, {"zebra_conf", "hostname r\n"}});
    std::string first = zebra_conf_text();
    EXPECT_EQ(first, "log file /var/log/zebra.log\nhostname r\n");
    for (int i = 0; i < 3; i++) {
        // Stores the output as the next input, as a save from the settings would. Were the line
        // added without looking for it, three rounds would leave four copies. The temporary string
        // lives until the call returns, so its c_str() holds.
        nvram_set("zebra_conf", zebra_conf_text().c_str());
        EXPECT_EQ(zebra_conf_text(), first);
    }
    // Here the log line is last and has no line end. It must still be recognised, and the text
    // comes back without even a newline added.
    load({{"zebra_copt", "1"}, {"zebra_log", "1"}, {"zebra_conf", "hostname r\nlog file /var/log/zebra.log"}});
    EXPECT_EQ(zebra_conf_text(), "hostname r\nlog file /var/log/zebra.log");
    // With zebra_copt at 0 the stored text is returned without the log line, although zebra_log is
    // 1.
    load({{"zebra_copt", "0"}, {"zebra_log", "1"}, {"zebra_conf", "hostname r\n"}});
    EXPECT_EQ(zebra_conf_text(), "hostname r\n");
}

TEST(RoutingConf, OlsrdFileFromTheSettings)
{
    // An interface entry is a name and nine numbers joined by ">", with a space between entries:
    // eight times, then the link quality multiplier. The multiplier 1e3 of eth1 is no plain
    // decimal, and that one bad number drops the whole entry, so only wlan0 and eth2 are expected.
    load({{"olsrd_pollsize", "0.1"},
          {"olsrd_redundancy", "2"},
          {"olsrd_coverage", "7"},
          {"olsrd_lqfisheye", "1"},
          {"olsrd_lqaging", "0.1"},
          {"olsrd_hysteresis", "0"},
          {"olsrd_lqlevel", "2"},
          {"olsrd_interfaces", "wlan0>2.0>20.0>5.0>300.0>5.0>300.0>5.0>300.0>1.0 "
                               "eth1>2.0>20.0>5.0>300.0>5.0>300.0>5.0>300.0>1e3 "
                               "eth2>2>20>5>300>5>300>5>300>0.5"},
          {"olsrd_hna", "10.1.0.0 255.255.0.0\n10.2.0.0 255.255.255.0"}});
    // The 9 in the parameter is not enforced, since an array parameter is only a pointer: callers
    // must pass nine strings.
    auto iface = [](const char *name, const char *const v[9]) {
        std::string s = std::string("Interface \"") + name + "\"\n{\n";
        // In the order of the numbers in the setting; the ninth has its own line format below.
        const char *keys[] = {"HelloInterval", "HelloValidityTime", "TcInterval", "TcValidityTime",
                              "MidInterval",   "MidValidityTime",   "HnaInterval", "HnaValidityTime"};
        for (int i = 0; i < 8; i++)
            s += std::string("\t") + keys[i] + "\t" + v[i] + "\n";
        return s + "\tLinkQualityMult\tdefault\t" + v[8] + "\n}\n";
    };
    const char *const w0[] = {"2.0", "20.0", "5.0", "300.0", "5.0", "300.0", "5.0", "300.0", "1.0"};
    // Kept as text because the file must repeat the numbers as they were typed: "2" stays "2" and
    // does not become "2.0".
    const char *const e2[] = {"2", "20", "5", "300", "5", "300", "5", "300", "0.5"};
    EXPECT_EQ(olsrd_conf_text(),
              "DebugLevel\t0\nIpVersion\t4\nAllowNoInt\tyes\nPollrate\t0.1\nTcRedundancy\t2\nMprCoverage\t7\n"
              "MainIp 192.168.1.1\nSmartGateway no\nLinkQualityFishEye\t1\nLinkQualityAging\t0.1\n"
              "LinkQualityAlgorithm    \"etx_ff\"\nUseHysteresis\tno\nLinkQualityLevel\t2\n"
              "LoadPlugin \"olsrd_dyn_gw.so\"\n{\n"
              "\tPlParam \"ping\"\t\"8.8.8.8\"\tPlParam \"ping\"\t\"8.8.4.4\"\tPlParam \"ping\"\t\"141.1.1.1\"}\n"
              "LoadPlugin \"olsrd_httpinfo.so\"\n{\n\tPlParam \"port\"\t\"8080\"\n\tPlParam \"Host\"\t\"127.0.0.1\"\n"
              "\tPlParam \"Net\"\t\"192.168.1.0 255.255.255.0\"\n}\n"
              "IpcConnect\n{\n\tMaxConnections\t1\n\tHost\t127.0.0.1\n\tNet\t192.168.1.0 255.255.255.0\n}\n" +
                  iface("wlan0", w0) + iface("eth2", e2) +
                  "Hna4{\n10.1.0.0 255.255.0.0\n10.2.0.0 255.255.255.0\n}\n");

    // Smart gateway and hysteresis; unset numbers leave the daemon's defaults.
    load({{"olsrd_smartgw", "1"}, {"olsrd_hysteresis", "1"}, {"olsrd_lqlevel", "2"}});
    std::string t = olsrd_conf_text();
    // The line breaks on both sides make sure it is a whole line and not part of another.
    EXPECT_NE(t.find("\nRtTable auto\n"), std::string::npos);
    EXPECT_NE(t.find("SmartGatewayUplink \"both\"\nSmartGatewayUplinkNAT yes\nSmartGatewaySpeed 128 1024\n"),
              std::string::npos);
    EXPECT_EQ(t.find("SmartGateway no"), std::string::npos);
    // Hysteresis forces the level to 0 although 2 is stored. With it off, as in the first half,
    // the stored 2 is written.
    EXPECT_NE(t.find("UseHysteresis\tyes\nLinkQualityLevel\t0\n"), std::string::npos);
    for (const char *absent : {"Pollrate", "TcRedundancy", "MprCoverage", "LinkQualityFishEye", "LinkQualityAging",
                               "Interface", "Hna4"})
        EXPECT_EQ(t.find(absent), std::string::npos) << absent;
}

TEST(RoutingConf, OlsrdPluginsOnlyFromTheLibraryDirectory)
{
    // A plugin is accepted as a bare file name or as a file directly in /usr/lib. Starting with
    // /usr/lib is not enough: a further slash after it, in "../../tmp" or "sub/", is refused. The
    // keyword counts in any letter case and anywhere on a line, but not after a "#" that starts a
    // comment. A keyword without a complete, quoted, non-empty name is refused too.
    const struct {
        const char *text;
        int ok;
    } cases[] = {
        {"LoadPlugin \"olsrd_txtinfo.so.1.1\"\n{\n}\n", 1},
        {"LoadPlugin \"/usr/lib/olsrd_txtinfo.so.1.1\"\n", 1},
        {"# LoadPlugin \"/tmp/x.so\"\nDebugLevel 0\n", 1},
        {"DebugLevel 0 # loadplugin /tmp/x.so\n", 1},
        {"", 1},
        {"LoadPlugin \"/tmp/evil.so\"\n", 0},
        {"LoadPlugin \"/usr/lib/../../tmp/evil.so\"\n", 0},
        {"LoadPlugin \"/usr/lib/sub/x.so\"\n", 0},
        {"loadplugin \"../evil.so\"\n", 0},
        {"LOADPLUGIN\t\"./evil.so\"\n", 0},
        {"LoadPlugin /tmp/x.so\n", 0},
        {"Interface \"eth0\" { } LoadPlugin \"/tmp/x.so\"\n", 0},
        {"LoadPlugin \"olsrd_ok.so\"\nLoadPlugin \"/var/x.so\"\n", 0},
        {"LoadPlugin \"unterminated\n", 0},
        {"LoadPlugin \"\"\n", 0},
        // A '#' inside a string starts no comment, and a string may run over
        // a line end: neither hides the LoadPlugin that follows.
        {"Interface \"#\" { } LoadPlugin \"/tmp/x.so\" { }\n", 0},
        {"Interface \"x\n#\" LoadPlugin \"/tmp/x.so\" { }\n", 0},
        {"Interface \"#\" { }\nLoadPlugin \"olsrd_ok.so\" { }\n", 1},
        {"LoadPlugin\"/tmp/x.so\"\n", 0},
        {"LoadPlugin\n", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(olsrd_plugins_fixed(c.text), c.ok) << c.text;

    // No separate switch is set here: a stored olsrd_conf whose plugins pass is used byte for
    // byte.
    const char *mine = "DebugLevel 1\nLoadPlugin \"olsrd_txtinfo.so.1.1\"\n{\n}\n";
    load({{"olsrd_conf", mine}});
    EXPECT_EQ(olsrd_conf_text(), mine);
    // One bad plugin rejects the whole stored text; it is not cut out of it.
    load({{"olsrd_conf", "DebugLevel 1\nLoadPlugin \"/tmp/evil.so\"\n{\n}\n"}});
    std::string t = olsrd_conf_text();
    EXPECT_EQ(t.find("/tmp/"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The stored text begins with "DebugLevel 1", the generated one with "DebugLevel", a tab and
    // 0.
    EXPECT_EQ(t.rfind("DebugLevel\t0\n", 0), 0u) << "the generated file in its place";
}

// Every value a file takes from the settings, each hostile at once: no
// file gains a directive, and every value that was refused is simply
// missing (the rest of the file stands).
TEST(RoutingConf, HostileValuesAddNoDirective)
{
    // Starts with a line break, so a value copied unchecked would open a line of its own. The
    // words "password" and "evil" are what the loop below looks for.
    const char *evil = "\npassword evil";
    // The valid entries in between, such as wlan0_mode and the enable flags, are needed to reach
    // the hostile ones: a disabled link would never have its name or description read.
    std::vector<std::pair<std::string, std::string>> hostile = {
        {"wan_ifname", "vlan2 password evil"},
        {"dr_lan_tx", std::string("2") + evil},
        {"dr_wan_rx", std::string("1 2") + evil},
        {"routing_bgp_neighbor_ip", std::string("10.0.0.1") + evil},
        {"routing_bgp_neighbor_as", std::string("65002") + evil},
        {"wan_netmask", std::string("255.255.255.0") + evil},
        {"wlan0_mode", "ap"},
        {"wlan0_wds1_enable", "1"},
        {"wlan0_wds1_if", std::string("wds0.1") + evil},
        {"wlan0_wds2_enable", "1"},
        {"wlan0_wds2_if", "wds0.2"},
        {"wlan0_wds2_desc", std::string("roof") + evil},
        {"wlan0_wds2_ospf", std::string("5") + evil},
        {"wl_wds1_ospf", "-1"},
        {"wl_wds1_if", "wds0.1!password"},
        {"router_name", std::string("r") + evil},
        {"eth1_bridged", "0"},
        {"eth1_ipaddr", std::string("172.16.0.1") + evil},
        {"eth1_netmask", "255.255.0.0"},
        {"olsrd_pollsize", "0.1\nLoadPlugin \"/tmp/evil.so\""},
        {"olsrd_lqaging", "1 password"},
        {"olsrd_coverage", "7\npassword evil"},
        {"olsrd_interfaces", "wlan0\"\nLoadPlugin>2>2>2>2>2>2>2>2>1 eth1>2\n>2>2>2>2>2>2>2>1"},
        {"olsrd_hna", "10.1.0.0 255.255.0.0\nLoadPlugin \"/tmp/evil.so\""},
    };
    // Comes first because load() empties the store. The local AS stays valid, as bgpd would
    // otherwise refuse the whole file and its peer and network values would go untested.
    load({{"routing_bgp_as", "65001"}, {"routing_bgp_neighbor_as", "65002"}});
    for (const auto &kv : hostile)
        nvram_set(kv.first.c_str(), kv.second.c_str());
    // The order matters: the checks after the loop pick ripd, ospf6d and olsrd by the indexes 0, 2
    // and 4.
    std::vector<std::pair<const char *, std::string>> files = {
        {"ripd", ripd()},
        {"bgpd", bgpd()},
        {"ospf6d", ospf6d_conf_text(1)},
        {"ospfd", ospfd_conf_text("lo br0 vlan2 eth1", "br0")},
        {"olsrd", olsrd_conf_text()},
    };
    for (const auto &[name, text] : files) {
        SCOPED_TRACE(name);
        // Rules out "-" and empty texts, which contain none of the words searched for and would
        // pass the checks below.
        EXPECT_GT(text.size(), 20u) << "the file stands without the refused values";
        EXPECT_EQ(text.find("password"), std::string::npos) << text;
        EXPECT_EQ(text.find("evil"), std::string::npos) << text;
        EXPECT_EQ(text.find('\r'), std::string::npos);
    }
    // The generated file loads plugins of its own by bare name, so only a name that begins with a
    // slash betrays the injected one.
    EXPECT_EQ(files[4].second.find("LoadPlugin \"/"), std::string::npos);
    // Both entries are dropped whole, one for its name and the other for the line break in its
    // first number.
    EXPECT_EQ(files[4].second.find("Interface"), std::string::npos);
    // The well-formed values beside them still make their lines.
    EXPECT_NE(files[2].second.find("interface wds0.2\n ipv6 ospf6 area 0.0.0.0\n!\n"), std::string::npos);
    // With the WAN name refused there is no vlan2 line and no filter for it, and the bad dr_lan_tx
    // leaves br0 without a version line.
    EXPECT_EQ(files[0].second, "router rip\n  network br0\nredistribute connected\ninterface br0\nrouter rip\n"
                               "access-list private deny any\n");
}

TEST(RoutingConf, DecimalsAndCommentsThroughTheTypedLayer)
{
    // Each row is tried against the range 0 to 300. Digits are required on both sides of a point,
    // and signs, exponents, spaces, hex and a comma as the point are refused, even where the C
    // library's strtod would take them. "300.5" shows that the fraction counts towards the limit.
    const struct {
        const char *text;
        int ok;
    } cases[] = {
        {"0.1", 1},  {"5", 1},      {"20.0", 1},     {"299.000000001", 1}, {"-1", 0},     {"1e3", 0},
        {" 1", 0},   {"1 ", 0},     {"1.", 0},       {".5", 0},            {"1.2.3", 0},  {"0x10", 0},
        {"nan", 0},  {"inf", 0},    {"", 0},         {"1234567890", 0},    {"1,5", 0},    {"2\n", 0},
        {"301", 0},  {"300.5", 0},
    };
    for (const auto &c : cases) {
        // Lies outside 0 to 300, so no accepted text could produce it and a changed value is
        // noticed.
        double v = -7;
        EXPECT_EQ(parse_decimal(c.text, 0, 300, &v) == 0, bool(c.ok)) << c.text;
        if (!c.ok) {
            EXPECT_EQ(v, -7) << "untouched";
        }
    }
    double v;
    // An assertion, because v has no value until the parse succeeds.
    ASSERT_EQ(parse_decimal("0.25", 0, 1, &v), 0);
    EXPECT_DOUBLE_EQ(v, 0.25);
    EXPECT_EQ(frr_comment_ok("roof link, north"), 1);
    // A line break would end the comment and turn the rest into a directive.
    EXPECT_EQ(frr_comment_ok("a\nb"), 0);
    // Length is limited too: 256 characters are too many.
    EXPECT_EQ(frr_comment_ok(std::string(256, 'a').c_str()), 0);
}
