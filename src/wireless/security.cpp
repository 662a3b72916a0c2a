// Security mapping: the security tokens of `<if>_akm` and their companion
// settings turned into the lines of an access point's hostapd section and
// of a station's wpa_supplicant network block, the cipher lists, and the
// kernel crypto modules the modes need.
//
// One hostapd serves every access point of the router and dies on any
// error in any of its files, so a value that would make a line invalid
// (or could add a line) never reaches the file: a bad optional value is
// left out, and a section that cannot work without it (no key, no RADIUS
// secret, fast transition without its identifiers) is reported to the
// caller, which leaves the section out. Every report is one log line that
// names the setting, never its value.
#include "wireless.h"
#include "wl_settings.h"

#include "nvram.h"
#include "settings.h"
#include "utils.h"

#include <cstring>

using namespace wlset;

namespace {

const char TAG[] = "hostapd";
// hostapd takes what follows a "|" in sae_password as options such as an identifier or a VLAN, so
// a password with such a suffix would change its meaning. The access point and station writers
// share this text.
const char SAE_WHY[] = "is empty, longer than 512 characters, not printable or carries a \"|\" suffix";

// A value the section cannot do without is missing or unsafe.
int refuse(const char *ifname, const char *name, const char *why)
{
    yl_loginfo(TAG, "%s: setting %s_%s %s: interface left out", ifname, ifname, name, why);
    // The fixed -1 lets a caller log and give up in one statement, as in "return refuse(...)".
    return -1;
}

// An optional value is unsafe: only its line is left out.
void skip(const char *ifname, const char *name, const char *why)
{
    yl_loginfo(TAG, "%s: setting %s_%s %s: line left out", ifname, ifname, name, why);
}

// Mode tests rely on whole-word matches: "psk" is also the beginning of "psk2", "psk3" and
// "psk2-sha256", so a substring search would switch WPA on for a list that names only "psk2".
bool has(const char *list, const char *token)
{
    return strhas(list, token);
}

// The loops over these tables stop at the nullptr, so a table without it would be read past its
// end. Each token here is also the name of a flag setting that set_akm_flags() writes.
const char *const ALL_TOKENS[] = {"disabled", "wep", "psk", "psk2", "psk2-sha256", "psk3", "owe", "wpa",
                                  "wpa2", "wpa2-sha256", "wpa2-sha384", "wpa3", "wpa3-128", "wpa3-192",
                                  "radius", "leap", "peap", "tls", "ttls", "802.1x", nullptr};
// Modes whose stations may lack management frame protection. One of them next to a GM mode lowers
// the access point's ieee80211w from 2 to 1, unless mfp is 1.
const char *const L[] = {"psk", "psk2", "wpa", "wpa2", nullptr};
// Modes that add sae_require_mfp=1. Each of them is in GM too, so ieee80211w is already 1 or 2
// when that line is written; a new entry belongs in both tables.
const char *const G3[] = {"owe", "psk3", "wpa3", "wpa3-128", "wpa3-192", nullptr};
const char *const G2[] = {"wpa2-sha256", "wpa2-sha384", "psk2-sha256", nullptr};
// G3 and G2 taken together: the modes that ask for management frame protection even when mfp is 0.
const char *const GM[] = {"owe", "psk3", "wpa3", "wpa3-128", "wpa3-192", "wpa2-sha256", "wpa2-sha384", "psk2-sha256",
                          nullptr};
// Modes that need a RADIUS server on the access point and the cipher and ieee80211w lines on a
// station.
const char *const EAP[] = {"wpa", "wpa2", "wpa3", "wpa3-128", "wpa3-192", "wpa2-sha256", "wpa2-sha384", nullptr};
// Modes that run over RSN and set bit 2 of the wpa= line. "wpa" and "psk" are absent because they
// set bit 1.
const char *const WPA2_BIT[] = {"psk2", "psk3", "owe", "wpa2", "wpa3", "wpa3-192", "wpa3-128", "wpa2-sha256",
                                "wpa2-sha384", "psk2-sha256", nullptr};
// "owe" is absent, so an interface with ft=1 and only "owe" is not asked for a NAS identifier or a
// mobility domain.
const char *const FT_MODES[] = {"wpa", "psk3", "wpa2", "wpa3", "wpa3-192", "wpa3-128", "wpa2-sha256", "wpa2-sha384",
                                "psk2-sha256", "psk", "psk2", nullptr};
const char *const OKC_MODES[] = {"owe", "psk3", "wpa3", "wpa3-192", "wpa3-128", nullptr};

// Radios other than 0 and 1 have no security LED and give -1, which the caller must test before it
// calls led_control().
int sec_led(const char *ifname)
{
    int radio = wifi_radio_index(ifname);
    return radio == 0 ? LED_SEC0 : radio == 1 ? LED_SEC1 : -1;
}

// The first form lets a station's master key be reused opportunistically; the second turns that
// off and PMKSA caching with it, so a returning station authenticates in full.
void okc_lines(std::string &out, const char *list)
{
    if (akm_has_any(list, OKC_MODES))
        out += "okc=1\n";
    else
        out += "okc=0\ndisable_pmksa_caching=1\n";
}

// The pre-shared key as the daemon reads it: a raw key of 64 hex digits
// or a passphrase of 8..63 printable characters.
int psk_value(const char *ifname, bool &raw, const char *&value)
{
    value = get(ifname, "wpa_psk");
    // The length alone tells the two forms apart, since a passphrase ends at 63 characters: 63 hex
    // digits are a passphrase, 64 are a raw key, and 65 fail the passphrase check. The outputs are
    // meant for use only when 0 is returned.
    raw = strlen(value) == 64;
    if (raw && !hostapd_valid_psk_hex(value))
        return refuse(ifname, "wpa_psk", "has 64 characters but is no hexadecimal key");
    if (!raw && !hostapd_valid_passphrase(value))
        return refuse(ifname, "wpa_psk", "is no passphrase of 8 to 63 printable characters");
    return 0;
}

} // namespace

// Stops at the first token found, so the order within a table does not matter. An empty table
// gives 0.
int akm_has_any(const char *list, const char *const *tokens)
{
    for (const char *const *t = tokens; *t; t++)
        if (has(list, *t))
            return 1;
    return 0;
}

// Stores <if>_<token>=1 for each known mode in the list. Flags of modes no longer listed are not
// cleared here, and unknown words in the list are ignored.
void set_akm_flags(const char *ifname, const char *list)
{
    for (const char *const *t = ALL_TOKENS; *t; t++)
        if (has(list, *t))
            nvram_set(key_of(ifname, *t).c_str(), "1");
}

// The base set serves CCMP and CMAC in every mode. The GCM modules follow only when management
// frame protection is on or optional, or when a listed mode may need them.
void load_crypto_modules(const char *ifname)
{
    insmod("crypto_hash crypto_null aead ctr ccm cmac");
    int mfp = num(ifname, "mfp", -1, 1, 0);
    static const char *const gcm_modes[] = {"psk3", "owe", "wpa3", "wpa3-192", "wpa3-128", "wpa2-sha256",
                                            "wpa2-sha384", "psk2-sha256", nullptr};
    if (mfp == 1 || mfp == -1 || akm_has_any(get(ifname, "akm"), gcm_modes))
        insmod("gf128mul ghash-generic gcm");
}

// Builds the pairwise list from the cipher flags, and the group list from what each enabled cipher
// accepts as group cipher. An empty pairwise result tells the caller to fall back to the older
// "crypto" setting. group may be null when only the pairwise list is wanted, as for an access
// point.
void get_cipher_lists(const char *ifname, std::string &pairwise, std::string *group, size_t group_max, int mesh)
{
    const char *list = get(ifname, "akm");
    pairwise.clear();
    std::string candidates;
    struct row {
        bool on;
        const char *word;
        const char *groups;
    } rows[] = {
        {is(ifname, "ccmp", "1"), "CCMP", mesh ? "CCMP" : "CCMP TKIP"},
        {is(ifname, "tkip", "1"), "TKIP", "TKIP"},
        {is(ifname, "ccmp-256", "1"), "CCMP-256", "CCMP-256 GCMP-256 GCMP CCMP"},
        {is(ifname, "gcmp-256", "1") || has(list, "wpa3-192"), "GCMP-256", "GCMP-256 GCMP CCMP"},
        {is(ifname, "gcmp", "1") || has(list, "wpa3-128"), "GCMP", "GCMP CCMP"},
    };
    for (const row &r : rows) {
        if (!r.on)
            continue;
        strspcattach(pairwise, r.word);
        // Candidates may repeat here; the loop below removes the doubles. With ccmp and gcmp-256
        // on they are "CCMP TKIP GCMP-256 GCMP CCMP", and the group list becomes "CCMP TKIP
        // GCMP-256 GCMP".
        strspcattach(candidates, r.groups);
    }
    if (!group)
        return;
    group->clear();
    std::string w;
    foreach(w, candidates.c_str(), next) {
        if (strhas(group->c_str(), w.c_str()))
            continue;
        // Length after adding the word, with a separating space unless the list is empty: "CCMP"
        // plus "TKIP" needs 4 + 1 + 4 = 9 characters and so a group_max of at least 10. The five
        // names together take 32 characters, well under the 128 that the station writers pass.
        size_t need = group->size() + (group->empty() ? 0 : 1) + w.size();
        if (need + 1 > group_max) // the caller's buffer holds a NUL too
            break;
        strspcattach(*group, w.c_str());
    }
}

// Collects its lines in a block of its own and appends them only at the end, so a refusal leaves
// out untouched. The first server is required; the second server and accounting are optional and
// are dropped with a log line when unusable.
int write_radius_block(std::string &out, const char *ifname)
{
    std::string block = "ieee8021x=1\n";
    const char *own;
    const char *local = get(ifname, "local_ip");
    if (*local && strcmp(local, "0.0.0.0") != 0 && !valid_ipv4(local) && !valid_ipv6(local)) {
        skip(ifname, "local_ip", "is no address");
        // From here on a malformed address counts as unset, so the choice below falls through to
        // the WAN or LAN address.
        local = "0.0.0.0";
    }
    if (*local && strcmp(local, "0.0.0.0") != 0) {
        strcatf(block, "radius_client_addr=%s\n", local);
        // The address the daemon reports as its own follows a fixed preference: local_ip, then the
        // WAN address, then the LAN address. With the WAN disabled the LAN address is taken at
        // once.
        own = local;
    } else if (nvram_match("wan_proto", "disabled")) {
        own = get_lan_ipaddr();
    } else {
        own = get_wan_ipaddr();
        if (!*own || !strcmp(own, "0.0.0.0"))
            own = get_lan_ipaddr();
    }
    // A LAN or WAN without a usable address reads as 0.0.0.0, which names
    // nobody: the line is left out (the daemon then names itself 127.0.0.1).
    if ((valid_ipv4(own) && strcmp(own, "0.0.0.0") != 0) || valid_ipv6(own))
        strcatf(block, "own_ip_addr=%s\n", own);
    else
        yl_loginfo(TAG, "%s: setting lan_ipaddr is no address: line own_ip_addr left out", ifname);
    // Authentication is left to the RADIUS server, so the built-in EAP server stays off. The value
    // 1 admits open system authentication only, not the shared key kind of WEP.
    block += "eap_server=0\nauth_algs=1\n";
    strcatf(block, "radius_retry_primary_interval=%d\n", num(ifname, "radius_retry", 0, 86400, 600));
    block += hostapd_eap_get_types();

    const char *addr = get(ifname, "radius_ipaddr");
    if (!valid_ipv4(addr) && !valid_ipv6(addr))
        return refuse(ifname, "radius_ipaddr", "is no address");
    const char *secret = get(ifname, "radius_key");
    if (!hostapd_valid_text(secret, 255))
        return refuse(ifname, "radius_key", "is empty or holds control characters");
    // The address must come first: hostapd opens a new server entry at auth_server_addr and
    // applies the port and secret that follow to the latest entry.
    strcatf(block, "auth_server_addr=%s\n", addr);
    strcatf(block, "auth_server_port=%d\n", setting_port(key_of(ifname, "radius_port").c_str(), 1812));
    strcatf(block, "auth_server_shared_secret=%s\n", secret);

    const char *addr2 = get(ifname, "radius2_ipaddr");
    if (*addr2 && strcmp(addr2, "0.0.0.0") != 0 && *get(ifname, "radius2_port")) {
        const char *secret2 = get(ifname, "radius2_key");
        if (!valid_ipv4(addr2) && !valid_ipv6(addr2))
            skip(ifname, "radius2_ipaddr", "is no address");
        else if (!hostapd_valid_text(secret2, 255))
            skip(ifname, "radius2_key", "is empty or holds control characters");
        else
            strcatf(block, "auth_server_addr=%s\nauth_server_port=%d\nauth_server_shared_secret=%s\n", addr2,
                    setting_port(key_of(ifname, "radius2_port").c_str(), 1812), secret2);
    }
    // Accounting follows the same pattern as the second server, with 1813 as the default port. A
    // fault here costs only the accounting lines, not the interface.
    if (is(ifname, "acct", "1")) {
        const char *aaddr = get(ifname, "acct_ipaddr"), *akey = get(ifname, "acct_key");
        if (!valid_ipv4(aaddr) && !valid_ipv6(aaddr))
            skip(ifname, "acct_ipaddr", "is no address");
        else if (!hostapd_valid_text(akey, 255))
            skip(ifname, "acct_key", "is empty or holds control characters");
        else
            strcatf(block, "acct_server_addr=%s\nacct_server_port=%d\nacct_server_shared_secret=%s\n", aaddr,
                    setting_port(key_of(ifname, "acct_port").c_str(), 1813), akey);
    }
    out += block;
    return 0;
}

// Gathers the whole section in s and appends it to out only on success, so -1 never leaves half a
// section behind. The LED and the stored mode flags change earlier and are not taken back on -1.
int write_ap_security(std::string &out, const char *ifname, int first)
{
    const char *list = get(ifname, "akm");
    std::string s;
    int led = sec_led(ifname);
    if (led >= 0)
        led_control(led, LED_ON);

    if (is(ifname, "bridged", "1")) {
        std::string buf;
        const char *br = getBridge(ifname, buf);
        // An unusable bridge name drops just this line, as it would otherwise break the file.
        if (br && parse_ifname(br) == 0)
            strcatf(s, "bridge=%s\n", br);
    }
    logger_lines(s, ifname);

    // Version 3 exists only in a daemon built for MACsec; any other refuses
    // the line, and with it every radio's networks.
    strcatf(s, "eapol_version=%d\n", num(ifname, "eapol_version", 1, 2, 1));
    s += "eapol_key_index_workaround=0\n";
    if (num(ifname, "disable_eapol_key_retries", 0, 1, 0) == 1)
        s += "wpa_disable_eapol_key_retries=1\n";
    if (is(ifname, "ssid_protection", "1"))
        s += "ssid_protection=1\n";

    // Bit 1 stands for WPA and bit 2 for RSN: "psk" gives 1, "psk2" gives 2, "psk psk2" gives 3,
    // and a list without either kind gives 0.
    int wpa = 0;
    if (has(list, "wpa") || has(list, "psk"))
        wpa |= 1;
    if (akm_has_any(list, WPA2_BIT))
        wpa |= 2;
    strcatf(s, "wpa=%d\n", wpa);
    set_akm_flags(ifname, list);

    int mfp = num(ifname, "mfp", -1, 1, 0);
    bool gm = akm_has_any(list, GM), l = akm_has_any(list, L), g3 = akm_has_any(list, G3);
    bool strong = true;
    // ieee80211w is 2 for required, 1 for optional and 0 for off. With mfp 0, "psk3" gives 2,
    // "psk2 psk3" gives 1 so that older stations can still join, and "psk2" gives 0, or 1 when mbo
    // is on.
    if (gm && !l)
        s += "ieee80211w=2\n";
    else if (mfp == 1)
        s += "ieee80211w=2\n";
    else if (mfp == -1 || gm)
        s += "ieee80211w=1\n";
    else {
        strong = false;
        if (num(ifname, "mbo", 0, 1, 0) == 1)
            s += "ieee80211w=1\n";
        else if (mfp == 0)
            s += "ieee80211w=0\n";
    }
    // In a mixed network such as "psk2 psk3" protection is optional overall, and this line still
    // demands it from stations that use SAE.
    if (g3 && strong)
        s += "sae_require_mfp=1\n";

    // One key serves mixed networks: with "psk2 psk3" the passphrase from wpa_psk is used for SAE
    // as well. The sae_key setting is read only when no other pre-shared key mode is listed.
    if (has(list, "psk") || has(list, "psk2") || has(list, "psk2-sha256")) {
        bool raw;
        const char *v;
        if (psk_value(ifname, raw, v) < 0)
            return -1;
        strcatf(s, raw ? "wpa_psk=%s\n" : "wpa_passphrase=%s\n", v);
    } else if (has(list, "psk3")) {
        const char *v = get(ifname, "sae_key");
        if (!hostapd_valid_sae_password(v))
            return refuse(ifname, "sae_key", SAE_WHY);
        strcatf(s, "sae_password=%s\n", v);
    }

    bool ft = is(ifname, "ft", "1");
    s += "wpa_key_mgmt=";
    struct km {
        bool on;
        const char *word;
    } kms[] = {
        {has(list, "psk") || has(list, "psk2"), "WPA-PSK "},
        {has(list, "psk3"), "SAE "},
        {has(list, "owe"), "OWE "},
        {has(list, "psk2-sha256"), "WPA-PSK-SHA256 "},
        {has(list, "wpa") || has(list, "wpa2") || has(list, "wpa3"), "WPA-EAP "},
        {has(list, "wpa2-sha256"), "WPA-EAP-SHA256 "},
        {has(list, "wpa2-sha384"), "WPA-EAP-SHA384 "},
        {has(list, "wpa3-128"), "WPA-EAP-SUITE-B "},
        {has(list, "wpa3-192"), "WPA-EAP-SUITE-B-192 "},
        {ft && has(list, "psk3"), "FT-SAE "},
        {ft && (has(list, "psk2-sha256") || has(list, "psk") || has(list, "psk2")), "FT-PSK "},
        {ft && has(list, "wpa3-192"), "FT-EAP-SHA384 "},
        {ft && (has(list, "wpa2-sha256") || has(list, "wpa3-128") || has(list, "wpa2-sha384") || has(list, "wpa") ||
                has(list, "wpa2") || has(list, "wpa3")),
         "FT-EAP "},
    };
    for (const km &k : kms)
        if (k.on)
            s += k.word;
    s += "\n";

    if (has(list, "owe")) {
        const char *t = get(ifname, "owe_ifname");
        if (*t && parse_ifname(t) == 0)
            strcatf(s, "owe_transition_ifname=%s\n", t);
        else if (*t)
            skip(ifname, "owe_ifname", "is no interface name");
        s += "owe_groups=19 20 21\n";
    }
    if (has(list, "psk3"))
        s += "sae_groups=19 20 21\n";

    // Both identifiers are checked before any line is added, because fast transition cannot work
    // without them and the daemon would reject the configuration.
    if (ft && akm_has_any(list, FT_MODES)) {
        const char *nas = get(ifname, "nas"), *domain = get(ifname, "domain");
        if (!hostapd_valid_text(nas, 48))
            return refuse(ifname, "nas", "is no NAS identifier of 1 to 48 characters");
        if (!hostapd_valid_mobility_domain(domain))
            return refuse(ifname, "domain", "is no mobility domain of 4 hexadecimal digits");
        strcatf(s, "nas_identifier=%s\n", nas);
        strcatf(s, "mobility_domain=%s\n", domain);
        strcatf(s, "ft_over_ds=%d\n", num(ifname, "ft_over_ds", 0, 1, 0));
        // With local generation, access points that share a pre-shared key derive the fast
        // transition keys themselves and need no list of each other's key holders.
        s += "ft_psk_generate_local=1\npmk_r1_push=1\n";
        strcatf(s, "reassociation_deadline=%d\n", num(ifname, "deadline", 1000, 65535, 1000));
    }
    if (akm_has_any(list, EAP)) {
        // The failing setting is already logged by then, so the error is only passed on.
        if (write_radius_block(s, ifname) < 0)
            return -1;
    }

    std::string pw;
    get_cipher_lists(ifname, pw, nullptr, 0, 0);
    if (!pw.empty()) {
        strcatf(s, "wpa_pairwise=%s\n", pw.c_str());
        // The stronger suite is tested first, so a list with both suite B modes gets the 256-bit
        // management cipher. okc=1 is written directly because both modes are in OKC_MODES.
        if (has(list, "wpa3-192"))
            s += "group_mgmt_cipher=BIP-GMAC-256\nokc=1\n";
        else if (has(list, "wpa3-128"))
            s += "group_mgmt_cipher=BIP-GMAC-128\nokc=1\n";
        else if (mfp == -1 || mfp == 1 || akm_has_any(list, G2) || has(list, "owe") || has(list, "psk3") ||
                 has(list, "wpa3")) {
            s += "group_mgmt_cipher=AES-128-CMAC\n";
            okc_lines(s, list);
        } else {
            // No OKC_MODES entry reaches this branch, as the tests above catch each of them, so
            // the lines are those okc_lines() would write for the remaining modes.
            s += "okc=0\ndisable_pmksa_caching=1\n";
        }
    } else {
        const char *crypto = get(ifname, "crypto");
        static const struct {
            const char *choice, *line, *flag1, *flag2;
        } crypto_rows[] = {
            {"aes", "wpa_pairwise=CCMP\n", "ccmp", nullptr},
            {"ccmp-256", "wpa_pairwise=CCMP-256\n", "ccmp-256", nullptr},
            {"gcmp", "wpa_pairwise=GCMP\n", "gcmp", nullptr},
            {"gcmp-256", "wpa_pairwise=GCMP-256\n", "gcmp-256", nullptr},
            {"tkip", "wpa_pairwise=TKIP\n", "tkip", nullptr},
            {"tkip+aes", "wpa_pairwise=TKIP CCMP\n", "ccmp", "tkip"},
        };
        // The choices differ from each other, so at most one row matches; an unknown value writes
        // no wpa_pairwise line.
        for (const auto &c : crypto_rows) {
            if (strcmp(crypto, c.choice) != 0)
                continue;
            // 802.11n does not allow TKIP as pairwise cipher. The line is written only for TKIP
            // alone and when first is zero.
            if (!strcmp(c.choice, "tkip") && !first)
                s += "ieee80211n=0\n";
            s += c.line;
            // Records the choice in the same flags that get_cipher_lists() reads.
            nvram_set(key_of(ifname, c.flag1).c_str(), "1");
            if (c.flag2)
                nvram_set(key_of(ifname, c.flag2).c_str(), "1");
        }
        okc_lines(s, list);
    }

    // An empty rekey interval would switch rekeying off: no line then.
    const char *rekey = get(ifname, "wpa_gtk_rekey");
    if (*rekey) {
        int r;
        // The upper limit is one year, 31536000 seconds. An explicit 0 passes and is written; only
        // an empty or malformed value drops the line.
        if (parse_intr(rekey, 0, 86400 * 365, &r) == 0)
            strcatf(s, "wpa_group_rekey=%d\n", r);
        else
            skip(ifname, "wpa_gtk_rekey", "is no number of seconds");
    }
    strcatf(s, "wpa_strict_rekey=%d\n", num(ifname, "wpa_strict_rekey", 0, 1, 0));
    out += s;
    return 0;
}

// ---- stations ---------------------------------------------------------------------------

namespace {

// The daemon's quoted passphrase ends at a quote that a later '#' follows
// (the rest reads as a comment): such a passphrase goes in as its key.
int sta_passphrase_line(std::string &out, const char *ifname, const char *ssid)
{
    // Three forms are possible: a raw key goes in unquoted, a plain passphrase in quotes, and one
    // with a quote or '#' as the 64 digit key computed from it.
    bool raw;
    const char *v;
    if (psk_value(ifname, raw, v) < 0)
        return -1;
    if (raw)
        strcatf(out, "\tpsk=%s\n", v);
    else if (strchr(v, '"') || strchr(v, '#'))
        strcatf(out, "\tpsk=%s\n", wpa_psk_hex(v, ssid ? ssid : get(ifname, "ssid")).c_str());
    else
        strcatf(out, "\tpsk=\"%s\"\n", v);
    return 0;
}

} // namespace

// Expects at least one pre-shared key mode in the list, since key_mgmt would otherwise be empty
// and the daemon would refuse the file. As on the access point side, out is changed only on
// success.
int write_sta_psk_security(std::string &out, const char *ifname, int mesh, int legacy, const char *ssid)
{
    const char *list = get(ifname, "akm");
    bool ft = is(ifname, "ft", "1");
    bool psk = has(list, "psk"), psk2 = has(list, "psk2"), sha = has(list, "psk2-sha256"), sae = has(list, "psk3");
    // A mesh point authenticates with SAE alone: the daemon refuses the
    // whole file for any other key management in a mesh network.
    bool mesh_only = mesh && !legacy;
    if (mesh_only && !sae)
        return refuse(ifname, "akm", "names no SAE, which a mesh needs");
    std::string s = "\tkey_mgmt=";
    if ((psk || psk2) && !mesh_only)
        s += "WPA-PSK ";
    if (sha && !mesh_only)
        s += "WPA-PSK-SHA256 ";
    if (sae)
        s += "SAE ";
    if (ft && sae && !mesh_only)
        s += "FT-SAE ";
    if (ft && (psk || psk2) && !mesh_only)
        s += "FT-PSK ";
    s += "\n";

    int mfp = num(ifname, "mfp", -1, 1, 0);
    if (legacy) {
        // The older driver follows mfp alone: -1 gives 1, 1 gives 2, and 0 gives 0, whatever modes
        // are listed.
        s += mfp == -1 ? "\tieee80211w=1\n" : mfp == 1 ? "\tieee80211w=2\n" : "\tieee80211w=0\n";
    } else if (mfp == 1 || ((sha || sae) && !psk && !psk2)) {
        s += "\tieee80211w=2\n";
    } else if (mfp == -1 || sha || sae) {
        s += "\tieee80211w=1\n";
    } else if (mfp == 0) {
        s += "\tieee80211w=0\n";
    }
    if (mesh)
        s += "\tnoscan=1\n";

    std::string pw, grp;
    get_cipher_lists(ifname, pw, &grp, 128, mesh);
    if (!pw.empty()) {
        strcatf(s, "\tpairwise=%s\n\tgroup=%s\n", pw.c_str(), grp.c_str());
    } else {
        // Used when no cipher flag is set. An unknown value writes neither line and leaves the
        // daemon's defaults in force.
        const char *crypto = get(ifname, "crypto");
        if (!strcmp(crypto, "aes"))
            s += (mesh && !legacy) ? "\tpairwise=CCMP\n\tgroup=CCMP\n" : "\tpairwise=CCMP\n\tgroup=CCMP TKIP\n";
        else if (!strcmp(crypto, "tkip"))
            s += "\tpairwise=TKIP\n\tgroup=TKIP\n";
        else if (!strcmp(crypto, "ccmp-256"))
            s += "\tpairwise=CCMP-256\n\tgroup=CCMP-256\n";
        else if (!strcmp(crypto, "gcmp"))
            s += "\tpairwise=GCMP\n\tgroup=GCMP\n";
        else if (!strcmp(crypto, "gcmp-256"))
            s += "\tpairwise=GCMP-256\n\tgroup=GCMP-256\n";
        else if (!strcmp(crypto, "tkip+aes"))
            s += "\tpairwise=CCMP TKIP\n\tgroup=CCMP TKIP\n";
    }

    // WPA is offered only if "psk" is listed. The key comes from wpa_psk in each case but one:
    // "psk3" without another pre-shared key mode takes sae_key. For "psk2-sha256 psk3" the
    // passphrase therefore serves both methods.
    if (psk2) {
        s += psk ? "\tproto=WPA RSN\n" : "\tproto=RSN\n";
        if (sta_passphrase_line(s, ifname, ssid) < 0)
            return -1;
    } else if (sha || sae) {
        if (psk) {
            s += "\tproto=WPA RSN\n";
            if (sta_passphrase_line(s, ifname, ssid) < 0)
                return -1;
        } else {
            s += "\tproto=RSN\n";
            if (sae && !sha) {
                const char *v = get(ifname, "sae_key");
                if (!hostapd_valid_sae_password(v))
                    return refuse(ifname, "sae_key", SAE_WHY);
                strcatf(s, "\tsae_password=%s\n", wpa_string(v).c_str());
            } else if (sta_passphrase_line(s, ifname, ssid) < 0) {
                return -1;
            }
        }
    } else if (psk) {
        s += "\tproto=WPA\n";
        if (sta_passphrase_line(s, ifname, ssid) < 0)
            return -1;
    }
    out += s;
    return 0;
}

// Appends straight to the caller's network block and cannot fail. Without an EAP mode in the list,
// as for "peap 802.1x", it writes no cipher or ieee80211w line and at most key_mgmt=IEEE8021X.
void write_sta_eap_security(std::string &out, const char *ifname)
{
    const char *list = get(ifname, "akm");
    bool ft = is(ifname, "ft", "1");
    bool eap = akm_has_any(list, EAP);
    std::string pw, grp;
    get_cipher_lists(ifname, pw, &grp, 128, 0);
    if (!pw.empty() && eap)
        strcatf(out, "\tpairwise=%s\n\tgroup=%s\n", pw.c_str(), grp.c_str());
    // An empty key_mgmt line makes the daemon refuse the whole file; without
    // one it offers WPA-EAP (and WPA-PSK), which the EAP methods need.
    std::string km;
    if (has(list, "wpa") || has(list, "wpa2") || has(list, "wpa3"))
        km += "WPA-EAP ";
    if (has(list, "wpa2-sha256"))
        km += "WPA-EAP-SHA256 ";
    if (has(list, "wpa2-sha384"))
        km += "WPA-EAP-SHA384 ";
    if (has(list, "wpa3-128"))
        km += "WPA-EAP-SUITE-B ";
    if (has(list, "wpa3-192"))
        km += "WPA-EAP-SUITE-B-192 ";
    if (ft && (has(list, "wpa3-128") || has(list, "wpa2-sha256") || has(list, "wpa") || has(list, "wpa2") ||
               has(list, "wpa3")))
        km += "FT-EAP ";
    if (ft && (has(list, "wpa3-192") || has(list, "wpa2-sha384")))
        km += "FT-EAP-SHA384 ";
    if (has(list, "802.1x"))
        km += "IEEE8021X ";
    if (!km.empty())
        out += "\tkey_mgmt=" + km + "\n";
    if (eap) {
        static const char *const strong[] = {"wpa3-192", "wpa3", "wpa3-128", "wpa2-sha256", "wpa2-sha384", nullptr};
        static const char *const weak[] = {"psk2", "psk", "wpa", "wpa2", nullptr};
        int mfp = num(ifname, "mfp", -1, 1, 0);
        // With mfp 0, "wpa3" gives 2, "wpa2 wpa3" gives 1 so that access points without protection
        // stay reachable, and "wpa2" gives 0.
        if (mfp == 1 || (akm_has_any(list, strong) && !akm_has_any(list, weak)))
            out += "\tieee80211w=2\n";
        else if (mfp == -1 || akm_has_any(list, strong))
            out += "\tieee80211w=1\n";
        else if (mfp == 0)
            out += "\tieee80211w=0\n";
    }
}
