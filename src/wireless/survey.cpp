// The site survey: a scan on one interface into the 256 fixed records of
// /tmp/site_survey that the web interface reads, each also printed to
// standard error.
#include "nvram.h"
#include "service.h"
#include "unl.h"
#include "utils.h"
#include "survey.h"
#include "wireless.h"

#include <linux/nl80211.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Both scan routes meet at this file: each removes it first, collects its networks into an array
// of fixed records, and hands that array to write_and_print. The lines on standard error are then
// made from the bytes read back from the file, so they show what a reader of the file gets.
const char SURVEY_FILE[] = "/tmp/site_survey";

// Returns tb itself on success, so a caller can parse and test for an attribute in one condition.
// The entries point into msg and are only usable while msg lives; tb needs NL80211_ATTR_MAX + 1
// slots.
struct nlattr **msg_attrs(struct nl_msg *msg, struct nlattr **tb)
{
    struct genlmsghdr *gh = (struct genlmsghdr *)nlmsg_data(nlmsg_hdr(msg));
    if (nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gh, 0), genlmsg_attrlen(gh, 0), nullptr) < 0)
        return nullptr;
    return tb;
}

// The put helpers store the low byte first whatever the host's byte order, which keeps the file
// layout fixed. A negative value arrives as its 16-bit pattern: -95 is 0xffa1 and is stored as a1
// ff. The caller must leave room in out.
void put16(std::string &out, size_t at, unsigned v)
{
    out[at] = (char)(v & 0xff);
    out[at + 1] = (char)((v >> 8) & 0xff);
}
void put32(std::string &out, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out[at + i] = (char)((v >> (8 * i)) & 0xff);
}
void put64(std::string &out, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        out[at + i] = (char)((v >> (8 * i)) & 0xff);
}
// Undoes the put helpers by walking from the highest byte down: the bytes 34 12 give 0x1234. n may
// be at most 8, and a signed field needs the caller's cast to get its sign back.
uint64_t get(const unsigned char *p, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

// Stops at a zero byte or after max bytes, so s needs no terminator within max. The backslash is
// doubled so that a literal one can't be mistaken for an escape. Each byte of a multi-byte
// character is escaped by itself, and the result can be four times as long as the input.
std::string escaped(const char *s, size_t max)
{
    std::string out;
    for (size_t i = 0; i < max && s[i]; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c >= 0x7f)
            out += strprintf("\\x%02x", c);
        else
            out += (char)c;
    }
    return out;
}

} // namespace

// noise, active and busy are indexed directly by frequency in MHz. The starting values stand for a
// frequency the survey dump never mentions: noise -95 and no air time.
site_survey_state::site_survey_state()
    : noise(FREQS, -95), active(FREQS, 0), busy(FREQS, 0), recs(SURVEY_RECORDS)
{
    for (auto &r : recs)
        survey_rec_clear(r);
}

// Called for each message of the survey dump, and fills the per-frequency tables that
// survey_scan_handler reads later. A message it can't use is passed over with NL_OK so that the
// dump goes on.
int survey_survey_handler(struct nl_msg *msg, void *arg)
{
    auto *st = static_cast<site_survey_state *>(arg);
    struct nlattr *tb[NL80211_ATTR_MAX + 1];
    if (!msg_attrs(msg, tb) || !tb[NL80211_ATTR_SURVEY_INFO])
        return NL_OK;
    struct nlattr *sv[NL80211_SURVEY_INFO_MAX + 1];
    if (nla_parse_nested(sv, NL80211_SURVEY_INFO_MAX, tb[NL80211_ATTR_SURVEY_INFO], nullptr) < 0 ||
        !sv[NL80211_SURVEY_INFO_FREQUENCY])
        return NL_OK;
    uint32_t f = nla_get_u32(sv[NL80211_SURVEY_INFO_FREQUENCY]);
    // The frequency is used as an index below, so anything beyond the tables is dropped here.
    if (f >= site_survey_state::FREQS)
        return NL_OK;
    // The attribute is one byte holding a signed dBm value: 0xa1 becomes -95.
    st->noise[f] = sv[NL80211_SURVEY_INFO_NOISE] ? (int8_t)nla_get_u8(sv[NL80211_SURVEY_INFO_NOISE]) : -95;
    // The two times only mean something as a pair, so if either is absent both become 0, which
    // survey_line prints as quality 0 without dividing.
    if (sv[NL80211_SURVEY_INFO_TIME] && sv[NL80211_SURVEY_INFO_TIME_BUSY]) {
        st->active[f] = nla_get_u64(sv[NL80211_SURVEY_INFO_TIME]);
        st->busy[f] = nla_get_u64(sv[NL80211_SURVEY_INFO_TIME_BUSY]);
    } else {
        st->active[f] = st->busy[f] = 0;
    }
    return NL_OK;
}

int survey_scan_handler(struct nl_msg *msg, void *arg)
{
    auto *st = static_cast<site_survey_state *>(arg);
    struct nlattr *tb[NL80211_ATTR_MAX + 1];
    if (!msg_attrs(msg, tb) || !tb[NL80211_ATTR_BSS]) {
        fprintf(stderr, "bss info missing!\n");
        return NL_OK;
    }
    struct nlattr *bss[NL80211_BSS_MAX + 1];
    if (nla_parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], nullptr) < 0) {
        fprintf(stderr, "failed to parse nested attributes!\n");
        return NL_OK;
    }
    // ether_etoa is given a bare pointer, so the six address bytes must be known to be there.
    if (!bss[NL80211_BSS_BSSID] || nla_len(bss[NL80211_BSS_BSSID]) < 6)
        return NL_OK;
    // Record 255 takes every network beyond the last: nothing of the one
    // before may remain in it.
    site_survey_rec &rec = st->recs[st->next];
    survey_rec_clear(rec);
    std::string mac = ether_etoa((const unsigned char *)nla_data(bss[NL80211_BSS_BSSID]));
    snprintf(rec.BSSID, sizeof rec.BSSID, "%s", mac.c_str());
    if (bss[NL80211_BSS_FREQUENCY])
        rec.frequency = (uint16_t)nla_get_u32(bss[NL80211_BSS_FREQUENCY]);
    if (bss[NL80211_BSS_BEACON_INTERVAL])
        rec.beacon_period = nla_get_u16(bss[NL80211_BSS_BEACON_INTERVAL]);
    if (bss[NL80211_BSS_CAPABILITY])
        rec.capability = nla_get_u16(bss[NL80211_BSS_CAPABILITY]);
    // The signal comes in hundredths of a dBm. The cast to signed has to come before the division,
    // or a negative value would be divided as a huge positive one; -6750 gives -67, as the
    // division truncates toward zero.
    if (bss[NL80211_BSS_SIGNAL_MBM])
        rec.rssi = (int16_t)((int32_t)nla_get_u32(bss[NL80211_BSS_SIGNAL_MBM]) / 100);
    // The beacon's elements are used only if the general set is absent; with neither, the record
    // keeps its cleared values for what they would have told.
    struct nlattr *ies = bss[NL80211_BSS_INFORMATION_ELEMENTS] ? bss[NL80211_BSS_INFORMATION_ELEMENTS]
                                                                : bss[NL80211_BSS_BEACON_IES];
    if (ies)
        survey_decode_ies((const unsigned char *)nla_data(ies), (size_t)nla_len(ies), rec);
    unsigned f = rec.frequency;
    if (f < site_survey_state::FREQS) {
        rec.phy_noise = st->noise[f];
        rec.active = st->active[f];
        rec.busy = st->busy[f];
    } else {
        rec.phy_noise = -95;
    }
    // A channel set by now is kept; only a zero one is worked out from the frequency, for example
    // 2412 MHz to channel 1.
    if (!rec.channel)
        rec.channel = (uint16_t)ieee80211_mhz2ieee(rec.frequency);
    // The index stops at the last record instead of running past the array. With 300 networks,
    // records 0 to 254 hold the first 255 and the last record ends up with the 300th.
    if (st->next < SURVEY_RECORDS - 1)
        st->next++;
    return NL_OK;
}

// Lays each record out at fixed offsets, independent of how the compiler pads the struct. The
// string starts zeroed, so the gaps, such as bytes 51, 194 to 195 and 204 to 207, are zero in the
// file. survey_read_bytes uses the same offsets, and the two must change together.
std::string survey_file_bytes(const site_survey_rec *recs, int count)
{
    std::string out((size_t)count * SURVEY_RECORD_SIZE, '\0');
    for (int i = 0; i < count; i++) {
        const site_survey_rec &r = recs[i];
        if (!r.frequency)
            continue; // records no network filled stay zero
        size_t b = (size_t)i * SURVEY_RECORD_SIZE;
        memcpy(&out[b], r.SSID, 33);
        // The text fields are copied whole, then their last byte is forced to zero, so a reader
        // finds a terminator even if the record had none.
        out[b + 32] = 0;
        memcpy(&out[b + 33], r.BSSID, 18);
        out[b + 50] = 0;
        put16(out, b + 52, r.channel);
        put16(out, b + 54, r.frequency);
        put16(out, b + 56, (uint16_t)r.rssi);
        put16(out, b + 58, (uint16_t)r.phy_noise);
        put16(out, b + 60, r.beacon_period);
        put16(out, b + 62, r.capability);
        put16(out, b + 64, r.extcap);
        memcpy(&out[b + 66], r.ENCINFO, 128);
        out[b + 193] = 0;
        put32(out, b + 196, (uint32_t)r.rate_count);
        put32(out, b + 200, r.dtim_period);
        put64(out, b + 208, r.active);
        put64(out, b + 216, r.busy);
        put16(out, b + 224, (uint16_t)r.numsta);
        memcpy(&out[b + 226], r.radioname, 16);
        out[b + 241] = 0;
    }
    return out;
}

// Takes whole records only and returns how many; a cut-off tail is ignored, so two and a half
// records give 2.
int survey_read_bytes(const std::string &bytes, site_survey_rec *recs, int max)
{
    int n = 0;
    for (; n < max && (size_t)(n + 1) * SURVEY_RECORD_SIZE <= bytes.size(); n++) {
        const unsigned char *p = (const unsigned char *)bytes.data() + (size_t)n * SURVEY_RECORD_SIZE;
        site_survey_rec &r = recs[n];
        // Clearing first supplies the terminators: each text copy below takes one byte less than
        // the field has in the file.
        memset(&r, 0, sizeof r);
        memcpy(r.SSID, p, 32);
        memcpy(r.BSSID, p + 33, 17);
        r.channel = (uint16_t)get(p + 52, 2);
        r.frequency = (uint16_t)get(p + 54, 2);
        r.rssi = (int16_t)get(p + 56, 2);
        r.phy_noise = (int16_t)get(p + 58, 2);
        r.beacon_period = (uint16_t)get(p + 60, 2);
        r.capability = (uint16_t)get(p + 62, 2);
        r.extcap = (uint16_t)get(p + 64, 2);
        memcpy(r.ENCINFO, p + 66, 127);
        r.rate_count = (int32_t)get(p + 196, 4);
        r.dtim_period = (uint32_t)get(p + 200, 4);
        r.active = get(p + 208, 8);
        r.busy = get(p + 216, 8);
        r.numsta = (int16_t)get(p + 224, 2);
        memcpy(r.radioname, p + 226, 15);
    }
    return n;
}

std::string survey_line(int index, const site_survey_rec &r, int legacy)
{
    std::string ssid = r.SSID[0] ? escaped(r.SSID, 32) : "hidden";
    // The share of time the channel was free, in percent: active 2000 and busy 500 give 100 - 25 =
    // 75. The test on active avoids a division by zero.
    unsigned long long quality = r.active ? 100 - r.busy * 100 / r.active : 0;
    char enc[129];
    snprintf(enc, sizeof enc, "%s", r.ENCINFO);
    if (legacy)
        return strprintf("[%2d] SSID[%20s] BSSID[%s] channel[%2d] frequency[%4d] rssi[%d] noise[%d] active[%llu] "
                         "busy[%llu] quality[%llu] beacon[%d] cap[%x] dtim[%d] rate[%d] enc[%s]\n",
                         index, ssid.c_str(), r.BSSID, r.channel & 0xff, r.frequency, r.rssi, r.phy_noise,
                         (unsigned long long)r.active, (unsigned long long)r.busy, quality, r.beacon_period,
                         r.capability, (int)r.dtim_period, r.rate_count, enc);
    // The channel is printed twice, first its low byte and then the full value; the two differ
    // only above 255.
    return strprintf("[%2d] SSID[%20s] BSSID[%s] channel[%2d/%4d] frequency[%4d] numsta[%d] rssi[%d] noise[%d] "
                     "active[%llu] busy[%llu] quality[%llu] beacon[%d] cap[%x] dtim[%d] rate[%d] enc[%s] "
                     "extcap[0x%02X]\n",
                     index, ssid.c_str(), r.BSSID, r.channel & 0xff, r.channel, r.frequency, r.numsta, r.rssi,
                     r.phy_noise, (unsigned long long)r.active, (unsigned long long)r.busy, quality,
                     r.beacon_period, r.capability, (int)r.dtim_period, r.rate_count, enc, r.extcap);
}

namespace {

// The older driver's word list: each word as often as its elements say,
// as long as it fits.
void legacy_word(site_survey_rec &r, const char *word)
{
    size_t cur = strnlen(r.ENCINFO, sizeof r.ENCINFO), wl = strlen(word);
    // Room is needed for the word, its space and the terminator. With a 128-byte field and 122
    // bytes used, "WPA2" still fits, its terminator landing on byte 127; one byte more and the
    // word is left out whole.
    if (cur + wl + 1 >= sizeof r.ENCINFO)
        return;
    memcpy(r.ENCINFO + cur, word, wl);
    r.ENCINFO[cur + wl] = ' ';
    r.ENCINFO[cur + wl + 1] = '\0';
}

} // namespace

// Walks a buffer of variable-length records, each a 64-byte fixed part followed by the SSID and
// then the information elements. The first two bytes give the record's full length, which leads to
// the next one. Returns the number of records filled, at most max.
int survey_parse_legacy(const unsigned char *buf, size_t len, site_survey_rec *recs, int max)
{
    int n = 0;
    while (len >= 64 && n < max) {
        size_t elen = get(buf, 2);
        // A zero length would keep the loop on the same record for ever, and one beyond len would
        // lead outside the buffer. The records read before it are kept.
        if (elen == 0 || elen > len)
            break;
        site_survey_rec &r = recs[n];
        survey_rec_clear(r);
        size_t ssid_len = buf[35], ie_len = buf[36];
        if (ssid_len > 32)
            ssid_len = 32;
        // The name must also lie within this record: with elen 70 at most 6 bytes are taken, with
        // elen 64 or less none.
        if (64 + ssid_len > elen)
            ssid_len = elen > 64 ? elen - 64 : 0;
        memcpy(r.SSID, buf + 64, ssid_len);
        const unsigned char *m = buf + 13;
        snprintf(r.BSSID, sizeof r.BSSID, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        r.frequency = (uint16_t)get(buf + 2, 2);
        r.channel = (uint16_t)ieee80211_mhz2ieee(r.frequency);
        // The noise byte is a negative dBm value stored as value + 256, and the signal byte counts
        // upward from the noise. 161 and 40 give noise -95 and rssi -55; a zero noise byte is
        // taken as -95.
        r.phy_noise = buf[6] ? (int16_t)(buf[6] - 256) : -95;
        r.rssi = (int16_t)(r.phy_noise + buf[7]);
        r.capability = (uint16_t)get(buf + 10, 2);
        r.rate_count = buf[19];
        // Each 64-bit time is stored as two 32-bit halves, the low one first: halves 5 and 1 give
        // 4294967301.
        r.active = get(buf + 48, 4) | (get(buf + 52, 4) << 32);
        r.busy = get(buf + 56, 4) | (get(buf + 60, 4) << 32);
        // The elements begin after the SSID length as stored, not the shortened ssid_len. If that
        // lies past the record, rest becomes 0 and ie is never read.
        size_t off = 64 + buf[35];
        const unsigned char *ie = buf + off;
        size_t rest = off < elen ? elen - off : 0;
        if (ie_len < rest)
            rest = ie_len;
        while (rest >= 2) {
            size_t l = ie[1];
            // An element is an id byte, a length byte and l bytes of body. One that claims more
            // than what remains ends the walk, which also keeps rest from wrapping below zero.
            if (l > rest - 2)
                break;
            if (ie[0] == 48) {
                // Element 48 is the RSN element, which announces WPA2.
                legacy_word(r, "WPA2");
            } else if (ie[0] == 221 && l > 3) {
                // Vendor elements are told apart by the first four body bytes, a three-byte vendor
                // id and a type, hence the l > 3 above.
                static const struct {
                    unsigned char id[4];
                    const char *word;
                } known[] = {{{0x00, 0x50, 0xf2, 0x01}, "WPA"}, {{0x00, 0x0f, 0xac, 0x01}, "WPA2"},
                             {{0x00, 0x50, 0xf2, 0x02}, "WME"}, {{0x00, 0x03, 0x7f, 0x01}, "ATH"},
                             {{0x00, 0x0c, 0x42, 0x00}, "MTIK"}};
                for (const auto &k : known)
                    if (!memcmp(ie + 2, k.id, 4))
                        legacy_word(r, k.word);
            }
            rest -= l + 2;
            ie += l + 2;
        }
        size_t words = strnlen(r.ENCINFO, sizeof r.ENCINFO);
        // legacy_word leaves a space after each word; the last one is cut here, so the list reads
        // "WPA2 WME" with no trailing blank.
        if (words && r.ENCINFO[words - 1] == ' ')
            r.ENCINFO[words - 1] = '\0';
        n++;
        buf += elen;
        len -= elen;
    }
    return n;
}

namespace {

int write_and_print(std::vector<site_survey_rec> &recs, int legacy)
{
    write_file(SURVEY_FILE, survey_file_bytes(recs.data(), SURVEY_RECORDS));
    std::string bytes;
    std::vector<site_survey_rec> back(SURVEY_RECORDS);
    int n = 0;
    // If the file can't be read, n stays 0 and nothing is printed.
    if (read_file(SURVEY_FILE, bytes) >= 0)
        n = survey_read_bytes(bytes, back.data(), SURVEY_RECORDS);
    for (int i = 0; i < n; i++) {
        // Networks fill the array from the front, so the first record without a frequency marks
        // the end of the list.
        if (!back[i].frequency || (legacy && !back[i].channel))
            break;
        fputs(survey_line(i, back[i], legacy).c_str(), stderr);
    }
    return 0;
}

int survey_legacy(const char *ifname)
{
    // Removed before the scan, so the failure returns below leave no earlier results behind.
    unlink(SURVEY_FILE);
    std::vector<unsigned char> buf(24576);
    const char *scan[] = {"iwlist", ifname, "scan", nullptr};
    // Run only to make the driver scan; its output is discarded, and the results are fetched by
    // do80211priv afterwards.
    _evalpid(scan, ">/dev/null", 0, nullptr);
    int len = do80211priv(ifname, 35321, buf.data(), buf.size());
    if (len < 0) {
        fprintf(stderr, "unable to get scan results\n");
        return -1;
    }
    // Less than one fixed record part means there is no network to parse.
    if (len < 64)
        return -1;
    std::vector<site_survey_rec> recs(SURVEY_RECORDS);
    for (auto &r : recs)
        survey_rec_clear(r);
    survey_parse_legacy(buf.data(), (size_t)len, recs.data(), SURVEY_RECORDS);
    return write_and_print(recs, 1);
}

// Sends one dump request for interface idx and has handler called with arg for the replies. A
// negative return means failure. The message is freed here only if it could not be filled in; once
// given to unl_request it is not touched again.
int dump(struct unl *unl, int cmd, unsigned idx, int (*handler)(struct nl_msg *, void *), void *arg)
{
    struct nl_msg *msg = unl_genl_msg(unl, cmd, true);
    if (!msg)
        return -1;
    if (nla_put_u32(msg, NL80211_ATTR_IFINDEX, idx) < 0) {
        nlmsg_free(msg);
        return -1;
    }
    return unl_request(unl, msg, handler, arg);
}

// A fresh scan, active (one wildcard SSID), then its end on the "scan"
// events (new results, or aborted), at most 10 s. The listener joins before
// the trigger, so that a quick scan's end is not missed; a scan already
// running (EBUSY) is waited for the same way. Without either the dump
// returns what the radio saw last.
void trigger_scan(struct unl *unl, unsigned idx, const char *ifname)
{
    struct unl ev;
    bool listening = unl_genl_init(&ev, "nl80211") == 0 && unl_genl_subscribe(&ev, "nl80211", "scan") == 0;
    struct nl_msg *msg = unl_genl_msg(unl, NL80211_CMD_TRIGGER_SCAN, false);
    // Stands as the reported error if the message can't be created or filled in.
    int err = -ENOMEM;
    if (msg) {
        struct nlattr *ssids = nullptr;
        if (nla_put_u32(msg, NL80211_ATTR_IFINDEX, idx) < 0 || !(ssids = nla_nest_start(msg, NL80211_ATTR_SCAN_SSIDS)) ||
            nla_put(msg, 1, 0, "") < 0) {
            nlmsg_free(msg);
        } else {
            nla_nest_end(msg, ssids);
            err = unl_request(unl, msg, nullptr, nullptr);
        }
    }
    if (err == 0 || err == -EBUSY) {
        survey_scan_wait w = {idx, 0};
        // A result of 0 from unl_wait is taken as the time running out. It only produces a notice,
        // as the caller goes on to the dump either way.
        if (listening && unl_wait(&ev, 10000, survey_scan_event, &w) == 0)
            fprintf(stderr, "site_survey: the scan on %s did not end within 10 s\n", ifname);
    } else {
        fprintf(stderr, "site_survey: no scan on %s: %s\n", ifname, strerror(-err));
    }
    unl_free(&ev);
}

} // namespace

// Returns NL_STOP to end the wait once this interface's scan has finished or been aborted, and
// leaves the deciding command in w->cmd. The "scan" group carries events for other interfaces too,
// so the index has to match.
int survey_scan_event(struct nl_msg *msg, void *arg)
{
    auto *w = static_cast<survey_scan_wait *>(arg);
    struct genlmsghdr *gh = (struct genlmsghdr *)nlmsg_data(nlmsg_hdr(msg));
    if (gh->cmd != NL80211_CMD_NEW_SCAN_RESULTS && gh->cmd != NL80211_CMD_SCAN_ABORTED)
        return NL_OK;
    struct nlattr *tb[NL80211_ATTR_MAX + 1];
    if (!msg_attrs(msg, tb) || !tb[NL80211_ATTR_IFINDEX] || nla_get_u32(tb[NL80211_ATTR_IFINDEX]) != w->ifindex)
        return NL_OK;
    w->cmd = gh->cmd;
    return NL_STOP;
}

int site_survey_main(int argc, char **argv)
{
    const char *ifname = argc > 1 ? argv[1] : nvram_safe_get("wifi_display");
    // Checked before anything else, since the name goes on to an iwlist command line and to the
    // driver calls.
    if (!valid_ifname(ifname)) {
        fprintf(stderr, "site_survey: no valid interface\n");
        return -1;
    }
    const wifi_radio *radio = wifi_radio_of(ifname);
    // Only a known radio without mac80211 takes the private driver route; an interface with no
    // radio entry goes on to nl80211.
    if (radio && !radio->mac80211)
        return survey_legacy(ifname);

    unlink(SURVEY_FILE);
    site_survey_state st;
    struct unl unl;
    if (unl_genl_init(&unl, "nl80211") < 0) {
        // No wireless stack to ask: the web interface still finds the file,
        // with no network in it.
        unl_free(&unl);
        write_file(SURVEY_FILE, survey_file_bytes(st.recs.data(), SURVEY_RECORDS));
        fprintf(stderr, "site_survey: no nl80211 family, no networks\n");
        return -1;
    }
    unsigned idx = if_nametoindex(ifname);
    // if_nametoindex gives 0 for a name the system doesn't know, and then no scan is triggered.
    if (idx)
        trigger_scan(&unl, idx, ifname);
    // Must come before the scan dump, because survey_scan_handler copies noise and air time from
    // the tables this fills. Its result is not checked: without a survey the defaults of
    // site_survey_state stand.
    dump(&unl, NL80211_CMD_GET_SURVEY, idx, survey_survey_handler, &st);
    int scanned = dump(&unl, NL80211_CMD_GET_SCAN, idx, survey_scan_handler, &st);
    unl_free(&unl);
    write_and_print(st.recs, 0);
    if (scanned < 0) {
        // The file holds what arrived; the caller learns it is not a scan.
        fprintf(stderr, "site_survey: no scan results from %s\n", ifname);
        return -1;
    }
    return 0;
}
