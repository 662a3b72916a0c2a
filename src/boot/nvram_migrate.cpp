// Boot-time settings clean-up and migration from older layouts, driven by
// the layout version in nvram_ver.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot.h"
#include "nvram.h"
#include "parse.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

namespace {

// Board families with the old two-chip layout; none on this platform.
int check_hw_type(void) { return 0; }

// Runs of white space never yield empty words. The end of the text is handled like a blank, so
// that the last word is stored too.
std::vector<std::string> split_words(const char *text)
{
    std::vector<std::string> out;
    std::string word;
    for (const char *c = text;; c++) {
        if (!*c || isspace((unsigned char)*c)) {
            if (!word.empty())
                out.push_back(word);
            word.clear();
            if (!*c)
                break;
        } else {
            word += *c;
        }
    }
    return out;
}

// QoS records: `fields` words ended by "|"; an old record ends early with
// "|" in one of the last `optional` field positions, which then read "0".
std::string migrate_qos_list(const char *text, int fields, int optional, int drop_daemons)
{
    // With 5 fields and 2 optional, "a b c |" stops after three words and is padded to "a b c 0 0
    // |". "a b |" is too short, and a sixth word before the "|" makes a record too long; both
    // count as incomplete. A complete record comes out with the same words, so a second pass
    // changes nothing.
    std::vector<std::string> words = split_words(text);
    std::string out;
    size_t i = 0;
    while (i < words.size()) {
        size_t start = i;
        std::vector<std::string> rec;
        int complete = 1;
        while ((int)rec.size() < fields) {
            if (i >= words.size() || (words[i] == "|" && (int)rec.size() < fields - optional)) {
                complete = 0;
                break;
            }
            if (words[i] == "|")
                break; // old, shorter record
            rec.push_back(words[i++]);
        }
        if (!complete || i >= words.size() || words[i] != "|") {
            // Parsing stops at the first incomplete record; what follows it
            // is kept as it was, never dropped.
            for (size_t k = start; k < words.size(); k++) {
                if (!out.empty())
                    out += ' ';
                out += words[k];
            }
            break;
        }
        i++;
        while ((int)rec.size() < fields)
            rec.push_back("0");
        // The padding above has already brought rec to its full length, so index 2 exists. Such a
        // record is left out of the result altogether.
        if (drop_daemons && (rec[2] == "hostapd" || rec[2] == "pppd"))
            continue;
        if (!out.empty())
            out += ' ';
        for (const std::string &f : rec)
            out += f + ' ';
        out += '|';
    }
    return out;
}

// A prefix test only, meant for setting names, where more text follows: "ath0_ssid" passes, and so
// does "ath0secret". Values need the stricter is_old_wifi_ifname.
int is_old_wifi_name(const char *text)
{
    return !strncmp(text, "ath", 3) && isdigit((unsigned char)text[3]);
}

// An old radio interface name and nothing else: "ath0", "ath1.2",
// "ath0.sta1" (not "ath0secret").
int is_old_wifi_ifname(const std::string &word)
{
    if (!is_old_wifi_name(word.c_str()) || parse_ifname(word.c_str()) < 0)
        return 0;
    // All digits after "ath" are skipped; then the word must end or go on with a dot and at least
    // one more character, so "ath0." is refused.
    size_t i = 3;
    while (i < word.size() && isdigit((unsigned char)word[i]))
        i++;
    return i == word.size() || (word[i] == '.' && i + 1 < word.size());
}

std::string rename_wifi_word(const std::string &word)
{
    return is_old_wifi_ifname(word) ? "wlan" + word.substr(3) : word;
}

// Settings whose values are the user's own text: secrets and scripts keep
// every byte, whatever words they hold.
int is_opaque_setting(const std::string &key)
{
    // A mark counts anywhere in the name, in lower case as written here. A name caught by chance
    // only means that its value is not rewritten; migrate_wifi_names still renames the setting
    // itself.
    static const char *const marks[] = {"pass", "secret", "psk", "key", "wpa", "radius", "rc_", "script",
                                        "custom", "conf", "cert", "crt"};
    for (const char *m : marks)
        if (key.find(m) != std::string::npos)
            return 1;
    return 0;
}

// A value that is a list of interface names, with at least one old radio
// name in it, gets those renamed; any other value stays as it is.
std::string rename_wifi_words(const char *value)
{
    // One word that is no interface name returns the whole value untouched, since the text is then
    // not such a list. "eth0 ath0" becomes "eth0 wlan0"; each blank is copied, so the spacing
    // survives.
    std::string out, word;
    int old = 0;
    for (const char *c = value;; c++) {
        if (*c && *c != ' ') {
            word += *c;
            continue;
        }
        if (!word.empty()) {
            if (parse_ifname(word.c_str()) < 0)
                return value;
            old |= is_old_wifi_ifname(word);
            out += rename_wifi_word(word);
            word.clear();
        }
        if (!*c)
            break;
        out += ' ';
    }
    return old ? out : std::string(value);
}

// Rename the interface field of each entry of a packed list; the fields are
// written back joined with `joiner` (and ended with it when `trailing`).
void migrate_list(const char *key, int field, char joiner, int trailing, int nfields,
                  const char *const *fill)
{
    // Any of the four separators ends a field on reading, but only joiner is written back. For
    // bridgesif, "br0>ath0" becomes "br0>wlan0>>0>1>100": fill supplies the missing fields from
    // index 2 on, and its empty priority makes apply_bridgesif_ports keep the kernel's default.
    std::string out;
    for (const std::string &entry : split_words(nvram_safe_get(key))) {
        std::vector<std::string> fields;
        std::string cur;
        for (char c : entry) {
            if (strchr("><:,", c)) {
                fields.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        // In a trailing list the last separator closes the final field, so nothing is added for
        // the empty rest; otherwise each rewrite would lengthen the entry. Without trailing, an
        // empty last field is real and is kept.
        if (!cur.empty() || !trailing)
            fields.push_back(cur);
        if ((int)fields.size() > field)
            fields[field] = rename_wifi_word(fields[field]);
        if (fill)
            while ((int)fields.size() < nfields && fill[fields.size()])
                fields.push_back(fill[fields.size()]);
        std::string rebuilt;
        for (size_t i = 0; i < fields.size(); i++) {
            if (i)
                rebuilt += joiner;
            rebuilt += fields[i];
        }
        if (trailing)
            rebuilt += joiner;
        if (!out.empty())
            out += ' ';
        out += rebuilt;
    }
    if (out != nvram_safe_get(key))
        nvram_set(key, out.c_str());
}

int migrate_wifi_names(void)
{
    int size = nvram_size();
    if (size < 0)
        return -1;
    // The buffer starts zeroed and is larger than the reported size; the walk below stops at the
    // first empty string after the NUL-separated name=value pairs.
    std::string buf(size + 2, '\0');
    if (nvram_getall(buf.data(), (int)buf.size()))
        return -1;
    // The pairs are copied out first, so the loop can set and unset settings without disturbing
    // what it walks over.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const char *p = buf.c_str(); *p; p += strlen(p) + 1) {
        const char *eq = strchr(p, '=');
        if (eq)
            pairs.emplace_back(std::string(p, eq - p), eq + 1);
    }
    for (const auto &[name, value] : pairs) {
        // "ath0_ssid" becomes "wlan0_ssid", and "bat_ath0_x" becomes "bat_wlan0_x": the 7
        // characters skipped there are "bat_ath".
        std::string new_name = name;
        if (is_old_wifi_name(name.c_str()))
            new_name = "wlan" + name.substr(3);
        else if (!strncmp(name.c_str(), "bat_", 4) && is_old_wifi_name(name.c_str() + 4))
            new_name = "bat_wlan" + name.substr(7);
        std::string new_value = is_opaque_setting(name) ? value : rename_wifi_words(value.c_str());
        if (new_name == name && new_value == value)
            continue;
        if (new_name != name && nvram_exists(new_name.c_str())) {
            // The new layout already has it: the old one stays where it is.
            yl_loginfo("nvram", "%s not moved to %s: that setting exists", name.c_str(), new_name.c_str());
            continue;
        }
        if (new_name != name)
            nvram_unset(name.c_str());
        nvram_set(new_name.c_str(), new_value.c_str());
    }
    // The interface name sits at a fixed field in these packed lists, counted from 0, so each list
    // names its own position and separator.
    static const char *const bridgesif_fill[] = {"", "", "", "0", "1", "100", nullptr};
    migrate_list("bridgesif", 1, '>', 0, 6, bridgesif_fill);
    migrate_list("vlan_tags", 0, '>', 0, 0, nullptr);
    migrate_list("static_route", 4, ':', 1, 0, nullptr);
    migrate_list("mdhcpd", 0, '>', 0, 0, nullptr);
    migrate_list("olsrd_interfaces", 0, '>', 0, 0, nullptr);
    return 0;
}

// Old port option codes 16..31 became thousands.
std::string migrate_port_vlans(const char *value)
{
    // Codes 18, 19 and 20 move up one place to 19000, 20000 and 21000, and 21 takes 18000; the
    // others are multiplied by 1000, so 16 gives 16000. Results lie outside 16 to 31, so a second
    // pass leaves them alone, as it does all other words.
    std::string out;
    for (const std::string &w : split_words(value)) {
        std::string nw = w;
        int v;
        if (parse_intr(w.c_str(), 16, 31, &v) == 0) {
            long n = v == 21 ? 18000 : v == 18 ? 19000 : v == 19 ? 20000 : v == 20 ? 21000 : v * 1000;
            nw = std::to_string(n);
        }
        if (!out.empty())
            out += ' ';
        out += nw;
    }
    return out;
}

void set_if_changed(const char *key, const std::string &value)
{
    if (value != nvram_safe_get(key))
        nvram_set(key, value.c_str());
}

} // namespace

// Exposed for the unit tests of the list rewrites.
std::string nvram_migrate_qos_macs(const char *text) { return migrate_qos_list(text, 6, 2, 1); }
std::string nvram_migrate_qos_ips(const char *text) { return migrate_qos_list(text, 5, 2, 0); }
std::string nvram_migrate_port_vlans(const char *text) { return migrate_port_vlans(text); }
std::string nvram_migrate_wifi_words(const char *text) { return rename_wifi_words(text); }

// The first part clears leftover state and repairs values on each call, so its steps must bear
// repeating. The version steps after it run upwards from the version read once into ver: a store
// at 6 takes steps 7, 9, 10 and 13 in one call, even though nvram_ver is rewritten on the way.
int start_nvram(void)
{
    for (const char *k : {"wl0_hwaddr", "action_service", "sshd_keyready", "hb_login_ip", "hb_login_port"})
        nvram_safe_unset(k);
    for (const char *k : {"wan_get_dns", "openvpn_get_dns", "ddns_change", "wan_get_domain", "ping_ip",
                          "ping_times", "filter_port", "upnp_wan_proto"})
        nvram_set(k, "");
    nvram_seti("filter_id", 1);
    for (int i = 0; i < 1000; i++) {
        std::string key;
        strcatf(key, "forward_port%d", i);
        nvram_safe_unset(key.c_str());
    }
    nvram_seti("forward_cur", 0);

    if (check_hw_type() == 6) {
        nvram_seti("opo", 0);
        nvram_seti("ag0", 0);
    }

    for (int i = 1; i <= 4; i++)
        if (nvram_nmatch("full", "svqos_port%dbw", i))
            nvram_nset("FULL", "svqos_port%dbw", i);

    for (int i = 0; i <= 7; i++) {
        std::string key;
        strcatf(key, "filter_services%d", i);
        nvram_safe_unset(key.c_str());
    }
    for (int i = 1; i <= 20; i++) {
        std::string key;
        strcatf(key, "tod%d_enabled", i);
        nvram_safe_unset(key.c_str());
    }
    for (const char *k : {"3gcontrol", "3gdata", "wan_3g_mode", "wan_3g_signal", "wan_3g_status",
                          "wan_3g_imsi"})
        nvram_safe_unset(k);
    for (int i = 0; i <= 7; i++) {
        std::string key;
        strcatf(key, "wlan%d_off", i);
        nvram_safe_unset(key.c_str());
    }

    // Only the old switch values are translated; "no" and "adaptive" match neither test, so later
    // boots leave them alone.
    for (const char *k : {"openvpn_lzo", "openvpncl_lzo"}) {
        if (nvram_match(k, "0"))
            nvram_set(k, "no");
        else if (nvram_match(k, "1"))
            nvram_set(k, "adaptive");
    }

    for (const char *k : {"vdsl_state", "fromvdsl", "do_reboot"})
        nvram_safe_unset(k);
    nvram_seti("auth_time", 0);
    nvram_set("dist_type", "std");
    // The two are kept as a pair: if either is empty, both are reset.
    if (nvram_empty("hopseq") || nvram_empty("hopdwell")) {
        nvram_seti("hopdwell", 1000);
        nvram_seti("hopseq", 0);
    }
    nvram_safe_unset("lasthour");

    // start_devinit likewise treats an unknown name as sfq; storing it here makes the setting
    // agree with what is loaded.
    const char *aqd = nvram_safe_get("svqos_aqd");
    if (strcmp(aqd, "fq_codel") && strcmp(aqd, "pie") && strcmp(aqd, "sfq"))
        nvram_set("svqos_aqd", "sfq");

    set_if_changed("svqos_macs", migrate_qos_list(nvram_safe_get("svqos_macs"), 6, 2, 1));
    set_if_changed("svqos_ips", migrate_qos_list(nvram_safe_get("svqos_ips"), 5, 2, 0));

    // An unset version is an old store; an unreadable one is taken as
    // current, never as a reason to run every migration again.
    int ver = 0;
    if (!nvram_empty("nvram_ver")) {
        ver = setting_int("nvram_ver", 0, 1000000, 13);
        // 13 may be the fallback here and not the stored text; if the text differs, it is replaced
        // so that the next boot reads a proper number.
        if (ver == 13 && !nvram_match("nvram_ver", "13"))
            nvram_seti("nvram_ver", 13);
    }
    if (ver < 5) {
        nvram_seti("nvram_ver", 5);
        nvram_seti("block_multicast", 1);
        if (migrate_wifi_names())
            return 0;
        nvram_async_commit();
    }
    if (ver < 6) {
        nvram_seti("nvram_ver", 6);
        nvram_seti("portvlan_count", 16);
        // Only lists that exist are rewritten, so no empty ones are created. Step 10 below unsets
        // the same seven settings.
        for (int i = 0; i <= 6; i++) {
            std::string key;
            strcatf(key, "port%dvlans", i);
            if (nvram_exists(key.c_str()))
                set_if_changed(key.c_str(), migrate_port_vlans(nvram_safe_get(key.c_str())));
        }
        nvram_set("portvlanlist", "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15");
    }
    if (ver < 7) {
        nvram_seti("nvram_ver", 7);
        nvram_set("wifi_display", "wlan0");
    }
    if (ver < 9)
        nvram_seti("nvram_ver", 9);
    if (ver < 10) {
        nvram_seti("nvram_ver", 10);
        for (int i = 0; i <= 6; i++) {
            std::string key;
            strcatf(key, "port%dvlans", i);
            nvram_safe_unset(key.c_str());
        }
        nvram_seti("vlans", 0);
        nvram_commit();
    }
    if (ver < 13) {
        if (nvram_exists("sv_localdns")) {
            std::string dns = nvram_safe_get("sv_localdns");
            nvram_set("lan_dns", dns.c_str());
            nvram_safe_unset("sv_localdns");
        }
        // A new step must also raise the 13 used as the fallback above and the nvram_ver default
        // in boot_defaults, or a store fresh from the defaults would run it.
        nvram_seti("nvram_ver", 13);
    }
    return 0;
}
