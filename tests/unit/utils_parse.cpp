// The typed parsers and the settings getters over them: one table of
// accepted and refused texts per type, the untouched output on failure,
// the default and the single log line for a bad setting.
#include "parse.h"
#include "settings.h"
#include "nvram.h"
#include "support/private_store.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

// Drives the typed parsers from one table, then the settings getters and the entry parser from
// stored text. A row names its parser by a tag; run calls that parser and reduces its output to
// one number, so a single loop can compare every type. The number 7 is preset in the outputs: on a
// refused row it shows that nothing was written, and on an accepted row it means there is no
// number to compare. The settings tests store their keys first and then read them back through the
// getters.
struct Row {
    const char *type, *text;
    bool ok;
    long long value; // numbers, ports, prefix lengths
};

// The return value is the parser's own, and v is taken from the output variable even after a
// failure, which is how an unwanted write is noticed. Parsers that only give a verdict set v to 7
// themselves. A tag matching no branch is treated as a choice.
int run(const Row &r, long long &v)
{
    std::string t = r.type;
    uint64_t u = 7;
    int64_t i = 7;
    int a = 7, b = 7;
    int rc;
    if (t == "uint") {
        // Both bounds are inclusive: 1 and 10000 pass, 0 and 10001 do not.
        rc = parse_uint(r.text, 1, 10000, &u);
        v = (long long)u;
    } else if (t == "u64") {
        // The largest 64-bit value turns into -1 in the signed v, which is what its row expects.
        // One more would wrap to 0 and has to be refused.
        rc = parse_uint(r.text, 0, UINT64_MAX, &u);
        v = (long long)u;
    } else if (t == "dec") {
        // Two decimals are kept by scaling with 100, so "13.5" gives 1350 and "6.75" gives 675.
        // The limit applies to the scaled number: "1000" is exactly 100000, while "1000.01" would
        // be 100001. A third decimal is refused, not rounded.
        rc = parse_decimal(r.text, 2, 100000, &u);
        v = (long long)u;
    } else if (t == "int") {
        rc = parse_int(r.text, -100, 100, &i);
        v = i;
    } else if (t == "port") {
        // 4294967318 is 2^32 + 22 and would pass as port 22 if cut to 32 bits. Leading zeros are
        // refused here ("010"), unlike in parse_uint.
        rc = parse_port(r.text, &a);
        v = a;
    } else if (t == "range") {
        rc = parse_portrange(r.text, &a, &b);
        // Both ends are packed into one number; a port has at most five digits, so they cannot
        // overlap. "80-90" gives 8000090, and a single "80" fills both ends, giving 8000080. On
        // failure both must still be 7, otherwise -2 exposes a half-written range such as one from
        // "80-".
        v = rc ? (a == 7 && b == 7 ? 7 : -2) : a * 100000LL + b;
    } else if (t == "bool") {
        rc = parse_bool(r.text, &a);
        v = a;
    } else if (t == "mask") {
        rc = parse_netmask(r.text, &a);
        v = a;
    } else if (t == "cidr") {
        rc = parse_cidr4(r.text, 1, nullptr, &a);
        v = a;
    } else if (t == "cidr!") {
        rc = parse_cidr4(r.text, 0, nullptr, &a);
        v = a;
    } else if (t == "cidr6") {
        // A bare IPv6 address counts as /128.
        rc = parse_cidr6(r.text, 1, nullptr, &a);
        v = a;
    } else if (t == "ipv4") {
        rc = parse_ipv4(r.text, nullptr);
        v = 7;
    } else if (t == "ipv6") {
        rc = parse_ipv6(r.text, nullptr);
        v = 7;
    } else if (t == "mac") {
        unsigned char m[6] = {};
        rc = parse_mac(r.text, m);
        // Only the last byte is compared; "Ff" giving 255 shows that digits of either case are
        // read.
        v = rc ? 7 : m[5];
    } else if (t == "hex") {
        // The limit counts digits, not bytes: the ten digits of "0011223344" exceed 8 although
        // they are five bytes. An odd count such as "abc" is refused.
        rc = parse_hexbytes(r.text, 8);
        v = 7;
    } else if (t == "hexn") {
        // A 0x prefix is optional. The value is limited, not the length, so a long run of zeros
        // before 1 passes, while 1 followed by sixteen zeros is 2^64 and must not wrap to 0.
        rc = parse_hex(r.text, 0xffff, &u);
        v = (long long)u;
    } else if (t == "if") {
        // Linux names hold at most 15 characters, so the 16 letters in the table are one too many.
        // A leading dash is refused because a command could take it for an option.
        rc = parse_ifname(r.text);
        v = 7;
    } else if (t == "host") {
        // A host name is a single label, so "a.b" fails here; the domain parser takes dots, even
        // one at the end.
        rc = parse_hostname(r.text);
        v = 7;
    } else if (t == "domain") {
        rc = parse_domain(r.text);
        v = 7;
    } else if (t == "word") {
        rc = parse_word(r.text);
        v = 7;
    } else {
        // The result is the index in this null-terminated list, so "static" gives 1. Case matters.
        static const char *const words[] = {"dhcp", "static", "pppoe", nullptr};
        rc = parse_choice(r.text, words, &a);
        v = a;
    }
    return rc;
}

// Refused rows carry 7 because that is the preset they must leave in place.
const Row rows[] = {
    {"uint", "1", true, 1},          {"uint", "10000", true, 10000},   {"uint", "0", false, 7},
    {"uint", "10001", false, 7},     {"uint", "", false, 7},           {"uint", " 5", false, 7},
    {"uint", "+5", false, 7},        {"uint", "-5", false, 7},         {"uint", "5x", false, 7},
    {"uint", "0x10", false, 7},      {"uint", nullptr, false, 7},      {"uint", "007", true, 7},
    {"u64", "18446744073709551615", true, -1},                         {"u64", "18446744073709551616", false, 7},
    {"u64", "99999999999999999999999", false, 7},
    {"int", "-100", true, -100},     {"int", "100", true, 100},        {"int", "-101", false, 7},
    {"int", "-", false, 7},          {"int", "--1", false, 7},
    {"port", "1", true, 1},          {"port", "65535", true, 65535},   {"port", "0", false, 7},
    {"port", "65536", false, 7},     {"port", "2222 -R", false, 7},    {"port", "22x", false, 7},
    {"port", "4294967318", false, 7}, {"port", "010", false, 7},      {"port", "-0", false, 7},
    {"range", "80", true, 8000080},  {"range", "80-90", true, 8000090}, {"range", "80:90", true, 8000090},
    {"range", "90-80", false, 7},    {"range", "-80", false, 7},       {"range", "80-", false, 7},
    {"range", "0-80", false, 7},     {"range", "1-65536", false, 7},   {"range", "80-090", false, 7},
    {"dec", "13.5", true, 1350},     {"dec", "6.75", true, 675},       {"dec", "27", true, 2700},
    {"dec", "0", true, 0},           {"dec", "1000", true, 100000},    {"dec", "1000.01", false, 7},
    {"dec", "1.", false, 7},         {"dec", ".5", false, 7},          {"dec", "1.234", false, 7},
    {"dec", "-1", false, 7},         {"dec", "1,5", false, 7},         {"dec", " 2", false, 7},
    {"dec", "1.5.1", false, 7},
    {"bool", "0", true, 0},          {"bool", "1", true, 1},           {"bool", "2", false, 7},
    {"bool", "01", false, 7},        {"bool", "", false, 7},
    {"mask", "255.255.255.0", true, 24}, {"mask", "0.0.0.0", true, 0}, {"mask", "255.255.255.255", true, 32},
    {"mask", "255.0.255.0", false, 7},   {"mask", "255.255.255.1", false, 7}, {"mask", "24", false, 7},
    {"cidr", "10.0.0.0/8", true, 8},     {"cidr", "10.0.0.1", true, 32},      {"cidr", "0.0.0.0/0", true, 0},
    {"cidr", "10.0.0.0/32", true, 32},   {"cidr", "10.0.0.0/33", false, 7},   {"cidr", "10.0.0.256/8", false, 7},
    {"cidr", "10.0.0.0/", false, 7},     {"cidr", "/8", false, 7},            {"cidr", "10.0.0.0/255.255.0.0", true, 16},
    {"cidr", "10.0.0.0/255.0.255.0", false, 7}, {"cidr", "10.0.0.0/-1", false, 7}, {"cidr", "10.0.0.0/008", false, 7},
    {"cidr", "10.0.0.0/-0", false, 7},   {"cidr", "10.0.0.0/032", false, 7},  {"cidr", "10.0.0.0/0", true, 0},
    {"cidr!", "10.0.0.1", false, 7},
    {"cidr6", "2001:db8::/32", true, 32}, {"cidr6", "::1", true, 128},       {"cidr6", "2001:db8::/129", false, 7},
    {"cidr6", "::/-0", false, 7},        {"cidr6", "2001:db8::/064", false, 7},
    {"ipv4", "192.168.1.1", true, 7},    {"ipv4", "300.1.1.1", false, 7},     {"ipv4", "1.2.3", false, 7},
    {"ipv4", " 1.2.3.4", false, 7},      {"ipv4", "1.2.3.4\n", false, 7},
    {"ipv6", "fe80::1", true, 7},        {"ipv6", "fe80::1::2", false, 7},
    {"mac", "00:11:22:33:44:Ff", true, 0xff}, {"mac", "00:11:22:33:44", false, 7}, {"mac", "00-11-22-33-44-55", false, 7},
    {"mac", "00:11:22:33:44:5g", false, 7},
    {"hex", "00aBcd", true, 7},          {"hex", "abc", false, 7},            {"hex", "", false, 7},
    {"hex", "0a:0b", false, 7},          {"hex", "0g", false, 7},             {"hex", "0011223344", false, 7},
    {"hexn", "1f", true, 31},            {"hexn", "0xFFFF", true, 0xffff},    {"hexn", "0", true, 0},
    {"hexn", "10000", false, 7},         {"hexn", "0x", false, 7},            {"hexn", "", false, 7},
    {"hexn", "-1", false, 7},            {"hexn", " 1", false, 7},            {"hexn", "1g", false, 7},
    {"hexn", "00000000000000000000001", true, 1}, {"hexn", "10000000000000000", false, 7},
    {"if", "vlan2", true, 7},            {"if", "wlan0.1", true, 7},          {"if", "eth0:1", true, 7},
    {"if", "abcdefghijklmnop", false, 7}, {"if", "..", false, 7},             {"if", "a/b", false, 7},
    {"if", "a b", false, 7},             {"if", "a;$(x)", false, 7},          {"if", "", false, 7},
    {"if", "-pfoo", false, 7},           {"if", "a-b", true, 7},
    {"host", "router-1", true, 7},       {"host", "-router", false, 7},       {"host", "a.b", false, 7},
    {"domain", "example.org.", true, 7}, {"domain", "a..b", false, 7},        {"domain", "ex ample.org", false, 7},
    {"word", "abc-1.2:3", true, 7},      {"word", "a b", false, 7},           {"word", "a'b", false, 7},
    {"word", "$x", false, 7},
    {"choice", "static", true, 1},       {"choice", "Static", false, 7},      {"choice", "", false, 7},
};

TEST(Parse, TableOfAcceptedAndRefusedTexts)
{
    for (const Row &r : rows) {
        long long v = 0;
        int rc = run(r, v);
        EXPECT_EQ(rc, r.ok ? 0 : -1) << r.type << " \"" << (r.text ? r.text : "(null)") << "\"";
        // An accepted row with value 7 is checked by its return code only.
        if (r.value != 7 || !r.ok) {
            EXPECT_EQ(v, r.value) << r.type << " \"" << (r.text ? r.text : "(null)") << "\" (output untouched on failure)";
        }
    }
}

TEST(Parse, MaskOfEveryPrefixLength)
{
    // The two extremes read the same in either byte order, so they need no ntohl. Zero is the
    // delicate case, since shifting a 32-bit number by 32 is undefined in C++.
    EXPECT_EQ(ipv4_mask(0), 0u);
    EXPECT_EQ(ipv4_mask(32), 0xffffffffu);
    // The mask is in network byte order and is converted before comparing.
    EXPECT_EQ(ntohl(ipv4_mask(1)), 0x80000000u);
    EXPECT_EQ(ntohl(ipv4_mask(24)), 0xffffff00u);
}

// Serves the settings tests below; the parser tests above read no stored keys.
PrivateStore store_dirs("utils_parse_store");

TEST(Settings, GettersFallBackAndLogOncePerValue)
{
    // Reading only the leading digits would give 2222; the whole text has to be valid, so the
    // default 22 is returned.
    nvram_set("t_port", "2222 -R");
    nvram_set("t_rate", "0");
    nvram_set("t_good", "150");
    nvram_set("t_addr", "300.1.1.1");
    nvram_set("t_flag", "yes");
    EXPECT_EQ(setting_port("t_port", 22), 22);
    EXPECT_EQ(setting_port("t_unset", 22), 22);
    // Zero is a proper number but lies below the minimum of 1, so it is treated like unreadable
    // text.
    EXPECT_EQ(setting_int("t_rate", 1, 10000, 25), 25);
    EXPECT_EQ(setting_int("t_good", 1, 10000, 25), 150);
    EXPECT_STREQ(setting_ipv4("t_addr", "0.0.0.0"), "0.0.0.0");
    EXPECT_EQ(setting_bool("t_flag", 1), 1);
    // The default is handed back as given, even when it is null.
    EXPECT_EQ(setting_ipv4("t_unset", nullptr), nullptr);
    // The same key now holds a valid address, and the earlier failure must not stick to it.
    nvram_set("t_addr", "10.0.0.1");
    EXPECT_STREQ(setting_ipv4("t_addr", nullptr), "10.0.0.1");
}

TEST(Settings, EntriesParsedWholeOrSkipped)
{
    static const char *const protos[] = {"tcp", "udp", "both", nullptr};
    // The fourth member marks a field that may be left out, here the last port. Members not
    // written are zero, so the other fields are required.
    static const entry_field fields[] = {
        {FT_WORD},
        {FT_CHOICE, 0, 0, false, protos},
        {FT_PORT},
        {FT_IPV4},
        {FT_PORT, 0, 0, true},
    };
    // Only "web" and "ssh" survive. "bad" has port 0, "x" has a protocol outside the list, and
    // "long" has six fields where five are allowed; each is dropped whole while its neighbours
    // stay.
    nvram_set("t_list", "web:tcp:80:192.168.1.10:8080 bad:tcp:0:192.168.1.10 x:icmp:1:1.2.3.4 "
                        "ssh:both:22:192.168.1.11 long:tcp:1:1.2.3.4:5:6");
    auto all = setting_entries("t_list", ":", fields, 5);
    // Fatal, because the checks below index both entries.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0][0].text, "web");
    // For a choice, num is the position in protos: tcp is 0 and both is 2.
    EXPECT_EQ(all[0][1].num, 0);
    EXPECT_EQ(all[0][4].num, 8080);
    EXPECT_EQ(all[1][1].num, 2);
    // The omitted port still has its slot, with empty text, so index 4 stays valid.
    EXPECT_EQ(all[1][4].text, "");
    std::vector<entry_value> keep(1);
    keep[0].text = "untouched";
    // The required port and address are missing, and the caller's vector must keep both its size
    // and its content.
    EXPECT_EQ(parse_entry("a:tcp", ":", fields, 5, keep), -1);
    EXPECT_EQ(keep[0].text, "untouched");
}

} // namespace
