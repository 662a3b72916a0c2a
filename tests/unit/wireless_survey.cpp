// The site survey on replies built with libnl in memory and fed to the
// real reply handlers (no radio, no socket: this runs under qemu too): a
// table of elements into the record fields, the file's bytes, 300
// networks, the older driver's scan table, and hostile elements. Every
// decoder call gets a heap buffer of exactly the bytes it may read, so the
// sanitizer build catches any read beyond them.
#include "survey.h"
#include "utils.h"

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using bytes = std::string;

// One element is type byte, length byte, body. The length is cast to one byte, so a body must stay
// within 255 bytes: 256 would announce 0. Elements whose length lies are therefore written out
// with b() instead.
bytes ie(int type, const bytes &data)
{
    return bytes(1, (char)type) + bytes(1, (char)data.size()) + data;
}
// Takes ints, so that values such as 0xff can stand in a brace list without a narrowing error;
// each keeps only its low eight bits.
bytes b(std::initializer_list<int> v)
{
    bytes s;
    for (int c : v)
        s += (char)c;
    return s;
}
bytes zeros(size_t n) { return bytes(n, '\0'); }
// Low byte first, as 802.11 and the record file store numbers: 0xfffa becomes fa ff.
bytes le16(unsigned v) { return b({(int)(v & 0xff), (int)(v >> 8)}); }

const bytes RSN_OUI = b({0x00, 0x0f, 0xac});
const bytes MS_OUI = b({0x00, 0x50, 0xf2});

// A suite selector is four bytes: the three of the OUI, then the type. The same type number means
// something else under another OUI or in another list.
bytes suite(const bytes &oui, int type) { return oui + b({type}); }

// An RSN body: version, group, pairwise list, AKM list, and what follows.
bytes rsn(int group, std::vector<int> pairwise, std::vector<int> akms, const bytes &tail = "")
{
    // Both counts come from the lists themselves, so a body made here is consistent up to its
    // tail. The hostile cases with a false pairwise or AKM count have to spell the body out by
    // hand.
    bytes s = le16(1) + suite(RSN_OUI, group) + le16((unsigned)pairwise.size());
    for (int p : pairwise)
        s += suite(RSN_OUI, p);
    s += le16((unsigned)akms.size());
    for (int a : akms)
        s += suite(RSN_OUI, a);
    return s + tail;
}

// Builds the 26 byte HT capabilities body: 2 bytes of flags, 1 of A-MPDU parameters, 16 of MCS set
// and 7 zero. Each value in mcs fills one byte of the set, that is one spatial stream, so 0xff is
// a full stream and {0xff, 0xff} is two. The list must not exceed 16 values, since the index is
// not checked.
bytes ht_caps(unsigned cap, std::initializer_list<int> mcs)
{
    bytes s = le16(cap) + b({0x17});
    bytes set(16, '\0');
    size_t i = 0;
    for (int m : mcs)
        set[i++] = (char)m;
    return s + set + zeros(26 - 3 - 16);
}

// Decodes from a heap copy of exactly the bytes given.
site_survey_rec decode(const bytes &ies)
{
    site_survey_rec rec;
    // The cleared record supplies what no element sets; the tables below expect numsta -1 and
    // otherwise zeros or empty text for it.
    survey_rec_clear(rec);
    // An empty input still allocates one byte, but the length handed to the decoder stays 0, so it
    // may not touch that byte.
    std::unique_ptr<unsigned char[]> buf(new unsigned char[ies.size() ? ies.size() : 1]);
    memcpy(buf.get(), ies.data(), ies.size());
    survey_decode_ies(buf.get(), ies.size(), rec);
    return rec;
}

// A row gives the elements and what the whole record must hold afterwards. In the wider channel
// values the low byte is still the primary channel: 0x1324 ends in 0x24, which is 36, and 0x1295
// in 0x95, which is 149. A numsta of -1 means no element told a station count.
struct Case {
    const char *name;
    bytes ies;
    const char *ssid;
    unsigned channel;
    unsigned extcap;
    const char *enc;
    int rate;
    int numsta;
    const char *radioname;
};

TEST(SurveyElements, TableOfElementsIntoTheRecordFields)
{
    // Eight rates, hence the figure 8 wherever no HT, VHT or HE rate takes its place. In the HT40
    // row element 50 would raise the sum to 12, but the expected 300 shows that the full streams
    // win.
    const bytes rates8 = ie(1, b({0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c}));
    // The name length is at offset 17 and the name starts at 18: 4 bytes of OUI and type, 4 zero,
    // 0x04, 8 zero, then 6 and "router".
    bytes mtik = b({0x00, 0x0c, 0x42, 0x00}) + zeros(4) + b({0x04}) + zeros(8) + b({6}) + "router" + zeros(4);
    // The name field takes 16 bytes from offset 10 and the count follows at 26, which makes 28
    // bytes in all; the hostile table offers 27 and expects nothing.
    bytes cisco = zeros(10) + "ciscoap" + zeros(8) + zeros(1) + le16(12);
    // The flags follow the 802.11 layout. HT 0x0062 is 40 MHz (bit 1) with short guard interval at
    // 20 and 40 MHz (bits 5 and 6), while 0x0020 has it at 20 only. The MCS map 0xfffa holds two
    // bits per stream, lowest stream first: 10, 10, then 11 for the six absent ones, so two
    // streams. 0x7f lacks one rate of the first stream and is thus not a full stream.
    const std::vector<Case> cases = {
        {"802.11a without HT: the rate figure is the sum of its rate lengths", ie(0, "plain") + rates8 + ie(3, b({36})),
         "plain", 36, 0, "", 8, -1, ""},
        {"HT40 with short guard interval, two full streams",
         ie(0, "ht") + rates8 + ie(3, b({6})) + ie(50, b({1, 2, 3, 4})) + ie(45, ht_caps(0x0062, {0xff, 0xff})) +
             ie(61, b({6, 0x05}) + zeros(20)),
         "ht", 0x3006, SURVEY_HT | SURVEY_HT40, "HT40SGI", 300, -1, ""},
        {"HT20 without a full stream keeps the rate sum",
         ie(0, "ht20") + rates8 + ie(3, b({1})) + ie(45, ht_caps(0x0020, {0x7f})), "ht20", 1, SURVEY_HT, "HT20SGI",
         8, -1, ""},
        {"VHT160 with short guard interval",
         ie(0, "vht") + ie(3, b({36})) + ie(191, b({0x44, 0, 0, 0}) + zeros(4) + le16(0xfffa) + zeros(2)) +
             ie(192, b({2, 50, 0}) + le16(0)),
         "vht", 0x1324, SURVEY_VHT, "VHT160SGI", 1500, -1, ""},
        {"VHT80+80 announces both widths",
         ie(3, b({149})) + ie(191, b({0x08, 0, 0, 0}) + zeros(4) + le16(0xffff) + zeros(2)), "", 0x1295,
         SURVEY_VHT, "VHT160 VHT80+80", 1200, -1, ""},
        {"HE capabilities and operation",
         ie(3, b({36})) + ie(255, b({35}) + zeros(6) + b({0x0e}) + zeros(10) + le16(0xfffa) + zeros(3)) +
             ie(255, b({36}) + b({0, 0, 0x02, 0, 0, 0, 36, 0x03, 42, 0, 0})),
         "", 0x1324, SURVEY_HE, "HE40 HE80 HE160", 300, -1, ""},
        {"WPA2/WPA3 transition: RSN AKM 2 and 8", ie(0, "mixed") + ie(48, rsn(4, {4}, {2, 8}, le16(0x80))),
         "mixed", 0, 0, "CCMP PSK2 SAE/PSK3", 0, -1, ""},
        {"RSN with management frame protection names the group management cipher",
         ie(48, rsn(4, {4, 2}, {8}, le16(0xc0) + le16(0) + suite(RSN_OUI, 6))), "", 0, 0,
         "CCMP TKIP SAE/PSK3 AES-128-CMAC", 0, -1, ""},
        {"RSN ending after the pairwise list", ie(48, le16(1) + suite(RSN_OUI, 4) + le16(1) + suite(RSN_OUI, 4)),
         "", 0, 0, "CCMP IEEE 802.1X", 0, -1, ""},
        {"WPA with the default TKIP", ie(221, MS_OUI + b({1}) + le16(1)), "", 0, 0, "TKIP", 0, -1, ""},
        {"WPA with its suites",
         ie(221, MS_OUI + b({1}) + le16(1) + suite(MS_OUI, 2) + le16(1) + suite(MS_OUI, 2) + le16(1) +
                     suite(MS_OUI, 2)),
         "", 0, 0, "TKIP PSK", 0, -1, ""},
        {"OWE transition element and OWE key management",
         ie(221, b({0x50, 0x6f, 0x9a, 28, 0})) + ie(48, rsn(4, {4}, {18})), "", 0, 0, "OWE CCMP", 0, -1, ""},
        {"mesh ID replaces the SSID and keeps it", ie(0, "") + ie(114, "meshnet") + ie(0, "later"), "meshnet", 0,
         SURVEY_MESH, "", 0, -1, ""},
        {"hidden network: an SSID of zero bytes", ie(0, zeros(7)) + ie(3, b({11})), "", 11, 0, "", 0, -1, ""},
        {"vendor elements: station count, flags and device names",
         ie(221, b({0x00, 0x10, 0x18, 0x02, 7, 0, 0x80})) + ie(221, mtik), "", 0, SURVEY_BROADCOM | SURVEY_MIKROTIK,
         "", 0, 7, "router"},
        {"element 133: device name and station count", ie(133, cisco), "", 0, 0, "", 0, 12, "ciscoap"},
    };
    for (const Case &c : cases) {
        // Names the row in any failure below, since all rows share the same checks.
        SCOPED_TRACE(c.name);
        site_survey_rec r = decode(c.ies);
        EXPECT_STREQ(r.SSID, c.ssid);
        EXPECT_EQ(r.channel, c.channel) << std::hex << r.channel;
        EXPECT_EQ(r.extcap, c.extcap);
        EXPECT_STREQ(r.ENCINFO, c.enc);
        EXPECT_EQ(r.rate_count, c.rate);
        EXPECT_EQ(r.numsta, c.numsta);
        EXPECT_STREQ(r.radioname, c.radioname);
    }
}

TEST(SurveyElements, HostileElementsStayWithinTheirBytes)
{
    // Sound elements in front of the broken one: what was decoded before the walk ends must
    // survive.
    const bytes good = ie(0, "net") + ie(3, b({6}));
    struct Hostile {
        const char *name;
        bytes ies;
        const char *ssid;
        unsigned channel;
        const char *enc;
    };
    // The RSN rows show how far a broken element counts. A list whose count does not fit is
    // dropped as a whole, though its first suite would fit, and the words found before it stay:
    // with 200 AKM suites announced and one present, "TKIP CCMP" remains and no PSK2 is added.
    const std::vector<Hostile> cases = {
        {"empty", "", "", 0, ""},
        {"one byte", b({0}), "", 0, ""},
        {"a length beyond the buffer ends the walk", good + b({48, 40, 1, 0}), "net", 6, ""},
        {"an SSID of 33 bytes is no SSID", ie(0, bytes(33, 'x')) + ie(3, b({6})), "", 6, ""},
        {"an SSID of 255 bytes", ie(0, bytes(255, 'y')), "", 0, ""},
        {"an SSID of 32 bytes is whole", ie(0, bytes(32, 'z')), "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", 0, ""},
        {"control bytes are kept as bytes", ie(0, b({'a', 1, '\n', 'b'})), "a\x01\nb", 0, ""},
        {"wrong fixed lengths are ignored",
         ie(3, "") + ie(3, b({1, 2})) + ie(45, zeros(25)) + ie(61, zeros(23)) + ie(191, zeros(11)) +
             ie(192, zeros(4)),
         "", 0, ""},
        {"RSN of one byte", ie(48, b({1})), "", 0, ""},
        {"RSN of three bytes takes the default", ie(48, b({1, 0, 0})), "", 0, "CCMP"},
        {"RSN pairwise count beyond the element", ie(48, le16(1) + suite(RSN_OUI, 4) + le16(0xffff) + zeros(4)),
         "", 0, "CCMP"},
        {"RSN AKM count beyond the element",
         ie(48, le16(1) + suite(RSN_OUI, 2) + le16(1) + suite(RSN_OUI, 4) + le16(200) + suite(RSN_OUI, 2)), "", 0,
         "TKIP CCMP"},
        {"RSN PMKID count beyond the element", ie(48, rsn(4, {4}, {2}, le16(0) + le16(0xffff) + zeros(16))), "",
         0, "CCMP PSK2"},
        {"unknown suites add no word",
         ie(48, le16(1) + suite(b({1, 2, 3}), 4) + le16(1) + suite(RSN_OUI, 200) + le16(1) + suite(RSN_OUI, 10)),
         "", 0, ""},
        {"vendor elements too short", ie(221, b({0x00, 0x50, 0xf2})) + ie(221, b({0x00, 0x10, 0x18, 0x02})) +
                                          ie(221, b({0x00, 0x0c, 0x42, 0, 0, 0, 0, 0})),
         "", 0, ""},
        {"a MikroTik name longer than its element",
         ie(221, b({0x00, 0x0c, 0x42, 0x00}) + zeros(13) + b({15}) + "abc"), "", 0, ""},
        {"extension elements of zero and short lengths",
         ie(255, "") + ie(255, b({35}) + zeros(19)) + ie(255, b({36}) + zeros(4)), "", 0, ""},
        {"element 133 one byte short", ie(133, zeros(27)), "", 0, ""},
    };
    for (const Hostile &c : cases) {
        SCOPED_TRACE(c.name);
        site_survey_rec r = decode(c.ies);
        EXPECT_STREQ(r.SSID, c.ssid);
        EXPECT_EQ(r.channel, c.channel);
        EXPECT_STREQ(r.ENCINFO, c.enc);
        // The longest accepted SSID, 32 bytes, must still leave the terminator in the 33rd byte;
        // index 15 of the device name is held to zero in the same way.
        EXPECT_EQ(r.SSID[32], 0);
        EXPECT_EQ(r.radioname[15], 0);
    }

    // The word text never outgrows its field: every cipher and key
    // management suite at once.
    bytes all = le16(1) + suite(RSN_OUI, 4) + le16(14);
    // Fourteen suites, 0 to 13, to match the count written just before; with a wrong count the
    // list would be refused and the text would stay short.
    for (int i = 0; i < 14; i++)
        all += suite(RSN_OUI, i);
    all += le16(18);
    for (int i = 1; i <= 18; i++)
        all += suite(RSN_OUI, i);
    site_survey_rec r = decode(ie(48, all) + ie(221, MS_OUI + b({1}) + le16(1) + suite(MS_OUI, 2) + le16(1) +
                                                   suite(MS_OUI, 2) + le16(1) + suite(MS_OUI, 2)));
    // strnlen stops at the size of the field, so a missing terminator shows as a failed comparison
    // and not as a read beyond the field.
    EXPECT_LT(strnlen(r.ENCINFO, sizeof r.ENCINFO), sizeof r.ENCINFO);
    // Two spaces in a row would mean that an unknown suite or a cut word left its separator
    // behind.
    EXPECT_EQ(std::string(r.ENCINFO).find("  "), std::string::npos) << r.ENCINFO;

    // A whole beacon cut at every length, and every byte of it changed in
    // turn: each call reads only what it is given.
    bytes mtik = b({0x00, 0x0c, 0x42, 0x00}) + zeros(4) + b({0x04}) + zeros(8) + b({6}) + "router";
    // One element of nearly each kind the decoder knows, so that the cuts and changes below fall
    // into every one of these bodies, their lengths and their inner counts.
    bytes beacon = ie(0, "cut") + ie(1, b({2, 4, 11, 22})) + ie(3, b({6})) +
                   ie(45, ht_caps(0x0062, {0xff, 0xff})) + ie(61, b({6, 5}) + zeros(20)) +
                   ie(48, rsn(4, {4}, {2, 8}, le16(0) + le16(1) + zeros(16) + suite(RSN_OUI, 6))) +
                   ie(191, b({0x48, 0, 0, 0}) + zeros(4) + le16(0xfffa) + zeros(2)) +
                   ie(255, b({35}) + zeros(5) + b({0x1e}) + zeros(10) + le16(0xfffa) + zeros(3)) +
                   ie(255, b({36, 0, 0, 2, 0, 0, 0, 1, 3, 1, 1, 1})) + ie(221, mtik) +
                   ie(221, b({0x00, 0x10, 0x18, 0x02, 7, 0, 0x80})) + ie(133, zeros(30));
    // Runs from the empty buffer to the whole beacon, both included. Nothing is compared here: the
    // exact heap buffer in decode() and the sanitizer are the check.
    for (size_t n = 0; n <= beacon.size(); n++)
        decode(beacon.substr(0, n));
    for (size_t i = 0; i < beacon.size(); i++)
        for (int v : {0x00, 0x01, 0x7f, 0xff}) {
            // A fresh copy each time, so that exactly one byte differs from the sound beacon. On a
            // length byte, 0x00 shifts all that follows and 0xff points beyond the end.
            bytes m = beacon;
            m[i] = (char)v;
            site_survey_rec rm = decode(m);
            ASSERT_LT(strnlen(rm.SSID, sizeof rm.SSID), sizeof rm.SSID);
            ASSERT_LT(strnlen(rm.ENCINFO, sizeof rm.ENCINFO), sizeof rm.ENCINFO);
        }
}

// ---- The reply handlers ----------------------------------------------------------------

struct nl_msg *reply(int cmd)
{
    // The caller owns the message and must free it with nlmsg_free. The generic netlink header has
    // to be put before any attribute. The family number 28 is arbitrary, as the message is never
    // sent to a kernel.
    struct nl_msg *m = nlmsg_alloc();
    genlmsg_put(m, NL_AUTO_PORT, NL_AUTO_SEQ, 28, 0, NLM_F_MULTI, cmd, 0);
    nla_put_u32(m, NL80211_ATTR_IFINDEX, 3);
    return m;
}

void survey_reply(site_survey_state &st, uint32_t freq, int noise, bool times)
{
    struct nl_msg *m = reply(NL80211_CMD_NEW_SURVEY_RESULTS);
    struct nlattr *n = nla_nest_start(m, NL80211_ATTR_SURVEY_INFO);
    nla_put_u32(m, NL80211_SURVEY_INFO_FREQUENCY, freq);
    // The attribute is an unsigned byte that carries signed dBm: -92 travels as 0xa4.
    nla_put_u8(m, NL80211_SURVEY_INFO_NOISE, (uint8_t)(int8_t)noise);
    if (times) {
        nla_put_u64(m, NL80211_SURVEY_INFO_TIME, 1000);
        nla_put_u64(m, NL80211_SURVEY_INFO_TIME_BUSY, 250);
    }
    // Closing the nest writes its final length, so it must come before the handler parses the
    // message.
    nla_nest_end(m, n);
    EXPECT_EQ(survey_survey_handler(m, &st), NL_OK);
    nlmsg_free(m);
}

// mbm is the signal in hundredths of a dBm, so the default -6500 is -65 dBm. ies are the probe
// response elements and beacon_ies those of the beacon; either may be empty.
struct Bss {
    unsigned char mac[6];
    uint32_t freq;
    bytes ies, beacon_ies;
    int mbm = -6500;
};

void scan_reply(site_survey_state &st, const Bss &bss)
{
    struct nl_msg *m = reply(NL80211_CMD_NEW_SCAN_RESULTS);
    struct nlattr *n = nla_nest_start(m, NL80211_ATTR_BSS);
    nla_put(m, NL80211_BSS_BSSID, 6, bss.mac);
    nla_put_u32(m, NL80211_BSS_FREQUENCY, bss.freq);
    nla_put_u16(m, NL80211_BSS_BEACON_INTERVAL, 100);
    nla_put_u16(m, NL80211_BSS_CAPABILITY, 0x0431);
    // An empty string leaves the attribute out altogether instead of sending one of length 0; this
    // is how a test makes the handler turn to the beacon elements.
    if (!bss.ies.empty())
        nla_put(m, NL80211_BSS_INFORMATION_ELEMENTS, (int)bss.ies.size(), bss.ies.data());
    if (!bss.beacon_ies.empty())
        nla_put(m, NL80211_BSS_BEACON_IES, (int)bss.beacon_ies.size(), bss.beacon_ies.data());
    nla_put_u32(m, NL80211_BSS_SIGNAL_MBM, (uint32_t)bss.mbm);
    nla_nest_end(m, n);
    EXPECT_EQ(survey_scan_handler(m, &st), NL_OK);
    nlmsg_free(m);
}

// Starts at the highest byte and shifts down to the lowest: 85 09 gives 0x0985, which is 2437. The
// cast to unsigned char keeps bytes above 0x7f from spreading their sign. n may be at most 4.
unsigned get_le(const std::string &f, size_t at, int n)
{
    unsigned v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = (v << 8) | (unsigned char)f[at + i];
    return v;
}

// The scan's end is told by the event of its own interface only.
TEST(SurveyReplies, ScanEndsOnlyWithItsInterfacesEvent)
{
    struct Row {
        uint8_t cmd;
        uint32_t ifindex;
        int stops;
    } rows[] = {
        {NL80211_CMD_TRIGGER_SCAN, 3, 0},       // the start, not the end
        {NL80211_CMD_NEW_SCAN_RESULTS, 4, 0},   // another radio's scan
        {NL80211_CMD_NEW_SCAN_RESULTS, 3, 1},
        {NL80211_CMD_SCAN_ABORTED, 3, 1},
        {NL80211_CMD_NEW_SURVEY_RESULTS, 3, 0},
    };
    for (const Row &r : rows) {
        struct nl_msg *m = nlmsg_alloc();
        genlmsg_put(m, NL_AUTO_PORT, NL_AUTO_SEQ, 28, 0, 0, r.cmd, 0);
        nla_put_u32(m, NL80211_ATTR_IFINDEX, r.ifindex);
        // Waits for interface 3 with no command seen yet. It is made anew for each row, so an
        // earlier match cannot leave its command behind.
        survey_scan_wait w = {3, 0};
        EXPECT_EQ(survey_scan_event(m, &w), r.stops ? NL_STOP : NL_OK) << (int)r.cmd << " " << r.ifindex;
        // The command that ended the scan is kept, which lets a caller tell an aborted scan from a
        // finished one; an event passed over leaves 0.
        EXPECT_EQ(w.cmd, r.stops ? r.cmd : 0);
        nlmsg_free(m);
    }
    // an event without an interface ends nothing
    struct nl_msg *m = nlmsg_alloc();
    genlmsg_put(m, NL_AUTO_PORT, NL_AUTO_SEQ, 28, 0, 0, NL80211_CMD_NEW_SCAN_RESULTS, 0);
    survey_scan_wait w = {3, 0};
    EXPECT_EQ(survey_scan_event(m, &w), NL_OK);
    nlmsg_free(m);
}

TEST(SurveyReplies, ScanAndSurveyIntoTheFileBytes)
{
    site_survey_state st;
    // The noise and times of 2437 MHz must turn up in record 0, whose network is on that
    // frequency.
    survey_reply(st, 2437, -92, true);
    survey_reply(st, 9000, -50, true); // beyond the tables: ignored

    // Both element sets are given with different SSIDs, so "beacon only" in the record would show
    // that the wrong set was used. The signal -6550 becomes -65: the fraction is dropped toward
    // zero.
    Bss ap = {{0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}, 2437,
              ie(0, "Caf\xc3\xa9 \"1\"") + ie(1, b({2, 4, 11, 22})) + ie(3, b({6})) +
                  ie(48, rsn(4, {4}, {2, 8}, le16(0))),
              ie(0, "beacon only"), -6550};
    scan_reply(st, ap);
    // Beacon elements count only without the probe elements; no survey
    // data at 5180, and no DS element: the channel from the frequency.
    Bss quiet = {{0x02, 0, 0, 0, 0, 1}, 5180, "", ie(0, zeros(4)) + ie(1, b({12, 18, 24, 36}))};
    scan_reply(st, quiet);

    // A reply without a network: reported, nothing filled.
    struct nl_msg *m = reply(NL80211_CMD_NEW_SCAN_RESULTS);
    testing::internal::CaptureStderr();
    EXPECT_EQ(survey_scan_handler(m, &st), NL_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bss info missing!\n");
    nlmsg_free(m);
    // Two networks, two records: the reply without a network took no slot. An assertion, because
    // the byte offsets below rest on it.
    ASSERT_EQ(st.next, 2);

    std::string f = survey_file_bytes(st.recs.data(), SURVEY_RECORDS);
    // 256 records of 248 bytes: the file always has its full size, however few networks were
    // found.
    ASSERT_EQ(f.size(), 63488u);
    // Record 0, byte by byte.
    std::string want(SURVEY_RECORD_SIZE, '\0');
    // Nine bytes of text and the terminator; é takes two bytes in UTF-8. The SSID field is 33
    // bytes long, so the BSSID follows at 33.
    memcpy(&want[0], "Caf\xc3\xa9 \"1\"", 10);
    memcpy(&want[33], "00:11:22:AA:BB:CC", 17);
    // Writes v low byte first whatever the byte order of the host. Negative values are cast to
    // uint16_t by the caller: -65 is 0xffbf and is stored as bf ff.
    auto put = [&](size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            want[at + i] = (char)((v >> (8 * i)) & 0xff);
    };
    put(52, 6, 2);
    put(54, 2437, 2);
    put(56, (uint16_t)-65, 2);
    put(58, (uint16_t)-92, 2);
    put(60, 100, 2);
    put(62, 0x0431, 2);
    put(64, 0, 2);
    memcpy(&want[66], "CCMP PSK2 SAE/PSK3", 18);
    put(196, 4, 4);
    put(208, 1000, 8);
    put(216, 250, 8);
    put(224, 0xffff, 2);
    // Compares the whole record, so padding and every field not set above must be zero.
    EXPECT_EQ(f.substr(0, SURVEY_RECORD_SIZE), want);

    // Record 1: hidden, no survey data, channel from the frequency.
    EXPECT_EQ(f[SURVEY_RECORD_SIZE], '\0');
    EXPECT_EQ(get_le(f, SURVEY_RECORD_SIZE + 52, 2), 36u);
    // Without survey data for the frequency the noise is -95, not 0.
    EXPECT_EQ((int16_t)get_le(f, SURVEY_RECORD_SIZE + 58, 2), -95);
    EXPECT_EQ(get_le(f, SURVEY_RECORD_SIZE + 208, 4), 0u);
    EXPECT_EQ(get_le(f, SURVEY_RECORD_SIZE + 196, 4), 4u);
    // The rest is zero: the list ends at the first frequency 0.
    EXPECT_EQ(f.find_first_not_of('\0', 2 * SURVEY_RECORD_SIZE), std::string::npos);

    // Read back and printed; the hidden network shows as "hidden".
    std::vector<site_survey_rec> back(SURVEY_RECORDS);
    // The reader returns the full number of records, the empty ones included.
    ASSERT_EQ(survey_read_bytes(f, back.data(), SURVEY_RECORDS), SURVEY_RECORDS);
    // Bytes outside ASCII are printed as \xNN, and the name is set to the right in 20 columns,
    // counted after this escaping.
    EXPECT_EQ(survey_line(0, back[0], 0),
              "[ 0] SSID[     Caf\\xc3\\xa9 \"1\"] BSSID[00:11:22:AA:BB:CC] channel[ 6/   6] frequency[2437] "
              "numsta[-1] rssi[-65] noise[-92] active[1000] busy[250] quality[75] beacon[100] cap[431] dtim[0] "
              "rate[4] enc[CCMP PSK2 SAE/PSK3] extcap[0x00]\n");
    EXPECT_EQ(survey_line(1, back[1], 0).substr(0, 31), "[ 1] SSID[              hidden]");
}

TEST(SurveyReplies, ThreeHundredNetworksEndInRecord255)
{
    site_survey_state st;
    for (int i = 0; i < 300; i++) {
        // The last two address bytes carry the index, so the record tells which network it holds:
        // 299 is 0x012b and ends in 01:2B.
        Bss n = {{0x02, 0, 0, 0, (unsigned char)(i >> 8), (unsigned char)i}, 2412, "", ""};
        std::string ssid = strprintf("net%03d", i);
        n.ies = ie(0, ssid) + ie(3, b({1}));
        // The one before the last leaves everything it can behind.
        if (i == 298)
            n.ies += ie(48, rsn(4, {4}, {2})) + ie(221, b({0x00, 0x10, 0x18, 0x02, 9, 0, 0x80})) +
                     ie(133, zeros(10) + "left" + zeros(16)) + ie(45, ht_caps(0x62, {0xff}));
        scan_reply(st, n);
    }
    // The index stops at 255, and each network from 255 on overwrites that same record.
    EXPECT_EQ(st.next, 255);
    EXPECT_STREQ(st.recs[0].SSID, "net000");
    EXPECT_STREQ(st.recs[254].SSID, "net254");
    // Network 299 brings only an SSID and a channel. Ciphers, station count, flags, name or rates
    // found here would be left over from network 298.
    const site_survey_rec &last = st.recs[255];
    EXPECT_STREQ(last.SSID, "net299");
    EXPECT_STREQ(last.BSSID, "02:00:00:00:01:2B");
    EXPECT_STREQ(last.ENCINFO, "");
    EXPECT_EQ(last.numsta, -1);
    EXPECT_EQ(last.extcap, 0);
    EXPECT_EQ(last.channel, 1);
    EXPECT_STREQ(last.radioname, "");
    EXPECT_EQ(last.rate_count, 0);
}

// ---- The older driver's scan table --------------------------------------------------------

bytes legacy_entry(const char *ssid, size_t ssid_len, const bytes &ies, unsigned freq, int noise, int sig)
{
    // The entry head is 64 bytes, with the SSID and then the elements behind it. Numbers in it are
    // little endian.
    bytes e(64, '\0');
    e[2] = (char)(freq & 0xff);
    e[3] = (char)(freq >> 8);
    e[6] = (char)noise;
    e[7] = (char)sig;
    e[10] = 0x11;
    const unsigned char mac[6] = {0x00, 0x0b, 0x6b, 0x01, 0x02, 0x03};
    memcpy(&e[13], mac, 6);
    e[19] = 54;
    e[35] = (char)ssid_len;
    e[36] = (char)ies.size();
    e[48] = 100;
    e[52] = 1; // active: 2^32 + 100
    e[56] = 30;
    e += bytes(ssid, ssid_len) + ies;
    // Set last, because the total covers the head, the SSID and the elements: "second" without
    // elements gives 70.
    e[0] = (char)(e.size() & 0xff);
    e[1] = (char)(e.size() >> 8);
    return e;
}

int parse_legacy(const bytes &buf, std::vector<site_survey_rec> &recs)
{
    // Every record is reset first, so a call never sees what the previous one left in recs.
    recs.assign(SURVEY_RECORDS, site_survey_rec{});
    for (auto &r : recs)
        survey_rec_clear(r);
    std::unique_ptr<unsigned char[]> copy(new unsigned char[buf.size() ? buf.size() : 1]);
    memcpy(copy.get(), buf.data(), buf.size());
    return survey_parse_legacy(copy.get(), buf.size(), recs.data(), SURVEY_RECORDS);
}

TEST(SurveyLegacy, ScanTableEntriesAndTheirBounds)
{
    // Each element yields one word, in the order of the elements and without merging: the vendor
    // element with the RSN OUI adds a second WPA2 at the end.
    bytes ies = ie(48, b({1, 0})) + ie(221, MS_OUI + b({1, 1, 0})) + ie(221, MS_OUI + b({2, 0})) +
                ie(221, b({0x00, 0x03, 0x7f, 0x01})) + ie(221, b({0x00, 0x0c, 0x42, 0x00, 1})) +
                ie(221, RSN_OUI + b({1}));
    bytes one = legacy_entry("oldap", 5, ies, 2437, 0xa0, 40);
    bytes two = legacy_entry("second", 6, "", 5180, 0, 20);
    std::vector<site_survey_rec> recs;
    ASSERT_EQ(parse_legacy(one + two, recs), 2);
    EXPECT_STREQ(recs[0].SSID, "oldap");
    EXPECT_STREQ(recs[0].BSSID, "00:0b:6b:01:02:03");
    EXPECT_EQ(recs[0].channel, 6);
    // 0xa0 is read as a signed byte, -96, and the signal counts from the noise: -96 + 40 = -56. In
    // the second entry noise 0 stands for -95, so -95 + 20 = -75.
    EXPECT_EQ(recs[0].phy_noise, -96);
    EXPECT_EQ(recs[0].rssi, -56);
    EXPECT_EQ(recs[0].rate_count, 54);
    EXPECT_EQ(recs[0].active, (1ull << 32) + 100);
    EXPECT_EQ(recs[0].busy, 30u);
    EXPECT_STREQ(recs[0].ENCINFO, "WPA2 WPA WME ATH MTIK WPA2");
    EXPECT_EQ(recs[1].phy_noise, -95);
    EXPECT_EQ(recs[1].rssi, -75);
    EXPECT_EQ(recs[1].channel, 36);
    EXPECT_EQ(survey_line(1, recs[1], 1),
              "[ 1] SSID[              second] BSSID[00:0b:6b:01:02:03] channel[36] frequency[5180] rssi[-75] "
              "noise[-95] active[4294967396] busy[30] quality[100] beacon[0] cap[11] dtim[0] rate[54] enc[]\n");

    // An entry length of 0 or beyond the buffer ends the walk; so does a
    // rest shorter than an entry head; an SSID length beyond 32 or beyond
    // the entry is cut.
    bytes zero_len = two;
    // A length of 0 would never move the walk forward. The sound entry behind it is not reached,
    // so the count stays 1.
    zero_len[0] = zero_len[1] = 0;
    EXPECT_EQ(parse_legacy(one + zero_len + two, recs), 1);
    bytes too_long = two;
    // Raises the length from 70 to 0x7f46, 32582 bytes, far beyond the buffer.
    too_long[1] = 0x7f;
    EXPECT_EQ(parse_legacy(one + too_long, recs), 1);
    // 63 bytes are one short of an entry head, whatever they contain.
    EXPECT_EQ(parse_legacy(one + bytes(63, '\x50'), recs), 1);
    EXPECT_EQ(parse_legacy(bytes(63, '\0'), recs), 0);
    bytes long_ssid = legacy_entry("0123456789abcdefghijklmnopqrstuvwxyz", 36, ie(48, b({1, 0})), 2412, 0, 0);
    EXPECT_EQ(parse_legacy(long_ssid, recs), 1);
    EXPECT_STREQ(recs[0].SSID, "0123456789abcdefghijklmnopqrstuv");
    bytes lying = legacy_entry("ab", 2, "", 2412, 0, 0);
    lying[35] = (char)200; // claims more SSID than the entry has
    // With both lengths false, the SSID is limited to the two bytes present and nothing is left
    // for elements, hence the empty ENCINFO.
    lying[36] = (char)200;
    EXPECT_EQ(parse_legacy(lying, recs), 1);
    EXPECT_STREQ(recs[0].SSID, "ab");
    EXPECT_STREQ(recs[0].ENCINFO, "");

    // The whole table cut at every length.
    bytes table = one + two + long_ssid;
    // As with the beacon, only the exact buffer and the sanitizer judge these calls; the cuts fall
    // into heads, SSIDs and elements alike.
    for (size_t n = 0; n <= table.size(); n++)
        parse_legacy(table.substr(0, n), recs);
}

} // namespace
