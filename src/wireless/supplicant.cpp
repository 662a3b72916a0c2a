// The station supplicant: /tmp/<if>_wpa_supplicant.conf of a station
// interface, and for radios of the older driver the daemon itself.
//
// wpa_supplicant reads a quoted string up to a quote that a '#' may follow
// as a comment, so any text from the settings (SSID, identities,
// passwords, phase strings) that holds a quote, '#', a backslash or bytes
// outside printable ASCII is written in the daemon's hex form; addresses
// are parsed as MACs; certificates go into a directory of our own
// (mode 0700, never through a symlink) and the file has mode 0600.
#include "wireless.h"
#include "wl_settings.h"

#include "nvram.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace wlset;

namespace {

const char TAG[] = "wpa_supplicant";

// Compares the whole value with each entry, for settings that hold a single word; lists of tokens
// such as akm go through strhas() or akm_has_any() instead.
bool in(const char *v, const char *const *set)
{
    for (const char *const *s = set; *s; s++)
        if (!strcmp(v, *s))
            return true;
    return false;
}

// Network modes that keep VHT enabled. Each of them is in HT_SET too, so a station never has HT
// disabled while VHT stays on.
const char *const VHT_SET[] = {"ac-only", "acn-mixed", "ax-only", "ax6-only", "ax5-only", "xacn-mixed", "mixed",
                               "axg-only", nullptr};
const char *const HT_SET[] = {"n-only",  "n2-only", "n5-only", "na-only",  "ng-only",    "ac-only", "acn-mixed",
                              "ax-only", "ax6-only", "ax5-only", "xacn-mixed", "mixed",  "axg-only", nullptr};
// Decides the shape of the file. It is tested before EAP_METHODS, so a list with entries of both
// tables gets a single pre-shared key block.
const char *const PSK_FAMILY[] = {"psk", "psk2", "psk2-sha256", "psk3", nullptr};
const char *const EAP_METHODS[] = {"leap", "peap", "tls", "ttls", nullptr};

void sec_led_on(const char *ifname)
{
    int radio = wifi_radio_index(ifname);
    if (radio == 0)
        led_control(LED_SEC0, LED_ON);
    else if (radio == 1)
        led_control(LED_SEC1, LED_ON);
}

// The certificate directory /tmp/<if>: made here with mode 0700, or an
// existing real directory of ours; never a symlink someone else left.
bool cert_dir(const char *ifname, std::string &dir)
{
    dir = strprintf("/tmp/%s", ifname);
    if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST)
        return false;
    struct stat st;
    // lstat() looks at the entry itself, so a symlink fails the directory test even when it points
    // to a directory. The owner check rejects a directory made by another user.
    if (lstat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        yl_loginfo(TAG, "%s: %s is no directory of ours, certificates not written", ifname, dir.c_str());
        return false;
    }
    // mkdir() applies its mode only to a directory it creates, so one that already existed is
    // narrowed to 0700 here.
    chmod(dir.c_str(), 0700);
    return true;
}

bool put_cert(const std::string &dir, const char *name, const char *text)
{
    std::string path = dir + "/" + name;
    // Mode 0600 because the same helper stores the private key.
    return write_file(path.c_str(), text, 0600) == 0;
}

void string_line(std::string &out, const char *field, const char *value)
{
    strcatf(out, "\t%s=%s\n", field, wpa_string(value).c_str());
}

// The daemon reads a line in pieces of under 2000 bytes and takes the rest
// of a longer one as a line of its own: a value that long is left out with
// its network block.
const size_t LINE_MAX_BYTES = 1024;

// Takes the value separately from the setting name, so a default can be written while the log
// still names the setting. On false nothing was added, but the caller must drop its network block.
bool setting_line(std::string &out, const char *ifname, const char *setting, const char *field, const char *value)
{
    std::string line = strprintf("\t%s=%s\n", field, wpa_string(value).c_str());
    if (line.size() > LINE_MAX_BYTES) {
        yl_loginfo(TAG, "%s: setting %s_%s is too long for a line of the daemon: network left out", ifname, ifname,
                   setting);
        return false;
    }
    out += line;
    return true;
}

// The common case, where the value written is the setting's own.
bool setting_line(std::string &out, const char *ifname, const char *setting, const char *field)
{
    return setting_line(out, ifname, setting, field, get(ifname, setting));
}

// One network block per EAP method; false when a method's certificates
// could not be stored or one of its values is too long (its block is then
// left out).
bool method_lines(std::string &b, const char *ifname, const char *method)
{
    // Lines are appended as the work proceeds, so after false b holds half a block and must be
    // thrown away, as write_8021x_networks() does.
    std::string dir;
    if (!strcmp(method, "tls")) {
        b += "\teap=TLS\n";
        if (!setting_line(b, ifname, "tls8021xuser", "identity"))
            return false;
        // The files are stored before the lines that name them. TLS proves the station's identity
        // with a certificate, so all three files are written, unlike the optional CA of the other
        // methods.
        if (!cert_dir(ifname, dir) || !put_cert(dir, "ca.pem", get(ifname, "tls8021xca")) ||
            !put_cert(dir, "user.pem", get(ifname, "tls8021xpem")) ||
            !put_cert(dir, "user.prv", get(ifname, "tls8021xprv")))
            return false;
        strcatf(b, "\tca_cert=\"%s/ca.pem\"\n\tclient_cert=\"%s/user.pem\"\n\tprivate_key=\"%s/user.prv\"\n",
                dir.c_str(), dir.c_str(), dir.c_str());
        if (!setting_line(b, ifname, "tls8021xpasswd", "private_key_passwd"))
            return false;
        b += "\teapol_flags=3\n";
    } else if (!strcmp(method, "peap")) {
        b += "\teap=PEAP\n";
        if (!setting_line(b, ifname, "peap8021xuser", "identity") ||
            !setting_line(b, ifname, "peap8021xpasswd", "password"))
            return false;
        if (!cert_dir(ifname, dir))
            return false;
        const char *ca = get(ifname, "peap8021xca");
        // Without a CA certificate no ca_cert line is written, and the daemon then does not verify
        // the server's certificate.
        if (*ca) {
            if (!put_cert(dir, "ca.pem", ca))
                return false;
            strcatf(b, "\tca_cert=\"%s/ca.pem\"\n", dir.c_str());
        }
        const char *p1 = get(ifname, "peap8021xphase1");
        // An empty phase1 setting is replaced by "peapver=0", which pins the PEAP version.
        if (!setting_line(b, ifname, "peap8021xphase1", "phase1", *p1 ? p1 : "peapver=0"))
            return false;
    } else if (!strcmp(method, "ttls")) {
        b += "\teap=TTLS\n";
        if (!setting_line(b, ifname, "ttls8021xuser", "identity") ||
            !setting_line(b, ifname, "ttls8021xpasswd", "password"))
            return false;
        const char *ca = get(ifname, "ttls8021xca");
        if (*ca) {
            if (!cert_dir(ifname, dir) || !put_cert(dir, "ca.pem", ca))
                return false;
            strcatf(b, "\tca_cert=\"%s/ca.pem\"\n", dir.c_str());
        }
    } else {
        // Reached for any method not named above; the caller passes only "leap" here. LEAP also
        // needs its own authentication algorithm at the 802.11 level, hence auth_alg.
        b += "\teap=LEAP\n\tauth_alg=LEAP\n\tproto=WPA RSN\n";
        if (!setting_line(b, ifname, "leap8021xuser", "identity") ||
            !setting_line(b, ifname, "leap8021xpasswd", "password"))
            return false;
    }
    return true;
}

void ssid_line(std::string &out, const char *ssid)
{
    string_line(out, "ssid", ssid);
}

int eapol_version(const char *ifname)
{
    // Version 3 is accepted here, while the access point section stops at 2.
    return num(ifname, "eapol_version", 1, 3, 1);
}

void ap_scan_line(std::string &out, int adhoc)
{
    out += adhoc ? "ap_scan=2\n" : "ap_scan=1\n";
}

} // namespace

// Returns the value ready to stand after "=": in quotes if each byte is harmless there, otherwise
// as bare hex digits. "Cafe" stays "Cafe" in quotes and a#b becomes 612362; an empty value gives a
// pair of quotes.
std::string wpa_string(const char *value)
{
    bool quoted = true;
    for (const unsigned char *p = (const unsigned char *)value; *p && quoted; p++)
        if (*p < 0x20 || *p > 0x7e || *p == '"' || *p == '#' || *p == '\\')
            quoted = false;
    if (quoted)
        return std::string("\"") + value + "\"";
    std::string hex;
    // The unsigned type matters: a byte such as 0xc3 read as signed char would print as ffffffc3
    // instead of c3.
    for (const unsigned char *p = (const unsigned char *)value; *p; p++)
        strcatf(hex, "%02x", *p);
    return hex;
}

void write_sta_ht_options(const char *ifname, std::string &out)
{
    // Only an explicit "0" disables the short guard interval; an unset value keeps the daemon's
    // default.
    if (is_mac80211(ifname) && is(ifname, "shortgi", "0"))
        out += "\tdisable_sgi=1\n";
}

void write_bssid_line(std::string &out, const char *ifname)
{
    std::string b;
    // Spaces are dropped and copying stops at 31 characters, enough to tell a 17 character MAC
    // from something longer.
    for (const char *p = get(ifname, "bssid"); *p && b.size() < 31; p++)
        if (*p != ' ')
            b += *p;
    // An empty value, a wrong length or the all-zero address means no fixed access point and
    // passes without a log line. Only text of the right length that does not parse is reported.
    if (b.size() != 17 || b == "00:00:00:00:00:00")
        return;
    unsigned char mac[6];
    if (parse_mac(b.c_str(), mac) != 0) {
        yl_loginfo(TAG, "malformed setting %s_bssid ignored", ifname);
        return;
    }
    strcatf(out, "\tbssid=%s\n", b.c_str());
}

void write_fixed_freq_lines(std::string &out, const char *ifname, int adhoc, int mesh)
{
    // The channel setting holds a frequency in MHz, as the frequency line below expects.
    int F = num(ifname, "channel", 0, 70000, 0);
    int bcn = num(ifname, "bcn", 15, 65535, 100);
    // With virtual interfaces on a driver with a beacon limit, a shorter interval is raised to
    // 100: 50 becomes 100, while 200 stays.
    if (*get(ifname, "vifs") && has_beacon_limit(ifname) && bcn < 100)
        bcn = 100;
    strcatf(out, "\tbeacon_int=%d\n", bcn);
    strcatf(out, "\tdtim_period=%d\n", num(ifname, "dtim", 1, 255, 2));
    if (mesh) {
        out += "\tmode=5\n";
        strcatf(out, "\tmesh_fwding=%d\n", num(ifname, "mesh_fwding", 0, 1, 1));
        std::string dk = key_of(ifname, "cell_density"), lk = key_of(ifname, "legacy");
        // Unset values are stored with their defaults, so the settings show what the mesh really
        // uses.
        if (!nvram_get(dk.c_str()))
            nvram_set(dk.c_str(), "0");
        if (!nvram_get(lk.c_str()))
            nvram_set(lk.c_str(), "1");
        int D = setting_int(dk.c_str(), -100, 100, 0), L = setting_int(lk.c_str(), 0, 1, 1);
        const char *rates;
        // Rates are in units of 100 kbit/s, so 55 is 5.5 Mbit/s. Above 4000 MHz the 802.11b rates
        // 55 and 110 do not exist and L has no effect. At 2437 MHz with D 0 and L 1 the result is
        // "55 60 110 120 240"; with D 3 or a negative D only 240 remains.
        if (F >= 4000)
            rates = D == 2 ? "120 240" : (D > 2 || D < 0) ? "240" : "60 120 240";
        else if (D == 2)
            rates = L ? "110 120 240" : "120 240";
        else if (D > 2 || D < 0)
            rates = "240";
        else
            rates = L ? "55 60 110 120 240" : "60 90 120 240";
        strcatf(out, "\tmesh_basic_rates=%s\n", rates);
    } else {
        out += "\tmode=1\n";
    }
    out += "\tfixed_freq=1\n";
    strcatf(out, "\tfrequency=%d\n", F);
    const char *W = get_def(ifname, "channelbw", "20");
    static const char *const wide[] = {"40", "2040", "80", "80+80", "160", nullptr};
    int sign = 0, offset = 0;
    std::string suffix = "20";
    if (in(W, wide)) {
        const char *ht = get_channeloffset(ifname, &sign, &offset);
        // The first two characters are cut off because the htmode line puts "HT" in front again. A
        // null or a result of two characters or fewer falls back to 20.
        suffix = ht && strlen(ht) > 2 ? ht + 2 : "20";
        out += "\tht40=1\n";
    }
    strcatf(out, "\thtmode=HT%s\n", suffix.c_str());
    if (!strcmp(W, "80") || !strcmp(W, "80+80") || !strcmp(W, "160")) {
        out += "\tvht=1\n";
        // Channel numbers are 5 MHz apart, so the offset in channels is multiplied by 5: 5180 MHz
        // with an offset of 6 gives a centre of 5210. The three VHT widths are all in the wide
        // table, so get_channeloffset() has run before offset is used.
        if (!strcmp(W, "80"))
            strcatf(out, "\tmax_oper_chwidth=1\n\tvht_center_freq1=%d\n", F + 5 * offset);
        else if (!strcmp(W, "80+80"))
            strcatf(out, "\tmax_oper_chwidth=3\n\tvht_center_freq1=%d\n\tvht_center_freq2=%d\n", F + 5 * offset,
                    num(ifname, "channel2", 0, 70000, 0));
        else
            strcatf(out, "\tmax_oper_chwidth=2\n\tvht_center_freq1=%d\n", F + 5 * offset);
    }
    const char *cell = get(ifname, "cellid");
    // The cell address applies to ad hoc networks only. parse_mac() gets no buffer here, as the
    // text is just checked and then written unchanged.
    if (adhoc && *cell) {
        if (parse_mac(cell, nullptr) == 0)
            strcatf(out, "\tbssid=%s\n", cell);
        else
            yl_loginfo(TAG, "malformed setting %s_cellid ignored", ifname);
    }
}

// What the network block joins: the SSID, then a fixed frequency (ad hoc,
// mesh) or the BSSID with an active scan.
void network_target_lines(std::string &out, const char *ifname, const char *ssid, bool legacy, int adhoc, int mesh)
{
    ssid_line(out, ssid);
    // The older driver does not take the fixed frequency path, so with legacy set the adhoc and
    // mesh arguments have no effect here.
    if (!legacy && (adhoc || mesh)) {
        write_fixed_freq_lines(out, ifname, adhoc, mesh);
    } else {
        write_bssid_line(out, ifname);
        // Probing for the SSID by name also finds networks that hide it in their beacons.
        out += "\tscan_ssid=1\n";
    }
}

// Builds each block in a string of its own and appends it only when complete, so a method that
// fails is left out and the others remain. The caller is not told when no block was written.
void write_8021x_networks(std::string &out, const char *ifname, const char *ssid, int ht)
{
    const char *list = get(ifname, "akm");
    // The order of the blocks is fixed by this list, not by the order of the words in the setting.
    for (const char *method : {"tls", "peap", "ttls", "leap"}) {
        if (!strhas(list, method))
            continue;
        std::string b = "network={\n";
        if (ht)
            write_sta_ht_options(ifname, b);
        ssid_line(b, ssid ? ssid : get(ifname, "ssid"));
        write_bssid_line(b, ifname);
        b += "\tscan_ssid=1\n";
        write_sta_eap_security(b, ifname);
        if (!method_lines(b, ifname, method))
            continue;
        // The inner method and the anonymous identity are shared by all methods and optional. Once
        // set, a value too long for a line costs the block.
        const char *p2 = get(ifname, "M8021xphase2"), *anon = get(ifname, "M8021xanon");
        if ((*p2 && !setting_line(b, ifname, "M8021xphase2", "phase2")) ||
            (*anon && !setting_line(b, ifname, "M8021xanon", "anonymous_identity")))
            continue;
        // The user's own option line: one line, whatever it holds.
        std::string add = get(ifname, "M8021xaddopt");
        // Text after the first line break is cut, so the option cannot add further lines. Without
        // a break the search gives npos and the whole text is kept.
        add = add.substr(0, add.find_first_of("\r\n"));
        if (!add.empty())
            strcatf(b, "\t%s\n", add.c_str());
        b += "}\n";
        out += b;
    }
}

// Returns the shape of the text: 1 for a pre-shared key, 2 for 802.1X, 3 for open or WEP. On -1
// the text is empty. The mode flags and crypto modules are handled first and stay in place even
// then.
int sta_config_text(const char *ifname, int adhoc, int legacy, const char *ssid_arg, std::string &out)
{
    out.clear();
    bool mesh = is(ifname, "mode", "mesh");
    const char *akm = get_def(ifname, "akm", "disabled");
    set_akm_flags(ifname, akm);
    load_crypto_modules(ifname);
    // A given SSID replaces the setting everywhere in the file, including the derivation of the
    // key.
    const char *ssid = ssid_arg ? ssid_arg : get(ifname, "ssid");
    // The daemon refuses the whole file for a longer name.
    if (strlen(ssid) > 32) {
        if (ssid_arg)
            yl_loginfo(TAG, "%s: the SSID given is longer than 32 bytes, no file written", ifname);
        else
            yl_loginfo(TAG, "%s: setting %s_ssid is longer than 32 bytes, no file written", ifname, ifname);
        return -1;
    }
    const char *netmode = get(ifname, "net_mode");
    int bw = num(ifname, "channelbw", 0, 100000, 0);

    if (akm_has_any(akm, PSK_FAMILY)) {
        sec_led_on(ifname);
        if (legacy)
            out += "ap_scan=1\n";
        else if (!mesh)
            ap_scan_line(out, adhoc);
        strcatf(out, "ctrl_interface=/var/run/wpa_supplicant\nfast_reauth=1\neapol_version=%d\n",
                eapol_version(ifname));
        if (strhas(akm, "psk3"))
            out += legacy ? "\tsae_groups=19 20 21\n" : "sae_groups=19 20 21\n";
        // The daemon's global settings must stand before this line or after the closing brace;
        // inside a block only network fields are accepted.
        out += "network={\n";
        if (!legacy) {
            if (!in(netmode, VHT_SET))
                out += "\tdisable_vht=1\n";
            if (!in(netmode, HT_SET))
                out += "\tdisable_ht=1\n";
            else
                strcatf(out, "\tsmps=%d\n", num(ifname, "smps", 0, 3, 0));
            if (bw < 40)
                out += "\tdisable_ht40=1\n";
            write_sta_ht_options(ifname, out);
        }
        network_target_lines(out, ifname, ssid, legacy, adhoc, mesh);
        const char *bg = get(ifname, "bgscan_mode");
        if (!legacy && (!strcmp(bg, "simple") || !strcmp(bg, "learn"))) {
            int s = num(ifname, "bgscan_short_int", 0, 86400, 0);
            int t = num(ifname, "bgscan_threshold", -200, 0, 0);
            int l = num(ifname, "bgscan_long_int", 0, 86400, 0);
            // A 0 counts as unset and takes the default, so with nothing set the simple form reads
            // "simple:30:-45:300": scan every 30 seconds below -45 dBm and every 300 seconds above
            // it.
            s = s ? s : 30, t = t ? t : -45, l = l ? l : 300;
            if (!strcmp(bg, "simple"))
                strcatf(out, "\tbgscan=\"simple:%d:%d:%d\"\n", s, t, l);
            else
                strcatf(out, "\tbgscan=\"learn:%d:%d:%d:/tmp/%s_bgscan.db\"\n", s, t, l, ifname);
        }
        // Gets the resolved SSID, because a passphrase written as its key must be derived from the
        // name in this block. The text is cleared on failure since the block has already been
        // opened.
        if (write_sta_psk_security(out, ifname, mesh, legacy, ssid) < 0) {
            out.clear();
            return -1;
        }
        out += "}\n";
        if (!legacy && strhas(akm, "psk3") && is(ifname, "ssid_protection", "1"))
            out += "ssid_protection=1\n";
        out += get(ifname, "supplicantext");
        return 1;
    }
    if (akm_has_any(akm, EAP_METHODS)) {
        sec_led_on(ifname);
        strcatf(out, "ctrl_interface=/var/run/wpa_supplicant\nap_scan=1\nfast_reauth=1\neapol_version=%d\n",
                eapol_version(ifname));
        // Passes the argument rather than the resolved SSID; a null makes the callee read the
        // setting itself.
        write_8021x_networks(out, ifname, ssid_arg, legacy ? 0 : 1);
        out += get(ifname, "supplicantext");
        return 2;
    }
    bool wep = !strcmp(akm, "wep");
    // Anything left must be exactly "wep" or "disabled". This is tested before the first line is
    // written, so the text is still empty on -1.
    if (!wep && strcmp(akm, "disabled") != 0) {
        yl_loginfo(TAG, "%s: setting %s_akm names no station security, no file written", ifname, ifname);
        return -1;
    }
    if (wep)
        sec_led_on(ifname);
    out += "ctrl_interface=/var/run/wpa_supplicant\n";
    if (legacy)
        out += "ap_scan=1\n";
    else if (!mesh)
        ap_scan_line(out, adhoc);
    out += "network={\n";
    if (!legacy) {
        if (!in(netmode, VHT_SET) || !strcmp(netmode, "axg-only"))
            out += "\tdisable_vht=1\n";
        if (!in(netmode, HT_SET))
            out += "\tdisable_ht=1\n";
        else if (bw < 40)
            out += "\tdisable_ht40=1\n";
        write_sta_ht_options(ifname, out);
    }
    network_target_lines(out, ifname, ssid, legacy, adhoc, mesh);
    // Open and WEP networks both do without key management; only the key lines below tell them
    // apart.
    out += "\tkey_mgmt=NONE\n";
    if (wep) {
        out += is(ifname, "authmode", "shared") ? "\tauth_alg=SHARED\n" : "\tauth_alg=OPEN\n";
        bool present[4] = {};
        int n = 0;
        for (int i = 1; i <= 4; i++) {
            std::string name = strprintf("key%d", i);
            const char *v = get(ifname, name.c_str());
            if (!*v)
                continue;
            if (!hostapd_valid_wep_key(v)) {
                yl_loginfo(TAG, "%s: setting %s_%s is no WEP key: line left out", ifname, ifname, name.c_str());
                continue;
            }
            // The daemon ends a quoted key at its first inner quote; the
            // same bytes in hex are the same key.
            std::string key = v;
            // The surrounding quotes are removed first, so that wpa_string() judges only the key:
            // "abcde" in quotes has 7 characters, of which the 5 inner ones are kept. An unquoted
            // key is hex already and goes in as it is.
            if (v[0] == '"')
                key = wpa_string(key.substr(1, key.size() - 2).c_str());
            strcatf(out, "\twep_key%d=%s\n", legacy ? n : i - 1, key.c_str());
            present[i - 1] = true;
            n++;
        }
        int idx = 0;
        // The setting counts from 1 and the daemon from 0, so 3 becomes index 2. The parse must
        // come first in the test: after a failure idx may still be 0, and present would be read at
        // -1.
        if (parse_intr(get(ifname, "key"), 1, 4, &idx) == 0 && present[idx - 1])
            strcatf(out, "\twep_tx_keyidx=%d\n", idx - 1);
        else
            yl_loginfo(TAG, "%s: setting %s_key names no WEP key: line left out", ifname, ifname);
    }
    out += "}\n";
    out += get(ifname, "supplicantext");
    return 3;
}

int write_sta_config(const char *ifname, int adhoc)
{
    // The name becomes part of a path under /tmp, so it is checked before any use.
    if (parse_ifname(ifname) != 0)
        return -1;
    std::string path = strprintf("/tmp/%s_wpa_supplicant.conf", ifname);
    std::string text;
    if (sta_config_text(ifname, adhoc, 0, nullptr, text) < 0) {
        // Removes the file of an earlier run, so the daemon cannot be started with settings that
        // no longer apply.
        unlink(path.c_str());
        return -1;
    }
    if (write_file(path.c_str(), text, 0600) < 0) {
        yl_loginfo(TAG, "cannot write %s", path.c_str());
        return -1;
    }
    return 0;
}

// Writes the file in its legacy form and then starts the daemon on it. Each failure before the
// start is logged and ends the call without a daemon; there is no result for the caller.
void start_legacy_supplicant(const char *ifname, const char *ssid)
{
    if (parse_ifname(ifname) != 0) {
        yl_loginfo(TAG, "supplicant: no usable interface name");
        return;
    }
    const char *d = get(ifname, "wpa_debug");
    // Each level adds one "d" for more debug output, and "s" sends it to syslog, since with -B the
    // daemon runs in the background.
    const char *debug = !strcmp(d, "1") ? "-Bds" : !strcmp(d, "2") ? "-Bdds" : !strcmp(d, "3") ? "-Bddds" : "-B";
    std::string pidfile = strprintf("/var/run/%s_wpa_supplicant.pid", ifname);
    std::string path = strprintf("/tmp/%s_wpa_supplicant.conf", ifname);
    std::string text;
    int shape = sta_config_text(ifname, 0, 1, ssid, text);
    if (shape < 0) {
        unlink(path.c_str());
        return;
    }
    if (write_file(path.c_str(), text, 0600) < 0) {
        yl_loginfo(TAG, "cannot write %s", path.c_str());
        return;
    }
    std::string bridge;
    bool with_bridge = false;
    // Shape 2 is 802.1X: it sets the driver's hostroaming mode to 2 and takes the LAN bridge,
    // while the other shapes ask getBridge() for the interface's own bridge.
    if (shape == 2) {
        eval_va("iwpriv", ifname, "hostroaming", "2", nullptr);
        bridge = nvram_safe_get("lan_ifname");
    } else {
        std::string buf;
        const char *br = getBridge(ifname, buf);
        // Copied into a string that outlives this branch, because br may point into buf, which
        // ends with it.
        bridge = br ? br : "";
    }
    static const char *const bridged_modes[] = {"wdssta", "mesh", "wdssta_mtik", nullptr};
    // The daemon is told of a bridge only in these modes and when the interface is bridged. An
    // unusable name is logged, and the start goes on without it.
    if (in(get(ifname, "mode"), bridged_modes) && is(ifname, "bridged", "1")) {
        if (parse_ifname(bridge.c_str()) == 0)
            with_bridge = true;
        else
            yl_loginfo(TAG, "%s: no usable bridge name, started without one", ifname);
    }
    std::string iface = std::string("-i") + ifname;
    // The vector holds bare pointers into pidfile, bridge, iface and path, so those strings must
    // stay alive and unchanged until the call below. The closing nullptr marks the end of the
    // arguments.
    std::vector<const char *> argv = {"wpa_supplicant", "-P", pidfile.c_str()};
    if (with_bridge) {
        argv.push_back("-b");
        argv.push_back(bridge.c_str());
    }
    for (const char *w : {debug, "-Dwext", iface.c_str(), "-c", path.c_str()})
        argv.push_back(w);
    argv.push_back(nullptr);
    _log_evalpid(argv.data(), nullptr, 0, nullptr);
}

int supplicant_main(int argc, char **argv)
{
    if (argc < 2 || !*argv[1]) {
        fprintf(stderr, "usage: supplicant <interface> [<ssid>]\n");
        return 1;
    }
    if (parse_ifname(argv[1]) != 0) {
        fprintf(stderr, "supplicant: %s is no interface name\n", argv[1]);
        return 1;
    }
    // The SSID argument is optional; null means the interface's own setting. The exit code 0 says
    // only that the arguments were usable, as later failures go to the log.
    start_legacy_supplicant(argv[1], argc > 2 ? argv[2] : nullptr);
    return 0;
}
