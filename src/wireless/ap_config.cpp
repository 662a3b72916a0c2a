// The hostapd configuration of one mac80211 radio, /tmp/<wlanN>_hostap.conf:
// the radio-wide header and the interface section written by the radio's
// first access point, a "bss=" section appended by every further one.
//
// One hostapd runs every access point of the router and refuses to start
// on any error in any file, so no setting may make a line invalid: numbers
// are parsed and written with %d, names and addresses are checked, the
// SSID goes through hostapd_ssid_line, and a section whose security cannot
// be written (see security.cpp) is left out with one log line, so the
// other networks stay up. Only `<bss>_config`, the user's own raw tail,
// is written as it is. The file holds keys: mode 0600.
#include "wireless.h"
#include "wl_settings.h"

#include "nvram.h"
#include "settings.h"
#include "utils.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace wlset;

namespace {

const char TAG[] = "hostapd";
// Debug class of the wireless trace ("debug_classes" bit 3, value 8).
const int WIFI_DEBUG = 3;

void trace(const char *what, const char *fn)
{
    yl_debug(WIFI_DEBUG, "mac80211: %s %s", what, fn);
}

// Walks the list up to its closing nullptr, so a table passed here without that end mark would be
// read past its last entry. The match is on the whole word: "ac" does not match "ac-only".
bool in(const char *v, const char *const *set)
{
    for (const char *const *s = set; *s; s++)
        if (!strcmp(v, *s))
            return true;
    return false;
}

// The modes that get 802.11n. write_header and gethtmode both test this table together with the
// WEP exclusion, so the configuration file and the reported mode agree.
const char *const HT_MODES[] = {"ng-only", "na-only", "n2-only",  "n5-only",    "ac-only",    "ax-only", "ax6-only",
                                "ax5-only", "axg-only", "acn-mixed", "xacn-mixed", "mixed", nullptr};
// Selects the best-effort burst and TXOP values in the header and, on a radio with 802.11ac,
// whether that is switched off explicitly.
const char *const VHT_MODES[] = {"mixed", "ac-only", "acn-mixed", "ax-only", "ax6-only", "ax5-only", "xacn-mixed",
                                 nullptr};
// For these modes LDPC is forced on and the radio's own ldpc setting is not read. Apart from
// "axg-only" the entries are those of VHT_MODES, so a new VHT mode probably belongs in both
// tables.
const char *const LDPC_MODES[] = {"mixed",   "ac-only",  "acn-mixed", "axg-only", "xacn-mixed",
                                  "ax-only", "ax6-only", "ax5-only",  nullptr};

const char *net_mode(const char *ifname)
{
    return get_def(ifname, "net_mode", "mixed");
}

// What the header remembers for the sections that follow it.
struct header_state {
    // Control channel in MHz, as finally chosen, including the result of an automatic search.
    int freq = 0;
    // Side of the centre frequency relative to the control channel: 1 above, -1 below, 0 when no
    // offset was set.
    int sign = 0;
    // These two are read for the turbo lines of a first section, which write_ap_config builds
    // right after the header in the same call.
    bool has_vht = false;
    std::string vht;
} g_last;

// Leaves out wmm_ac_be_txop_limit and tx_queue_data2_burst on purpose: write_header adds both with
// values that depend on the network mode.
const char FIXED_HEADER[] = "driver=nl80211\n"
                            "ctrl_interface=/var/run/hostapd\n"
                            "wmm_ac_bk_cwmin=4\n"
                            "wmm_ac_bk_cwmax=10\n"
                            "wmm_ac_bk_aifs=7\n"
                            "wmm_ac_bk_txop_limit=0\n"
                            "wmm_ac_bk_acm=0\n"
                            "wmm_ac_be_aifs=3\n"
                            "wmm_ac_be_cwmin=4\n"
                            "wmm_ac_be_cwmax=10\n"
                            "wmm_ac_be_acm=0\n"
                            "wmm_ac_vi_aifs=2\n"
                            "wmm_ac_vi_cwmin=3\n"
                            "wmm_ac_vi_cwmax=4\n"
                            "wmm_ac_vi_txop_limit=94\n"
                            "wmm_ac_vi_acm=0\n"
                            "wmm_ac_vo_aifs=2\n"
                            "wmm_ac_vo_cwmin=2\n"
                            "wmm_ac_vo_cwmax=3\n"
                            "wmm_ac_vo_txop_limit=47\n"
                            "wmm_ac_vo_acm=0\n"
                            "tx_queue_data3_aifs=7\n"
                            "tx_queue_data3_cwmin=15\n"
                            "tx_queue_data3_cwmax=1023\n"
                            "tx_queue_data3_burst=0\n"
                            "tx_queue_data2_aifs=3\n"
                            "tx_queue_data2_cwmin=15\n"
                            "tx_queue_data2_cwmax=63\n"
                            "tx_queue_data1_aifs=1\n"
                            "tx_queue_data1_cwmin=7\n"
                            "tx_queue_data1_cwmax=15\n"
                            "tx_queue_data1_burst=3.0\n"
                            "tx_queue_data0_aifs=1\n"
                            "tx_queue_data0_cwmin=3\n"
                            "tx_queue_data0_cwmax=7\n"
                            "tx_queue_data0_burst=1.5\n";

// Rates are in units of 100 kbit/s, so "55" is 5.5 Mbit/s. The basic list has to be a subset of
// the supported one, because a client must handle the basic rates in order to join.
void rates(std::string &out, const char *supported, const char *basic)
{
    strcatf(out, "supported_rates=%s\nbasic_rates=%s\n", supported, basic);
}

// Settles the frequency and channel offset first, from placeholders, settings or an automatic
// search, because the HT, VHT, rate and channel lines below are all derived from them. Besides
// filling out, it leaves frequency, sign and VHT capabilities in g_last.
void write_header(std::string &out, const char *radio, int k)
{
    const char *mode = net_mode(radio);
    // The width code is the width in MHz, with 8080 standing for 80+80.
    int W = wifi_width_code(get(radio, "channelbw"));
    // 802.11n does not allow WEP, so a WEP radio gets no HT lines even when its mode asks for
    // them.
    bool ht_mode = in(mode, HT_MODES) && !is(radio, "akm", "wep");
    // The header is written for the radio's first access point. If that one already has k of 1 or
    // more, the main interface is no access point itself; a mesh interface is excepted and keeps
    // using its own channel settings.
    bool follow = k >= 1 && !is(radio, "mode", "mesh");

    out += FIXED_HEADER;
    const char *iso = getIsoName(nvram_default_get("wlan0_regdomain", "UNITED_STATES"));
    // A regulatory domain without a known code still needs a valid country line, hence the fixed
    // fallback.
    strcatf(out, "country_code=%s\n", iso ? iso : "DE");
    if (in(mode, VHT_MODES) || !strcmp(mode, "axg-only"))
        out += "tx_queue_data2_burst=2.0\nwmm_ac_be_txop_limit=0\n";
    else
        out += "tx_queue_data2_burst=0\nwmm_ac_be_txop_limit=64\n";
    if (has_ac(radio) && !in(mode, VHT_MODES))
        out += "ieee80211ac=0\n";

    const char *H = "HT20";
    // S is the direction and C the distance, in steps of 5 MHz, from the control channel to the
    // centre of an 80 or 160 MHz block. With F = 5180, S = 1 and C = 6 the centre is 5180 + 30 =
    // 5210. At 40 MHz the distance is a fixed 10 MHz and C is not used.
    int S = 0, C = 6;
    if (ht_mode) {
        if (W == 40)
            H = get_channeloffset(radio, &S, nullptr);
        else if (W == 80 || W == 160 || W == 8080)
            H = get_channeloffset(radio, &S, &C);
    }

    // F is the control channel and F2 the centre of the second 80 MHz segment, both in MHz. F2
    // reaches the file only at width 80+80.
    int F = 0, F2 = 0;
    bool five = has_5ghz(radio);
    if (follow) {
        // The main interface is a station: the access point follows its
        // channel, so these are placeholders the station moves.
        if (W == 40) {
            if (five) {
                F = 5500;
                F2 = 0;
            } else {
                F = 2437;
                H = "HT40+";
            }
        } else if (W == 80 || W == 8080) {
            // The first segment's centre comes out as 5500 + 5 * 6 = 5530, the second is given
            // directly as 5775.
            F = 5500, F2 = 5775, S = 1, C = 6, H = "HT40+";
        } else if (W == 160) {
            // Fourteen steps of 5 MHz put the centre of the 160 MHz block at 5570.
            F = 5500, F2 = 0, S = 1, C = 14, H = "HT40+";
        } else {
            if (five)
                F = 5500, F2 = 0;
            else
                F = 2437;
            H = "HT20";
        }
    } else {
        // The setting is a frequency in MHz, not a channel number; 0 asks for the automatic search
        // below.
        F = num(radio, "channel", 0, 70000, 0);
        F2 = num(radio, "channel2", 0, 70000, 0);
        if (F == 0) {
            fprintf(stderr, "call mac80211autochannel for interface: %s\n", radio);
            // A wireless interface that is down cannot scan, so it is brought up before the
            // search.
            ifconfig(radio, IFUP, nullptr, nullptr);
            int code = W == 40 ? 1 : W == 80 ? 2 : (W == 160 || W == 8080) ? 4 : 0;
            mac80211_ac *ac = mac80211autochannel(radio, nullptr, 2, 0, code);
            // Without a search result the branches further down choose a fixed channel, so the
            // file still gets a usable frequency.
            if (ac) {
                std::vector<wifi_channel_rec> chans = mac80211_get_channels_simple(radio, iso, W, 255);
                F = ac->freq;
                fprintf(stderr, "mac80211autochannel interface: %s frequency: %d\n", radio, F);
                const wifi_channel_rec *rec = &chans.back();
                for (const wifi_channel_rec &c : chans)
                    if (c.freq == F) {
                        rec = &c;
                        break;
                    }
                // One possible place of the control channel inside a wide block: the flag bit that
                // permits it, the S and C values for the centre, and the side of the secondary 20
                // MHz channel.
                struct pos {
                    unsigned char bit;
                    int s, c;
                    const char *h;
                };
                // The c column is a filler here, since C is not taken over at 40 MHz.
                static const pos w40[] = {{0x08, -1, 0, "HT40-"}, {0x10, 1, 0, "HT40+"}};
                // The HT40 side and S are independent: one describes the neighbouring 20 MHz
                // channel, the other the centre of the whole block. For 5220 in the block 5180 to
                // 5240 the centre lies 10 MHz below (S = -1, C = 2, giving 5210), while the
                // secondary channel 5240 lies above, hence HT40+.
                static const pos w80[] = {
                    {0x08, -1, 2, "HT40+"}, {0x20, 1, 6, "HT40+"}, {0x04, -1, 6, "HT40-"}, {0x10, 1, 2, "HT40-"}};
                // The same scheme over eight channels. In a block centred on 5250, channel 5180 is
                // 14 steps below the centre (S = 1, C = 14) and 5320 is 14 steps above it (S = -1,
                // C = 14).
                static const pos w160[] = {{0x80, 1, 14, "HT40+"}, {0x40, 1, 10, "HT40-"}, {0x20, 1, 6, "HT40+"},
                                           {0x10, 1, 2, "HT40-"},  {0x08, -1, 2, "HT40+"}, {0x04, -1, 6, "HT40-"},
                                           {0x02, -1, 10, "HT40+"}, {0x01, -1, 14, "HT40-"}};
                const pos *table = nullptr;
                size_t n = 0;
                if (W == 40)
                    table = w40, n = 2;
                else if (W == 80 || W == 8080)
                    table = w80, n = 4;
                else if (W == 160)
                    table = w160, n = 8;
                else
                    H = "HT20";
                // There is no break, so the last matching row wins and the order of the rows is
                // their priority, lowest first. If no row matches, H, S and C keep what the
                // channel offset setting gave them.
                for (size_t i = 0; i < n; i++) {
                    // A position must be allowed both by the channel's own record and by the
                    // search result.
                    if ((rec->flags & table[i].bit) && (ac->flags & table[i].bit)) {
                        S = table[i].s;
                        if (W != 40)
                            C = table[i].c;
                        H = table[i].h;
                    }
                }
                // Frequency and flags have been used by now; ac must not be read after this.
                free_mac80211_ac(ac);
            } else if (five) {
                // Fixed fallback with the same centres as the station placeholders above: 5530 for
                // 80 MHz and 5570 for 160 MHz.
                F = 5500;
                if (W == 40)
                    S = 1, H = "HT40+";
                else if (W == 80 || W == 8080)
                    S = 1, C = 6, H = "HT40+", F2 = 5775;
                else if (W == 160)
                    S = 1, C = 14, H = "HT40+";
                else
                    H = "HT20";
            } else {
                F = 2437;
            }
        }
    }

    if (ht_mode) {
        // Only the three tolerant modes accept clients without 802.11n. "n5-only", for example,
        // gets require_ht and turns them away.
        if (strcmp(mode, "mixed") && strcmp(mode, "ng-only") && strcmp(mode, "na-only"))
            out += "require_ht=1\n";
        out += "ieee80211n=1\n";
        if (is(radio, "channelbw", "2040"))
            out += "dynamic_ht40=1\n";
        else
            out += "noscan=1\ndynamic_ht40=0\n";
    }

    int ldpc = in(mode, LDPC_MODES) ? 1 : num(radio, "ldpc", 0, 1, 1);
    int smps = num(radio, "smps", 0, 3, 0);
    int sgi = num(radio, "shortgi", 0, 1, 1);
    // Besides the capability flags this needs to know whether the channel is wider than 20 MHz;
    // the code 8080 passes that test as well.
    std::string caps = mac80211_get_caps(radio, sgi == 1, num(radio, "gf", 0, 1, 0) == 1, W > 20, ldpc, smps);
    // The power save flag is added only if the radio reports support for the chosen kind;
    // otherwise the line is written without it rather than with a capability the driver lacks.
    if (smps == 1 && has_static_smps(radio))
        strcatf(out, "ht_capab=[%s]%s[SMPS-STATIC]\n", H, caps.c_str());
    else if (smps == 2 && has_dynamic_smps(radio))
        strcatf(out, "ht_capab=[%s]%s[SMPS-DYNAMIC]\n", H, caps.c_str());
    else
        strcatf(out, "ht_capab=[%s]%s\n", H, caps.c_str());

    std::string vht;
    // Asked for before the band test below, because a turbo section on 2.4 GHz takes these
    // capabilities from g_last although the header writes no VHT lines there.
    bool has_vht = mac80211_get_vhtcaps(radio, sgi, W == 80 || W == 160 || W == 8080, W == 160, W == 8080,
                                        num(radio, "subf", 0, 1, 0) == 1, num(radio, "mubf", 0, 1, 0) == 1, vht);
    g_last.has_vht = has_vht;
    g_last.vht = vht;
    // The capability checks are not enough: a radio that knows both bands may be running on 2.4
    // GHz, which the frequency test rules out.
    if (has_ac(radio) && (has_5ghz(radio) || has_6ghz(radio)) && F >= 4000) {
        static const char *const plain_vht[] = {"acn-mixed", "ax-only", "ax6-only", "ax5-only", "xacn-mixed",
                                                nullptr};
        bool vht_lines = true;
        if (!strcmp(mode, "mixed") || in(mode, plain_vht)) {
            if (has_vht && !vht.empty())
                strcatf(out, "vht_capab=%s\n", vht.c_str());
        } else if (!strcmp(mode, "ac-only")) {
            if (has_vht && !vht.empty())
                strcatf(out, "vht_capab=%s\n", vht.c_str());
            out += "ieee80211ac=1\nrequire_vht=1\nieee80211d=1\nieee80211h=1\n";
        } else {
            // Modes without VHT, such as "na-only", get neither capabilities nor a VHT operating
            // width.
            vht_lines = false;
        }
        // The width values are those of 802.11ac: 0 for 20 or 40 MHz, 1 for 80, 2 for 160, 3 for
        // 80+80. Centres are written in MHz. For the upper channel 5240 with S = -1 and C = 6 the
        // 80 MHz centre is 5240 - 30 = 5210.
        if (vht_lines) {
            if (!strcmp(mode, "acn-mixed"))
                out += "ieee80211ac=1\nrequire_ht=1\nieee80211d=1\nieee80211h=1\n";
            else if (!strcmp(mode, "mixed"))
                out += "ieee80211ac=1\nieee80211d=1\nieee80211h=1\n";
            out += "no_country_ie=1\n";
            // The centre keeps its sign: below the control channel for an
            // upper channel of the block.
            if (W == 8080)
                strcatf(out, "vht_oper_chwidth=3\nvht_oper_centr_freq_seg0_idx_freq=%d\n"
                             "vht_oper_centr_freq_seg1_idx_freq=%d\n",
                        F + 5 * S * C, F2);
            else if (W == 160)
                strcatf(out, "vht_oper_chwidth=2\nvht_oper_centr_freq_seg0_idx_freq=%d\n", F + 5 * S * C);
            else if (W == 40)
                strcatf(out, "vht_oper_chwidth=0\nvht_oper_centr_freq_seg0_idx_freq=%d\n", F + 10 * S);
            else if (W == 80)
                strcatf(out, "vht_oper_chwidth=1\nvht_oper_centr_freq_seg0_idx_freq=%d\n", F + 5 * S * C);
            else
                out += "vht_oper_chwidth=0\n";
        }
    }

    seed(radio, "cell_density", "0");
    seed(radio, "legacy", "1");
    // D thins out the slow rates for dense installations. L matters only on 2.4 GHz, where it
    // keeps the old 802.11b rates.
    int D = num(radio, "cell_density", -100, 100, 0), L = num(radio, "legacy", 0, 1, 1);
    if (F >= 4000) {
        // Density 2 drops 6 and 9 Mbit/s; above 2 or below 0 nothing slower than 24 Mbit/s is
        // left; 0 and 1 offer the full OFDM set.
        out += "hw_mode=a\n";
        if (D == 2)
            rates(out, "120 180 240 360 480 540", "120 240");
        else if (D > 2 || D < 0)
            rates(out, "240 360 480 540", "240");
        else
            rates(out, "60 90 120 180 240 360 480 540", "60 120 240");
    } else if (!strcmp(mode, "b-only")) {
        out += "hw_mode=b\n";
        if (D == 0 || D == 1)
            rates(out, "55 110", "55 110");
        else if (D > 2)
            rates(out, "110", "110");
    } else {
        // With legacy on, densities 0 and 1 add 1, 2, 5.5 and 11 Mbit/s, and density 2 adds just
        // 11. In the densest setting the legacy switch has no effect.
        out += "hw_mode=g\n";
        if (D > 2 || D < 0)
            rates(out, "240 360 480 540", "240");
        else if (D == 2)
            rates(out, L ? "110 120 180 240 360 480 540" : "120 180 240 360 480 540", L ? "110 120 240" : "120 240");
        else
            rates(out, L ? "10 20 55 60 90 110 120 180 240 360 480 540" : "60 90 120 180 240 360 480 540",
                  L ? "55 60 110 120 240" : "60 90 120 240");
    }

    // Channel number and frequency come from the same F, so they cannot disagree: 2437 gives
    // channel 6, 5500 gives channel 100.
    strcatf(out, "channel=%d\n", ieee80211_mhz2ieee(F));
    strcatf(out, "frequency=%d\n", F);
    // Intervals down to 15 are accepted, but a radio with a beacon limit that also carries virtual
    // interfaces is raised to at least 100.
    int bcn = num(radio, "bcn", 15, 65535, 100);
    if (*get(radio, "vifs") && has_beacon_limit(radio) && bcn < 100)
        bcn = 100;
    strcatf(out, "beacon_int=%d\n", bcn);
    const char *at = get(radio, "at_policy");
    // The setting's text goes into the file as it is, so it is compared with the accepted values
    // first; anything else leaves the line out.
    if (!strcmp(at, "0") || !strcmp(at, "1") || !strcmp(at, "2"))
        strcatf(out, "airtime_mode=%s\n", at);
    out += "\n";
    // Stored at the end, once the search or its fallback has replaced a configured 0.
    g_last.freq = F;
    g_last.sign = S;
}

// A BSSID the kernel can give an interface: no group address, not zero.
bool unicast(const unsigned char mac[6])
{
    static const unsigned char zero[6] = {};
    // The lowest bit of the first byte marks a group address: 01:... is refused, 02:... passes.
    return !(mac[0] & 1) && memcmp(mac, zero, 6) != 0;
}

// A MAC address setting that can be a BSSID.
bool bssid_setting(const char *text, unsigned char mac[6])
{
    // The order matters: unicast may look at mac only after the text has been parsed into it. On
    // false the content of mac must not be used, since it can hold the rejected group address.
    return *text && ether_atoe(text, mac) && unicast(mac);
}

// The base address of the radio's BSSIDs. cloned: it is the clone address,
// which is never stored as the radio's own.
bool base_address(const char *radio, unsigned char mac[6], bool &cloned)
{
    // Sources are tried in order: the clone address, for wlan0 alone, then the radio's stored
    // address, then the hardware. A malformed setting is logged and the next source is tried, so a
    // typing error does not cost the network its address.
    cloned = false;
    const char *clone = nvram_safe_get("def_whwaddr");
    if (nvram_match("mac_clone_enable", "1") && *clone && strcmp(clone, "00:00:00:00:00:00") != 0 &&
        !strcmp(radio, "wlan0")) {
        if (bssid_setting(clone, mac)) {
            cloned = true;
            return true;
        }
        yl_loginfo(TAG, "malformed setting def_whwaddr ignored");
    }
    const char *hw = get(radio, "hwaddr");
    if (bssid_setting(hw, mac))
        return true;
    if (*hw)
        yl_loginfo(TAG, "malformed setting %s_hwaddr ignored", radio);
    // Reached with an empty setting too, the normal case for a radio whose address has not been
    // stored yet.
    return wl_hwaddr(radio, mac) == 0;
}

int write_wep(std::string &s, const char *bss)
{
    // The first two radios have a security LED each; for any other radio -1 skips the LED.
    int led = wifi_radio_index(bss) == 0 ? LED_SEC0 : wifi_radio_index(bss) == 1 ? LED_SEC1 : -1;
    if (led >= 0)
        led_control(led, LED_ON);
    logger_lines(s, bss);
    return write_wep_keys(s, bss);
}

} // namespace

// Appends to s as it goes, so after -1 the text holds an incomplete WEP block and the caller has
// to discard it. write_section does so by giving up its local string.
int write_wep_keys(std::string &s, const char *bss)
{
    const char *am = get(bss, "authmode");
    // auth_algs is a bit mask: 1 is open system, 2 is shared key, 3 allows both. Any other
    // setting, including none, means open.
    s += !strcmp(am, "shared") ? "auth_algs=2\n" : !strcmp(am, "auto") ? "auth_algs=3\n" : "auth_algs=1\n";
    bool present[4] = {};
    for (int i = 1; i <= 4; i++) {
        // Settings count the keys from 1, hostapd from 0: key1 becomes wep_key0.
        std::string name = strprintf("key%d", i);
        const char *v = get(bss, name.c_str());
        if (!*v)
            continue;
        // An unusable key costs its own line, not the network, unless it is the one selected as
        // default. The log names the setting and never the key.
        if (!hostapd_valid_wep_key(v)) {
            yl_loginfo(TAG, "%s: setting %s_%s is no WEP key: line left out", bss, bss, name.c_str());
            continue;
        }
        strcatf(s, "wep_key%d=%s\n", i - 1, v);
        present[i - 1] = true;
    }
    int idx = 0;
    // The range check runs first and keeps idx within 1 to 4, so present[idx - 1] stays inside the
    // array. With key set to 2 and a valid key2 the default written is 1.
    if (parse_intr(get(bss, "key"), 1, 4, &idx) < 0 || !present[idx - 1]) {
        yl_loginfo(TAG, "%s: setting %s_key names no WEP key: interface left out", bss, bss);
        return -1;
    }
    strcatf(s, "wep_default_key=%d\n", idx - 1);
    return 0;
}

namespace {

// The interface section of bss; -1 when it cannot be written. so_far: the
// file before it.
int write_section(std::string &out, const std::string &so_far, const char *radio, const char *bss, int first, int k)
{
    // The section is collected here and added to out only at the very end, so a return of -1
    // leaves out untouched with no half-written section.
    std::string s;
    int W = wifi_width_code(get(radio, "channelbw"));
    // hostapd opens a radio's first network with "interface=" and further ones with "bss="; what
    // follows applies to the network named last.
    strcatf(s, first ? "interface=%s\n" : "bss=%s\n", bss);
    s += (num(bss, "m2u", 0, 1, 0) == 1 || is(bss, "usteer", "1")) ? "multicast_to_unicast=1\n"
                                                                     : "multicast_to_unicast=0\n";
    // Turbo means 256-QAM, a VHT feature, on 2.4 GHz. It needs a width below 80, as the band has
    // no room for more.
    bool turbo = has_qam256(bss) && has_2ghz(bss) && W < 80 && is(radio, "turbo_qam", "1");
    // These lines describe the whole radio, so the first section alone carries them; vendor_vht
    // below goes into each turbo section.
    if (first && turbo) {
        strcatf(s, "vht_capab=%s\n", g_last.has_vht ? g_last.vht.c_str() : "");
        s += "ieee80211ac=1\nvht_oper_chwidth=0\n";
        // On 2437 with the secondary channel above, the centre is 2437 + 10 = 2447.
        if (W == 40)
            strcatf(s, "vht_oper_centr_freq_seg0_idx_freq=%d\n", g_last.freq + 10 * g_last.sign);
    }
    s += "no_country_ie=1\n";
    if (turbo)
        s += "vendor_vht=1\n";
    if (k == 0)
        strcatf(s, "preamble=%d\n", num(bss, "preamble", 0, 1, 1));
    strcatf(s, "disassoc_low_ack=%d\n", num(bss, "d_lowack", 0, 1, 0));
    const char *mode = get(bss, "mode");
    if (!strcmp(mode, "wdsap") || !strcmp(mode, "apup") || !strcmp(mode, "wdsap_mtik")) {
        s += "wds_sta=1\n";
        if (!strcmp(mode, "apup"))
            s += "apup=1\n";
    }
    strcatf(s, "wmm_enabled=%d\n", num(bss, "wmm", 0, 1, 1));
    if (has_uapsd(bss))
        strcatf(s, "uapsd_advertisement_enabled=%d\n", num(bss, "uapsd", 0, 1, 0));

    unsigned char mac[6];
    bool cloned = false;
    // For k = 0 this address is used unchanged; for further access points it is the base from
    // which theirs is derived.
    bool have = base_address(radio, mac, cloned);
    if (k >= 1) {
        const char *own = get(bss, "hwaddr");
        unsigned char m[6];
        // A derived address belongs to this access point, so it is stored under its name even if
        // the base was cloned.
        cloned = false;
        // Parsed into m, not mac, so that a rejected setting cannot damage the base address needed
        // in the next branch.
        if (bssid_setting(own, m)) {
            memcpy(mac, m, 6);
            have = true;
        } else if (have) {
            if (*own)
                yl_loginfo(TAG, "malformed setting %s_hwaddr ignored", bss);
            int board = getRouterBrand();
            if (board == 1052929 || board == 1057025) {
                // Marks the address as locally administered and adds k to the last byte. There is
                // no carry: FE plus 3 becomes 01 and the byte before stays as it is.
                mac[0] |= 0x02;
                mac[5] = (unsigned char)(mac[5] + (k & 15));
            } else {
                // Changes the first byte only: k = 1, 2, 3 flip 02, 06 and 0A, so a base starting
                // with 00 gives 02, 06 and 0A. Bit 0 is never flipped, so the result stays a
                // unicast address.
                mac[0] ^= (unsigned char)(((k - 1) * 4) | 2);
            }
        }
    }
    if (have) {
        // The same text form is used for the search and for the line written, so an equal address
        // matches byte for byte. The newlines on both sides make it match a whole line only.
        std::string text = ether_etoa(mac);
        // The daemon refuses a file in which two networks share a BSSID,
        // and with it every radio's networks.
        if (so_far.find("\nbssid=" + text + "\n") != std::string::npos) {
            yl_loginfo(TAG, "%s: setting %s_hwaddr gives the BSSID of another network: interface left out", bss,
                       bss);
            return -1;
        }
        strcatf(s, "bssid=%s\n", text.c_str());
        // A cloned address belongs to the clone setting, not to the radio.
        if (!cloned)
            nvram_set(key_of(bss, "hwaddr").c_str(), text.c_str());
        fprintf(stderr, "setup %s %s\n", bss, text.c_str());
    } else {
        yl_loginfo(TAG, "%s: no hardware address known, the daemon chooses the BSSID", bss);
    }

    // Also writes the address list file that its lines refer to, not just text into s.
    setMacFilter(s, bss);
    if (num(bss, "ap_isolate", 0, 1, 0) == 1)
        s += "ap_isolate=1\n";
    s += num(bss, "closed", 0, 1, 0) == 1 ? "ignore_broadcast_ssid=1\n" : "ignore_broadcast_ssid=0\n";
    // 2007 is the highest association ID 802.11 provides.
    strcatf(s, "max_num_sta=%d\n", num(bss, "maxassoc", 1, 2007, 256));
    strcatf(s, "dtim_period=%d\n", num(bss, "dtim", 1, 255, 2));
    std::string ssid_line;
    const char *ssid = get_def(bss, "ssid", "tavrel");
    if (!hostapd_ssid_line(ssid, ssid_line)) {
        yl_loginfo(TAG, "%s: setting %s_ssid is empty or longer than 32 bytes: interface left out", bss, bss);
        // Dropping the section does not undo side effects: the address stored above and the MAC
        // list file remain.
        return -1;
    }
    s += ssid_line;
    s += "utf8_ssid=1\n";
    if (is(bss, "bridged", "1")) {
        std::string buf;
        const char *br = getBridge(bss, buf);
        // The name is checked because it goes into the file unquoted; without a usable bridge the
        // line is left out.
        if (br && parse_ifname(br) == 0)
            strcatf(s, "bridge=%s\n", br);
    }

    const char *akm = get(bss, "akm");
    static const char *const wpa_family[] = {"psk",  "psk2", "psk3",     "wpa",      "wpa2",        "wpa3",
                                             "owe",  "wpa3-128", "wpa3-192", "wpa2-sha256", "wpa2-sha384",
                                             "psk2-sha256", nullptr};
    // WEP is tested first, so a setting that contains it never reaches the WPA writer. RADIUS
    // alone is considered only when no WPA family member is present. A failure in any of the
    // writers drops the whole section.
    if (strhas(akm, "wep")) {
        if (write_wep(s, bss) < 0)
            return -1;
    } else if (strcmp(akm, "disabled") != 0) {
        if (akm_has_any(akm, wpa_family)) {
            if (write_ap_security(s, bss, first) < 0)
                return -1;
        } else if (strhas(akm, "radius")) {
            if (write_radius_block(s, bss) < 0)
                return -1;
        }
    }

    strcatf(s, "signal_connect=%d\n", num(bss, "connect", -128, 0, -128));
    strcatf(s, "signal_stay=%d\n", num(bss, "stay", -128, 0, -128));
    strcatf(s, "signal_poll_time=%d\n", num(bss, "poll_time", 1, 3600, 10));
    strcatf(s, "signal_strikes=%d\n", num(bss, "strikes", 1, 100, 3));
    // The policy belongs to the radio and was written in the header; weight and limit belong to
    // the single network. Policy 1 uses the weight alone, policy 2 both.
    const char *at = get(radio, "at_policy");
    if (!strcmp(at, "1") || !strcmp(at, "2"))
        strcatf(s, "airtime_bss_weight=%d\n", num(bss, "at_weight", 0, 65535, 1));
    if (!strcmp(at, "2"))
        strcatf(s, "airtime_bss_limit=%d\n", num(bss, "at_limit", 0, 1, 0));
    seed(bss, "protmode", "None");
    seed(bss, "rts", "0");
    seed(bss, "rtsvalue", "500");
    if (is(bss, "rts", "1"))
        strcatf(s, "rts_threshold=%d\n", num(bss, "rtsvalue", 0, 65535, 500));

    const char *owe = get(bss, "owe_ifname");
    // The partner must be listed among this radio's virtual interfaces, be switched on and have
    // its own OWE flag set; the name check comes last, before it is written to the file.
    if (*owe && strhas(get(radio, "vifs"), owe) && strcmp(net_mode(owe), "disabled") != 0 &&
        !is(owe, "mode", "disabled") && is(owe, "owe", "1") && parse_ifname(owe) == 0)
        strcatf(s, "owe_transition_ifname=%s\n", owe);

    if (is(bss, "80211v", "1")) {
        strcatf(s, "wnm_sleep_mode=%d\n", is(bss, "wnm_sleep_mode", "1") ? 1 : 0);
        strcatf(s, "wnm_sleep_mode_no_keys=%d\n", is(bss, "wnm_sleep_mode_no_keys", "1") ? 1 : 0);
        strcatf(s, "bss_transition=%d\n", is(bss, "bss_transition", "1") ? 1 : 0);
        // Proxy ARP is written together with client isolation and only for a bridged network. If
        // isolation was already set above, the line appears twice with the same value.
        if (is(bss, "proxy_arp", "1") && is(bss, "bridged", "1"))
            s += "ap_isolate=1\nproxy_arp=1\n";
        else
            s += "proxy_arp=0\n";
        if (is(bss, "time_advertisement", "1")) {
            const char *zone = get(bss, "time_zone");
            // The zone setting is only looked up in the table, never copied to the file, so an
            // unknown name gets this default instead of an invalid line. The table ends with an
            // empty name.
            const char *rule = "Europe/Berlin";
            for (const wifi_timezone *t = allTimezones; t->name[0]; t++)
                if (!strcmp(t->name, zone)) {
                    rule = t->rule;
                    break;
                }
            strcatf(s, "time_advertisement=2\ntime_zone=%s\n", rule);
        } else {
            s += "time_advertisement=0\n";
        }
    }
    if (is(bss, "80211k", "1")) {
        strcatf(s, "rrm_neighbor_report=%d\n", is(bss, "rrm_neighbor_report", "1") ? 1 : 0);
        strcatf(s, "rrm_beacon_report=%d\n", is(bss, "rrm_beacon_report", "1") ? 1 : 0);
    }
    if (is(bss, "mbo", "1"))
        strcatf(s, "mbo=1\nmbo_cell_data_conn_pref=%d\n", num(bss, "mbo_cell_data_conn_pref", 0, 255, 0));
    s += "\n";
    // Placed after all generated lines, so it belongs to this network's section.
    const char *tail = get(bss, "config");
    if (*tail)
        s += tail;
    // Ends the last line of a raw tail that has no newline of its own; otherwise the next "bss="
    // would be glued to it.
    s += "\n";
    out += s;
    return 0;
}

} // namespace

// Applies the threshold directly to the interface with iwconfig, whereas write_section puts the
// same settings into the file. Both use the same defaults and range, so they should be changed
// together.
void setRTS(const char *ifname)
{
    trace("start", "setRTS");
    seed(ifname, "protmode", "None");
    seed(ifname, "rts", "0");
    seed(ifname, "rtsvalue", "500");
    if (valid_ifname(ifname)) {
        if (is(ifname, "rts", "1")) {
            // The number is parsed and printed again, so the command receives a value from 0 to
            // 65535 and never the raw setting.
            std::string v = strprintf("%d", num(ifname, "rtsvalue", 0, 65535, 500));
            eval_va("iwconfig", ifname, "rts", v.c_str(), nullptr);
        } else {
            eval_va("iwconfig", ifname, "rts", "off", nullptr);
        }
    }
    trace("leave", "setRTS");
}

// Returns string literals: the caller must not free or change them.
const char *gethtmode(const char *ifname)
{
    trace("start", "gethtmode");
    const char *r;
    if (!in(net_mode(ifname), HT_MODES) || is(ifname, "akm", "wep")) {
        r = "NOHT";
    } else {
        switch (wifi_width_code(get(ifname, "channelbw"))) {
        case 40: {
            const char *sb = get_def(ifname, "nctrlsb", "luu");
            // Two spellings put the secondary channel above; any other value, including the
            // default "luu", means below.
            r = (!strcmp(sb, "ull") || !strcmp(sb, "upper")) ? "HT40+" : "HT40-";
            break;
        }
        case 80:
            r = "80MHz";
            break;
        case 160:
            r = "160MHz";
            break;
        case 8080:
            r = "80+80MHz";
            break;
        default:
            r = "HT20";
        }
    }
    trace("leave", "gethtmode");
    return r;
}

void setMacFilter(std::string &out, const char *ifname)
{
    trace("start", "setMacFilter");
    const char *mode = get(ifname, "macmode");
    // The result serves as both the hostapd key prefix and the file suffix: "allow" on wlan0 gives
    // accept_mac_file=/tmp/wlan0_accept. Any other mode writes no filter at all.
    const char *kind = !strcmp(mode, "deny") ? "deny" : !strcmp(mode, "allow") ? "accept" : nullptr;
    if (kind && valid_ifname(ifname)) {
        std::string path = strprintf("/tmp/%s_%s", ifname, kind);
        strcatf(out, "%s_mac_file=%s\n", kind, path.c_str());
        // 0 admits everyone not on the deny list, 1 admits only those on the accept list. An empty
        // list in allow mode therefore keeps every client out.
        out += !strcmp(kind, "deny") ? "macaddr_acl=0\n" : "macaddr_acl=1\n";
        std::string list, w;
        unsigned char mac[6];
        foreach(w, get(ifname, "maclist"), next) {
            // Entries are parsed and written in one uniform form; one that does not parse is
            // skipped, because hostapd rejects a list file with a malformed address.
            if (ether_atoe(w.c_str(), mac))
                strcatf(list, "%s\n", ether_etoa(mac).c_str());
            else
                yl_loginfo(TAG, "malformed entry of %s_maclist skipped", ifname);
        }
        // Written even when the list is empty, since the configuration already names the file and
        // hostapd fails if it cannot open it.
        write_file(path.c_str(), list, 0644);
    }
    trace("leave", "setMacFilter");
}

// Call it with first set for a radio's first access point, then once for each further one, in
// sequence: the first call starts the text afresh, the later ones read the file back, add a
// section and write it all again.
void write_ap_config(int radio_n, int first, int k)
{
    std::string radio = strprintf("wlan%d", radio_n);
    // A first access point with k = 0 is the radio itself, "wlan0"; with k = 2 the name is
    // "wlan0.2".
    std::string bss = (first && k == 0) ? radio : strprintf("%s.%d", radio.c_str(), k);
    load_crypto_modules(bss.c_str());
    if (is(bss.c_str(), "akm", "8021X"))
        return;
    std::string path = strprintf("/tmp/%s_hostap.conf", radio.c_str());
    std::string text;
    if (first)
        write_header(text, radio.c_str(), k);
    else if (read_file(path.c_str(), text) <= 0)
        return; // the header could not be written: the radio is left out

    std::string section;
    // The text so far is passed along for the search for duplicate BSSIDs, which therefore covers
    // the networks of this radio's file.
    if (write_section(section, text, radio.c_str(), bss.c_str(), first, k) == 0) {
        text += section;
    } else if (first) {
        // The header needs its interface: keep it, switched off, so the
        // radio's other access points still start.
        strcatf(text, "interface=%s\nstart_disabled=1\n\n\n", bss.c_str());
    }
    if (write_file(path.c_str(), text, 0600) < 0) {
        // hostapd must not start the radio on the file of an earlier start
        // (its old SSIDs and passphrases): no file, and the launch leaves
        // the radio out.
        unlink(path.c_str());
        yl_loginfo(TAG, "cannot write %s: %s left out", path.c_str(), radio.c_str());
    }
}
