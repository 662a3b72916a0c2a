// The QoS layer without the kernel: marks and filter words that meet, the
// header filters that cover a port range exactly, the service list as read
// from the settings, and the name lists of the client pass. Commands are
// collected, never run.
#include "nvram.h"
#include "qos.h"
#include "support/private_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

// Built at namespace scope, so it stands before gtest starts the first test and stays until the
// program ends.
PrivateStore store_dirs("qos_library");

TEST(QosMarks, FilterWordsMatchTheClassMarkAndKeepOffTheWanPriorityBit)
{
    // The list runs up to 65535, the largest class accepted; 65536 is refused below.
    for (long cls : {0L, 10L, 30L, 100L, 213L, 9993L, 65535L}) {
        char mark[32], w1[16], w2[16];
        ASSERT_EQ(qos_nfmark(mark, sizeof(mark), cls), 0);
        ASSERT_EQ(get_tcfmark(w1, sizeof(w1), cls, 1), 0);
        ASSERT_EQ(get_tcfmark(w2, sizeof(w2), cls, 2), 0);
        // The mark comes as one "0xV/0xM" text and the filter words as two separate hex texts, so
        // all are turned into numbers before comparing.
        unsigned long v, m, fv, fm;
        ASSERT_EQ(sscanf(mark, "0x%lx/0x%lx", &v, &m), 2) << mark;
        fv = strtoul(w1, nullptr, 16);
        fm = strtoul(w2, nullptr, 16);
        EXPECT_EQ(v, fv) << cls;
        EXPECT_EQ(m, fm) << cls;
        // Tested on the mask: with that bit in it, a packet carrying the priority bit would stop
        // matching its class.
        EXPECT_EQ(m & WAN_PRIORITY_MARK, 0u);
    }
    // Starts as "x" so that the empty string afterwards proves the refused call cleared it.
    char buf[16] = "x";
    EXPECT_EQ(get_tcfmark(buf, sizeof(buf), 65536, 1), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(get_tcfmark(buf, sizeof(buf), 10, 3), -1);
    EXPECT_EQ(get_tcfmark(buf, 3, 100, 1), -1); // "0x64" does not fit
    char sm[32];
    ASSERT_EQ(get_NFServiceMark(sm, sizeof(sm), "FORWARD", 1), 0);
    EXPECT_STREQ(sm, "0x10000/0xf0000");
}

// Ports covered by the recorded "match ip dport V M" filters.
std::set<int> covered(const std::vector<std::string> &cmds)
{
    std::set<int> ports;
    for (const std::string &c : cmds) {
        size_t at = c.find("match ip dport ");
        if (at == std::string::npos)
            continue;
        int v;
        unsigned m;
        // V is decimal and M is hex. A filter that does not parse adds nothing and so shows up as
        // uncovered ports.
        if (sscanf(c.c_str() + at, "match ip dport %d 0x%x", &v, &m) != 2)
            continue;
        // Applies the filter's own rule to each port: 5040 with mask 0xfff8 takes 5040 to 5047,
        // and 5048 with 0xfffe takes 5048 and 5049. Being a set, the result does not show
        // overlapping filters.
        for (int p = 0; p < 65536; p++)
            if ((unsigned(p) & m) == (unsigned(v) & m))
                ports.insert(p);
    }
    return ports;
}

TEST(QosHeaderFilters, APortRangeIsCoveredExactly)
{
    std::vector<std::string> cmds;
    qos_command_record = &cmds;
    ASSERT_EQ(init_qos("htb", 2000, 1000, "lo", 1500, "imq0", "sfq", nullptr), 0);
    struct {
        // Both ":" and "-" separate the ends of a range.
        const char *ports;
        int first, last;
    } cases[] = {{"5010", 5010, 5010}, {"5040:5049", 5040, 5049}, {"1:65535", 1, 65535}, {"6881-6999", 6881, 6999}};
    for (auto &c : cases) {
        // Drops the commands of init_qos and of the previous case, which would otherwise count as
        // coverage.
        cmds.clear();
        qos_header_service_filter("tcp", c.ports, 40);
        std::set<int> want;
        for (int p = c.first; p <= c.last; p++)
            want.insert(p);
        EXPECT_EQ(covered(cmds), want) << c.ports;
        // The filters belong on ifb0 although init_qos was given imq0.
        for (const std::string &l : cmds)
            EXPECT_NE(l.find("dev ifb0 "), std::string::npos) << l;
    }
    cmds.clear();
    qos_header_service_filter("tcp", "70000", 10);
    qos_header_service_filter("gre", "80", 10);
    EXPECT_TRUE(cmds.empty());
    // Runs while the record is still set; the pointer is cleared next because the vector dies with
    // this test.
    deinit_qos("lo", "imq0", "imq1");
    qos_command_record = nullptr;
}

TEST(QosServices, EntriesAreParsedAndBadOnesLeftOut)
{
    struct {
        const char *text;
        std::vector<std::string> want; // "name proto ports class"
    } cases[] = {
        {"www tcp 80 20 | dns both 53 10 |", {"www tcp 80 20", "dns both 53 10"}},
        {"range udp 5000-5010 40 |", {"range udp 5000:5010 40"}},
        {"bittorrent p2p 0:0 40 |", {"bittorrent p2p  40"}},
        {"bad;rm tcp 80 10 | ok tcp 81 10 |", {"ok tcp 81 10"}},
        {"x tcp 99999 10 | y tcp 82 ten | z tcp 83 30 |", {"z tcp 83 30"}},
        {"short tcp 80 | after tcp 84 10 |", {}},     // a short entry ends the list
        {"nobar tcp 80 10", {}},                        // no "|" after it
        {"$(id) tcp 80 10 | q`x` udp 1 10 |", {}},
    };
    for (auto &c : cases) {
        std::vector<std::string> got;
        // Joined with single spaces, so the empty ports that "0:0" turns into show as two spaces
        // in a row.
        for (const qos_service &s : qos_services(c.text, "svqos_svcs"))
            got.push_back(s.name + " " + s.proto + " " + s.ports + " " + std::to_string(s.cls));
        EXPECT_EQ(got, c.want) << c.text;
    }
}

TEST(QosLists, NamesAreAddedOnce)
{
    std::string list;
    EXPECT_FALSE(list_contains(list, "eth1"));
    list_add(list, "eth1");
    list_add(list, "wlan0");
    list_add(list, "eth1");
    list_add(list, "");
    // The second "eth1" and the empty name both leave the list as it was.
    EXPECT_EQ(list, "eth1 wlan0");
    EXPECT_TRUE(list_contains(list, "wlan0"));
    // Names match whole: "wlan" is only the start of "wlan0".
    EXPECT_FALSE(list_contains(list, "wlan"));
    EXPECT_FALSE(list_contains(list, nullptr));
}

} // namespace
