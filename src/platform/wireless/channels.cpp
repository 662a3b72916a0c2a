// Channel tables: numbers of frequencies, where a 20 MHz channel sits in
// its 40/80/160 MHz block, the block's centre, and the channel lists and
// automatic choice built on a radio's description.
#include "wireless.h"

#include "nvram.h"
#include "settings.h"
#include "utils.h"

#include <cstdlib>
#include <cstring>

// Returns 0 for a frequency outside the tables. The division drops remainders, so 5182 gives 36
// just as 5180 does. 2484 and 5935 are off the regular raster and need their own cases.
int ieee80211_mhz2ieee(int freq)
{
    if (freq == 2484)
        return 14;
    if (freq >= 2412 && freq <= 2472)
        return (freq - 2407) / 5;
    if (freq >= 4910 && freq <= 4980)
        return (freq - 4000) / 5;
    if (freq == 5935)
        return 2;
    if (freq >= 5955 && freq <= 7115)
        return (freq - 5950) / 5;
    if (freq >= 5000 && freq <= 5925)
        return (freq - 5000) / 5;
    if (freq >= 58320 && freq <= 70200)
        return (freq - 56160) / 2160;
    return 0;
}

int ieee80211_mhz2ieee(const char *, int freq)
{
    return ieee80211_mhz2ieee(freq);
}

// The band is needed because numbers repeat: channel 1 is 2412 MHz in the 2.4 GHz band, 5955 in 6
// GHz and 58320 in 60 GHz. A number outside the band's range gives 0.
int ieee80211_ieee2mhz(int chan, int band)
{
    switch (band) {
    case WIFI_BAND_2G:
        if (chan == 14)
            return 2484;
        return chan >= 1 && chan <= 13 ? 2407 + 5 * chan : 0;
    case WIFI_BAND_5G:
        return chan >= 1 && chan <= 196 ? 5000 + 5 * chan : 0;
    case WIFI_BAND_6G:
        if (chan == 2)
            return 5935;
        return chan >= 1 && chan <= 233 ? 5950 + 5 * chan : 0;
    case WIFI_BAND_60G:
        return chan >= 1 && chan <= 6 ? 56160 + 2160 * chan : 0;
    }
    return 0;
}

// "2040" counts as 40 MHz, and null or an unknown text as 20. 80+80 gets the code 8080, which
// callers must handle apart because it is not a width in MHz.
int wifi_width_code(const char *bw)
{
    if (!bw)
        return 20;
    if (!strcmp(bw, "80+80"))
        return 8080;
    static const struct {
        const char *text;
        int code;
    } widths[] = {{"160", 160}, {"80", 80}, {"2040", 40}, {"5", 5}, {"10", 10}, {"40", 40}};
    for (const auto &w : widths)
        if (!strcmp(bw, w.text))
            return w.code;
    return 20;
}

namespace {

// Number of 20 MHz channels in a block. For 80+80 it is 4, one 80 MHz segment. 0 means that the
// width forms no block, as with 5, 10 and 20.
int blocks_of(int width)
{
    switch (width) {
    case 40:
        return 2;
    case 80:
    case 8080:
        return 4;
    case 160:
        return 8;
    }
    return 0;
}

} // namespace

// Gives the place of a channel in its block, 0 being the lowest, or -1 if the width forms no block
// there. Channel 44 (5220 MHz) at 80 MHz: base 36, i = 2, so position 2.
int channel_block_position(int freq, int width)
{
    int n = blocks_of(width);
    if (!n)
        return -1;
    int ch = ieee80211_mhz2ieee(freq);
    if (freq >= 2412 && freq <= 2484) {
        // 2.4 GHz: only 40 MHz, above channels 1..9 or below 5..13.
        if (n != 2 || ch > 13)
            return -1;
        // Channels 5 to 9 could pair either way; this fixed split sends 1 to 7 upwards and 8 to 13
        // downwards. get_channeloffset and channel_position_flags treat that overlap themselves.
        return ch <= 7 ? 0 : 1;
    }
    int base, count; // first channel and number of 20 MHz channels of the region
    if (freq >= 5955 && freq <= 7115) {
        base = 1;
        count = 60;
    } else if (freq >= 5180 && freq <= 5320) {
        base = 36;
        count = 8;
    } else if (freq >= 5500 && freq <= 5720) {
        base = 100;
        count = 12;
    } else if (freq >= 5745 && freq <= 5885) {
        base = 149;
        count = 8;
    } else {
        return -1;
    }
    // Blocks are built on every fourth channel number from the region's first; a number between
    // them belongs to none.
    if ((ch - base) % 4)
        return -1;
    int i = (ch - base) / 4;
    // The block must lie within the region (100..144 holds no 160 MHz block
    // beyond 100..128).
    if ((i / n + 1) * n > count)
        return -1;
    return i % n;
}

int channel_centre_freq(int freq, int width)
{
    int p = channel_block_position(freq, width);
    if (p < 0)
        return 0;
    int n = blocks_of(width);
    // Steps down to the block's lowest channel, then up half the span between its outer channels.
    // 5220 MHz at 80 MHz: 5220 - 40 + 30 = 5210. 0 means no block.
    return freq - 20 * p + 10 * (n - 1);
}

int channel_offset(int freq, int width, int *sign, int *offset, const char **ht40)
{
    int p = channel_block_position(freq, width);
    if (p < 0)
        return -1;
    int centre = channel_centre_freq(freq, width);
    // The centre never equals freq, since a block has an even number of channels and its centre
    // falls between two of them.
    int s = centre > freq ? 1 : -1;
    if (sign)
        *sign = s;
    // Counted in channel numbers of 5 MHz: from 5220 to the centre 5210 is 2, with sign -1.
    if (offset)
        *offset = abs(centre - freq) / 5;
    if (ht40)
        *ht40 = p % 2 == 0 ? "HT40+" : "HT40-";
    return 0;
}

const char *get_channeloffset(const char *ifname, int *sign, int *offset)
{
    // The "_channel" setting holds a frequency in MHz, with 0 for automatic.
    std::string key = std::string(ifname) + "_channel";
    int freq = setting_int(key.c_str(), 0, 70000, 0);
    int width = wifi_width_code(nvram_safe_get((std::string(ifname) + "_channelbw").c_str()));
    // The offset refers to the primary 80 MHz segment, so 80+80 is worked out like 80.
    if (width == 8080)
        width = 80;
    if (blocks_of(width) == 0) {
        if (sign)
            *sign = 0;
        if (offset)
            *offset = 0;
        return "HT20";
    }
    int n = blocks_of(width);
    if (freq == 0) {
        // Automatic channel: the choice lands on the lowest channel of a
        // block, so the centre lies above it.
        if (sign)
            *sign = 1;
        // Distance from the lowest channel to the centre in channel numbers: 2, 6 and 14 for 40,
        // 80 and 160 MHz.
        if (offset)
            *offset = 2 * (n - 1);
        return "HT40+";
    }
    const char *ht = nullptr;
    int s = 0, o = 0;
    if (freq >= 2412 && freq <= 2472 && width == 40) {
        int ch = ieee80211_mhz2ieee(freq);
        // A 40 MHz pair needs four channel numbers of room, so 1 to 4 can only go up and 10 to 13
        // only down.
        bool up = ch <= 9, down = ch >= 5;
        if (up && down) {
            const char *sb = nvram_default_get((std::string(ifname) + "_nctrlsb").c_str(), "luu");
            // The setting counts only for 5 to 9, where both sides fit. Values other than "ull"
            // and "upper", the default included, select the lower side.
            up = !strcmp(sb, "ull") || !strcmp(sb, "upper");
        }
        s = up ? 1 : -1;
        o = 2;
        ht = up ? "HT40+" : "HT40-";
    } else if (channel_offset(freq, width, &s, &o, &ht) < 0) {
        // No block of this width fits the channel, so it is reported as a plain 20 MHz channel
        // instead of an error.
        s = 0;
        o = 0;
        ht = "HT20";
    }
    if (sign)
        *sign = s;
    if (offset)
        *offset = o;
    return ht;
}

// One bit tells the position in the block, and its start depends on the width: at 40 MHz 0x10 then
// 0x08, at 80 MHz 0x20 down to 0x04, at 160 MHz 0x80 down to 0x01. The same bit therefore means
// different places at different widths. 0 means no block.
unsigned char channel_position_flags(int freq, int width)
{
    if (freq >= 2412 && freq <= 2472 && width == 40) {
        int ch = ieee80211_mhz2ieee(freq);
        unsigned char f = 0;
        // In the 2.4 GHz band both bits may be set: channel 6 gives 0x18, because it can pair
        // upwards or downwards.
        if (ch <= 9)
            f |= 0x10;
        if (ch >= 5)
            f |= 0x08;
        return f;
    }
    int p = channel_block_position(freq, width);
    if (p < 0)
        return 0;
    switch (blocks_of(width)) {
    case 2:
        return (unsigned char)(0x10 >> p);
    case 4:
        return (unsigned char)(0x20 >> p);
    case 8:
        return (unsigned char)(0x80 >> p);
    }
    return 0;
}

namespace {

// The result points into r.channels and is good only as long as that list is unchanged.
const wifi_channel *find_channel(const wifi_radio &r, int freq)
{
    for (const wifi_channel &c : r.channels)
        if (c.freq == freq)
            return &c;
    return nullptr;
}

// Every 20 MHz channel of the block is there and enabled (and, when
// active, allowed to start transmitting and free of radar detection).
bool block_usable(const wifi_radio &r, int freq, int width, bool active)
{
    int bad = CHAN_DISABLED | (active ? CHAN_NO_IR | CHAN_RADAR : 0);
    const wifi_channel *c = find_channel(r, freq);
    if (!c || (c->flags & bad))
        return false;
    int n = blocks_of(width);
    // Widths without a block need only the channel itself, which was checked above.
    if (!n)
        return true;
    // At 2.4 GHz one usable side is enough, and each side needs both the channel's own permission
    // and a usable partner 20 MHz away.
    if (width == 40 && freq < 3000) {
        int f = channel_position_flags(freq, 40);
        bool ok = false;
        if ((f & 0x10) && !(c->flags & CHAN_NO_HT40PLUS)) {
            const wifi_channel *o = find_channel(r, freq + 20);
            ok = ok || (o && !(o->flags & bad));
        }
        if ((f & 0x08) && !(c->flags & CHAN_NO_HT40MINUS)) {
            const wifi_channel *o = find_channel(r, freq - 20);
            ok = ok || (o && !(o->flags & bad));
        }
        return ok;
    }
    int p = channel_block_position(freq, width);
    if (p < 0)
        return false;
    if ((width == 80 || width == 8080) && (c->flags & CHAN_NO_80MHZ))
        return false;
    if (width == 160 && (c->flags & CHAN_NO_160MHZ))
        return false;
    // Position 0 pairs with the channel above and position 1 with the one below, so only that
    // direction's ban counts.
    if (width == 40 && (c->flags & (p == 0 ? CHAN_NO_HT40PLUS : CHAN_NO_HT40MINUS)))
        return false;
    // Every member must exist in the radio's list. One that is missing or has a barred flag rules
    // out the block for all its channels.
    int low = freq - 20 * p;
    for (int i = 0; i < n; i++) {
        const wifi_channel *o = find_channel(r, low + 20 * i);
        if (!o || (o->flags & bad))
            return false;
    }
    return true;
}

int width_of_code(int code)
{
    switch (code) {
    case 1:
        return 40;
    case 2:
        return 80;
    case 4:
        return 160;
    }
    return 20;
}

} // namespace

// The kernel has already applied the regulatory domain to the channel
// flags, so the country needs no table of its own here.
std::vector<wifi_channel_rec> mac80211_get_channels_simple(const char *ifname, const char *, int width, int max)
{
    std::vector<wifi_channel_rec> out;
    const wifi_radio *r = wifi_radio_of(ifname);
    if (r) {
        for (const wifi_channel &c : r->channels) {
            // The limit counts channels, not the end mark, so the list can hold max + 1 records. A
            // max of 0 or less sets no limit.
            if (max > 0 && (int)out.size() >= max)
                break;
            if (!block_usable(*r, c.freq, width, false))
                continue;
            wifi_channel_rec rec;
            rec.chan = ieee80211_mhz2ieee(c.freq);
            rec.freq = c.freq;
            rec.flags = channel_position_flags(c.freq, width);
            out.push_back(rec);
        }
    }
    wifi_channel_rec end;
    // A record with freq -1 closes the list and is there even when the radio is unknown, so
    // callers can walk to it without a size.
    end.freq = -1;
    out.push_back(end);
    return out;
}

// Takes the first fit in band order, then in the radio's own channel order; no load or noise is
// measured. The caller owns the result and gives it back through free_mac80211_ac. Null means no
// radio or no usable channel.
mac80211_ac *mac80211autochannel(const char *ifname, const char *, int, int, int code)
{
    const wifi_radio *r = wifi_radio_of(ifname);
    if (!r)
        return nullptr;
    int width = width_of_code(code);
    // 5 GHz first: wider and less crowded; then 6 GHz, then 2.4 GHz.
    static const int order[][2] = {{5000, 5925}, {5955, 7115}, {2400, 2500}};
    for (const auto &range : order) {
        for (const wifi_channel &c : r->channels) {
            if (c.freq < range[0] || c.freq > range[1] || !block_usable(*r, c.freq, width, true))
                continue;
            // Start a wide block on its lowest channel.
            if (width > 20 && c.freq > 3000 && channel_block_position(c.freq, width) != 0)
                continue;
            mac80211_ac *ac = new mac80211_ac;
            ac->freq = c.freq;
            ac->flags = channel_position_flags(c.freq, width);
            return ac;
        }
    }
    return nullptr;
}

void free_mac80211_ac(mac80211_ac *ac)
{
    delete ac;
}

void mac80211autochannel_cleanup(void) {}
