// Capability texts of a radio for the access-point daemon: the HT and VHT
// capability fields turned into hostapd's bracketed words.
#include "wireless.h"

#include "utils.h"

namespace {

bool bit(uint32_t v, int n)
{
    return (v >> n) & 1;
}

} // namespace

// Most words need both the radio's bit and the caller's consent; words without a parameter follow
// the bit alone. With all options on, 0x19ef gives LDPC, SHORT-GI-20, SHORT-GI-40, TX-STBC,
// RX-STBC1, MAX-AMSDU-7935 and DSSS_CCK-40.
std::string ht_capab_text(uint16_t c, int shortgi, int greenfield, int wide, int ldpc)
{
    std::string t;
    if (ldpc && bit(c, 0))
        t += "[LDPC]";
    if (greenfield && bit(c, 4))
        t += "[GF]";
    if (shortgi && bit(c, 5))
        t += "[SHORT-GI-20]";
    if (shortgi && wide && bit(c, 6))
        t += "[SHORT-GI-40]";
    if (bit(c, 7))
        t += "[TX-STBC]";
    static const char *const rx_stbc[] = {"", "[RX-STBC1]", "[RX-STBC12]", "[RX-STBC123]"};
    // A two-bit count of streams; the mask keeps the index within the four entries.
    t += rx_stbc[(c >> 8) & 3];
    if (bit(c, 10))
        t += "[DELAYED-BA]";
    if (bit(c, 11))
        t += "[MAX-AMSDU-7935]";
    if (wide && bit(c, 12))
        t += "[DSSS_CCK-40]";
    if (bit(c, 15))
        t += "[LSIG-TXOP-PROT]";
    return t;
}

std::string vht_capab_text(uint32_t c, int shortgi, int w80, int w160, int w8080, int su_bf, int mu_bf)
{
    std::string t;
    static const char *const mpdu[] = {"", "[MAX-MPDU-7991]", "[MAX-MPDU-11454]", ""};
    // Values 0 and 3 add no word; the last entry is there so that the two-bit index stays in
    // range.
    t += mpdu[c & 3];
    unsigned widths = (c >> 2) & 3;
    // A width field of 2 means 160 and 80+80 MHz, 1 means 160 MHz only. If 80+80 is asked for and
    // the field is 1, the plain 160 MHz word is used.
    if (w8080 && widths == 2)
        t += "[VHT160-80PLUS80]";
    else if ((w160 || w8080) && widths >= 1)
        t += "[VHT160]";
    if (bit(c, 4))
        t += "[RXLDPC]";
    if (shortgi && w80 && bit(c, 5))
        t += "[SHORT-GI-80]";
    if (shortgi && (w160 || w8080) && widths >= 1 && bit(c, 6))
        t += "[SHORT-GI-160]";
    if (bit(c, 7))
        t += "[TX-STBC-2BY1]";
    static const char *const rx_stbc[] = {"", "[RX-STBC-1]", "[RX-STBC-12]", "[RX-STBC-123]", "[RX-STBC-1234]"};
    // The field has three bits, but the table ends at 4, so 5 to 7 must be filtered out.
    unsigned rx = (c >> 8) & 7;
    if (rx < 5)
        t += rx_stbc[rx];
    if (su_bf && bit(c, 11)) {
        t += "[SU-BEAMFORMER]";
        // The field stores one less than the number: 3 in bits 16 to 18 gives
        // SOUNDING-DIMENSION-4. BF-ANTENNA below is counted the same way.
        strcatf(t, "[SOUNDING-DIMENSION-%u]", ((c >> 16) & 7) + 1);
    }
    if (bit(c, 12)) {
        t += "[SU-BEAMFORMEE]";
        strcatf(t, "[BF-ANTENNA-%u]", ((c >> 13) & 7) + 1);
    }
    // The multi-user word also needs the radio's single-user beamformer bit, though not the
    // caller's su_bf.
    if (mu_bf && bit(c, 11) && bit(c, 19))
        t += "[MU-BEAMFORMER]";
    if (bit(c, 20))
        t += "[MU-BEAMFORMEE]";
    if (bit(c, 21))
        t += "[VHT-TXOP-PS]";
    if (bit(c, 22))
        t += "[HTC-VHT]";
    // Written even for 0, so the VHT text is never empty.
    strcatf(t, "[MAX-A-MPDU-LEN-EXP%u]", (c >> 23) & 7);
    // Only 2 and 3 have a word; 0 and 1 add nothing.
    unsigned la = (c >> 26) & 3;
    if (la == 2)
        t += "[VHT-LINK-ADAPT2]";
    else if (la == 3)
        t += "[VHT-LINK-ADAPT3]";
    if (bit(c, 28))
        t += "[RX-ANTENNA-PATTERN]";
    if (bit(c, 29))
        t += "[TX-ANTENNA-PATTERN]";
    return t;
}

std::string mac80211_get_caps(const char *ifname, int shortgi, int greenfield, int wide, int ldpc, int)
{
    const wifi_radio *r = wifi_radio_of(ifname);
    // An unknown radio and one without HT both give an empty text.
    if (!r || !r->has_ht)
        return "";
    return ht_capab_text(r->ht_capa, shortgi, greenfield, wide, ldpc);
}

bool mac80211_get_vhtcaps(const char *ifname, int shortgi, int w80, int w160, int w8080, int su_bf, int mu_bf,
                          std::string &text)
{
    const wifi_radio *r = wifi_radio_of(ifname);
    // On false, text keeps what the caller had in it.
    if (!r || !r->has_vht)
        return false;
    text = vht_capab_text(r->vht_capa, shortgi, w80, w160, w8080, su_bf, mu_bf);
    return true;
}

// The access point hands EAP to the RADIUS server (eap_server=0): it needs
// no method lines of its own.
std::string hostapd_eap_get_types(void)
{
    return "";
}
