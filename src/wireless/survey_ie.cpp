// Information elements of a scanned network into its survey record.
// Everything here comes from the air: every read is bounded by the
// element's own length.
#include "utils.h"
#include "survey.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

// The asserts pin the record byte by byte, so a field that is moved, resized or padded differently
// stops the build. Neighbouring offsets also give the field sizes: SSID has 33 bytes, 32
// characters and a terminator, and ENCINFO has 194 - 66 = 128.
static_assert(sizeof(site_survey_rec) == SURVEY_RECORD_SIZE, "survey record size");
static_assert(offsetof(site_survey_rec, SSID) == 0);
static_assert(offsetof(site_survey_rec, BSSID) == 33);
static_assert(offsetof(site_survey_rec, reserved0) == 51);
static_assert(offsetof(site_survey_rec, channel) == 52);
static_assert(offsetof(site_survey_rec, frequency) == 54);
static_assert(offsetof(site_survey_rec, rssi) == 56);
static_assert(offsetof(site_survey_rec, phy_noise) == 58);
static_assert(offsetof(site_survey_rec, beacon_period) == 60);
static_assert(offsetof(site_survey_rec, capability) == 62);
static_assert(offsetof(site_survey_rec, extcap) == 64);
static_assert(offsetof(site_survey_rec, ENCINFO) == 66);
static_assert(offsetof(site_survey_rec, reserved1) == 194);
static_assert(offsetof(site_survey_rec, rate_count) == 196);
static_assert(offsetof(site_survey_rec, dtim_period) == 200);
static_assert(offsetof(site_survey_rec, reserved2) == 204);
static_assert(offsetof(site_survey_rec, active) == 208);
static_assert(offsetof(site_survey_rec, busy) == 216);
static_assert(offsetof(site_survey_rec, numsta) == 224);
static_assert(offsetof(site_survey_rec, radioname) == 226);
static_assert(offsetof(site_survey_rec, reserved3) == 242);

// Every decode starts from this state, because the handlers add to rate_count, OR bits into
// channel and extcap, and append to ENCINFO.
void survey_rec_clear(site_survey_rec &rec)
{
    memset(&rec, 0, sizeof rec);
    // This has to follow the memset. -1 means that no station count was reported, which a plain 0
    // could not be told apart from.
    rec.numsta = -1;
}

// Appends a word to the space-separated list in ENCINFO, once only. An empty word is ignored, so
// the name lookups can return "" for a suite they do not know. A word that does not fit is dropped
// whole, never cut.
void survey_add_word(site_survey_rec &rec, const char *word)
{
    size_t wl = strlen(word);
    if (!wl)
        return;
    const char *text = rec.ENCINFO;
    // A hit counts only when it is bounded by spaces or the ends of the text. "PSK" inside "PSK2"
    // is no match, so the search goes on one character further.
    for (const char *p = strstr(text, word); p; p = strstr(p + 1, word))
        if ((p == text || p[-1] == ' ') && (p[wl] == '\0' || p[wl] == ' '))
            return;
    size_t cur = strnlen(text, sizeof rec.ENCINFO);
    // The separating space counts only when there is text already. With 120 characters stored, a
    // 6-letter word needs 127 and fits; a 7-letter word needs 128, leaves no room for the
    // terminator and is dropped.
    size_t need = cur + (cur ? 1 : 0) + wl;
    if (need >= sizeof rec.ENCINFO)
        return;
    if (cur)
        rec.ENCINFO[cur++] = ' ';
    memcpy(rec.ENCINFO + cur, word, wl);
    rec.ENCINFO[cur + wl] = '\0';
}

namespace {

const unsigned char OUI_IEEE[3] = {0x00, 0x0f, 0xac};
const unsigned char OUI_MS[3] = {0x00, 0x50, 0xf2};

// Built from single bytes, so p needs no alignment and the host's byte order does not matter: 0x34
// 0x12 gives 0x1234.
unsigned le16(const unsigned char *p) { return p[0] | (p[1] << 8); }

// Takes a four-byte suite selector, three bytes of OUI and one of type. The type indexes the table
// directly, so the order of names matters and the limits 13 and 5 must stay inside it. Type 3 has
// an empty name, which adds no word.
const char *cipher_name(const unsigned char *s)
{
    static const char *const names[] = {"Use group cipher suite", "WEP-40", "TKIP", "", "CCMP", "WEP-104",
                                        "AES-128-CMAC", "NO-GROUP", "GCMP-128", "GCMP-256", "CCMP-256",
                                        "AES-128-GMAC", "AES-256-GMAC", "AES-256-CMAC"};
    if (!memcmp(s, OUI_IEEE, 3) && s[3] <= 13)
        return names[s[3]];
    if (!memcmp(s, OUI_MS, 3) && s[3] <= 5)
        return names[s[3]];
    return "";
}

// Both OUIs are accepted in either element; rsn changes only the names of types 1 and 2. Types
// without a case give "" and leave no word.
const char *akm_name(const unsigned char *s, bool rsn)
{
    if (memcmp(s, OUI_IEEE, 3) && memcmp(s, OUI_MS, 3))
        return "";
    switch (s[3]) {
    case 1: return rsn ? "EAP/WPA2" : "EAP/WPA";
    case 2: return rsn ? "PSK2" : "PSK";
    case 3: return "FT/EAP";
    case 4: return "FT/PSK";
    case 5: return "EAP/SHA-256";
    case 6: return "PSK/SHA-256";
    case 7: return "TDLS/TPK";
    case 8: return "SAE/PSK3";
    case 9: return "FT/SAE";
    case 11: return "EAP/SUITE-B";
    case 12: return "EAP/SUITE-B-192";
    case 14: return "FILS/SHA256";
    case 15: return "FILS/SHA384";
    case 16: return "FT-FILS/SHA256";
    case 17: return "FT-FILS/SHA384";
    case 18: return "OWE";
    }
    return "";
}

// RSN and WPA share one body: version, group cipher, pairwise list, AKM
// list, capabilities, PMKID list, group management cipher.
void rsn_words(site_survey_rec &rec, const unsigned char *d, size_t len, const char *def, bool rsn)
{
    // Too short to hold the version and the group cipher, so the caller's default cipher stands
    // in.
    if (len < 6) {
        survey_add_word(rec, def);
        return;
    }
    // From here d and len move together past each part, and each count is checked against what is
    // left before its list is read. A typical 20-byte RSN body with CCMP twice and AKM type 2
    // yields "CCMP PSK2": the pairwise CCMP is a duplicate, and the 2 bytes of capabilities left
    // at the end stop the decoding.
    survey_add_word(rec, cipher_name(d + 2));
    d += 6;
    len -= 6;
    if (len < 2)
        return;
    size_t n = le16(d);
    // n is at most 65535, so 4 * n cannot overflow. A count larger than the element ends the
    // decoding but keeps the words already added.
    if (2 + 4 * n > len)
        return;
    for (size_t i = 0; i < n; i++)
        survey_add_word(rec, cipher_name(d + 2 + 4 * i));
    d += 2 + 4 * n;
    len -= 2 + 4 * n;
    // An element may end after the pairwise list; 802.1X is then the implied key management.
    if (len == 0) {
        survey_add_word(rec, "IEEE 802.1X");
        return;
    }
    if (len < 2)
        return;
    n = le16(d);
    if (2 + 4 * n > len)
        return;
    for (size_t i = 0; i < n; i++)
        survey_add_word(rec, akm_name(d + 2 + 4 * i, rsn));
    d += 2 + 4 * n;
    len -= 2 + 4 * n;
    if (len < 4)
        return;
    // Skips the two capability bytes to reach the PMKID count. The PMKIDs, 16 bytes each, are only
    // stepped over to find the group management cipher behind them.
    n = le16(d + 2);
    d += 4;
    len -= 4;
    if (16 * n > len)
        return;
    d += 16 * n;
    len -= 16 * n;
    if (len >= 4)
        survey_add_word(rec, cipher_name(d));
}

// Cuts the name to cap - 1 bytes and zeroes the whole field first, which terminates it and removes
// the rest of a longer earlier name. cap must be at least 1, or cap - 1 wraps around.
void copy_name(char *dst, size_t cap, const unsigned char *src, size_t n)
{
    if (n > cap - 1)
        n = cap - 1;
    memset(dst, 0, cap);
    memcpy(dst, src, n);
}

// A mesh ID already stored wins over the SSID. In the other order ie_mesh_id overwrites the SSID,
// so the result is the same whichever element comes first.
void ie_ssid(site_survey_rec &rec, const unsigned char *d, size_t len)
{
    if (!(rec.extcap & SURVEY_MESH))
        copy_name(rec.SSID, sizeof rec.SSID, d, len);
}
// Counts one rate per byte. It serves both rate elements, so 8 supported and 4 extended rates add
// up to 12.
void ie_rates(site_survey_rec &rec, const unsigned char *, size_t len) { rec.rate_count += (int)len; }
// Assigns the whole field while the HT, VHT and HE handlers OR their bits into it, so bits set by
// an earlier element do not survive this one.
void ie_ds(site_survey_rec &rec, const unsigned char *d, size_t) { rec.channel = d[0]; }

// Reads fixed offsets without a check of its own; the table entry admits exactly 26 bytes.
void ie_ht_capa(site_survey_rec &rec, const unsigned char *d, size_t)
{
    unsigned cap = le16(d);
    rec.extcap |= SURVEY_HT;
    // Bit 1 tells 40 MHz support. The short guard interval has one bit per width, 0x40 for 40 MHz
    // and 0x20 for 20 MHz, so the width decides which is looked at.
    if (cap & 0x02) {
        rec.channel |= 0x2000;
        survey_add_word(rec, (cap & 0x40) ? "HT40SGI" : "HT40");
    } else {
        survey_add_word(rec, (cap & 0x20) ? "HT20SGI" : "HT20");
    }
    // The figure follows the highest stream count whose eight rates are all
    // offered; bit 32 (MCS 32, 40 MHz duplicate) keeps the run going.
    const unsigned char *mcs = d + 3;
    int kept = -1;
    bool flag = false;
    // kept is the last set bit other than 32, and flag tells whether it directly followed the set
    // bit before it. With bits 0 to 15 set, kept ends at 15 with flag true, and the figure is 150
    // * 16 / 8 = 300.
    for (int b = 0; b < 77; b++) {
        if (!(mcs[b / 8] & (1 << (b % 8))))
            continue;
        if (b == 32) {
            flag = true;
            continue;
        }
        flag = kept >= 0 && b == kept + 1;
        kept = b;
    }
    if (flag && (kept == 7 || kept == 15 || kept == 23 || kept == 31))
        rec.rate_count = 150 * (kept + 1) / 8;
}

// RSN and WPA differ only in the default cipher for a short body and in the names of the first two
// AKM types.
void ie_rsn(site_survey_rec &rec, const unsigned char *d, size_t len) { rsn_words(rec, d, len, "CCMP", true); }
void ie_wpa(site_survey_rec &rec, const unsigned char *d, size_t len) { rsn_words(rec, d, len, "TKIP", false); }
void ie_owe(site_survey_rec &rec, const unsigned char *, size_t) { survey_add_word(rec, "OWE"); }

// The low two bits of d[1] are the secondary channel offset; non-zero means that a 40 MHz channel
// is in use.
void ie_ht_oper(site_survey_rec &rec, const unsigned char *d, size_t)
{
    rec.channel |= 0x1000;
    rec.extcap |= SURVEY_HT;
    if (d[1] & 3)
        rec.extcap |= SURVEY_HT40;
}

void ie_mesh_id(site_survey_rec &rec, const unsigned char *d, size_t len)
{
    rec.extcap |= SURVEY_MESH;
    copy_name(rec.SSID, sizeof rec.SSID, d, len);
}

// Bits 2 and 3 of the first byte are the supported width set. Value 3 has no case and adds neither
// a word nor channel bits.
void ie_vht_capa(site_survey_rec &rec, const unsigned char *d, size_t)
{
    rec.extcap |= SURVEY_VHT;
    switch ((d[0] >> 2) & 3) {
    case 2:
        survey_add_word(rec, "VHT160");
        survey_add_word(rec, "VHT80+80");
        rec.channel |= 0x1200;
        break;
    case 1:
        survey_add_word(rec, (d[0] & 0x40) ? "VHT160SGI" : "VHT160");
        rec.channel |= 0x1100;
        break;
    case 0:
        survey_add_word(rec, (d[0] & 0x20) ? "VHT80SGI" : "VHT80");
        break;
    }
    // The transmit MCS map holds two bits per stream, 3 meaning not supported. Two usable streams
    // give n = 2 and a figure of 150 * 10 = 1500, which replaces any earlier rate_count.
    unsigned map = le16(d + 8);
    int n = 0;
    for (int i = 0; i < 8; i++)
        if (((map >> (2 * i)) & 3) != 3)
            n++;
    rec.rate_count = 150 * (8 + n);
}

void ie_vht_oper(site_survey_rec &rec, const unsigned char *d, size_t)
{
    rec.channel |= 0x1000;
    // Width 1 is 80 MHz, 2 and 3 are 160 and 80+80. Width 0 leaves just the 0x1000 bit set above.
    if (d[0] == 1)
        rec.channel |= 0x0100;
    else if (d[0] == 2 || d[0] == 3)
        rec.channel |= 0x0200;
    rec.extcap |= SURVEY_VHT;
}

void ie_he_capa(site_survey_rec &rec, const unsigned char *d, size_t len)
{
    rec.extcap |= SURVEY_HE;
    // The six MAC capability bytes end at d[5] and the PHY capabilities begin at d[6], so the
    // first PHY byte is the high half of w: its bit 1 shows up as 0x200.
    unsigned w = le16(d + 5);
    if (w & 0x200) {
        rec.channel |= 0x1000;
        survey_add_word(rec, "HE40");
    }
    // The width bits are independent, so several branches can run. HE40 may be asked for twice;
    // survey_add_word keeps it once.
    if (w & 0x400) {
        rec.channel |= 0x1100;
        survey_add_word(rec, "HE40");
        survey_add_word(rec, "HE80");
    }
    if (w & 0x800) {
        rec.channel |= 0x0200;
        survey_add_word(rec, "HE160");
    }
    if (w & 0x1000) {
        rec.channel |= 0x0200;
        survey_add_word(rec, "HE80+80");
    }
    if (len > 21) {
        unsigned map = le16(d + 17);
        int n = 0;
        for (int i = 0; i < 8; i++)
            if (((map >> (2 * i)) & 3) != 3)
                n++;
        rec.rate_count = 150 * n;
    }
}

void ie_he_oper(site_survey_rec &rec, const unsigned char *d, size_t len)
{
    rec.extcap |= SURVEY_HE;
    // Three parameter bytes, the colour byte and two MCS bytes come first, so the 6 GHz block
    // starts at d[6] and ends at d[10]; hence more than 10 bytes. Its width is in d[7], where 0
    // adds no bits.
    if ((d[2] & 0x02) && len > 10) {
        switch (d[7] & 3) {
        case 3: rec.channel |= 0x1200; break;
        case 1: rec.channel |= 0x1000; break;
        case 2: rec.channel |= 0x1100; break;
        }
    }
}

// minlen and maxlen are inclusive and count only the bytes handed to fn. Handlers rely on minlen
// for their fixed reads, so one that reads further needs a larger minlen.
struct ie_handler {
    const char *name;
    void (*fn)(site_survey_rec &, const unsigned char *, size_t);
    unsigned char minlen, maxlen;
    unsigned char flags; // bit 0: used for scan results
};

// Returns nullptr for a type without a handler, which run() accepts and ignores.
const ie_handler *base_handler(int type)
{
    static const ie_handler ssid = {"SSID", ie_ssid, 0, 32, 1};
    static const ie_handler rates = {"Supported rates", ie_rates, 0, 255, 1};
    static const ie_handler ds = {"DS Parameter set", ie_ds, 1, 1, 1};
    static const ie_handler htc = {"HT capabilities", ie_ht_capa, 26, 26, 1};
    static const ie_handler rsn = {"RSN", ie_rsn, 2, 255, 1};
    static const ie_handler xrates = {"Extended supported rates", ie_rates, 0, 255, 1};
    static const ie_handler hto = {"HT operation", ie_ht_oper, 22, 22, 1};
    static const ie_handler mesh = {"MESH ID", ie_mesh_id, 0, 32, 1};
    static const ie_handler vhtc = {"VHT capabilities", ie_vht_capa, 12, 255, 1};
    static const ie_handler vhto = {"VHT operation", ie_vht_oper, 5, 255, 1};
    switch (type) {
    case 0: return &ssid;
    case 1: return &rates;
    case 3: return &ds;
    case 45: return &htc;
    case 48: return &rsn;
    case 50: return &xrates;
    case 61: return &hto;
    case 114: return &mesh;
    case 191: return &vhtc;
    case 192: return &vhto;
    }
    return nullptr;
}

void run(const ie_handler *h, int type, site_survey_rec &rec, const unsigned char *d, size_t len)
{
    // The one gate before each handler: an unknown type or a length out of range is skipped
    // silently, and decoding goes on with the next element.
    if (!h || !(h->flags & 1) || len < h->minlen || len > h->maxlen)
        return;
    char info[48];
    // The longest text, with type and length at 255, has 28 characters and fits. It is handed over
    // before the handler runs, so it names the element being decoded.
    snprintf(info, sizeof info, "print_ie: type %d, len %d\n", type, (int)len);
    airbag_setpostinfo(info);
    h->fn(rec, d, len);
}

// A vendor element starts with an OUI and a type byte, so anything below 4 bytes is ignored. The
// WPA and OWE bodies go through run() without those 4 bytes, and their length limits count from
// there.
void vendor(site_survey_rec &rec, const unsigned char *d, size_t len)
{
    static const ie_handler wpa = {"WPA", ie_wpa, 2, 255, 1};
    static const ie_handler owe = {"OWE", ie_owe, 1, 255, 1};
    if (len < 4)
        return;
    static const unsigned char WFA[3] = {0x50, 0x6f, 0x9a};
    static const unsigned char BRCM[3] = {0x00, 0x10, 0x18};
    static const unsigned char MTIK[3] = {0x00, 0x0c, 0x42};
    if (!memcmp(d, OUI_MS, 3) && d[3] == 1)
        run(&wpa, 221, rec, d + 4, len - 4);
    else if (!memcmp(d, WFA, 3) && d[3] == 28)
        run(&owe, 221, rec, d + 4, len - 4);
    else if (!memcmp(d, BRCM, 3) && d[3] == 2) {
        if (len > 4)
            rec.numsta = d[4];
        if (len > 6 && (d[6] & 0x80))
            rec.extcap |= SURVEY_BROADCOM;
    } else if (!memcmp(d, MTIK, 3)) {
        // The name's length byte is at 17 and its text starts at 18. Below 16 it fits radioname
        // with its terminator, and it is cut to what the element holds: a length of 12 in a
        // 25-byte element copies 7 characters.
        if (len > 17 && d[17] < 16) {
            size_t n = d[17];
            if (18 + n > len)
                n = len - 18;
            copy_name(rec.radioname, sizeof rec.radioname, d + 18, n);
        }
        if (len > 8 && (d[8] & 4))
            rec.extcap |= SURVEY_MIKROTIK;
    }
}

// The first byte is the extension number, 35 or 36 here. It is stripped before run(), so the
// limits 21 to 54 and 6 to 15 do not include it.
void extension(site_survey_rec &rec, const unsigned char *d, size_t len)
{
    static const ie_handler hec = {"HE capabilities", ie_he_capa, 21, 54, 1};
    static const ie_handler heo = {"HE Operation", ie_he_oper, 6, 15, 1};
    if (len < 1)
        return;
    if (d[0] == 35)
        run(&hec, 255, rec, d + 1, len - 1);
    else if (d[0] == 36)
        run(&heo, 255, rec, d + 1, len - 1);
}

} // namespace

// Walks the type, length, data triples and merges each into rec. It does not clear rec, so the
// caller passes one prepared by survey_rec_clear.
void survey_decode_ies(const unsigned char *ie, size_t len, site_survey_rec &rec)
{
    while (len >= 2) {
        int type = ie[0];
        size_t elen = ie[1];
        // An element that claims more than is left ends the walk; what was decoded before it
        // stays. The loop condition keeps len - 2 from wrapping.
        if (elen > len - 2)
            break;
        const unsigned char *d = ie + 2;
        if (type == 221) {
            vendor(rec, d, elen);
        } else if (type == 255) {
            extension(rec, d, elen);
        } else if (type == 133) {
            // The last read is the 16-bit count at bytes 26 and 27, hence 28. The cast keeps the
            // sign, so 0xffff becomes -1, the same as no count.
            if (elen >= 28) {
                rec.numsta = (int16_t)le16(d + 26);
                copy_name(rec.radioname, sizeof rec.radioname, d + 10, 15);
            }
        } else {
            run(base_handler(type), type, rec, d, elen);
        }
        len -= elen + 2;
        ie += elen + 2;
    }
}
