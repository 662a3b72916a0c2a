// /tmp/dnsmasq.conf built in-process from a private settings store: the lines
// each combination of settings must give, and the real dnsmasq accepting
// every file (`dnsmasq --test`). Hostile values must leave a file the daemon
// accepts with no directive they could have added.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "defaults.h"
#include "nvram.h"
#include "services.h"
#include "utils.h"
#include "support/factory_settings.h"
#include "support/private_store.h"

namespace {

// Must stay above g_root: objects in one source file are initialised in order of definition, and
// g_root binds to a member of this one.
PrivateStore g_store("dnsmasq_unit");
const std::string &g_root = g_store.root;

// The factory defaults plus a LAN as the LAN bring-up leaves it.
void load_settings(const Settings &extra) { load_factory_settings(extra); }

// Splits at line breaks and drops them. A final break adds no empty last entry, so "a\nb\n" and
// "a\nb" both give two lines; a blank line in the middle stays as an empty string, and empty text
// gives an empty list.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

// Compares whole lines, so "interface=br0" is not found in a file that says "interface=br0,br1".
// The cases rely on this to pin down complete lists.
bool has_line(const std::string &text, const std::string &line)
{
    for (const std::string &l : lines_of(text))
        if (l == line)
            return true;
    return false;
}

// The option names a file uses ("dhcp-range" of "dhcp-range=...").
std::set<std::string> option_names(const std::string &text)
{
    // A line without "=" such as "enable-ra" goes in whole, since find then gives npos and substr
    // takes everything. A blank line would go in as an empty name, which the tests that compare
    // against a fixed set of names would report.
    std::set<std::string> out;
    for (const std::string &l : lines_of(text))
        out.insert(l.substr(0, l.find('=')));
    return out;
}

// dnsmasq --test on the text; the installed file paths point into the tree.
std::string dnsmasq_test(std::string text)
{
    // The text is taken by value, so this rewrite touches only the copy given to the daemon;
    // callers go on comparing and printing the generated text. Without it the check would depend
    // on a file installed under /etc of the machine running the tests.
    const std::string from = "conf-file=/etc/rfc6761.conf";
    size_t p = text.find(from);
    if (p != std::string::npos)
        text.replace(p, from.size(), "conf-file=" TAVREL_SOURCE_DIR "/files/etc/rfc6761.conf");
    std::string path = g_root + "/dnsmasq.conf";
    FILE *f = fopen(path.c_str(), "w");
    // Any non-empty return counts as a failure for the callers, so a file that cannot be written
    // is reported the same way as one the daemon refuses.
    if (!f)
        return "cannot write " + path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    // The product's own runner: an argument vector, both outputs to a file.
    std::string report = g_root + "/dnsmasq.out";
    const char *argv[] = {"dnsmasq", "--test", "-C", path.c_str(), nullptr};
    int st = _evalpid(argv, (">" + report).c_str(), 30, nullptr);
    std::string out;
    read_file(report.c_str(), out);
    // On refusal the daemon's own words are returned, so the comparison with "" in the callers
    // prints them in the failure message.
    return st == 0 ? "" : out;
}

// One row of a table: the settings laid over the defaults, the lines the file must then hold and
// those it must not. Lines named in neither list are not compared, so a row stays valid when an
// unrelated part of the file changes.
struct Case {
    const char *name;
    Settings settings;
    std::vector<std::string> present;
    std::vector<std::string> absent; // whole lines, or "~text" for any line holding text
};

// Runs one row: loads its settings, builds the text once, looks for the listed lines and then has
// the daemon parse the same text. The expectations are non-fatal, so one run shows every wrong
// line of a row and still goes on to the following rows.
void check_case(const Case &c)
{
    SCOPED_TRACE(c.name);
    load_settings(c.settings);
    std::string text = dnsmasq_conf_text(0, nullptr);
    for (const std::string &l : c.present)
        EXPECT_TRUE(has_line(text, l)) << "missing line: " << l << "\n--- file:\n" << text;
    for (const std::string &l : c.absent) {
        // The "~" form searches the whole text, not single lines, and so also catches a value
        // inside a longer list: "~br2" fails on "interface=br0,br1,br2", where a whole-line
        // "interface=br2" would not.
        if (l[0] == '~')
            EXPECT_EQ(text.find(l.substr(1)), std::string::npos) << "unexpected text: " << l << "\n--- file:\n" << text;
        else
            EXPECT_FALSE(has_line(text, l)) << "unexpected line: " << l << "\n--- file:\n" << text;
    }
    EXPECT_EQ(dnsmasq_test(text), "") << text;
}

} // namespace

// The only comparison of a complete file here, including the order of its lines and its final line
// break. A deliberate change to what the defaults generate has to be made in the fixture as well.
TEST(DnsmasqConf, FactoryDefaultsMatchGoldenFile)
{
    load_settings({});
    std::string text = dnsmasq_conf_text(0, nullptr);
    FILE *f = fopen(TAVREL_SOURCE_DIR "/tests/fixtures/dnsmasq/defaults.conf", "r");
    ASSERT_TRUE(f);
    std::string want;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        want.append(buf, n);
    fclose(f);
    EXPECT_EQ(text, want);
    EXPECT_EQ(dnsmasq_test(text), "");
}

TEST(DnsmasqConf, SettingsCombinations)
{
    const Case cases[] = {
        {"main range inside one octet",
         {},
         {"interface=br0", "dhcp-lease-max=50", "dhcp-option=br0,3,192.168.1.1",
          "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m"},
         {}},
        {"range carrying into the next octet, /16 LAN",
         {{"dhcp_start", "192.168.1.200"}, {"dhcp_num", "100"}, {"lan_netmask", "255.255.0.0"}},
         {"dhcp-lease-max=100", "dhcp-range=br0,192.168.1.200,192.168.2.43,255.255.0.0,1440m"},
         {}},
        {"range carrying past a /24 ends at its last host",
         {{"dhcp_start", "192.168.1.200"}, {"dhcp_num", "100"}},
         {"dhcp-range=br0,192.168.1.200,192.168.1.254,255.255.255.0,1440m"},
         {"~192.168.2."}},
        {"extra range on 10.1.2.3/255.255.0.0",
         {{"mdhcpd_count", "1"}, {"mdhcpd", "br1>On>10>20>60"}, {"br1_ipaddr", "10.1.2.3"},
          {"br1_netmask", "255.255.0.0"}},
         {"interface=br0,br1", "dhcp-lease-max=70", "dhcp-option=br1,3,10.1.2.3",
          "dhcp-range=br1,10.1.0.10,10.1.0.29,255.255.0.0,60m"},
         {}},
        {"extra ranges: lease defaults to 3660, Off and unaddressed entries left out",
         {{"mdhcpd_count", "3"}, {"mdhcpd", "br1>On>100>50 br2>Off>10>10>60 br3>On>10>10>60"},
          {"br1_ipaddr", "192.168.5.1"}, {"br1_netmask", "255.255.255.0"}, {"br2_ipaddr", "192.168.6.1"},
          {"br2_netmask", "255.255.255.0"}},
         {"interface=br0,br1", "dhcp-lease-max=100", "dhcp-range=br1,192.168.5.100,192.168.5.149,255.255.255.0,3660m"},
         {"~br2", "~br3"}},
        {"extra range only, LAN DHCP off",
         {{"lan_proto", "static"}, {"mdhcpd_count", "1"}, {"mdhcpd", "br1>On>10>20>60"},
          {"br1_ipaddr", "10.1.2.3"}, {"br1_netmask", "255.255.0.0"}},
         {"dhcp-lease-max=20", "dhcp-range=br1,10.1.0.10,10.1.0.29,255.255.0.0,60m"},
         {"~dhcp-range=br0", "~dhcp-option=br0"}},
        {"static leases: static, 0 and empty give infinite; incomplete entries skipped",
         {{"static_leasenum", "5"},
          {"static_leases", "00:11:22:33:44:01=pc1=192.168.1.21=static 00:11:22:33:44:02=pc2=192.168.1.22=0 "
                            "00:11:22:33:44:03=pc3=192.168.1.23=30 00:11:22:33:44:04=pc4=192.168.1.24 "
                            "00:11:22:33:44:05==192.168.1.25=10 00:11:22:33:44:06=pc6=192.168.1.26=10"}},
         {"dhcp-lease-max=55", "dhcp-host=00:11:22:33:44:01,pc1,192.168.1.21,infinite",
          "dhcp-host=00:11:22:33:44:02,pc2,192.168.1.22,infinite", "dhcp-host=00:11:22:33:44:03,pc3,192.168.1.23,30m",
          "dhcp-host=00:11:22:33:44:04,pc4,192.168.1.24,infinite"},
         {"~192.168.1.25", "~pc6"}},
        {"static leases: a repeated address is left out, a repeated MAC or name kept",
         {{"static_leasenum", "4"},
          {"static_leases", "00:11:22:33:44:01=pc1=192.168.1.21= 00:11:22:33:44:02=pc2=192.168.1.21=30 "
                            "00:11:22:33:44:01=pc3=192.168.1.23= 00:11:22:33:44:04=pc3=192.168.1.24="}},
         {"dhcp-host=00:11:22:33:44:01,pc1,192.168.1.21,infinite", "dhcp-host=00:11:22:33:44:01,pc3,192.168.1.23,infinite",
          "dhcp-host=00:11:22:33:44:04,pc3,192.168.1.24,infinite"},
         {"~pc2", "~00:11:22:33:44:02"}},
        {"DHCP start in another subnet: the range starts at the first host address",
         {{"dhcp_start", "192.168.2.10"}},
         {"dhcp-range=br0,192.168.1.1,192.168.1.50,255.255.255.0,1440m"},
         {"~192.168.2."}},
        {"DHCP start on the network address", {{"dhcp_start", "192.168.1.0"}},
         {"dhcp-range=br0,192.168.1.1,192.168.1.50,255.255.255.0,1440m"}, {}},
        {"DHCP start on the broadcast address", {{"dhcp_start", "192.168.1.255"}},
         {"dhcp-range=br0,192.168.1.1,192.168.1.50,255.255.255.0,1440m"}, {}},
        {"DHCP start that is no address", {{"dhcp_start", "192.168.1"}},
         {"dhcp-range=br0,192.168.1.1,192.168.1.50,255.255.255.0,1440m"}, {}},
        {"DHCP start outside a /16 LAN",
         {{"dhcp_start", "10.0.0.5"}, {"lan_netmask", "255.255.0.0"}, {"dhcp_num", "10"}},
         {"dhcp-range=br0,192.168.0.1,192.168.0.10,255.255.0.0,1440m"}, {}},
        {"dnsmasq_options with cache-size= replaces the generated line and is appended",
         {{"dnsmasq_options", "cache-size=100\nlog-queries"}},
         {"cache-size=100", "log-queries", "dns-forward-max=150"},
         {"cache-size=1500"}},
        {"dnsmasq_options with dns-forward-max=",
         {{"dnsmasq_options", "dns-forward-max=300\n"}, {"dnsmasq_cachesize", "500"}},
         {"cache-size=500", "dns-forward-max=300"},
         {"dns-forward-max=150"}},
        {"leases in the settings store",
         {{"dhcpd_usenvram", "1"}},
         {"leasefile-ro", "dhcp-script=/etc/lease_update.sh"},
         {"~dhcp-leasefile"}},
        {"no DHCP on a static LAN",
         {{"lan_proto", "static"}, {"dnsmasq_enable", "1"}},
         {"interface=br0", "resolv-file=/tmp/resolv.dnsmasq", "bogus-priv"},
         {"~dhcp-range", "~dhcp-leasefile", "~dhcp-lease-max"}},
        {"no DHCP while the LAN takes its address by DHCP",
         {{"lan_dhcpaddr", "192.168.1.5"}},
         {},
         {"~dhcp-range"}},
        {"DHCP forwarder: LAN neither served by DNS nor DHCP",
         {{"dhcpfwd_enable", "1"}},
         {"interface="},
         {"~dhcp-range", "~br0"}},
        {"address form for the PPTP server",
         {{"pptpd_enable", "1"}, {"mdhcpd_count", "1"}, {"mdhcpd", "br1>On>10>20>60"}, {"br1_ipaddr", "10.1.2.3"},
          {"br1_netmask", "255.255.0.0"}, {"dnsmasq_addlisten", "10.9.9.9"}},
         {"listen-address=127.0.0.1,192.168.1.1,10.9.9.9,10.1.2.3"},
         {"~interface="}},
        {"address form without the LAN: the first extra range still gets its comma",
         {{"pptpd_enable", "1"}, {"dhcpfwd_enable", "1"}, {"mdhcpd_count", "1"}, {"mdhcpd", "br1>On>10>20>60"},
          {"br1_ipaddr", "10.1.2.3"}, {"br1_netmask", "255.255.0.0"}},
         {"listen-address=127.0.0.1,10.1.2.3"},
         {}},
        {"interface form without the LAN: first extra range after a tunnel",
         {{"dhcpfwd_enable", "1"}, {"oet_tunnels", "1"}, {"oet1_en", "1"}, {"mdhcpd_count", "1"},
          {"mdhcpd", "br1>On>10>20>60"}, {"br1_ipaddr", "10.1.2.3"}, {"br1_netmask", "255.255.0.0"}},
         {"interface=,oet1,br1"},
         {}},
        {"interface form without the LAN: first extra range alone",
         {{"dhcpfwd_enable", "1"}, {"mdhcpd_count", "1"}, {"mdhcpd", "br1>On>10>20>60"}, {"br1_ipaddr", "10.1.2.3"},
          {"br1_netmask", "255.255.0.0"}},
         {"interface=br1"},
         {}},
        {"empty dnsmasq_addlisten adds no dangling comma",
         {{"pptpd_enable", "1"}, {"dnsmasq_addlisten", ""}},
         {"listen-address=127.0.0.1,192.168.1.1"},
         {}},
        {"hotspot interface first, then the LAN",
         {{"chilli_enable", "1"}, {"chilli_interface", "wlan0"}},
         {"interface=wlan0,br0"},
         {}},
        {"hotspot owning the LAN interface",
         {{"hotss_enable", "1"}, {"hotss_interface", "br0"}, {"chilli_interface", "wlan0"}},
         {"interface=br0"},
         {"~wlan0"}},
        {"tunnels and extra interfaces",
         {{"oet_tunnels", "3"}, {"oet1_en", "1"}, {"oet2_en", "0"}, {"oet3_en", "1"}, {"dnsmasq_addif", "tap0"},
          {"dnsmasq_addifvpn", "tun2"}},
         {"interface=br0,oet1,oet3,tap0,tun2"},
         {}},
        {"switches",
         {{"dnsmasq_strict", "1"}, {"dnssec_proxy", "1"}, {"dnsmasq_rc", "1"}, {"dnsmasq_add_mac", "1"},
          {"auth_dnsmasq", "0"}, {"dnsmasq_no_dns_rebind", "0"}},
         {"strict-order", "proxy-dnssec", "dhcp-rapid-commit", "add-mac"},
         {"dhcp-authoritative", "stop-dns-rebind"}},
        {"domain and WINS",
         {{"wan_domain", "home.example"}, {"wan_get_domain", "isp.example"}, {"wan_wins", "192.168.1.9"}},
         {"domain=home.example", "dhcp-option=44,192.168.1.9"},
         {"~isp.example"}},
        {"domain from the WAN lease",
         {{"wan_get_domain", "isp.example"}},
         {"domain=isp.example"},
         {}},
        {"IPv6 SLAAC with ranges, infinite lease",
         {{"ipv6_enable", "1"}, {"dnsipv6_enable", "1"}, {"dnsipv6_rastate", "1"}, {"dnsipv6_leasetime", "0"},
          {"dnsipv6_interfaces", "br0 br1"}},
         {"dhcp-range=::1000,::ffff,constructor:br0,ra-names,slaac,infinite", "ra-param=br0,10,1800",
          "dhcp-range=::1000,::ffff,constructor:br1,ra-names,slaac,infinite", "ra-param=br1,10,1800", "enable-ra",
          "quiet-dhcp6", "quiet-ra"},
         {}},
        {"IPv6 stateless with lease minutes",
         {{"ipv6_enable", "1"}, {"dnsipv6_enable", "1"}, {"dnsipv6_rastate", "0"}},
         {"dhcp-range=::1000,::ffff,constructor:br0,ra-names,ra-stateless,1440m"},
         {}},
        {"IPv6 router advertisement only",
         {{"ipv6_enable", "1"}, {"dnsipv6_enable", "1"}, {"dnsipv6_rastate", "2"}},
         {"dhcp-range=::,constructor:br0,ra-only", "ra-param=br0,10,1800", "enable-ra"},
         {}},
        {"IPv6 block needs both switches",
         {{"ipv6_enable", "0"}, {"dnsipv6_enable", "1"}},
         {},
         {"enable-ra", "~constructor"}},
        {"DNS off: upstream servers handed out directly",
         {{"dns_dnsmasq", "0"}, {"wan_dns", "8.8.8.8 2001:4860:4860::8888 1.1.1.1"}, {"ipv6_enable", "1"},
          {"dnsipv6_enable", "1"}},
         {"port=0", "dhcp-option=option6:dns-server,[2001:4860:4860::8888]",
          "dhcp-option=option:dns-server,8.8.8.8,1.1.1.1"},
         {}},
        {"DNS off without IPv6 service: IPv4 servers only",
         {{"dns_dnsmasq", "0"}, {"wan_dns", "8.8.8.8 2001:4860:4860::8888"}},
         {"port=0", "dhcp-option=option:dns-server,8.8.8.8"},
         {"~option6"}},
        {"an extra range on an interface whose name reads as an address is left out, the LAN's stays",
         {{"mdhcpd_count", "2"}, {"mdhcpd", "cafe>On>10>20>60 br1>On>10>20>60"}, {"cafe_ipaddr", "10.2.0.1"},
          {"cafe_netmask", "255.255.0.0"}, {"br1_ipaddr", "10.1.2.3"}, {"br1_netmask", "255.255.0.0"}},
         {"dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m",
          "dhcp-range=br1,10.1.0.10,10.1.0.29,255.255.0.0,60m", "dhcp-lease-max=70"},
         {"~dhcp-range=cafe"}},
        {"a LAN whose name reads as an address serves no range, the file stays valid",
         {{"lan_ifname", "ab.cd"}},
         {"interface=ab.cd"},
         {"~dhcp-range="}},
        {"block lists and the encrypted-DNS redirect",
         {{"dnsmasq_ubnt_telemetry", "1"}, {"dns_redirectdot", "1"}},
         {"server=/trace.svc.ui.com/", "address=/use-application-dns.net/mask.icloud.com/mask-h2.icloud.com/"},
         {}},
    };
    // The dhcp-lease-max values in the rows add up the LAN count, the extra ranges really written
    // and static_leasenum. An extra range that is off or has no address adds nothing (50 + 50 =
    // 100 with br2 and br3 left out), but static leases count by the setting, not by the lines
    // written: 50 + 5 = 55 although the fifth entry is skipped for its missing name. A sixth entry
    // lies past static_leasenum and is never written.
    for (const Case &c : cases)
        check_case(c);
}

// Counts the file is built by walking: a huge one must neither keep the
// server from starting (billions of store reads) nor reach the file; sums
// of large counts stay a limit the daemon takes.
std::string many(const char *prefix, int n, const char *sep)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += (i ? sep : "") + std::string(prefix) + std::to_string(i);
    return out;
}

TEST(DnsmasqConf, HugeCountsStillGiveTheFile)
{
    // A count past its bound switches the whole walk off instead of being cut to the bound: tunnel
    // 1 and the br1 range are valid here and must still be missing, with the lease limit back at
    // 50. The last row adds three counts of 999999999, which make 2999999997 and do not fit an
    // int, so the limit must stop at 2147483647 rather than wrap to a negative number.
    const Case cases[] = {
        {"tunnel count past its bound, interface form",
         {{"oet_tunnels", "2147483647"}, {"oet1_en", "1"}},
         {"interface=br0"},
         {"~oet"}},
        {"tunnel count past its bound, address form",
         {{"pptpd_enable", "1"}, {"oet_tunnels", "2147483647"}, {"oet1_en", "1"}, {"oet1_ipaddr", "10.7.0.1"}},
         {"listen-address=127.0.0.1,192.168.1.1"},
         {"~10.7.0.1"}},
        {"extra range count past its bound",
         {{"mdhcpd_count", "999999999"}, {"mdhcpd", "br1>On>10>20>60"}, {"br1_ipaddr", "10.1.2.3"},
          {"br1_netmask", "255.255.0.0"}},
         {"interface=br0", "dhcp-lease-max=50"},
         {"~br1"}},
        {"lease limit of the largest counts",
         {{"dhcp_num", "999999999"}, {"static_leasenum", "999999999"}, {"mdhcpd_count", "1"},
          {"mdhcpd", "br1>On>10>999999999>60"}, {"br1_ipaddr", "10.1.2.3"}, {"br1_netmask", "255.255.0.0"}},
         {"dhcp-lease-max=2147483647"},
         {}},
    };
    for (const Case &c : cases)
        check_case(c);
}

// 200 valid interfaces or addresses are more than one line of the daemon
// can hold: the list goes on several lines, each item once.
TEST(DnsmasqConf, LongListsGoOnSeveralLines)
{
    // One row for each form of the listening line; pptpd_enable in extra selects the address form.
    // Each list is valid throughout, so any missing item was lost in the splitting and not by a
    // check of its value.
    struct Row {
        const char *key, *line;
        std::string list;
        Settings extra;
    } rows[] = {
        {"dnsmasq_addif", "interface=", many("vlan1", 200, ","), {}},
        {"dnsmasq_addlisten", "listen-address=", many("10.9.0.", 200, ","), {{"pptpd_enable", "1"}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.key);
        Settings s = r.extra;
        s.emplace_back(r.key, r.list.c_str());
        load_settings(s);
        // items collects what follows the option name on each matching line, which undoes the
        // split.
        std::string text = dnsmasq_conf_text(0, nullptr), items;
        int n = 0;
        for (const std::string &l : lines_of(text)) {
            // Holds for every line of the file, not just the list under test. The lists are far
            // longer: the 200 names with their commas take 1689 characters, the 200 addresses
            // 2089.
            EXPECT_LE(l.size(), 500u) << l;
            if (l.rfind(r.line, 0) == 0) {
                // n counts the matching lines, and the comma put in between them stands for the
                // one given up at each break.
                items += (n++ ? "," : "") + l.substr(strlen(r.line));
            }
        }
        // Without this the test would also pass on a single line, and the rejoining would prove
        // nothing.
        EXPECT_GT(n, 1);
        // The list must come back in one unbroken run, so an item dropped, repeated or moved at a
        // line break fails. The leading comma demands that something stands before it, here the
        // LAN's own name or address.
        EXPECT_NE(items.find("," + r.list), std::string::npos) << items;
        EXPECT_EQ(dnsmasq_test(text), "") << text;
    }
}

TEST(DnsmasqConf, OsTelemetryListInTableOrder)
{
    load_settings({{"dnsmasq_ms_telemetry", "1"}});
    std::string text = dnsmasq_conf_text(0, nullptr);
    std::vector<std::string> servers;
    // rfind with position 0 can only match at the very start, which makes it a prefix test that
    // does not search the rest of the line.
    for (const std::string &l : lines_of(text))
        if (l.rfind("server=/", 0) == 0)
            servers.push_back(l);
    // Fatal, because front and back below need a non-empty list. The exact count also means that
    // no other list may write a "server=/" line under these settings.
    ASSERT_EQ((int)servers.size(), dns_os_telemetry_count);
    EXPECT_EQ(servers.front(), std::string("server=/") + dns_os_telemetry_hosts[0] + "/");
    EXPECT_EQ(servers.back(), std::string("server=/") + dns_os_telemetry_hosts[dns_os_telemetry_count - 1] + "/");
    EXPECT_EQ(dnsmasq_test(text), "");
}

TEST(DnsmasqConf, BlockListsHoldOnlyHostNames)
{
    // insert reports false in its second member when the name is already there, which is how a
    // duplicate is found. The device list further down is checked for valid names only.
    std::set<std::string> seen;
    for (int i = 0; i < dns_os_telemetry_count; i++) {
        EXPECT_TRUE(dns_host_name_ok(dns_os_telemetry_hosts[i])) << dns_os_telemetry_hosts[i];
        EXPECT_TRUE(seen.insert(dns_os_telemetry_hosts[i]).second) << "twice: " << dns_os_telemetry_hosts[i];
    }
    for (int i = 0; i < dns_device_telemetry_count; i++)
        EXPECT_TRUE(dns_host_name_ok(dns_device_telemetry_hosts[i])) << dns_device_telemetry_hosts[i];
}

TEST(DnsmasqConf, StaticLeasesGoToTheHostTable)
{
    // The leases must show up in the vector as well as in the file. The first has an empty lease
    // field and the second a time of 5, and neither affects the name and address stored.
    load_settings({{"static_leasenum", "2"},
                   {"static_leases", "00:11:22:33:44:01=pc1=192.168.1.21= 00:11:22:33:44:02=pc2=192.168.1.22=5"}});
    std::vector<dnsmasq_static_host> hosts;
    dnsmasq_conf_text(0, &hosts);
    // Fatal, so that the indexing below cannot run past a shorter list.
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].name, "pc1");
    EXPECT_EQ(hosts[0].ip, "192.168.1.21");
    EXPECT_EQ(hosts[1].name, "pc2");
}

// The first argument selects where the lease file lives: 1 puts it under /jffs, 0 under /tmp. The
// other tests pass 0.
TEST(DnsmasqConf, LeaseLocation)
{
    load_settings({});
    EXPECT_TRUE(has_line(dnsmasq_conf_text(1, nullptr), "dhcp-leasefile=/jffs/dnsmasq.leases"));
    EXPECT_TRUE(has_line(dnsmasq_conf_text(0, nullptr), "dhcp-leasefile=/tmp/dnsmasq.leases"));
}

// The arguments are the field within an entry and then the entry, both from 0: fields are split at
// ">" and entries at spaces. The second entry has only four fields, so its field 4, the lease
// time, gives the default 3660, and asking for a third entry gives an empty string. One buffer
// serves all the calls, so each result is compared before the next call can overwrite it.
TEST(DnsmasqConf, MdhcpdField)
{
    load_settings({{"mdhcpd", "br1>On>100>50>1440 br2>fwd>10>20"}});
    std::string buf;
    EXPECT_STREQ(mdhcpd_field(0, 0, buf), "br1");
    EXPECT_STREQ(mdhcpd_field(3, 0, buf), "50");
    EXPECT_STREQ(mdhcpd_field(1, 1, buf), "fwd");
    EXPECT_STREQ(mdhcpd_field(4, 1, buf), "3660");
    EXPECT_STREQ(mdhcpd_field(0, 2, buf), "");
}

// Each hostile value tries to smuggle in a directive naming 6.6.6.6. The file
// must stay one the daemon accepts, use no option the plain file does not,
// and never mention the address.
TEST(DnsmasqConf, HostileValuesAddNoDirective)
{
    // Starts with a line break, so a value copied unchecked would end its own line and leave a
    // complete "server=" directive behind it. The comma variants in the table try the other way
    // out, an extra field on the same line.
    const char *inj = "\nserver=6.6.6.6";
    std::string nl = inj;
    struct Hostile {
        const char *key;
        std::string value;
    };
    // Turns on an extra range, a static lease, IPv6, a domain and WINS with valid values, so that
    // the file uses the options the hostile values aim at. pptpd_enable stays 0 here because the
    // address form writes a different option, which is tried separately at the end.
    const Settings base = {{"mdhcpd_count", "1"},
                           {"mdhcpd", "br1>On>10>20>60"},
                           {"br1_ipaddr", "10.1.2.3"},
                           {"br1_netmask", "255.255.0.0"},
                           {"static_leasenum", "1"},
                           {"static_leases", "00:11:22:33:44:01=pc1=192.168.1.21=30"},
                           {"ipv6_enable", "1"},
                           {"dnsipv6_enable", "1"},
                           {"dnsipv6_rastate", "1"},
                           {"wan_domain", "home.example"},
                           {"wan_wins", "192.168.1.9"},
                           {"pptpd_enable", "0"}};
    load_settings(base);
    // The names of the plain file are the limit for all the rows. A hostile value may make a line
    // disappear, which shrinks the set and passes, but a name not found here fails.
    std::set<std::string> allowed = option_names(dnsmasq_conf_text(0, nullptr));

    // Some rows carry no address, because the value itself is the trouble. As a host name,
    // "ignore" is a keyword in dhcp-host and "5d" reads as a lease time, so either could change
    // the meaning of the line; 300 as the start of a range does not fit one octet. For these rows
    // the daemon's own check and the option names decide.
    const Hostile hostile[] = {
        {"dhcp_start", "192.168.1.100" + nl},
        {"dhcp_start", "6.6.6.6,192.168.1.100"},
        {"dhcp_num", "50" + nl},
        {"dhcp_num", "50,6.6.6.6"},
        {"dhcp_num", "fifty"},
        {"dhcp_lease", "1440" + nl},
        {"dhcp_lease", "1440m,6.6.6.6"},
        {"wan_domain", "lan" + nl},
        {"wan_domain", "lan,6.6.6.6"},
        {"wan_get_domain", "lan" + nl},
        {"wan_wins", "192.168.1.9" + nl},
        {"wan_wins", "192.168.1.9,6.6.6.6"},
        {"static_leases", "00:11:22:33:44:01=pc1,6.6.6.6=192.168.1.21=30"},
        {"static_leases", "00:11:22:33:44:01=pc1=192.168.1.21=30" + nl},
        {"static_leases", "00:11:22:33:44:01,6.6.6.6=pc1=192.168.1.21=30"},
        {"static_leases", "00:11:22:33:44:01=pc1=192.168.1.21,6.6.6.6=30"},
        {"static_leases", "00:11:22:33:44:01=pc1=192.168.1.21=30,6.6.6.6"},
        {"static_leases", "00:11:22:33:44:01=ignore=192.168.1.21=30"},
        {"static_leases", "00:11:22:33:44:01=5d=192.168.1.21=30"},
        {"static_leases", "00:11:22:33:44:01=6.6.6.6=192.168.1.21=30"},
        {"mdhcpd", "br1>On>10>20>60" + nl},
        {"mdhcpd", "br1>On>10>20,6.6.6.6>60"},
        {"mdhcpd", "br1>On>300>20>60"},
        {"br1_ipaddr", "10.1.2.3" + nl},
        {"br1_netmask", "255.255.0.0,6.6.6.6"},
        {"dnsipv6_range_start", "1000,6.6.6.6"},
        {"dnsipv6_range_end", "ffff" + nl},
        {"dnsipv6_leasetime", "1440" + nl},
        {"dnsipv6_ralifetime", "1800,6.6.6.6"},
        {"dnsipv6_interfaces", "br0,6.6.6.6"},
        {"dnsipv6_interfaces", "br0" + nl},
        {"lan_ifname", "br0,6.6.6.6"},
        {"dnsmasq_addif", "tap0" + nl},
        {"dnsmasq_addifvpn", "tun0 # 6.6.6.6"},
        {"chilli_enable", "1"}, // with chilli_interface below
    };
    for (const Hostile &h : hostile) {
        SCOPED_TRACE(std::string(h.key) + " = " + h.value);
        Settings s = base;
        // Added behind the base settings, so for a key that is already there, such as mdhcpd, this
        // later pair has to be the one that counts.
        s.push_back({h.key, h.value.c_str()});
        // The value "1" is harmless by itself; it turns the hotspot on so that its interface name,
        // which carries the address, reaches the listening line.
        if (!strcmp(h.key, "chilli_enable"))
            s.push_back({"chilli_interface", "wlan0,6.6.6.6"});
        load_settings(s);
        std::string text = dnsmasq_conf_text(0, nullptr);
        EXPECT_EQ(text.find("6.6.6.6"), std::string::npos) << text;
        for (const std::string &name : option_names(text))
            EXPECT_TRUE(allowed.count(name)) << "new option " << name << "\n" << text;
        EXPECT_EQ(dnsmasq_test(text), "") << text;
    }

    // The hostile address in pptpd form, where addresses are written.
    Settings s = base;
    // Comes after the base's "0" for the same key. The set of allowed names is not used here,
    // because the address form brings in listen-address, which the plain file lacks.
    s.push_back({"pptpd_enable", "1"});
    s.push_back({"dnsmasq_addlisten", "10.9.9.9\nserver=6.6.6.6"});
    load_settings(s);
    std::string text = dnsmasq_conf_text(0, nullptr);
    EXPECT_EQ(text.find("6.6.6.6"), std::string::npos) << text;
    EXPECT_EQ(dnsmasq_test(text), "") << text;
}

TEST(DnsmasqConf, UserOptionsAreAppendedVerbatimAtTheEnd)
{
    // This setting is the user's own configuration, so nothing in it is filtered; even the missing
    // final line break stays missing. The text must follow directly on the last generated line.
    load_settings({{"dnsmasq_options", "log-queries\naddress=/ads.example/0.0.0.0"}});
    std::string text = dnsmasq_conf_text(0, nullptr);
    const std::string tail = "dns-forward-max=150\nlog-queries\naddress=/ads.example/0.0.0.0";
    // Fatal, because a shorter text would make the unsigned subtraction below wrap and substr
    // throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(dnsmasq_test(text), "");
}

// Random values, built from the pieces that matter to the daemon's parser,
// in every setting the file is built from (all but the user's free text):
// each file must use only the options this code writes and pass the daemon's
// own check.
TEST(DnsmasqConf, RandomValuesInEverySettingKeepTheFileValid)
{
    // dnsmasq_options is missing on purpose: it is copied as it stands, so random text in it could
    // add any directive. A new setting that the generator reads belongs in this list, or it is
    // never tried with random values.
    static const char *const keys[] = {
        "lan_proto", "dnsmasq_enable", "static_leases", "static_leasenum", "dhcpd_usenvram", "chilli_enable",
        "hotss_enable", "chilli_interface", "hotss_interface", "pptpd_enable", "lan_ifname", "dhcpfwd_enable",
        "dns_crypt", "lan_dhcpaddr", "br1_ipaddr", "br1_netmask", "br1_bridged", "oet_tunnels", "oet1_en",
        "oet1_ipaddr", "dnsmasq_addif", "dnsmasq_addifvpn", "dnsmasq_addlisten", "mdhcpd_count", "mdhcpd",
        "dnsmasq_strict", "ipv6_enable", "dnsipv6_enable", "dnsipv6_rastate", "dnsipv6_leasetime",
        "dnsipv6_interfaces", "dnsipv6_range_start", "dnsipv6_range_end", "dnsipv6_ralifetime", "wan_domain",
        "wan_get_domain", "dhcp_num", "dhcp_start", "dhcp_lease", "wan_wins", "dns_dnsmasq", "wan_dns",
        "wan_get_dns", "auth_dnsmasq", "dnssec_proxy", "dnsmasq_rc", "dnsmasq_no_dns_rebind", "dnsmasq_add_mac",
        "dnsmasq_cachesize", "dnsmasq_forward_max", "lan_ipaddr", "lan_netmask"};
    // Single fragments that mean something to the parser when joined: line breaks and other white
    // space, separators, quotes, comment signs, addresses, interface names and keywords of
    // dhcp-host. "%s" would show a value being used as a format string.
    static const char *const pieces[] = {"\n", ",", "#", "\"", "'", "\\", " ", "=", "/", ">", ":", "*", "%s", "-",
                                         "0", "1", "2", "255", "300", "On", "Off", "fwd", "br0", "br1", "oet1",
                                         "6.6.6.6", "192.168.1.", "10.1.2.3", "255.255.0.0", "::", "fd00::1",
                                         "00:11:22:33:44:55", "server=", "address=/x/", "infinite", "ignore", "tag:",
                                         "set:", "lan", ".", "\t", "\r", "cafe"};
    // Unlike the hostile test, this cannot compare with one plain file, since random values switch
    // features on and off, among them both forms of the listening line. It therefore lists the
    // option names accepted in any round, and an option newly added to the generator has to be
    // added here too.
    const std::set<std::string> known = {
        "interface", "listen-address", "resolv-file", "strict-order", "dhcp-range", "ra-param", "enable-ra",
        "quiet-dhcp6", "quiet-ra", "domain", "leasefile-ro", "dhcp-script", "dhcp-leasefile", "dhcp-lease-max",
        "dhcp-option", "port", "dhcp-authoritative", "dhcp-host", "bogus-priv", "conf-file", "clear-on-reload",
        "addn-hosts", "proxy-dnssec", "dhcp-rapid-commit", "stop-dns-rebind", "add-mac", "cache-size",
        "dns-forward-max", "server", "address"};
    const int nkeys = sizeof(keys) / sizeof(keys[0]);
    const int npieces = sizeof(pieces) / sizeof(pieces[0]);

    // Fixed by default, so that every run tries the same values and a failure comes back; the
    // environment variable gives other sequences.
    unsigned seed = getenv("DNSMASQ_FUZZ_SEED") ? (unsigned)atoi(getenv("DNSMASQ_FUZZ_SEED")) : 20261222u;
    // A linear congruential generator: the unsigned product wraps at 32 bits by definition. The
    // low bits of such a generator repeat after few steps, so the upper ones are used, giving 0 to
    // 32767. Its only state is seed, which makes the sequence the same on every platform.
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    int rounds = getenv("DNSMASQ_FUZZ_ROUNDS") ? atoi(getenv("DNSMASQ_FUZZ_ROUNDS")) : 300;
    for (int round = 0; round < rounds; round++) {
        // Starts from a working extra range and room for two static leases, so that a random mask,
        // address or lease entry meets code that really uses it. The random pairs come later in
        // the list and may replace any of these.
        Settings s = {{"mdhcpd_count", "1"}, {"br1_ipaddr", "10.1.2.3"}, {"br1_netmask", "255.255.0.0"},
                      {"mdhcpd", "br1>On>10>20>60"}, {"static_leasenum", "2"}};
        std::vector<std::string> values;
        values.reserve(8);
        std::vector<std::pair<int, int>> picks;
        for (int k = 0; k < 8; k++) {
            std::string v;
            // One to six pieces, so a value is never empty, and short enough that a valid one such
            // as "br0" turns up now and then.
            int len = 1 + (int)(next() % 6);
            for (int j = 0; j < len; j++)
                v += pieces[next() % npieces];
            values.push_back(v);
        }
        // A second loop, so the c_str() pointers are taken once values has its final size; values
        // has to live on while the settings are loaded and printed. The same key may be drawn more
        // than once in a round.
        for (int k = 0; k < 8; k++)
            s.push_back({keys[next() % nkeys], values[k].c_str()});
        // The round alone is enough to find a failure again: the draws do not depend on any
        // result, so the same seed gives the same values in the same round.
        SCOPED_TRACE(testing::Message() << "round " << round);
        load_settings(s);
        std::string text = dnsmasq_conf_text(0, nullptr);
        for (const std::string &name : option_names(text))
            EXPECT_TRUE(known.count(name)) << "option " << name << "\n" << text;
        std::string err = dnsmasq_test(text);
        if (!err.empty()) {
            std::string set;
            for (const auto &kv : s)
                set += std::string(kv.first) + "=[" + kv.second + "]\n";
            // Non-fatal, so the remaining rounds still run. The settings are printed in loading
            // order with brackets around each value, which keeps spaces and line breaks at its
            // ends visible.
            ADD_FAILURE() << err << "\n--- settings:\n" << set << "--- file:\n" << text;
        }
    }
}
