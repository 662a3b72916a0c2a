// One description per radio: what the wireless stack says about a phy
// (sysfs and NL80211_CMD_GET_WIPHY), or a text file standing in for it
// where there is no radio (WIFI_RADIO_DIR).
#include "wireless.h"

#include "nvram.h"
#include "parse.h"
#include "unl.h"
#include "utils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <linux/nl80211.h>
#include <unistd.h>

namespace {

// An unlisted band gives 0, so OR-ing the result into a radio's bands leaves them unchanged.
int band_bit(int nl_band)
{
    switch (nl_band) {
    case NL80211_BAND_2GHZ:
        return WIFI_BAND_2G;
    case NL80211_BAND_5GHZ:
        return WIFI_BAND_5G;
    case NL80211_BAND_60GHZ:
        return WIFI_BAND_60G;
    case NL80211_BAND_6GHZ:
        return WIFI_BAND_6G;
    }
    return 0;
}

// Keeps one entry per frequency: a later entry for the same one replaces flags and power as a
// whole, while its place in the list stays. Merging several kernel messages or repeated text lines
// therefore creates no duplicates.
void add_channel(wifi_radio &r, const wifi_channel &c)
{
    for (wifi_channel &have : r.channels)
        if (have.freq == c.freq) {
            have = c;
            return;
        }
    r.channels.push_back(c);
}

void parse_freqs(struct nlattr *freqs, wifi_radio &r)
{
    struct nlattr *f;
    int rem;
    nla_for_each_nested(f, freqs, rem) {
        struct nlattr *tb[NL80211_FREQUENCY_ATTR_MAX + 1];
        if (nla_parse_nested(tb, NL80211_FREQUENCY_ATTR_MAX, f, nullptr) < 0 || !tb[NL80211_FREQUENCY_ATTR_FREQ])
            continue;
        wifi_channel c;
        c.freq = (int)nla_get_u32(tb[NL80211_FREQUENCY_ATTR_FREQ]);
        static const struct {
            int attr, flag;
        } flags[] = {
            {NL80211_FREQUENCY_ATTR_DISABLED, CHAN_DISABLED},
            {NL80211_FREQUENCY_ATTR_NO_IR, CHAN_NO_IR},
            {NL80211_FREQUENCY_ATTR_RADAR, CHAN_RADAR},
            {NL80211_FREQUENCY_ATTR_NO_HT40_MINUS, CHAN_NO_HT40MINUS},
            {NL80211_FREQUENCY_ATTR_NO_HT40_PLUS, CHAN_NO_HT40PLUS},
            {NL80211_FREQUENCY_ATTR_NO_80MHZ, CHAN_NO_80MHZ},
            {NL80211_FREQUENCY_ATTR_NO_160MHZ, CHAN_NO_160MHZ},
            {NL80211_FREQUENCY_ATTR_INDOOR_ONLY, CHAN_INDOOR_ONLY},
        };
        // These attributes are flags without a value: their presence alone sets the bit.
        for (const auto &fl : flags)
            if (tb[fl.attr])
                c.flags |= fl.flag;
        // The kernel gives this limit in mBm, hundredths of a dBm, so 2000 means 20 dBm. It is
        // stored unconverted.
        if (tb[NL80211_FREQUENCY_ATTR_MAX_TX_POWER])
            c.max_power = (int)nla_get_u32(tb[NL80211_FREQUENCY_ATTR_MAX_TX_POWER]);
        add_channel(r, c);
    }
}

// Capabilities are merged over the bands with OR, so a bit in ht_capa or vht_capa says that some
// band has it, not which one. Since nothing is cleared, this can run once per message on the same
// radio.
void parse_bands(struct nlattr *bands, wifi_radio &r)
{
    struct nlattr *b;
    int rem;
    nla_for_each_nested(b, bands, rem) {
        struct nlattr *tb[NL80211_BAND_ATTR_MAX + 1];
        if (nla_parse_nested(tb, NL80211_BAND_ATTR_MAX, b, nullptr) < 0)
            continue;
        // A nested band carries its band number as the attribute type, not as a value inside.
        int bit = band_bit(nla_type(b));
        r.bands |= bit;
        if (tb[NL80211_BAND_ATTR_HT_CAPA]) {
            r.ht_capa |= nla_get_u16(tb[NL80211_BAND_ATTR_HT_CAPA]);
            r.has_ht = true;
        }
        if (tb[NL80211_BAND_ATTR_VHT_CAPA]) {
            r.vht_capa |= nla_get_u32(tb[NL80211_BAND_ATTR_VHT_CAPA]);
            r.has_vht = true;
            // VHT rates on the 2.4 GHz band: the vendor 256-QAM extension.
            if (bit == WIFI_BAND_2G)
                r.features |= WIFI_FEAT_QAM256;
        }
        if (tb[NL80211_BAND_ATTR_IFTYPE_DATA]) {
            struct nlattr *it;
            int irem;
            // HE capabilities are listed per group of interface types; one entry with PHY
            // capabilities is enough to mark the radio.
            nla_for_each_nested(it, tb[NL80211_BAND_ATTR_IFTYPE_DATA], irem) {
                struct nlattr *td[NL80211_BAND_IFTYPE_ATTR_MAX + 1];
                if (nla_parse_nested(td, NL80211_BAND_IFTYPE_ATTR_MAX, it, nullptr) == 0 &&
                    td[NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY])
                    r.has_he = true;
            }
        }
        if (tb[NL80211_BAND_ATTR_FREQS])
            parse_freqs(tb[NL80211_BAND_ATTR_FREQS], r);
    }
}

// The feature set is a byte array, lowest bit first: bit 10 is byte 1, mask 4. The array may be
// shorter than the features known here, so a bit beyond its end counts as absent.
bool ext_feature(struct nlattr *a, int bit)
{
    int len = nla_len(a);
    const unsigned char *p = (const unsigned char *)nla_data(a);
    return bit / 8 < len && (p[bit / 8] & (1 << (bit % 8)));
}

} // namespace

// Adds one kernel message to what out already holds. A split dump spreads a radio over several
// messages, so a missing attribute leaves the earlier value alone, and feature bits are added but
// not cleared. The work happens on a copy, so a message that returns -1 leaves out unchanged.
int parse_wiphy_msg(struct nl_msg *msg, wifi_radio &out)
{
    if (!msg)
        return -1;
    struct nlmsghdr *nlh = nlmsg_hdr(msg);
    if (nlh->nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN)
        return -1;
    struct genlmsghdr *gh = (struct genlmsghdr *)nlmsg_data(nlh);
    struct nlattr *tb[NL80211_ATTR_MAX + 1];
    if (nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gh, 0), genlmsg_attrlen(gh, 0), nullptr) < 0 ||
        !tb[NL80211_ATTR_WIPHY])
        return -1;
    wifi_radio r = out;
    r.phy = (int)nla_get_u32(tb[NL80211_ATTR_WIPHY]);
    if (tb[NL80211_ATTR_WIPHY_BANDS])
        parse_bands(tb[NL80211_ATTR_WIPHY_BANDS], r);
    if (tb[NL80211_ATTR_WIPHY_ANTENNA_AVAIL_TX])
        r.antenna_tx = nla_get_u32(tb[NL80211_ATTR_WIPHY_ANTENNA_AVAIL_TX]);
    if (tb[NL80211_ATTR_WIPHY_ANTENNA_AVAIL_RX])
        r.antenna_rx = nla_get_u32(tb[NL80211_ATTR_WIPHY_ANTENNA_AVAIL_RX]);
    if (tb[NL80211_ATTR_FEATURE_FLAGS]) {
        uint32_t f = nla_get_u32(tb[NL80211_ATTR_FEATURE_FLAGS]);
        if (f & NL80211_FEATURE_STATIC_SMPS)
            r.features |= WIFI_FEAT_STATIC_SMPS;
        if (f & NL80211_FEATURE_DYNAMIC_SMPS)
            r.features |= WIFI_FEAT_DYNAMIC_SMPS;
    }
    if (tb[NL80211_ATTR_SUPPORT_AP_UAPSD])
        r.features |= WIFI_FEAT_UAPSD;
    if (tb[NL80211_ATTR_EXT_FEATURES] && ext_feature(tb[NL80211_ATTR_EXT_FEATURES], NL80211_EXT_FEATURE_AIRTIME_FAIRNESS))
        r.features |= WIFI_FEAT_AIRTIME_FAIRNESS;
    if (tb[NL80211_ATTR_SUPPORTED_IFTYPES]) {
        struct nlattr *t;
        int rem;
        nla_for_each_nested(t, tb[NL80211_ATTR_SUPPORTED_IFTYPES], rem) {
            if (nla_type(t) == NL80211_IFTYPE_AP)
                r.features |= WIFI_FEAT_AP;
            if (nla_type(t) == NL80211_IFTYPE_MESH_POINT)
                r.features |= WIFI_FEAT_MESH;
        }
    }
    // Several access points on one radio must share one beacon interval
    // unless a combination allows intervals of a common divisor.
    if (tb[NL80211_ATTR_INTERFACE_COMBINATIONS]) {
        // One combination with a minimum common divisor is enough to avoid the limit. A message
        // without the combinations attribute decides nothing here.
        bool gcd = false;
        struct nlattr *c;
        int rem;
        nla_for_each_nested(c, tb[NL80211_ATTR_INTERFACE_COMBINATIONS], rem) {
            struct nlattr *tc[NUM_NL80211_IFACE_COMB];
            if (nla_parse_nested(tc, MAX_NL80211_IFACE_COMB, c, nullptr) == 0 && tc[NL80211_IFACE_COMB_BI_MIN_GCD])
                gcd = true;
        }
        if (!gcd)
            r.features |= WIFI_FEAT_BEACON_LIMIT;
    }
    out = r;
    return 0;
}

namespace {

// Links a word of the text description to its flag. No entry may use flag 0, because word_flag
// returns 0 for an unknown word.
struct flag_word {
    const char *word;
    int flag;
};

const flag_word feature_words[] = {
    {"beacon_limit", WIFI_FEAT_BEACON_LIMIT}, {"static_smps", WIFI_FEAT_STATIC_SMPS},
    {"dynamic_smps", WIFI_FEAT_DYNAMIC_SMPS}, {"uapsd", WIFI_FEAT_UAPSD},
    {"airtime", WIFI_FEAT_AIRTIME_FAIRNESS},  {"qam256", WIFI_FEAT_QAM256},
    {"mesh", WIFI_FEAT_MESH},                 {"ap", WIFI_FEAT_AP},
    {"emp", WIFI_FEAT_EMP},
};

const flag_word channel_words[] = {
    {"disabled", CHAN_DISABLED},   {"no_ir", CHAN_NO_IR},       {"radar", CHAN_RADAR},
    {"no_ht40-", CHAN_NO_HT40MINUS}, {"no_ht40+", CHAN_NO_HT40PLUS}, {"no_80", CHAN_NO_80MHZ},
    {"no_160", CHAN_NO_160MHZ},    {"indoor", CHAN_INDOOR_ONLY},
};

const flag_word band_words[] = {
    {"2g", WIFI_BAND_2G}, {"5g", WIFI_BAND_5G}, {"6g", WIFI_BAND_6G}, {"60g", WIFI_BAND_60G},
};

int word_flag(const flag_word *t, size_t n, const std::string &w)
{
    for (size_t i = 0; i < n; i++)
        if (w == t[i].word)
            return t[i].flag;
    return 0;
}

// "0x..." or decimal, as an unsigned 32-bit value.
int parse_u32_any(const std::string &v, uint32_t *out)
{
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        // Two characters of prefix and at most eight digits: more could overflow 32 bits.
        if (v.size() > 10)
            return -1;
        uint32_t x = 0;
        for (size_t i = 2; i < v.size(); i++) {
            char c = v[i];
            // A digit's value, or -1 for anything else. "0x1f" gives 1, then 1 * 16 + 15 = 31.
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0)
                return -1;
            x = x * 16 + (uint32_t)d;
        }
        *out = x;
        return 0;
    }
    return parse_uint32(v.c_str(), 0, UINT32_MAX, out);
}

} // namespace

// Reads key=value lines into a copy of out and stores it only at the end, so one bad line rejects
// the whole text and leaves out as it was. Keys may come in any order; repeated bands, features
// and channel lines add up, other repeated keys overwrite.
int parse_radio_text(const char *text, wifi_radio &out)
{
    if (!text)
        return -1;
    wifi_radio r = out;
    const char *p = text;
    while (*p) {
        size_t n = strcspn(p, "\n");
        std::string line(p, n);
        p += n;
        if (*p)
            p++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t lead = line.find_first_not_of(" \t");
        if (lead == std::string::npos || line[lead] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            return -1;
        // Blanks before the key are dropped, but not those between key and '=': "phy =1" gives the
        // key "phy " and is refused as unknown.
        std::string key = line.substr(lead, eq - lead), val = line.substr(eq + 1);
        std::vector<std::string> words;
        std::string w;
        foreach(w, val.c_str(), next) words.push_back(w);
        uint32_t num = 0;
        if (key == "phy") {
            if (words.size() != 1 || parse_u32_any(words[0], &num) < 0 || num > 255)
                return -1;
            r.phy = (int)num;
        } else if (key == "driver") {
            if (words.size() != 1 || parse_word(words[0].c_str()) < 0)
                return -1;
            r.driver = words[0];
        } else if (key == "macaddr") {
            if (words.size() != 1 || parse_mac(words[0].c_str(), r.mac) < 0)
                return -1;
            r.has_mac = true;
        } else if (key == "bands") {
            for (const std::string &b : words) {
                int f = word_flag(band_words, sizeof band_words / sizeof *band_words, b);
                if (!f)
                    return -1;
                r.bands |= f;
            }
 } else if (key == "mac80211") {
            if (words.size() != 1 || (words[0] != "0" && words[0] != "1"))
                return -1;
            r.mac80211 = words[0] == "1";
        } else if (key == "ht_capa" || key == "vht_capa" || key == "antenna_tx" || key == "antenna_rx" || key == "he") {
            if (words.size() != 1 || parse_u32_any(words[0], &num) < 0)
                return -1;
            if (key == "ht_capa") {
                if (num > 0xffff)
                    return -1;
                r.ht_capa = (uint16_t)num;
                r.has_ht = true;
            } else if (key == "vht_capa") {
                r.vht_capa = num;
                r.has_vht = true;
            } else if (key == "antenna_tx") {
                r.antenna_tx = num;
            } else if (key == "antenna_rx") {
                r.antenna_rx = num;
            } else {
                r.has_he = num != 0;
            }
        } else if (key == "features") {
            for (const std::string &f : words) {
                int bit = word_flag(feature_words, sizeof feature_words / sizeof *feature_words, f);
                if (!bit)
                    return -1;
                r.features |= bit;
            }
        } else if (key == "channel") {
            // The first word is the frequency in MHz, the others are flags: "5260 radar no_ir"
            // gives freq 5260 with CHAN_RADAR and CHAN_NO_IR. An unknown flag word rejects the
            // whole text.
            if (words.empty() || parse_u32_any(words[0], &num) < 0 || num < 2000 || num > 70000)
                return -1;
            wifi_channel c;
            c.freq = (int)num;
            for (size_t i = 1; i < words.size(); i++) {
                int f = word_flag(channel_words, sizeof channel_words / sizeof *channel_words, words[i]);
                if (!f)
                    return -1;
                c.flags |= f;
            }
            add_channel(r, c);
        } else {
            return -1;
        }
    }
    out = r;
    return 0;
}

// ---- loading and the per-process cache ---------------------------------------------

namespace {

// The loaded flag is separate from the list, so a system without radios is remembered too and not
// scanned again on each question.
struct radio_cache {
    bool loaded = false;
    std::vector<wifi_radio> radios;
};

radio_cache g_cache;

std::string sysfs_line(const std::string &path)
{
    std::string s;
    if (read_file(path.c_str(), s) < 0)
        return "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Called for each message of the dump. The message is parsed into a copy, because parsing also
// overwrites phy; the copy is kept only if it describes the radio asked for. Returning NL_OK lets
// the dump go on to the next message.
int on_wiphy(struct nl_msg *msg, void *arg)
{
    auto *r = static_cast<wifi_radio *>(arg);
    wifi_radio part = *r;
    int phy = r->phy;
    if (parse_wiphy_msg(msg, part) == 0 && part.phy == phy)
        *r = part;
    return NL_OK;
}

void query_wiphy(wifi_radio &r)
{
    struct unl unl;
    if (unl_genl_init(&unl, "nl80211") < 0)
        return;
    struct nl_msg *msg = unl_genl_msg(&unl, NL80211_CMD_GET_WIPHY, true);
    // Without the split flag the kernel limits its answer to what older programs can take and
    // leaves out newer attributes. The message is freed here only if it was not handed to
    // unl_request.
    if (msg && nla_put_u32(msg, NL80211_ATTR_WIPHY, (uint32_t)r.phy) == 0 &&
        nla_put_flag(msg, NL80211_ATTR_SPLIT_WIPHY_DUMP) == 0)
        unl_request(&unl, msg, on_wiphy, &r);
    else if (msg)
        nlmsg_free(msg);
    unl_free(&unl);
}

std::string driver_of(const std::string &dev)
{
    char link[256];
    // readlink adds no terminator, so one byte is kept free for it. A target ending in
    // "/drivers/ath9k" gives "ath9k".
    ssize_t n = readlink((dev + "/driver").c_str(), link, sizeof link - 1);
    if (n <= 0)
        return "";
    link[n] = 0;
    const char *slash = strrchr(link, '/');
    return slash ? slash + 1 : link;
}

} // namespace

// Appends phys by index first, then radios of the older interface; entries already in out stay in
// front, untouched. In the cached list a radio's place is the N of wlanN, so with phys 0 and 2,
// wlan1 is phy 2.
void wifi_radios_from_sysfs(const char *sys, std::vector<wifi_radio> &out)
{
    std::string root = sys;
    size_t first = out.size();
    if (DIR *d = opendir((root + "/class/ieee80211").c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::string base = root + "/class/ieee80211/" + e->d_name;
            wifi_radio r;
            uint32_t idx = 0;
            if (parse_uint32(sysfs_line(base + "/index").c_str(), 0, 1000000, &idx) < 0)
                continue;
            r.phy = (int)idx;
            if (parse_mac(sysfs_line(base + "/macaddress").c_str(), r.mac) == 0)
                r.has_mac = true;
            r.driver = driver_of(base + "/device");
            out.push_back(r);
        }
        closedir(d);
        // readdir returns entries in no particular order; sorting keeps the numbering stable.
        std::sort(out.begin() + (long)first, out.end(),
                  [](const wifi_radio &a, const wifi_radio &b) { return a.phy < b.phy; });
        // The kernel can only describe the running system, so a tree under another root gets sysfs
        // data alone.
        if (root == "/sys")
            for (size_t i = first; i < out.size(); i++)
                query_wiphy(out[i]);
    }
    // Radios of the older driver interface have no phy: their parent
    // devices wifi0, wifi1 ... are wireless-extension devices of their own.
    for (int i = 0; i < 16; i++) {
        std::string base = strprintf("%s/class/net/wifi%d", root.c_str(), i);
        struct stat st;
        // A wifiN that has phy80211 belongs to a phy, which the part above handles. Gaps in the
        // numbering are allowed here.
        if (stat((base + "/wireless").c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            stat((base + "/phy80211").c_str(), &st) == 0)
            continue;
        wifi_radio r;
        r.mac80211 = false;
        if (parse_mac(sysfs_line(base + "/address").c_str(), r.mac) == 0)
            r.has_mac = true;
        r.driver = driver_of(base + "/device");
        out.push_back(r);
    }
}

namespace {

// Reads phy0 up to phy15 and stops at the first file that is missing or malformed, which keeps
// each radio's place in the list equal to its file number. That number is also the default phy,
// but a "phy=" line in the text can change it.
void load_dir(const char *dir, std::vector<wifi_radio> &out)
{
    for (int i = 0; i < 16; i++) {
        std::string text;
        if (read_file(strprintf("%s/phy%d", dir, i).c_str(), text) < 0)
            break;
        wifi_radio r;
        r.phy = i;
        if (parse_radio_text(text.c_str(), r) < 0) {
            yl_loginfo("wireless", "radio description %s/phy%d malformed, ignored", dir, i);
            break;
        }
        out.push_back(r);
    }
}

// Loads the list on first use and again after invalidate_channelcache. WIFI_RADIO_DIR, if set and
// not empty, replaces the real radios entirely. It is read only while loading, so a later change
// shows up after the next invalidation.
const std::vector<wifi_radio> &radios(void)
{
    if (!g_cache.loaded) {
        g_cache.radios.clear();
        const char *dir = getenv("WIFI_RADIO_DIR");
        if (dir && *dir)
            load_dir(dir, g_cache.radios);
        else
            wifi_radios_from_sysfs("/sys", g_cache.radios);
        g_cache.loaded = true;
    }
    return g_cache.radios;
}

} // namespace

// Drops the list and with it the objects that pointers from wifi_radio_get and wifi_radio_of refer
// to. Fetch such pointers again after this call.
void invalidate_channelcache(void)
{
    g_cache.loaded = false;
    g_cache.radios.clear();
}

int wifi_radio_count(void)
{
    return (int)radios().size();
}

// The pointer belongs to the cache and must not be freed. An index outside the list gives null,
// including the -1 of wifi_radio_index for a name it refuses, so wifi_radio_of needs no check of
// its own.
const wifi_radio *wifi_radio_get(int radio)
{
    const std::vector<wifi_radio> &rs = radios();
    if (radio < 0 || radio >= (int)rs.size())
        return nullptr;
    return &rs[(size_t)radio];
}

// Takes the number after "wlan", ending at the name's end or a dot: "wlan1" and "wlan1.2" give 1,
// "wlan1x" gives -1. It doesn't check that the radio exists.
int wifi_radio_index(const char *ifname)
{
    if (!ifname || strncmp(ifname, "wlan", 4) != 0)
        return -1;
    const char *p = ifname + 4;
    if (*p < '0' || *p > '9')
        return -1;
    int n = 0;
    // The bound stops overflow on long numbers: "wlan1000" stops at 100 with a digit left over,
    // which the next check refuses.
    while (*p >= '0' && *p <= '9' && n < 100)
        n = n * 10 + (*p++ - '0');
    if (*p && *p != '.')
        return -1;
    return n;
}

const wifi_radio *wifi_radio_of(const char *ifname)
{
    return wifi_radio_get(wifi_radio_index(ifname));
}

int mac80211_get_phy_idx(int radio)
{
    const wifi_radio *r = wifi_radio_get(radio);
    return r ? r->phy : -1;
}

// The radio's own address comes first, so a virtual interface such as wlan0.1 gets the address of
// radio 0. The interface is asked only if the radio is unknown or has no address.
int wl_hwaddr(const char *ifname, unsigned char mac[6])
{
    const wifi_radio *r = wifi_radio_of(ifname);
    if (r && r->has_mac) {
        memcpy(mac, r->mac, 6);
        return 0;
    }
    std::string text;
    if (ifname && get_hwaddr(ifname, text) == 1 && parse_mac(text.c_str(), mac) == 0)
        return 0;
    return -1;
}

namespace {

// Compares only the start, so driver "mt7915e" counts as mt7915 and as mt76. An unknown radio
// gives 0, as in the other yes-or-no questions by interface name below.
int driver_is(const char *ifname, const char *prefix)
{
    const wifi_radio *r = wifi_radio_of(ifname);
    return r && r->driver.compare(0, strlen(prefix), prefix) == 0;
}

int feature(const char *ifname, int f)
{
    const wifi_radio *r = wifi_radio_of(ifname);
    return r && (r->features & f);
}

int band(const char *ifname, int b)
{
    const wifi_radio *r = wifi_radio_of(ifname);
    return r && (r->bands & b);
}

} // namespace

int is_ath9k(const char *ifname) { return driver_is(ifname, "ath9k"); }
int is_mt76(const char *ifname) { return driver_is(ifname, "mt76"); }
int is_mt7615(const char *ifname) { return driver_is(ifname, "mt7615"); }
int is_mt7915(const char *ifname) { return driver_is(ifname, "mt7915"); }
int is_mt7921(const char *ifname) { return driver_is(ifname, "mt7921"); }
int has_2ghz(const char *ifname) { return band(ifname, WIFI_BAND_2G); }
int has_5ghz(const char *ifname) { return band(ifname, WIFI_BAND_5G); }
int has_6ghz(const char *ifname) { return band(ifname, WIFI_BAND_6G); }
int has_ac(const char *ifname)
{
    const wifi_radio *r = wifi_radio_of(ifname);
    return r && r->has_vht;
}
int has_ax(const char *ifname)
{
    const wifi_radio *r = wifi_radio_of(ifname);
    return r && r->has_he;
}
int has_qam256(const char *ifname) { return feature(ifname, WIFI_FEAT_QAM256); }
int has_uapsd(const char *ifname) { return feature(ifname, WIFI_FEAT_UAPSD); }
int has_beacon_limit(const char *ifname) { return feature(ifname, WIFI_FEAT_BEACON_LIMIT); }
int has_static_smps(const char *ifname) { return feature(ifname, WIFI_FEAT_STATIC_SMPS); }
int has_dynamic_smps(const char *ifname) { return feature(ifname, WIFI_FEAT_DYNAMIC_SMPS); }
int has_airtime_fairness(const char *ifname) { return feature(ifname, WIFI_FEAT_AIRTIME_FAIRNESS); }
// The result is a mask with one bit per antenna, not a count: 0x7 stands for three antennas.
int mac80211_get_avail_tx_antenna(const char *ifname)
{
    const wifi_radio *r = wifi_radio_of(ifname);
    return r ? (int)r->antenna_tx : 0;
}
int mac80211_get_avail_rx_antenna(const char *ifname)
{
    const wifi_radio *r = wifi_radio_of(ifname);
    return r ? (int)r->antenna_rx : 0;
}

// The antennas in use (NL80211_CMD_SET_WIPHY); 0, or -1 when the radio is
// unknown or the kernel refuses the masks.
int mac80211_set_antennas(const char *ifname, uint32_t tx, uint32_t rx)
{
    const wifi_radio *r = wifi_radio_of(ifname);
    if (!r || r->phy < 0)
        return -1;
    struct unl unl;
    if (unl_genl_init(&unl, "nl80211") < 0)
        return -1;
    struct nl_msg *msg = unl_genl_msg(&unl, NL80211_CMD_SET_WIPHY, false);
    int ret = -1;
    // unl_request is reached only with all three attributes in place; otherwise the half-built
    // message is freed and ret stays -1.
    if (msg && nla_put_u32(msg, NL80211_ATTR_WIPHY, (uint32_t)r->phy) == 0 &&
        nla_put_u32(msg, NL80211_ATTR_WIPHY_ANTENNA_TX, tx) == 0 &&
        nla_put_u32(msg, NL80211_ATTR_WIPHY_ANTENNA_RX, rx) == 0)
        ret = unl_request(&unl, msg, nullptr, nullptr) == 0 ? 0 : -1;
    else if (msg)
        nlmsg_free(msg);
    unl_free(&unl);
    return ret;
}

// The bridge ports of the radios' interfaces pass multicast as unicast to
// each station when `<if>_m2u` is 1 (the access point's own setting).
void sync_multicast_to_unicast(void)
{
    int n = getdevicecount();
    for (int i = 0; i < n; i++) {
        std::string radio = strprintf("wlan%d", i);
        std::string names = radio + " " + nvram_safe_get((radio + "_vifs").c_str());
        std::string w;
        foreach(w, names.c_str(), next) {
            // The names become part of a sysfs path, so what valid_ifname refuses is skipped.
            if (!valid_ifname(w.c_str()))
                continue;
            std::string attr = "/sys/class/net/" + w + "/brport/multicast_to_unicast";
            // brport exists only while an interface is a bridge port, so others are passed over
            // and need another call once they have joined. Writing "0" as well turns the mode off
            // again after the setting was removed.
            if (f_exists(attr.c_str()))
                writestr(attr.c_str(), nvram_match((w + "_m2u").c_str(), "1") ? "1" : "0");
        }
    }
}
