// The IPv6 files built in-process from a private settings store: the
// DHCPv6 client's request, the DUID bytes, the prefix arithmetic, the
// checks on what the upstream server hands the event script, and radvd's
// file for a table of settings, each accepted by the real radvd
// (`radvd -c`). The DHCPv6 server's file is checked here as text and run
// by the real dhcp6s in tests/system/ipv6_net.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "defaults.h"
#include "ipv6.h"
#include "nvram.h"
#include "parse.h"
#include "utils.h"
#include "support/private_store.h"

namespace {

PrivateStore g_store("ipv6_unit");

using Settings = std::vector<std::pair<const char *, const char *>>;

void load(const Settings &extra)
{
    nvram_clear();
    for (const nvram_default *const *t = defaults_tables; *t; t++)
        for (const nvram_default *d = *t; d->name; d++)
            nvram_set(d->name, d->value);
    nvram_set("lan_ifname", "br0");
    nvram_set("wan_proto", "dhcp");
    nvram_set("wan_ifname", "vlan2");
    nvram_set("ipv6_enable", "1");
    for (const auto &kv : extra)
        nvram_set(kv.first, kv.second);
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// ---- DHCPv6 client --------------------------------------------------------------

TEST(Dhcp6c, DelegationOfA56ForBr0)
{
    load({{"ipv6_typ", "ipv6pd"}, {"ipv6_pf_len", "56"}});
    EXPECT_EQ(dhcp6c_conf_text("vlan2"),
              "interface vlan2 {\n send ia-pd 0;\n send rapid-commit;\n request domain-name-servers;\n"
              " script \"/sbin/dhcp6c-state\";\n};\nid-assoc pd 0 {\nprefix ::/56 infinity;\n"
              " prefix-interface br0 {\n  sla-id 0;\n  sla-len 8;\n };\n};\nid-assoc na 0 { };\n");
}

TEST(Dhcp6c, PrefixInterfacesAndLengths)
{
    struct Case {
        const char *pf_len, *custom, *ifaces;
        std::vector<std::string> blocks; // "name id len"
        const char *prefix_line;
    } cases[] = {
        {"64", "0", "", {"br0 0 0"}, "prefix ::/64 infinity;"},
        {"72", "0", "", {"br0 0 0"}, "prefix ::/72 infinity;"},
        // An empty length reads as 0: the /64 the event script assumes too.
        {"", "0", "", {"br0 0 0"}, "prefix ::/64 infinity;"},
        {"48", "2", "br0 br1", {"br0 0 16", "br1 1 16"}, "prefix ::/48 infinity;"},
        // A name that is no interface name never reaches the file.
        {"56", "2", "br0 a\";}{x br1", {"br0 0 8", "br1 1 8"}, "prefix ::/56 infinity;"},
        {"56", "2", "br0 x;};y{ br1#z br1", {"br0 0 8", "br1 1 8"}, "prefix ::/56 infinity;"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pf_len) + " / " + c.custom + " / " + c.ifaces);
        load({{"ipv6_pf_len", c.pf_len}, {"dhcp6c_custom", c.custom}, {"dnsipv6_interfaces", c.ifaces}});
        std::string text = dhcp6c_conf_text("vlan2");
        EXPECT_TRUE(has(text, std::string("\n") + c.prefix_line + "\n")) << text;
        std::string blocks;
        for (const std::string &b : c.blocks) {
            char name[16];
            int id, len;
            ASSERT_EQ(sscanf(b.c_str(), "%15s %d %d", name, &id, &len), 3);
            blocks += strprintf(" prefix-interface %s {\n  sla-id %d;\n  sla-len %d;\n };\n", name, id, len);
        }
        EXPECT_TRUE(has(text, "infinity;\n" + blocks + "};\nid-assoc na 0 { };\n")) << text;
    }
}

TEST(Dhcp6c, InterfaceNamesAreWordsOfTheFiles)
{
    for (const char *ok : {"br0", "vlan2", "eth0.1", "wlan0.1", "ppp0"})
        EXPECT_TRUE(ipv6_conf_ifname_ok(ok)) << ok;
    for (const char *bad : {"br0;", "br0{", "br0#", "br}0", "br 0", "", "abcdefghijklmnop"})
        EXPECT_FALSE(ipv6_conf_ifname_ok(bad)) << bad;
    EXPECT_FALSE(ipv6_conf_ifname_ok(nullptr));
    load({{"lan_ifname", "br0;};interface{"}});
    EXPECT_EQ(ipv6_lan_ifname(), nullptr);
    nvram_set("lan_ifname", "br1");
    EXPECT_STREQ(ipv6_lan_ifname(), "br1");
}

TEST(Dhcp6c, RawOptionsOfTheAuthenticatedProtocol)
{
    load({{"wan_proto", "dhcp_auth"}, {"dhcp6c_vendorclass", "abc"}, {"dhcp6c_userclass", "u1"},
          {"dhcp6c_authentication", "0A0b0c"}, {"dhcp6c_clientid", "00030001aabbccddeeff"}});
    std::string text = dhcp6c_conf_text("vlan2");
    for (const char *line : {"send raw-option 6 00:0b:00:11:00:17:00:18;\n", "send raw-option 11 0A:0b:0c;\n",
                             "send raw-option 1 00:03:00:01:aa:bb:cc:dd:ee:ff;\n",
                             "send raw-option 16 00:00:04:0e:00:03:61:62:63;\n", "send raw-option 15 00:02:75:31;\n"})
        EXPECT_TRUE(has(text, line)) << line << text;
    // Keys and identifiers are even-length hex; anything else is left out
    // (it could end the statement and add one of its own).
    for (const char *bad : {"0a0", "0a;}; script \"/tmp/x\"", "zz", "0a 0b"}) {
        nvram_set("dhcp6c_authentication", bad);
        nvram_set("dhcp6c_clientid", bad);
        text = dhcp6c_conf_text("vlan2");
        EXPECT_FALSE(has(text, "raw-option 11")) << bad;
        EXPECT_FALSE(has(text, "raw-option 1 ")) << bad;
        EXPECT_EQ(text.find("script"), text.rfind("script")) << text;
    }
    // Other protocols send none of them.
    nvram_set("wan_proto", "dhcp");
    EXPECT_FALSE(has(dhcp6c_conf_text("vlan2"), "raw-option"));
}

TEST(Dhcp6c, DuidIsTwelveBytesOfDuidLl)
{
    const unsigned char mac[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    std::string d = duid_ll_file(mac);
    ASSERT_EQ(d.size(), 12u);
    uint16_t len;
    memcpy(&len, d.data(), 2);
    EXPECT_EQ(len, 10); // the machine's own order
    EXPECT_EQ(d.substr(2), std::string("\x00\x03\x00\x01\x00\x11\x22\xaa\xbb\xcc", 10));

    std::string path = g_store.root + "/duid";
    EXPECT_EQ(write_duid(path.c_str(), "00:11:22:AA:BB:CC"), 1);
    std::string back;
    EXPECT_EQ(read_file(path.c_str(), back), 12);
    EXPECT_EQ(back, d);
    // A text that is no MAC address leaves no stale identity behind.
    EXPECT_EQ(write_duid(path.c_str(), "00:11:22:AA:BB"), 0);
    EXPECT_FALSE(f_exists(path.c_str()));
}

TEST(Dhcp6c, PrefixOfTheRouterAddress)
{
    struct {
        const char *addr;
        int len;
        const char *prefix;
    } rows[] = {
        {"2001:db8:1:2:3:4:5:6", 48, "2001:db8:1::"},  {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::"},
        {"2001:db8:12ff:ffff::1", 56, "2001:db8:12ff:ff00::"}, {"2001:db8:1:2:3:4:5:6", 61, "2001:db8:1::"},
        {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"}, {"2001:db8::1", 0, "::"},
        {"not-an-address", 64, ""},                     {"", 64, ""},
    };
    for (const auto &r : rows)
        EXPECT_EQ(ipv6_prefix_of(r.addr, r.len), r.prefix) << r.addr << "/" << r.len;
    EXPECT_EQ(ipv6_prefix_of("2001:db8:1:f:3:4:5:6", 61), "2001:db8:1:8::");
}

TEST(Dhcp6c, UpdateSettingReportsChanges)
{
    load({});
    nvram_unset("t_v");
    EXPECT_EQ(update_setting("t_v", nullptr), 0);
    EXPECT_EQ(update_setting("t_v", ""), 0); // unset and empty are the same
    EXPECT_EQ(update_setting("t_v", "a"), 1);
    EXPECT_EQ(update_setting("t_v", "a"), 0);
    EXPECT_EQ(update_setting("t_v", "b"), 1);
    EXPECT_STREQ(nvram_safe_get("t_v"), "b");
    EXPECT_EQ(update_setting("t_v", nullptr), 1);
    EXPECT_EQ(nvram_get("t_v"), nullptr);
}

int address(const char *s) { return parse_ipv6(s, nullptr); }

TEST(Dhcp6c, EventValuesPassTheirParsers)
{
    struct {
        const char *value;
        bool domains;
        const char *kept; // nullptr: nothing
    } rows[] = {
        {"2001:db8::53 2001:db8::54", false, "2001:db8::53 2001:db8::54"},
        {"2001:db8::53 10.0.0.1 ::1;reboot", false, "2001:db8::53"},
        {"1.2.3.4", false, nullptr},
        {"", false, nullptr},
        {"example.org lan.example.org", true, "example.org lan.example.org"},
        // Each word stands alone: what is left can only be a name.
        {"evil.org\";\noption domain-name-servers 2001:db8::666;\"", true, "domain-name-servers"},
        {"ok.org $(reboot).org", true, "ok.org"},
    };
    for (const auto &r : rows) {
        setenv("t_var", r.value, 1);
        std::string buf;
        const char *got = ipv6_env_list(buf, "t_var", r.domains ? parse_domain : address);
        if (r.kept)
            EXPECT_STREQ(got, r.kept) << r.value;
        else
            EXPECT_EQ(got, nullptr) << r.value;
    }
    unsetenv("t_var");
    std::string buf;
    EXPECT_EQ(ipv6_env_list(buf, "t_var", parse_domain), nullptr);
}

// ---- radvd ------------------------------------------------------------------------

std::string radvd_check(const std::string &text)
{
    std::string path = g_store.root + "/radvd.conf", report = g_store.root + "/radvd.out";
    if (write_file(path.c_str(), text) < 0)
        return "cannot write " + path;
    const char *argv[] = {"radvd", "-c", "-m", "stderr", "-C", path.c_str(), nullptr};
    int st = _evalpid(argv, (">" + report).c_str(), 30, nullptr);
    std::string out;
    read_file(report.c_str(), out);
    return st == 0 ? "" : out.empty() ? "status " + std::to_string(st) : out;
}

TEST(Radvd, TableOfFilesTheRealRadvdAccepts)
{
    struct Case {
        const char *name;
        Settings settings;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"unmanaged", {{"ipv6_prefix", "2001:db8:12::"}},
         {" AdvManagedFlag off;", " prefix 2001:db8:12::/64 ", "  AdvAutonomous on;", "  AdvValidLifetime 30;",
          " AdvLinkMTU 1480;"},
         {"RDNSS", "Base6to4Interface"}},
        {"managed by a pool",
         {{"ipv6_prefix", "2001:db8:12::"}, {"dhcp6s_enable", "1"}, {"dhcp6s_seq_ips", "1"}},
         {" AdvManagedFlag on;", "  AdvAutonomous off;"},
         {}},
        {"managed by host entries",
         {{"dhcp6s_enable", "1"}, {"dhcp6s_hosts", "host pc { duid 00:01:00:01:aa:bb; };"}},
         {" AdvManagedFlag on;"},
         {}},
        // The server on, but with nothing to hand out: hosts form their own.
        {"server without addresses", {{"dhcp6s_enable", "1"}}, {" AdvManagedFlag off;", "  AdvAutonomous on;"}, {}},
        // A pool needs a prefix: without one the server has none, and the
        // adverts must not send hosts to it for addresses.
        {"pool without a prefix", {{"dhcp6s_enable", "1"}, {"dhcp6s_seq_ips", "1"}, {"ipv6_prefix", ""}},
         {" AdvManagedFlag off;", "  AdvAutonomous on;", " prefix ::/64 "},
         {}},
        {"6to4", {{"ipv6_typ", "ipv6to4"}, {"ipv6_prefix", "2001:db8:12::"}},
         {" prefix 0:0:0:1::/64 ", "  Base6to4Interface vlan2;"},
         {"2001:db8:12::"}},
        {"empty prefix", {{"ipv6_prefix", ""}}, {" prefix ::/64 "}, {}},
        {"malformed prefix", {{"ipv6_prefix", "2001:db8::/64 {\n};\ninterface x"}}, {" prefix ::/64 "}, {"interface x"}},
        {"native MTU", {{"ipv6_typ", "ipv6native"}, {"ipv6_mtu", ""}}, {" AdvLinkMTU 1500;"}, {}},
        {"unset WAN MTU", {{"ipv6_mtu", ""}, {"wan_mtu", ""}}, {" AdvLinkMTU 1480;"}, {}},
        {"PPPoE MTU", {{"ipv6_mtu", ""}, {"wan_mtu", "1492"}}, {" AdvLinkMTU 1472;"}, {}},
        {"malformed WAN MTU", {{"ipv6_mtu", ""}, {"wan_mtu", "-1"}}, {" AdvLinkMTU 1480;"}, {}},
        {"IPv6 MTU set", {{"ipv6_mtu", "1400"}}, {" AdvLinkMTU 1400;"}, {}},
        // Below the IPv6 minimum the MTU is left out, never negative.
        {"too small for IPv6", {{"ipv6_mtu", ""}, {"wan_mtu", "600"}}, {" AdvLinkMTU 0;"}, {}},
        {"malformed IPv6 MTU", {{"ipv6_mtu", "9x"}, {"wan_mtu", "1500"}}, {" AdvLinkMTU 1480;"}, {}},
        {"mixed DNS servers",
         {{"wan_dns", "8.8.8.8 2001:db8::1"}, {"wan_get_dns", "10.0.0.1 2001:db8::2 bogus"},
          {"ipv6_get_dns", "2001:db8::3 2001:db8::4"}},
         {" RDNSS 2001:db8::1 2001:db8::2 2001:db8::3{};", " RDNSS 2001:db8::4{};"},
         {"8.8.8.8", "10.0.0.1", "bogus"}},
        {"one DNS server", {{"wan_get_dns", "2001:db8::53"}}, {" RDNSS 2001:db8::53{};"}, {}},
        // IPv6 addresses all, yet radvd's parser refuses the file for
        // them (an upstream server's event hands the dotted forms on)
        {"DNS servers radvd cannot read",
         {{"ipv6_get_dns", "::ffff:192.0.2.53 ::192.0.2.54 ::1 2001:db8::53"}},
         {" RDNSS 2001:db8::53{};"},
         {"192.0.2.5", "::1 "}},
        {"prefix radvd cannot read", {{"ipv6_prefix", "::ffff:192.0.2.0"}}, {" prefix ::/64 "}, {"192.0.2"}},
        {"loopback prefix", {{"ipv6_prefix", "::1"}}, {" prefix ::/64 "}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        load({{"ipv6_typ", "ipv6pd"}, {"radvd_enable", "1"}, {"ipv6_mtu", ""}, {"wan_mtu", "1500"}});
        for (const auto &kv : c.settings)
            nvram_set(kv.first, kv.second);
        std::string text = radvd_conf_text("br0");
        for (const std::string &p : c.present)
            EXPECT_TRUE(has(text, p + "\n")) << p << "\n" << text;
        for (const std::string &a : c.absent)
            EXPECT_FALSE(has(text, a)) << a << "\n" << text;
        EXPECT_EQ(radvd_check(text), "") << text;
    }
}

// ---- DHCPv6 server ----------------------------------------------------------------

TEST(Dhcp6s, PoolDnsAndDomains)
{
    load({{"dhcp6s_enable", "1"}, {"dhcp6s_seq_ips", "1"}, {"ipv6_prefix", "2001:db8:12::"},
          {"dnsmasq_enable", "0"}, {"wan_get_dns", "10.0.0.1 2001:db8::53"},
          {"ipv6_get_domain", "example.org lan.example.org"}});
    EXPECT_EQ(dhcp6s_conf_text("br0"),
              "option refreshtime 900;\noption domain-name-servers 2001:db8::53;\n"
              "option domain-name \"example.org\";\noption domain-name \"lan.example.org\";\n"
              "\ninterface br0 {\n\tallow rapid-commit;\n\taddress-pool pool1 30 86400;\n};\n"
              "pool pool1 {\n \t range 2001:db8:12::1000 to 2001:db8:12::ffff;\n};\n");

    // No prefix, or one the pool cannot be numbered from: no pool, and the
    // server still answers for DNS.
    for (const char *p : {"", "2001:db8:1:2:3:4:5:6", "2001:db8::\"; };"}) {
        nvram_set("ipv6_prefix", p);
        std::string text = dhcp6s_conf_text("br0");
        EXPECT_FALSE(has(text, "pool")) << p << "\n" << text;
        EXPECT_TRUE(has(text, "\ninterface br0 {\n\tallow rapid-commit;\n};\n")) << text;
        EXPECT_FALSE(ipv6_managed()) << p;
    }

    // A stored domain that is no domain adds no statement; with no IPv6
    // server the option is empty (dhcp6s runs with it).
    nvram_set("ipv6_get_domain", "x.org\";\noption domain-name-servers 2001:db8::666;#");
    nvram_set("wan_get_dns", "10.0.0.1");
    std::string text = dhcp6s_conf_text("br0");
    EXPECT_TRUE(has(text, "\noption domain-name-servers;\n")) << text;
    EXPECT_FALSE(has(text, "666")) << text;
    EXPECT_FALSE(has(text, "x.org")) << text;
}

} // namespace
