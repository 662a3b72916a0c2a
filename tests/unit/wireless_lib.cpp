// The wireless library: the nl80211 wiphy parser on messages built with
// libnl in memory, the text description, the channel, capability and
// country tables, the checks of values written into the daemons' files,
// and the station security lines read by the real wpa_supplicant.
#include "wireless_support.h"

#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <cstring>
#include <filesystem>

using namespace wifitest;

namespace {

// One environment serves the whole run, so a radio description or setting left by one test can
// still be there for the next. Tests that look radios up by interface name first write the
// descriptions they need.
Env env("wireless_lib");
// 64 hex digits are 32 bytes, the size of a raw pre-shared key. One digit less or more would be
// read as something else.
const char HEX64[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The caller owns the message and releases it with nlmsg_free after parsing. Further attributes
// are appended to its tail, so a nest must be closed before a sibling of it is started. The
// message goes straight to the parser and is never sent.
struct nl_msg *wiphy_msg(uint32_t phy)
{
    struct nl_msg *m = nlmsg_alloc();
    genlmsg_put(m, NL_AUTO_PORT, NL_AUTO_SEQ, 28, 0, 0, NL80211_CMD_NEW_WIPHY, 0);
    nla_put_u32(m, NL80211_ATTR_WIPHY, phy);
    return m;
}

// Appends one channel to whichever nest is open, so it must run between the start and end of the
// NL80211_BAND_ATTR_FREQS nest. The index becomes the attribute type of the nest, and a flag
// counts by being present, as it has no payload.
void put_freq(struct nl_msg *m, int idx, uint32_t freq, std::vector<int> flags)
{
    struct nlattr *f = nla_nest_start(m, idx);
    nla_put_u32(m, NL80211_FREQUENCY_ATTR_FREQ, freq);
    for (int fl : flags)
        nla_put_flag(m, fl);
    // nl80211 gives power in hundredths of a dBm, so 2000 is 20 dBm. The parser is expected to
    // keep the raw number.
    nla_put_u32(m, NL80211_FREQUENCY_ATTR_MAX_TX_POWER, 2000);
    nla_nest_end(m, f);
}

TEST(Wiphy, ParsesBandsCapabilitiesAntennasAndFeatures)
{
    // Three messages are fed into the same wifi_radio: the first fills it, the second must add to
    // it, and the third must be refused without changing it.
    struct nl_msg *m = wiphy_msg(3);
    nla_put_u32(m, NL80211_ATTR_WIPHY_ANTENNA_AVAIL_TX, 3);
    nla_put_u32(m, NL80211_ATTR_WIPHY_ANTENNA_AVAIL_RX, 7);
    nla_put_u32(m, NL80211_ATTR_FEATURE_FLAGS, NL80211_FEATURE_STATIC_SMPS);
    nla_put_flag(m, NL80211_ATTR_SUPPORT_AP_UAPSD);
    unsigned char ext[8] = {};
    // Extended features are a bitmap with the lowest bit first: the feature number divided by 8
    // picks the byte and the remainder picks the bit. Eight bytes leave room for features 0 to 63.
    ext[NL80211_EXT_FEATURE_AIRTIME_FAIRNESS / 8] |= 1 << (NL80211_EXT_FEATURE_AIRTIME_FAIRNESS % 8);
    nla_put(m, NL80211_ATTR_EXT_FEATURES, sizeof ext, ext);
    // The interface types are a nest of flags whose attribute type is itself the interface type,
    // so AP support shows as a flag numbered NL80211_IFTYPE_AP.
    struct nlattr *types = nla_nest_start(m, NL80211_ATTR_SUPPORTED_IFTYPES);
    nla_put_flag(m, NL80211_IFTYPE_AP);
    nla_put_flag(m, NL80211_IFTYPE_STATION);
    nla_nest_end(m, types);
    struct nlattr *combs = nla_nest_start(m, NL80211_ATTR_INTERFACE_COMBINATIONS);
    struct nlattr *c = nla_nest_start(m, 1);
    nla_put_u32(m, NL80211_IFACE_COMB_MAXNUM, 8);
    nla_nest_end(m, c);
    nla_nest_end(m, combs);
    struct nlattr *bands = nla_nest_start(m, NL80211_ATTR_WIPHY_BANDS);
    struct nlattr *b = nla_nest_start(m, NL80211_BAND_2GHZ);
    // HT capabilities are a 16-bit attribute, while the VHT ones further down are 32-bit. The put
    // call has to match, because the parser reads the payload by its width.
    nla_put_u16(m, NL80211_BAND_ATTR_HT_CAPA, 0x01ef);
    struct nlattr *freqs = nla_nest_start(m, NL80211_BAND_ATTR_FREQS);
    put_freq(m, 0, 2412, {});
    put_freq(m, 1, 2467, {NL80211_FREQUENCY_ATTR_NO_IR, NL80211_FREQUENCY_ATTR_NO_HT40_PLUS});
    nla_nest_end(m, freqs);
    nla_nest_end(m, b);
    nla_nest_end(m, bands);

    wifi_radio r;
    ASSERT_EQ(parse_wiphy_msg(m, r), 0);
    // The message is freed before the results are read, so the parsed radio must hold its own
    // copies and no pointers into the message.
    nlmsg_free(m);
    EXPECT_EQ(r.phy, 3);
    EXPECT_EQ(r.bands, WIFI_BAND_2G);
    EXPECT_TRUE(r.has_ht);
    EXPECT_EQ(r.ht_capa, 0x01ef);
    EXPECT_FALSE(r.has_vht);
    EXPECT_EQ(r.antenna_tx, 3u);
    EXPECT_EQ(r.antenna_rx, 7u);
    EXPECT_EQ(r.features, WIFI_FEAT_STATIC_SMPS | WIFI_FEAT_UAPSD | WIFI_FEAT_AIRTIME_FAIRNESS | WIFI_FEAT_AP |
                              WIFI_FEAT_BEACON_LIMIT);
    ASSERT_EQ(r.channels.size(), 2u);
    EXPECT_EQ(r.channels[1].freq, 2467);
    // The second channel is the one checked, since it carries two flags. The kernel's attribute
    // numbers must come out as the library's own CHAN_ bits, joined by OR.
    EXPECT_EQ(r.channels[1].flags, CHAN_NO_IR | CHAN_NO_HT40PLUS);
    EXPECT_EQ(r.channels[1].max_power, 2000);

    // The next part of a split dump adds the 5 GHz band with VHT and HE.
    m = wiphy_msg(3);
    bands = nla_nest_start(m, NL80211_ATTR_WIPHY_BANDS);
    b = nla_nest_start(m, NL80211_BAND_5GHZ);
    nla_put_u32(m, NL80211_BAND_ATTR_VHT_CAPA, 0x339071b2);
    struct nlattr *it = nla_nest_start(m, NL80211_BAND_ATTR_IFTYPE_DATA);
    struct nlattr *one = nla_nest_start(m, 1);
    // The capability bytes are all zero, so has_he has to follow from the attribute being present
    // and not from a bit set in it.
    unsigned char phy_cap[11] = {};
    nla_put(m, NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY, sizeof phy_cap, phy_cap);
    nla_nest_end(m, one);
    nla_nest_end(m, it);
    freqs = nla_nest_start(m, NL80211_BAND_ATTR_FREQS);
    put_freq(m, 0, 5500, {NL80211_FREQUENCY_ATTR_RADAR});
    nla_nest_end(m, freqs);
    nla_nest_end(m, b);
    nla_nest_end(m, bands);
    ASSERT_EQ(parse_wiphy_msg(m, r), 0);
    nlmsg_free(m);
    // The 2.4 GHz band of the first message is still there and the new channel lands at index 2,
    // behind the first two. A parser that reset the radio on each part would lose both.
    EXPECT_EQ(r.bands, WIFI_BAND_2G | WIFI_BAND_5G);
    EXPECT_TRUE(r.has_vht);
    EXPECT_TRUE(r.has_he);
    EXPECT_EQ(r.vht_capa, 0x339071b2u);
    ASSERT_EQ(r.channels.size(), 3u);
    EXPECT_EQ(r.channels[2].flags, CHAN_RADAR);

    // A message without a wiphy leaves the description as it was.
    m = nlmsg_alloc();
    genlmsg_put(m, NL_AUTO_PORT, NL_AUTO_SEQ, 28, 0, 0, NL80211_CMD_NEW_WIPHY, 0);
    // The interface index gives the message some content, so the refusal is due to the missing
    // wiphy number and not to an empty message.
    nla_put_u32(m, NL80211_ATTR_IFINDEX, 5);
    wifi_radio before = r;
    EXPECT_EQ(parse_wiphy_msg(m, r), -1);
    nlmsg_free(m);
    EXPECT_EQ(r.channels.size(), before.channels.size());
    EXPECT_EQ(parse_wiphy_msg(nullptr, r), -1);
}

TEST(RadioText, DescriptionsAndMalformedLines)
{
    wifi_radio r;
    ASSERT_EQ(parse_radio_text(DUAL_BAND, r), 0);
    EXPECT_EQ(r.driver, "ath10k_pci");
    EXPECT_TRUE(r.has_mac);
    EXPECT_EQ(r.mac[5], 0x55);
    EXPECT_EQ(r.bands, WIFI_BAND_2G | WIFI_BAND_5G);
    EXPECT_EQ(r.channels.size(), 30u);
    // Every entry has a single fault: an unknown band, key, feature or channel word, a value out
    // of range, or a broken format. For example 0x10000 is one more than the 16-bit HT field can
    // hold, and the address has five octets instead of six.
    for (const char *bad : {"bands=2g 7g\n", "ht_capa=0x10000\n", "channel=abc\n", "channel=5180 hot\n",
                            "macaddr=00:11:22:33:44\n", "driver=a b\n", "colour=red\n", "features=warp\n",
                            "no equals sign\n", "phy=-1\n", "mac80211=2\n"}) {
        wifi_radio t;
        // The marker shows that a refused text leaves the caller's radio alone, so a parser has to
        // build its result aside and hand it over once the whole text is accepted.
        t.driver = "kept";
        EXPECT_EQ(parse_radio_text(bad, t), -1) << bad;
        EXPECT_EQ(t.driver, "kept") << bad;
    }

    // The radios of the description directory, by interface name.
    env.radio(0, DUAL_BAND);
    env.radio(1, TWO_G);
    load({});
    EXPECT_EQ(getdevicecount(), 2);
    EXPECT_EQ(mac80211_get_phy_idx(1), 1);
    EXPECT_EQ(mac80211_get_phy_idx(2), -1);
    EXPECT_TRUE(is_mac80211("wlan1"));
    // The suffix after the dot names a virtual interface, which shares the radio of its parent:
    // wlan0.2 is answered from radio 0, and wlan12.3 below gives 12.
    EXPECT_TRUE(has_5ghz("wlan0.2"));
    EXPECT_FALSE(has_5ghz("wlan1"));
    EXPECT_TRUE(has_qam256("wlan1"));
    EXPECT_TRUE(is_mt76("wlan1"));
    EXPECT_FALSE(is_ath9k("wlan0"));
    EXPECT_TRUE(has_beacon_limit("wlan0"));
    EXPECT_EQ(mac80211_get_avail_tx_antenna("wlan0"), 3);
    EXPECT_EQ(wifi_radio_index("wlan12.3"), 12);
    EXPECT_EQ(wifi_radio_index("wlanx"), -1);
    EXPECT_EQ(wifi_radio_index("eth0"), -1);
    unsigned char mac[6];
    ASSERT_EQ(wl_hwaddr("wlan1", mac), 0);
    EXPECT_EQ(ether_etoa(mac), "00:AA:BB:CC:DD:EE");
    // Rewriting the description with mac80211=0 keeps the radio but changes its kind, and the
    // lookup must see the new text and not a cached one.
    env.radio(1, "mac80211=0\n");
    EXPECT_FALSE(is_mac80211("wlan1"));
    env.no_radios();
    EXPECT_EQ(getdevicecount(), 0);
    EXPECT_FALSE(has_2ghz("wlan0"));

    // Without a description directory the radios are the kernel's: none
    // here (no wireless stack), and asking for them is harmless.
    struct stat st;
    // On a host with real radios this part is left out: the counts would differ, and the antenna
    // call would reach actual hardware.
    if (stat("/sys/class/ieee80211", &st) != 0) {
        unsetenv("WIFI_RADIO_DIR");
        // The variable is changed behind the library's back here, so the cached radios must be
        // dropped by hand, both now and after it is set again. Putting it back matters because
        // later tests use the same environment.
        invalidate_channelcache();
        EXPECT_EQ(getdevicecount(), 0);
        EXPECT_EQ(wifi_radio_get(0), nullptr);
        EXPECT_EQ(mac80211_set_antennas("wlan0", 1, 1), -1);
        setenv("WIFI_RADIO_DIR", env.radios.c_str(), 1);
        invalidate_channelcache();
    }
}

// The kernel's radios: mac80211 phys by their index, then the older
// driver's parent devices, which are wireless-extension devices without a
// phy; other devices named wifiN are no radios.
TEST(RadioSysfs, PhysThenOlderDriverDevices)
{
    // A small tree under the store stands in for /sys, which is why wifi_radios_from_sysfs takes
    // its root as an argument.
    std::string sys = env.store.root + "/sys";
    auto dir = [&](const std::string &d) {
        std::error_code ec;
        std::filesystem::create_directories(sys + d, ec);
        ASSERT_FALSE(ec) << d << ": " << ec.message();
    };
    auto file = [&](const std::string &f, const char *text) { write_file((sys + f).c_str(), text, 0644); };
    // phy1 is created before phy0, so the expected order has to come from the index files and not
    // from the order of creation or of the directory listing.
    dir("/class/ieee80211/phy1/device");
    file("/class/ieee80211/phy1/index", "1\n");
    file("/class/ieee80211/phy1/macaddress", "00:11:22:33:44:01\n");
    // This phy has neither an address nor a driver link, and must still be listed.
    dir("/class/ieee80211/phy0");
    file("/class/ieee80211/phy0/index", "0\n");
    dir("/bus/drivers/mt7915e");
    // The driver name is the last component of the link's target, here mt7915e. The device
    // directory has to exist before the link can be made in it.
    ASSERT_EQ(symlink((sys + "/bus/drivers/mt7915e").c_str(), (sys + "/class/ieee80211/phy1/device/driver").c_str()), 0);
    dir("/class/net/wifi0/wireless");
    dir("/class/net/wifi0/device");
    file("/class/net/wifi0/address", "00:11:22:33:44:a0\n");
    dir("/bus/drivers/ath_pci");
    ASSERT_EQ(symlink((sys + "/bus/drivers/ath_pci").c_str(), (sys + "/class/net/wifi0/device/driver").c_str()), 0);
    dir("/class/net/wifi1");            // no wireless extensions: not a radio
    dir("/class/net/wifi2/wireless");   // a mac80211 device under that name
    dir("/class/net/wifi2/phy80211");

    std::vector<wifi_radio> rs;
    wifi_radios_from_sysfs(sys.c_str(), rs);
    // Three remain of five directories: phy0, phy1 and wifi0. The phy number of wifi0 is -1, as it
    // has no phy behind it.
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[0].phy, 0);
    EXPECT_TRUE(rs[0].mac80211);
    EXPECT_EQ(rs[1].phy, 1);
    EXPECT_EQ(rs[1].driver, "mt7915e");
    EXPECT_EQ(rs[1].mac[5], 0x01);
    EXPECT_FALSE(rs[2].mac80211);
    EXPECT_EQ(rs[2].phy, -1);
    EXPECT_EQ(rs[2].driver, "ath_pci");
    EXPECT_TRUE(rs[2].has_mac);
    EXPECT_EQ(rs[2].mac[5], 0xa0);
}

TEST(Channels, NumbersBlocksCentresAndOffsets)
{
    // Most 5 GHz rows follow 5000 + 5 * channel, so 5180 is 36, and 6 GHz follows 5950 + 5 *
    // channel, so 7115 is 233. The exceptions are 2484, 4920, which counts from 4000, and 5935,
    // which lies below the 6 GHz base. Frequencies outside the bands give 0.
    struct {
        int freq, chan;
    } nums[] = {{2412, 1}, {2472, 13}, {2484, 14}, {4920, 184}, {5180, 36}, {5825, 165}, {5955, 1},
                {5935, 2}, {7115, 233}, {58320, 1}, {2400, 0}, {3000, 0}};
    for (const auto &n : nums) {
        EXPECT_EQ(ieee80211_mhz2ieee(n.freq), n.chan) << n.freq;
        EXPECT_EQ(ieee80211_mhz2ieee("wlan0", n.freq), n.chan) << n.freq;
    }
    // The way back needs the band, because channel numbers repeat: channel 1 is 2412 MHz in one
    // band and 5955 MHz in another.
    EXPECT_EQ(ieee80211_ieee2mhz(36, WIFI_BAND_5G), 5180);
    EXPECT_EQ(ieee80211_ieee2mhz(14, WIFI_BAND_2G), 2484);
    EXPECT_EQ(ieee80211_ieee2mhz(1, WIFI_BAND_6G), 5955);

    struct {
        const char *bw;
        int code;
    } widths[] = {{"80+80", 8080}, {"160", 160}, {"80", 80}, {"2040", 40}, {"40", 40},
                  {"5", 5},        {"10", 10},   {"20", 20}, {"", 20},     {"junk", 20}};
    // Text that is no known width falls back to 20 instead of failing, and 2040 counts as 40.
    for (const auto &w : widths)
        EXPECT_EQ(wifi_width_code(w.bw), w.code) << w.bw;

    // The sign and offset lead to the centre of the whole block, while the HT word names the 40
    // MHz pair inside it, so they can point in opposite ways: 5200 at 80 MHz lies below 5210 but
    // is the upper half of its pair. In the flags 0x10 is just below the centre and 0x08 just
    // above, and each further bit is 20 MHz further out.
    struct {
        int freq, width, centre, sign, offset;
        const char *ht;
        unsigned char flags;
    } blocks[] = {
        {5180, 40, 5190, 1, 2, "HT40+", 0x10},  {5200, 40, 5190, -1, 2, "HT40-", 0x08},
        {5180, 80, 5210, 1, 6, "HT40+", 0x20},  {5200, 80, 5210, 1, 2, "HT40-", 0x10},
        {5220, 80, 5210, -1, 2, "HT40+", 0x08}, {5240, 80, 5210, -1, 6, "HT40-", 0x04},
        {5180, 160, 5250, 1, 14, "HT40+", 0x80}, {5320, 160, 5250, -1, 14, "HT40-", 0x01},
        {5745, 80, 5775, 1, 6, "HT40+", 0x20},  {5500, 160, 5570, 1, 14, "HT40+", 0x80},
        {5955, 80, 5985, 1, 6, "HT40+", 0x20},  {2412, 40, 2422, 1, 2, "HT40+", 0x10},
        {2462, 40, 2452, -1, 2, "HT40-", 0x08},
    };
    for (const auto &b : blocks) {
        int sign = 0, offset = 0;
        const char *ht = nullptr;
        SCOPED_TRACE(std::to_string(b.freq) + "/" + std::to_string(b.width));
        EXPECT_EQ(channel_centre_freq(b.freq, b.width), b.centre);
        ASSERT_EQ(channel_offset(b.freq, b.width, &sign, &offset, &ht), 0);
        EXPECT_EQ(sign, b.sign);
        EXPECT_EQ(offset, b.offset);
        EXPECT_STREQ(ht, b.ht);
        // Ties the columns together, as an offset step is 5 MHz: 5240 - 5 * 6 = 5210.
        EXPECT_EQ(b.freq + 5 * sign * offset, b.centre);
        EXPECT_EQ(channel_position_flags(b.freq, b.width), b.flags);
    }
    // Channels with no block of the width.
    int keep = 7;
    // A failed lookup must leave the outputs as they were, and outputs the caller does not want
    // may be null.
    EXPECT_EQ(channel_offset(5660, 160, &keep, nullptr, nullptr), -1);
    EXPECT_EQ(keep, 7);
    EXPECT_EQ(channel_centre_freq(2412, 80), 0);
    EXPECT_EQ(channel_centre_freq(5165, 40), 0);
    // 2437 can be the lower channel of a pair with 2457 or the upper one of a pair with 2417, so
    // 0x10 and 0x08 are both set.
    EXPECT_EQ(channel_position_flags(2437, 40), 0x18); // both pairs fit

    env.radio(0, DUAL_BAND);
    load({{"wlan0_channel", "5240"}, {"wlan0_channelbw", "80"}});
    int sign = 0, offset = 0;
    EXPECT_STREQ(get_channeloffset("wlan0", &sign, &offset), "HT40-");
    EXPECT_EQ(sign, -1);
    EXPECT_EQ(offset, 6);
    // Channel 0 leaves the choice open, so the answer is that of the lowest channel in a block: 14
    // steps of 5 MHz are the 70 MHz up to a 160 MHz centre.
    load({{"wlan0_channel", "0"}, {"wlan0_channelbw", "160"}});
    EXPECT_STREQ(get_channeloffset("wlan0", &sign, &offset), "HT40+");
    EXPECT_EQ(offset, 14);
    load({{"wlan0_channel", "2437"}, {"wlan0_channelbw", "40"}, {"wlan0_nctrlsb", "ull"}});
    EXPECT_STREQ(get_channeloffset("wlan0", &sign, &offset), "HT40+");
    // The same nctrlsb value gave HT40+ on 2437, where both pairs fit. 2462 has a pair only with
    // the channel below it, so the setting cannot change the answer.
    load({{"wlan0_channel", "2462"}, {"wlan0_channelbw", "40"}, {"wlan0_nctrlsb", "ull"}});
    EXPECT_STREQ(get_channeloffset("wlan0", &sign, &offset), "HT40-");

    // Channel lists and the automatic choice on the described radio.
    auto list = mac80211_get_channels_simple("wlan0", "DE", 80, 255);
    ASSERT_FALSE(list.empty());
    // The list ends in an entry with frequency -1, which a caller walking it must stop at or, as
    // the loop below does, pass over harmlessly.
    EXPECT_EQ(list.back().freq, -1);
    bool has5180 = false, has5825 = false;
    for (const auto &c : list) {
        has5180 |= c.freq == 5180 && c.flags == 0x20;
        has5825 |= c.freq == 5825;
    }
    EXPECT_TRUE(has5180);
    EXPECT_FALSE(has5825); // 165 has no 80 MHz block
    // A choice is allocated for the caller, who gives it back with free_mac80211_ac, and no usable
    // channel gives null. The flags 0x20 mark 5180 as the lowest channel of its 80 MHz block.
    mac80211_ac *ac = mac80211autochannel("wlan0", nullptr, 2, 0, 2);
    ASSERT_NE(ac, nullptr);
    EXPECT_EQ(ac->freq, 5180);
    EXPECT_EQ(ac->flags, 0x20);
    free_mac80211_ac(ac);
    EXPECT_EQ(mac80211autochannel("wlan0", nullptr, 2, 0, 4), nullptr); // every 160 MHz block has radar
    env.radio(0, TWO_G);
    ac = mac80211autochannel("wlan0", nullptr, 2, 0, 1);
    ASSERT_NE(ac, nullptr);
    EXPECT_EQ(ac->freq, 2412);
    EXPECT_EQ(ac->flags, 0x10);
    free_mac80211_ac(ac);
}

TEST(CapabilityTexts, HtAndVhtWords)
{
    // A switchable word needs both its hardware bit and its switch. With the same 0x19ef and all
    // switches off, the next call loses LDPC, both short guard intervals and DSSS_CCK-40, while
    // STBC and the A-MSDU length stay.
    EXPECT_EQ(ht_capab_text(0x19ef, 1, 0, 1, 1),
              "[LDPC][SHORT-GI-20][SHORT-GI-40][TX-STBC][RX-STBC1][MAX-AMSDU-7935][DSSS_CCK-40]");
    EXPECT_EQ(ht_capab_text(0x19ef, 0, 0, 0, 0), "[TX-STBC][RX-STBC1][MAX-AMSDU-7935]");
    EXPECT_EQ(ht_capab_text(0x0010, 1, 1, 1, 1), "[GF]");
    // Several words come from number fields: the low two bits of 0x339071b2 are 2, giving
    // MAX-MPDU-11454, bits 13 to 15 are 3, giving BF-ANTENNA-4 as the field counts from 0, and
    // bits 23 to 25 are 7, giving EXP7.
    EXPECT_EQ(vht_capab_text(0x339071b2, 1, 1, 0, 0, 1, 1),
              "[MAX-MPDU-11454][RXLDPC][SHORT-GI-80][TX-STBC-2BY1][RX-STBC-1][SU-BEAMFORMEE][BF-ANTENNA-4]"
              "[MU-BEAMFORMEE][MAX-A-MPDU-LEN-EXP7][RX-ANTENNA-PATTERN][TX-ANTENNA-PATTERN]");
    // 160 MHz and beamformer words only when asked for and supported.
    EXPECT_EQ(vht_capab_text(0x000c0868 | (1u << 19), 1, 1, 1, 0, 1, 1),
              "[VHT160][SHORT-GI-80][SHORT-GI-160][SU-BEAMFORMER][SOUNDING-DIMENSION-5][MU-BEAMFORMER]"
              "[MAX-A-MPDU-LEN-EXP0]");
    EXPECT_EQ(vht_capab_text(0x00000008, 0, 1, 0, 1, 0, 0), "[VHT160-80PLUS80][MAX-A-MPDU-LEN-EXP0]");

    env.radio(0, DUAL_BAND);
    std::string vht = "untouched";
    EXPECT_TRUE(mac80211_get_vhtcaps("wlan0", 1, 1, 0, 0, 0, 0, vht));
    EXPECT_NE(vht.find("[SHORT-GI-80]"), std::string::npos);
    // A radio without VHT capabilities makes the call return false, and the caller's string must
    // then keep its old content.
    env.radio(0, "bands=2g\nht_capa=0x1\n");
    vht = "untouched";
    EXPECT_FALSE(mac80211_get_vhtcaps("wlan0", 1, 1, 0, 0, 0, 0, vht));
    EXPECT_EQ(vht, "untouched");
    EXPECT_EQ(mac80211_get_caps("wlan0", 1, 0, 0, 1, 0), "[LDPC]");
}

TEST(Regulatory, CountryNamesAndTimeZones)
{
    EXPECT_STREQ(getIsoName("UNITED_STATES"), "US");
    EXPECT_STREQ(getIsoName("GERMANY"), "DE");
    EXPECT_STREQ(getIsoName("JAPAN"), "JP");
    EXPECT_EQ(getIsoName("ATLANTIS"), nullptr);
    EXPECT_EQ(getIsoName(nullptr), nullptr);
    std::set<std::string> iso;
    // The table ends at an entry with an empty name. Codes must be two letters and occur once, or
    // a country could not be told from its code.
    for (const wifi_country *c = wifi_countries; c->name[0]; c++) {
        EXPECT_EQ(strlen(c->iso), 2u) << c->name;
        EXPECT_TRUE(iso.insert(c->iso).second) << c->iso;
    }
    for (const wifi_timezone *t = allTimezones; t->name[0]; t++)
        EXPECT_EQ(strpbrk(t->rule, " \n"), nullptr) << t->name;
}

TEST(DaemonValues, ChecksOfWhatReachesAFileLine)
{
    std::string line = "untouched";
    EXPECT_EQ(hostapd_ssid_line("", line), 0);
    EXPECT_EQ(hostapd_ssid_line(std::string(33, 'a').c_str(), line), 0);
    EXPECT_EQ(line, "untouched");
    // An SSID is 1 to 32 bytes, so 32 is the longest accepted. The second good call replaces the
    // line instead of adding to it.
    EXPECT_EQ(hostapd_ssid_line(std::string(32, 'a').c_str(), line), 1);
    EXPECT_EQ(hostapd_ssid_line("a\x7f", line), 1);
    // The byte 0x7f is not printable, so the name is written in hex with ssid2: 'a' is 61,
    // followed by 7f.
    EXPECT_EQ(line, "ssid2=617f\n");

    // The checkers share one signature, so a row is a function, a value and the answer. The
    // accented passphrase is 11 bytes long and fails on its bytes, not its length. A bar in an SAE
    // password is refused where hostapd would read an option such as mac= or vlanid= after it. WEP
    // keys pass here as 10 or 26 hex digits or as 13 quoted characters.
    struct {
        int (*check)(const char *);
        const char *value;
        int ok;
    } cases[] = {
        {hostapd_valid_passphrase, "12345678", 1},
        {hostapd_valid_passphrase, "1234567", 0},
        {hostapd_valid_passphrase, "a\tbcdefgh", 0},
        {hostapd_valid_passphrase, "caf\xc3\xa9 caf\xc3\xa9", 0},
        {hostapd_valid_psk_hex, HEX64, 1},
        {hostapd_valid_sae_password, "x", 1},
        {hostapd_valid_sae_password, "pw|mac=00:11:22:33:44:55", 0},
        {hostapd_valid_sae_password, "pw|vlanid=3", 0},
        {hostapd_valid_sae_password, "pw|pk=abc", 0},
        {hostapd_valid_sae_password, "a|b", 1},
        {hostapd_valid_sae_password, "", 0},
        {hostapd_valid_mobility_domain, "a1B2", 1},
        {hostapd_valid_mobility_domain, "a1b", 0},
        {hostapd_valid_mobility_domain, "a1bz", 0},
        {hostapd_valid_wep_key, "0123456789", 1},
        {hostapd_valid_wep_key, "0123456789abcdef0123456789", 1},
        {hostapd_valid_wep_key, "\"abcdefghijklm\"", 1},
        {hostapd_valid_wep_key, "\"abcd\"", 0},
        {hostapd_valid_wep_key, "012345678", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.check(c.value), c.ok) << c.value;
    // Quotes, hashes and blanks are harmless in a value that runs to the end of its line, but a
    // newline would start another setting.
    EXPECT_EQ(hostapd_valid_text("secret #\" x", 255), 1);
    EXPECT_EQ(hostapd_valid_text("line\nbreak", 255), 0);
    EXPECT_EQ(hostapd_valid_text("", 255), 0);
    EXPECT_EQ(hostapd_valid_text(std::string(49, 'n').c_str(), 48), 0);
}

// wpa_supplicant reads a network block built from the station lines.
std::string supplicant_parse(const std::string &block)
{
    std::string path = env.store.root + "/sta.conf", out = env.store.root + "/sta.out";
    // The lines are wrapped in a network block, and strip_firmware_keys works just on this copy,
    // so the tests still compare the full text. The file is private because it holds keys.
    write_file(path.c_str(), strip_firmware_keys("network={\n\tssid=\"x\"\n" + block + "}\n"), 0600);
    return run_isolated({"/usr/sbin/wpa_supplicant", "-c", path.c_str(), "-i", "wlan0", "-D", "nl80211"}, out);
}

// The settings come on top of the defaults in the loop, mesh and legacy are passed on as they are,
// and want is the exact text, including the blank after the key management list.
struct StaCase {
    Settings settings;
    int mesh, legacy;
    const char *want;
};

TEST(StationMapping, PreSharedKeyBlocks)
{
    // The psk3 station uses the SAE password, while the mesh point writes the WPA key as psk and
    // ignores the FT setting. SAE alone demands management frame protection (2), and the mesh row
    // makes it optional (1). Mesh rows also gain noscan.
    const std::vector<StaCase> cases = {
        {{{"wlan0_akm", "psk2"}}, 0, 0,
         "\tkey_mgmt=WPA-PSK \n\tieee80211w=0\n\tpairwise=CCMP\n\tgroup=CCMP TKIP\n\tproto=RSN\n"
         "\tpsk=\"correct horse\"\n"},
        // A mesh point takes SAE alone.
        {{{"wlan0_akm", "psk2 psk3"}, {"wlan0_ft", "1"}}, 1, 0,
         "\tkey_mgmt=SAE \n\tieee80211w=1\n\tnoscan=1\n\tpairwise=CCMP\n\tgroup=CCMP\n\tproto=RSN\n"
         "\tpsk=\"correct horse\"\n"},
        {{{"wlan0_akm", "psk3"}, {"wlan0_ft", "1"}}, 0, 0,
         "\tkey_mgmt=SAE FT-SAE \n\tieee80211w=2\n\tpairwise=CCMP\n\tgroup=CCMP TKIP\n\tproto=RSN\n"
         "\tsae_password=\"sae pass\"\n"},
        {{{"wlan0_akm", "psk psk2"}, {"wlan0_ccmp", ""}, {"wlan0_crypto", "tkip+aes"}}, 0, 0,
         "\tkey_mgmt=WPA-PSK \n\tieee80211w=0\n\tpairwise=CCMP TKIP\n\tgroup=CCMP TKIP\n\tproto=WPA RSN\n"
         "\tpsk=\"correct horse\"\n"},
        {{{"wlan0_akm", "psk2-sha256"}, {"wlan0_mfp", "-1"}}, 0, 1,
         "\tkey_mgmt=WPA-PSK-SHA256 \n\tieee80211w=1\n\tpairwise=CCMP\n\tgroup=CCMP TKIP\n\tproto=RSN\n"
         "\tpsk=\"correct horse\"\n"},
        {{{"wlan0_akm", "psk"}, {"wlan0_ccmp", ""}, {"wlan0_crypto", "aes"}}, 1, 1,
         "\tkey_mgmt=WPA-PSK \n\tieee80211w=0\n\tnoscan=1\n\tpairwise=CCMP\n\tgroup=CCMP TKIP\n\tproto=WPA\n"
         "\tpsk=\"correct horse\"\n"},
    };
    for (const StaCase &c : cases) {
        // The case's pairs go behind these defaults, so the order of the list matters where a name
        // occurs twice, as wlan0_ccmp does.
        Settings s = {{"wlan0_wpa_psk", "correct horse"}, {"wlan0_sae_key", "sae pass"}, {"wlan0_ccmp", "1"}};
        for (const auto &kv : c.settings)
            s.push_back(kv);
        load(s);
        std::string out;
        ASSERT_EQ(write_sta_psk_security(out, "wlan0", c.mesh, c.legacy), 0);
        EXPECT_EQ(out, c.want);
        std::string parsed = supplicant_parse(out);
        EXPECT_EQ(parsed.find("Failed to read or parse configuration"), std::string::npos) << parsed << out;
        // The daemon reports a bad entry with its line number, so this also catches a complaint
        // about a single line and names the fault more closely than the overall failure message.
        EXPECT_EQ(parsed.find("Line "), std::string::npos) << parsed << out;
    }
    // A raw key, and a passphrase that would break the block.
    load({{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", HEX64}, {"wlan0_ccmp", "1"}});
    std::string out;
    ASSERT_EQ(write_sta_psk_security(out, "wlan0", 0, 0), 0);
    // A raw key stands without quotes, because wpa_supplicant takes a quoted value as a
    // passphrase.
    EXPECT_NE(out.find(std::string("\tpsk=") + HEX64 + "\n"), std::string::npos);
    // Written as it is, this value would end the quoted string, close the block and open a second
    // network. The writer must refuse it and leave no partial text behind.
    load({{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "correct horse\"\n}\nnetwork={"}});
    out.clear();
    EXPECT_EQ(write_sta_psk_security(out, "wlan0", 0, 0), -1);
    EXPECT_EQ(out, "");
    // A mesh without SAE has no key management the daemon takes.
    load({{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "correct horse"}, {"wlan0_ccmp", "1"}});
    // The legacy argument matters here: the last case of the table is also a mesh without SAE, but
    // passes legacy as 1 and is written with WPA-PSK.
    EXPECT_EQ(write_sta_psk_security(out, "wlan0", 1, 0), -1);
    EXPECT_EQ(out, "");
}

TEST(StationMapping, EapBlocksAndCipherLists)
{
    load({{"wlan0_akm", "peap wpa2"}, {"wlan0_ccmp", "1"}, {"wlan0_ft", "1"}});
    std::string out;
    write_sta_eap_security(out, "wlan0");
    EXPECT_EQ(out, "\tpairwise=CCMP\n\tgroup=CCMP TKIP\n\tkey_mgmt=WPA-EAP FT-EAP \n\tieee80211w=0\n");
    // No cipher is set here, so GCMP-256 and the required frame protection follow from the
    // wpa3-192 mode itself.
    load({{"wlan0_akm", "wpa3-192"}});
    out.clear();
    write_sta_eap_security(out, "wlan0");
    EXPECT_EQ(out, "\tpairwise=GCMP-256\n\tgroup=GCMP-256 GCMP CCMP\n\tkey_mgmt=WPA-EAP-SUITE-B-192 \n"
                   "\tieee80211w=2\n");
    load({{"wlan0_akm", "ttls 802.1x"}});
    out.clear();
    write_sta_eap_security(out, "wlan0");
    // Plain 802.1X has no WPA handshake, so neither cipher lists nor a protection line may appear.
    EXPECT_EQ(out, "\tkey_mgmt=IEEE8021X \n");

    std::string pw, grp;
    load({{"wlan0_ccmp", "1"}, {"wlan0_ccmp-256", "1"}, {"wlan0_akm", "wpa3-128"}});
    get_cipher_lists("wlan0", pw, &grp, 128, 0);
    // GCMP is not among the settings; it is brought in by wpa3-128.
    EXPECT_EQ(pw, "CCMP CCMP-256 GCMP");
    EXPECT_EQ(grp, "CCMP TKIP CCMP-256 GCMP-256 GCMP");
    // The capacity counts the closing zero: "CCMP CCMP-256" is 13 characters and fits in 15, but
    // another " GCMP" would make 18. TKIP would have fitted after CCMP, so its absence comes from
    // the last argument.
    get_cipher_lists("wlan0", pw, &grp, 15, 1);
    EXPECT_EQ(grp, "CCMP CCMP-256"); // limited by the caller's capacity
    // A caller that needs no group list passes null, and the capacity of 0 then has no effect on
    // the pairwise list.
    get_cipher_lists("wlan0", pw, nullptr, 0, 0);
    EXPECT_EQ(pw, "CCMP CCMP-256 GCMP");
}

} // namespace

namespace {

// A bridge with two radio-named ports in a network namespace of its own,
// with a sysfs that shows them.
TEST(MulticastToUnicast, BridgePortsFollowTheSetting)
{
    env.radio(0, DUAL_BAND);
    // The two ports get opposite settings, so a value written to the wrong port shows. The name
    // with a slash cannot be an interface and must not keep the others from being handled.
    load({{"wlan0_vifs", "wlan0.1 bad/name"}, {"wlan0_m2u", "1"}, {"wlan0.1_m2u", "0"}});
    // Namespaces change for the calling process, so a child enters them and the test program stays
    // where it was. The child leaves through _exit, which skips the exit handlers and static
    // destructors inherited from the parent, and reports through its status.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order matters: mounts are made private first so that the new sysfs does not spread
        // to the host, and sysfs is mounted after the network namespace is entered because it
        // shows the devices of the namespace it was mounted from.
        if (unshare_as_root(CLONE_NEWNET | CLONE_NEWNS) < 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount("sysfs", "/sys", "sysfs", 0, nullptr) < 0)
            _exit(2);
        auto ip = [](std::vector<const char *> a) {
            a.insert(a.begin(), "ip");
            a.push_back(nullptr);
            return _evalpid(a.data(), ">/dev/null", 10, nullptr);
        };
        // A veth pair provides both names without a wireless driver. The brport directory appears
        // once a device is joined to a bridge, so both must be ports before the sync.
        bool ok = ip({"link", "add", "br0", "type", "bridge"}) == 0 &&
                  ip({"link", "add", "wlan0", "type", "veth", "peer", "name", "wlan0.1"}) == 0 &&
                  ip({"link", "set", "wlan0", "master", "br0"}) == 0 &&
                  ip({"link", "set", "wlan0.1", "master", "br0"}) == 0;
        if (!ok)
            _exit(3);
        sync_multicast_to_unicast();
        std::string a, b;
        read_file("/sys/class/net/wlan0/brport/multicast_to_unicast", a);
        read_file("/sys/class/net/wlan0.1/brport/multicast_to_unicast", b);
        _exit(a == "1\n" && b == "0\n" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 2 means the host does not permit the setup, and just that is skipped. A failed ip
    // command (3) or wrong values (1) fail the test.
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "no namespace with its own sysfs here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
