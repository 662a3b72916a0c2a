// Radios of the older driver interface: the parent device wifiN with its
// tunables under /proc/sys/dev, interfaces made with wlanconfig, settings
// applied with iwpriv and iwconfig, one hostapd or wpa_supplicant per
// interface.
//
// Every tool runs from an argument vector. Numbers reach the tools only
// after the typed getters (a bad one is logged and its default used),
// interface names from the settings only after the interface-name check
// (one bad name leaves only its own interface out), addresses only as
// addresses. Interface state is set in-process.
#include "wireless.h"
#include "wl_settings.h"

#include "nvram.h"
#include "settings.h"
#include "utils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace wlset;

namespace {

const char TAG[] = "wireless";

// The getter falls back to def for a bad setting, so the text is a plain decimal number even when
// the stored value is not.
std::string num_text(const char *ifname, const char *name, int min, int max, int def)
{
    return strprintf("%d", num(ifname, name, min, max, def));
}

// Exact, case-sensitive match against a list that must end in nullptr; a list without that entry
// would be read past its end.
bool in(const char *v, const char *const *set)
{
    for (const char *const *s = set; *s; s++)
        if (!strcmp(v, *s))
            return true;
    return false;
}

// Nothing is returned to the caller, so a command that a tool refuses does not stop the steps
// after it.
void run(const std::vector<std::string> &words) { eval_words(words); }

void iwpriv(const char *ifname, const char *what, const std::string &value)
{
    run({"iwpriv", ifname, what, value});
}

// A mode found in neither this list nor STA_MODES, such as "infra", is created as an ad-hoc
// interface. WDS_MODES cuts across both lists: "wdssta" is a station mode and a WDS mode at once.
const char *const AP_MODES[] = {"ap", "wdsap", "wdsap_mtik", nullptr};
const char *const STA_MODES[] = {"sta", "wdssta", "wdssta_mtik", "wet", nullptr};
const char *const WDS_MODES[] = {"wdssta", "wdsap", "wdsap_mtik", "wdssta_mtik", nullptr};
const char *const WDS_SEPARATE[] = {"wdsap", "wdsap_mtik", nullptr};
// One match in the akm setting is enough for the WPA branch of configure_legacy_ap, which is tried
// only after the WEP test.
const char *const WPA_FAMILY[] = {"psk", "psk2", "psk3", "wpa", "wpa2", "wpa3", "owe", "wpa3-128", "wpa3-192",
                                  "wpa2-sha256", "wpa2-sha384", "psk2-sha256", nullptr};

// The usable names of `wlanN_vifs`, in order.
std::vector<std::string> vifs_of(const char *radio)
{
    // The order carries meaning for configure_single_legacy: the first name also receives the
    // radio's operating mode, and it carries the WDS links when the radio itself is no access
    // point.
    std::vector<std::string> out;
    std::string key = key_of(radio, "vifs"), v;
    foreach(v, nvram_safe_get(key.c_str()), next) {
        if (parse_ifname(v.c_str()) == 0)
            out.push_back(v);
        else
            setting_log_bad(key.c_str(), v.c_str());
    }
    return out;
}

void join_bridge(const char *ifname)
{
    std::string buf;
    const char *br = getBridge(ifname, buf);
    // With no bridge, or one whose name fails the check, the interface stays outside any bridge
    // and nothing is logged.
    if (br && parse_ifname(br) == 0)
        br_add_interface(br, ifname);
}

bool bridged(const char *ifname)
{
    // An interface without the setting counts as bridged, because the default is 1.
    return num(ifname, "bridged", 0, 1, 1) == 1;
}

// The channel-shift argument of `<if>_chanshift` (in MHz, opposite sign).
const char *channel_shift(const char *radio)
{
    // One step of the argument stands for 5 MHz: 10 gives "-2" and -15 gives "3". A value between
    // the steps, such as 7, or beyond 15 either way gives "0", no shift.
    switch (num(radio, "chanshift", -1000, 1000, 0)) {
    case 5: return "-1";
    case 10: return "-2";
    case 15: return "-3";
    case -15: return "3";
    case -10: return "2";
    case -5: return "1";
    }
    return "0";
}

// The channel command of an interface of the radio: a fixed frequency or
// the automatic choice.
void set_channel(const char *ifname, int channel)
{
    // The setting is a frequency in MHz, not a channel number: 5180 becomes "freq 5180M", and 0
    // selects the automatic choice.
    if (channel != 0)
        run({"iwconfig", ifname, "freq", strprintf("%dM", channel)});
    else
        run({"iwconfig", ifname, "channel", "0"});
}

void set_wmm(const char *ifname)
{
    // Polling mode forces WMM on and the interface's own wmm setting is not read; otherwise that
    // setting decides, with off as its default.
    if (is(ifname, "pollingmode", "1"))
        iwpriv(ifname, "wmm", "1");
    else
        iwpriv(ifname, "wmm", num_text(ifname, "wmm", 0, 1, 0));
}

void set_essid(const char *ifname, const char *ssid)
{
    // The "--" makes iwconfig take the next word as a name, so a network called "off" or "any" is
    // not read as a keyword.
    run({"iwconfig", ifname, "essid", "--", ssid});
}

} // namespace

// The value lands in a file of the parent device, not of an interface: "wifi0" and "distance"
// address /proc/sys/dev/wifi0/distance.
void set_legacy_proc(const char *parent, const char *name, long value)
{
    writevaproc(strprintf("%li", value).c_str(), "/proc/sys/dev/%s/%s", parent, name);
}

// Settings are read from ifname while the commands go to target. The two differ when the first
// virtual interface is given the radio's mode.
void set_legacy_netmode(const char *ifname, const char *target)
{
    // XR is switched off before the mode changes and is restored from its setting only in the
    // branch for widths other than 40, so at 40 it stays off.
    iwpriv(target, "xr", "0");
    const char *mode = get_def(ifname, "net_mode", "mixed");
    // A net_mode that matches none of these names sends no mode command, and the driver keeps the
    // mode it had.
    if (!strcmp(mode, "mixed")) {
        iwpriv(target, "mode", "0");
    } else if (!strcmp(mode, "b-only")) {
        iwpriv(target, "mode", "2");
    } else if (!strcmp(mode, "g-only")) {
        iwpriv(target, "mode", "3");
        iwpriv(target, "pureg", "1");
    } else if (!strcmp(mode, "ng-only")) {
        iwpriv(target, "mode", "7");
    } else if (!strcmp(mode, "na-only")) {
        iwpriv(target, "mode", "6");
    } else if (!strcmp(mode, "bg-mixed")) {
        iwpriv(target, "mode", "3");
    } else if (!strcmp(mode, "a-only")) {
        iwpriv(target, "mode", "1");
    }
    // At width 40 two modes get a second mode command that replaces the first: "g-only" goes from
    // 3 to 6 and "a-only" from 1 to 5. The other modes keep what was sent above.
    if (num(ifname, "channelbw", 0, 100000, 20) == 40) {
        if (!strcmp(mode, "g-only"))
            iwpriv(target, "mode", "6");
        else if (!strcmp(mode, "a-only"))
            iwpriv(target, "mode", "5");
    } else {
        iwpriv(target, "xr", is(ifname, "xr", "1") ? "1" : "0");
    }
    iwpriv(target, "ff", is(ifname, "ff", "1") ? "1" : "0");
}

void set_legacy_scanlist(const char *ifname)
{
    // The list is cleared first because the commands below only add to it; without this, entries
    // of an earlier run would remain.
    run({"iwpriv", ifname, "setscanlist", "-ALL"});
    std::string key = key_of(ifname, "scanlist");
    const char *list = nvram_safe_get(key.c_str());
    if (!*list || !strcmp(list, "default")) {
        run({"iwpriv", ifname, "setscanlist", "+ALL"});
        return;
    }
    std::string w;
    foreach(w, list, next) {
        if (parse_word(w.c_str()) == 0)
            run({"iwpriv", ifname, "setscanlist", strprintf("+%s", w.c_str())});
        else
            setting_log_bad(key.c_str(), w.c_str());
    }
}

void set_legacy_macfilter(const char *ifname)
{
    // Sent whatever the filter mode is, and before the policy and the addresses. With a macmode
    // other than "deny" or "allow" it is the only filter command.
    iwpriv(ifname, "maccmd", "3");
    const char *mode = get(ifname, "macmode");
    const char *cmd = !strcmp(mode, "deny") ? "2" : !strcmp(mode, "allow") ? "1" : nullptr;
    if (!cmd)
        return;
    // The policy goes out before the addresses, so each addmac below adds to a list whose policy
    // is already chosen.
    iwpriv(ifname, "maccmd", cmd);
    std::string key = key_of(ifname, "maclist"), mac;
    foreach(mac, nvram_safe_get(key.c_str()), next) {
        if (parse_mac(mac.c_str(), nullptr) == 0)
            iwpriv(ifname, "addmac", mac);
        else
            setting_log_bad(key.c_str(), mac.c_str());
    }
}

void set_legacy_rts(const char *ifname)
{
    // Missing keys are first stored with their defaults, then read back below. Only an unset key
    // is filled in; one that exists but is empty stays empty.
    std::string protmode = key_of(ifname, "protmode"), rts = key_of(ifname, "rts"),
                value = key_of(ifname, "rtsvalue");
    if (!nvram_get(protmode.c_str()))
        nvram_set(protmode.c_str(), "None");
    if (!nvram_get(rts.c_str()))
        nvram_set(rts.c_str(), "0");
    if (!nvram_get(value.c_str()))
        nvram_set(value.c_str(), "500");
    // A threshold outside 1 to 2347 is replaced by 500, so a stored 3000 runs "rts 500".
    if (nvram_match(rts.c_str(), "1"))
        run({"iwconfig", ifname, "rts", strprintf("%d", setting_int(value.c_str(), 1, 2347, 500))});
    else
        run({"iwconfig", ifname, "rts", "off"});
    // Text other than the three known names, including an empty setting, sends no protmode
    // command.
    const char *p = nvram_safe_get(protmode.c_str());
    if (!strcmp(p, "None"))
        iwpriv(ifname, "protmode", "0");
    else if (!strcmp(p, "CTS"))
        iwpriv(ifname, "protmode", "1");
    else if (!strcmp(p, "RTS/CTS"))
        iwpriv(ifname, "protmode", "2");
}

// As with the operating mode, rates are read from ifname and applied to target; the WDS step uses
// this to put the radio's rates on another interface.
void set_legacy_rates(const char *ifname, const char *target)
{
    // Rates in Mbit/s with up to two decimals ("13.5", "6.75"), kept as
    // hundredths.
    std::string minkey = key_of(ifname, "minrate"), maxkey = key_of(ifname, "maxrate");
    // Zero means no limit is sent. A text that cannot be parsed is logged and ends up as zero too.
    uint64_t minr = 0, maxr = 0;
    const char *mintext = nvram_default_get(minkey.c_str(), "0");
    const char *maxtext = nvram_default_get(maxkey.c_str(), "0");
    if (parse_decimal(mintext, 2, 1000000, &minr) < 0) {
        setting_log_bad(minkey.c_str(), nullptr);
        minr = 0;
    }
    if (parse_decimal(maxtext, 2, 1000000, &maxr) < 0) {
        setting_log_bad(maxkey.c_str(), nullptr);
        maxr = 0;
    }
    int bw = num(ifname, "channelbw", 0, 100000, 20);
    bool xr = is(ifname, "xr", "1");
    auto one_of = [&](std::initializer_list<uint64_t> set) {
        for (uint64_t v : set)
            if (minr == v)
                return true;
        return false;
    };
    // Only the minimum rate is tested against the channel width. A minrate of "13.5" is 1350 and
    // is refused at width 20 without XR; "54" is 5400 and exceeds the 2700 allowed at 10; "18" is
    // 1800, above the 1350 allowed at 5; "9" is 900, above the 675 allowed at 2. Width 20 with XR
    // has no test.
    bool unfit = false;
    if ((bw == 20 && !xr) || bw == 40)
        unfit = one_of({150, 200, 300, 450, 900, 1350, 2700});
    else if (bw == 10)
        unfit = minr > 2700 || one_of({150, 200, 1350});
    else if (bw == 5)
        unfit = minr > 1350;
    else if (bw == 2)
        unfit = minr > 675;
    // The refused rate is also cleared in the settings, so later calls for the same radio read 0
    // and send no minimum.
    if (unfit) {
        minr = 0;
        nvram_set(minkey.c_str(), "0");
    }
    if (!strcmp(get_def(ifname, "net_mode", "mixed"), "b-only"))
        run({"iwconfig", target, "rate", "11M", "auto"});
    // The driver gets the text as it was typed, for example "13.5"; the hundredths serve only the
    // comparisons.
    if (maxr > 0)
        iwpriv(target, "maxrate", maxtext);
    if (minr > 0)
        iwpriv(target, "minrate", mintext);
}

// The akm setting picks one of four ways: a WEP file, a WPA file, the MAC authentication helper,
// or no key at all. The tests run in that order, so an akm containing "wep" never reaches the WPA
// branch.
void configure_legacy_ap(const char *ifname)
{
    const char *akm = get(ifname, "akm");
    // This mode returns before the crypto modules are loaded, and neither a file nor a daemon
    // results from this call.
    if (!strcmp(akm, "8021X"))
        return;
    load_crypto_modules(ifname);
    // restart_wifi_daemon builds the same path when it starts the daemon again, so the two names
    // must change together.
    std::string path = strprintf("/tmp/%s_hostap.conf", ifname);
    int radio = wifi_radio_index(ifname);
    if (strhas(akm, "wep")) {
        // Only radios 0 and 1 have a security LED here; other indexes leave both LEDs alone.
        if (radio == 0 || radio == 1)
            led_control(radio == 0 ? LED_SEC0 : LED_SEC1, LED_ON);
        std::string s = strprintf("interface=%s\n", ifname);
        if (is(ifname, "bridged", "1")) {
            std::string buf;
            const char *br = getBridge(ifname, buf);
            if (br && parse_ifname(br) == 0)
                strcatf(s, "bridge=%s\n", br);
        }
        strcatf(s, "driver=%s\n", "madwifi");
        s += "logger_syslog=-1\nlogger_syslog_level=2\nlogger_stdout=-1\nlogger_stdout_level=2\ndebug=0\n";
        // On failure the file of an earlier run is removed as well, otherwise a later restart
        // would start hostapd from outdated keys.
        if (write_wep_keys(s, ifname) < 0) {
            unlink(path.c_str());
            return;
        }
        // The file holds keys, hence a mode that lets only the owner read it.
        write_file(path.c_str(), s, 0600);
        launch_hostapd({path}, ifname);
    } else if (akm_has_any(akm, WPA_FAMILY)) {
        std::string s = strprintf("interface=%s\n", ifname);
        strcatf(s, "driver=%s\n", "madwifi");
        if (write_ap_security(s, ifname, 1) < 0) {
            unlink(path.c_str());
            return;
        }
        s += "\n";
        // The custom text is appended unchanged after the generated lines; the newline before it
        // keeps its first line apart from them.
        const char *custom = get(ifname, "config");
        if (*custom)
            s += custom;
        write_file(path.c_str(), s, 0600);
        launch_hostapd({path}, ifname);
    } else if (!strcmp(akm, "radius")) {
        std::string ipkey = key_of(ifname, "radius_ipaddr");
        const char *server = setting_ipv4(ipkey.c_str(), nullptr);
        // Without a usable server address the helper is not started, since it takes the server as
        // one of its arguments.
        if (!server) {
            yl_loginfo(TAG, "%s: no RADIUS server in %s, MAC authentication not started", ifname, ipkey.c_str());
            return;
        }
        std::string port = strprintf("%d", setting_port(key_of(ifname, "radius_port").c_str(), 1812));
        const char *type = get(ifname, "radmactype");
        // The option number is one above the setting: empty or "0" gives -n1, "1" gives -n2, "2"
        // gives -n3. Other values add no option, and the argument list is one word shorter.
        const char *opt = (!*type || !strcmp(type, "0")) ? "-n1"
                          : !strcmp(type, "1")           ? "-n2"
                          : !strcmp(type, "2")           ? "-n3"
                                                         : nullptr;
        // The vector holds bare pointers, so port must stay a named string until _evalpid returns;
        // a temporary would leave a dangling argument. The closing nullptr ends the list.
        std::vector<const char *> argv = {"wrt-radauth"};
        if (opt)
            argv.push_back(opt);
        for (const char *a : {ifname, server, port.c_str(), get(ifname, "radius_key"), "1", "1", "0"})
            argv.push_back(a);
        argv.push_back(nullptr);
        pid_t pid = 0;
        _evalpid(argv.data(), nullptr, 0, &pid);
    } else {
        // With no security chosen, a key left in the driver from an earlier setup is switched off.
        run({"iwconfig", ifname, "key", "off"});
    }
}

// Brings up one radio in a fixed order: parent device, interfaces, radio settings, addresses and
// bridges, daemons, WDS links. Later steps address interfaces that step 2 created, so they cannot
// move ahead of it.
void configure_single_legacy(int N)
{
    std::string radio_s = strprintf("wlan%d", N), dev_s = strprintf("wifi%d", N);
    const char *radio = radio_s.c_str(), *dev = dev_s.c_str();
    // The maximum is shared between radios and starts over at radio 0, so radios have to be
    // configured from 0 upward.
    if (N == 0)
        wifi_legacy_maxvaps = 0;
    std::string marker = strprintf("/tmp/wlan%d_configured", N);
    // A disabled radio gets its marker file too, although no interface is made for it.
    if (!strcmp(get_def(radio, "net_mode", "mixed"), "disabled")) {
        write_file(marker.c_str(), "", 0644);
        return;
    }
    std::vector<std::string> vifs = vifs_of(radio);

    // 1. The parent device.
    set_legacy_proc(dev, "pollingmode", num(radio, "pollingmode", 0, 1, 0));
    // The main interface plus its virtual ones, at least 4. If radio 0 has 6 virtual interfaces it
    // needs 7; radio 1 with 2 needs only 4 but is still given 7, because the shared maximum never
    // shrinks within a pass.
    int want = std::max(4, 1 + (int)vifs.size());
    if (want > wifi_legacy_maxvaps)
        wifi_legacy_maxvaps = want;
    set_legacy_proc(dev, "maxvaps", wifi_legacy_maxvaps);

    // 2. Interfaces: an access point first, so it takes the parent's own
    // address; the first one made carries the WDS links.
    const char *mode = get_def(radio, "mode", "ap");
    std::string first;
    bool main_first = in(mode, AP_MODES);
    if (main_first) {
        run({"wlanconfig", radio, "create", "wlandev", dev, "wlanmode", "ap"});
        first = radio;
    }
    for (const std::string &v : vifs) {
        const char *vn = v.c_str();
        const char *vmode = get_def(vn, "mode", "ap");
        if (in(vmode, AP_MODES))
            run({"wlanconfig", vn, "create", "wlandev", dev, "wlanmode", "ap"});
        else if (in(vmode, STA_MODES))
            run({"wlanconfig", vn, "create", "wlandev", dev, "wlanmode", "sta", "nosbeacon"});
        else
            run({"wlanconfig", vn, "create", "wlandev", dev, "wlanmode", "adhoc", "nosbeacon"});
        // Reached with an empty name only when the radio is no access point; the first virtual
        // interface then takes that role.
        if (first.empty())
            first = v;
        std::string mac;
        if (get_radio_hwaddr(vn, mac) == 0)
            nvram_set(key_of(vn, "hwaddr").c_str(), mac.c_str());
    }
    // A main interface that is no access point is created after the virtual ones. A station gets
    // "nosbeacon" only when virtual interfaces share the radio.
    if (!main_first) {
        if (in(mode, STA_MODES)) {
            if (!vifs.empty())
                run({"wlanconfig", radio, "create", "wlandev", dev, "wlanmode", "sta", "nosbeacon"});
            else
                run({"wlanconfig", radio, "create", "wlandev", dev, "wlanmode", "sta"});
        } else if (strcmp(mode, "wdsap_mtik") != 0) {
            run({"wlanconfig", radio, "create", "wlandev", dev, "wlanmode", "adhoc", "nosbeacon"});
        }
        if (first.empty())
            first = radio;
    }

    // 3. and 4. Operating mode, beacon, scan list, protection.
    auto netmodes = [&]() {
        // The first virtual interface gets the mode from the radio's settings, not its own, and
        // gets it before the radio does.
        if (!vifs.empty())
            set_legacy_netmode(radio, vifs[0].c_str());
        set_legacy_netmode(radio, radio);
    };
    netmodes();
    iwpriv(radio, "bintval", num_text(radio, "bcn", 1, 65535, 100));
    iwpriv(radio, "dtim_period", num_text(radio, "dtim", 1, 255, 2));
    set_wmm(radio);
    iwpriv(radio, "doth", num_text(radio, "doth", 0, 1, 0));
    set_legacy_scanlist(radio);
    netmodes();
    set_legacy_rts(radio);
    std::string mac;
    if (get_radio_hwaddr(radio, mac) == 0)
        nvram_set(key_of(radio, "hwaddr").c_str(), mac.c_str());

    // 5. Distance (acknowledgement timing).
    if (is(radio, "pollingmode", "1")) {
        set_legacy_proc(dev, "distance", 100000);
    } else {
        int d = num(radio, "distance", -1000000, 1000000, 2000);
        // A distance below 1 selects the fixed 100000 together with a dynack_count of 20. A
        // positive one, such as 2000, is written as it is after dynack_count has been set to 0.
        if (d < 1) {
            set_legacy_proc(dev, "distance", 100000);
            set_legacy_proc(dev, "dynack_count", 20);
        } else {
            set_legacy_proc(dev, "dynack_count", 0);
            set_legacy_proc(dev, "distance", d);
        }
    }

    // 6. Tunables of the parent.
    set_legacy_proc(dev, "csma", num(radio, "csma", 0, 1, 1));
    set_legacy_proc(dev, "intmit", num(radio, "intmit", -1, 100, -1));
    int immunity = num(radio, "noise_immunity", -100, 100, 4);
    // A negative value inside the accepted range becomes 4, the same as the default: -5 and an
    // out-of-range 200 both end up as 4.
    set_legacy_proc(dev, "noise_immunity", immunity < 0 ? 4 : immunity);
    set_legacy_proc(dev, "ofdm_weak_det", num(radio, "ofdm_weak_det", 0, 1, 1));
    if (isEMP(radio) && is(radio, "cardtype", "1"))
        set_legacy_proc(dev, "powerfix", 7);
    set_legacy_proc(dev, "diversity", num(radio, "diversity", 0, 1, 0));
    set_legacy_proc(dev, "rxantenna", num(radio, "rxantenna", 0, 255, 1));
    set_legacy_proc(dev, "txantenna", num(radio, "txantenna", 0, 255, 1));

    // 7. and 8. Associations, channel shift, WDS flags.
    iwpriv(radio, "maxassoc", num_text(radio, "maxassoc", 1, 65535, 256));
    // Read once from the radio and reused for its virtual interfaces below, since they share the
    // radio's channel.
    const char *shift = channel_shift(radio);
    iwpriv(radio, "channelshift", shift);
    if (in(mode, WDS_MODES))
        iwpriv(radio, "wds", "1");
    // The separate flag is written either way, while wds is only ever switched on. Mode "wdssta"
    // therefore gets wds 1 with wdssep 0, and "wdsap" gets 1 for both.
    iwpriv(radio, "wdssep", in(mode, WDS_SEPARATE) ? "1" : "0");

    // 9. The virtual interfaces.
    int channel = num(radio, "channel", 0, 70000, 0);
    for (const std::string &v : vifs) {
        const char *vn = v.c_str();
        // Only the settings of this loop are left out. The interface already exists from step 2,
        // and the later loops over vifs still reach it.
        if (is(vn, "net_mode", "disabled"))
            continue;
        const char *vmode = get_def(vn, "mode", "ap");
        iwpriv(vn, "maxassoc", num_text(vn, "maxassoc", 1, 65535, 256));
        iwpriv(vn, "channelshift", shift);
        set_legacy_scanlist(radio);
        set_legacy_rts(vn);
        iwpriv(vn, "bgscan", "0");
        // A station takes the channel of the access point it joins, so none is set for it; the
        // main interface follows the same rule further down.
        if (!in(vmode, STA_MODES))
            set_channel(vn, channel);
        set_essid(vn, get_def(vn, "ssid", "tavrel_vap"));
        iwpriv(vn, "hide_ssid", num_text(vn, "closed", 0, 1, 0));
        set_wmm(vn);
        if (num(vn, "ap_isolate", 0, 1, 0) == 1)
            iwpriv(vn, "ap_bridge", "0");
        if (in(vmode, WDS_MODES))
            iwpriv(vn, "wds", "1");
        iwpriv(vn, "addmtikie", "1");
        iwpriv(vn, "wdssep", in(vmode, WDS_SEPARATE) ? "1" : "0");
    }

    // 10. The main interface.
    const char *ssid = get_def(radio, "ssid", "tavrel");
    iwpriv(radio, "addmtikie", "1");
    if (num(radio, "ap_isolate", 0, 1, 0) == 1)
        iwpriv(radio, "ap_bridge", "0");
    // The cell address is set before the network name, and only when the setting holds a valid
    // address.
    if (!strcmp(mode, "infra")) {
        std::string cellkey = key_of(radio, "cellid");
        if (const char *cell = setting_mac(cellkey.c_str(), nullptr))
            run({"iwconfig", radio, "ap", cell});
    }
    set_essid(radio, ssid);
    iwpriv(radio, "hide_ssid", num_text(radio, "closed", 0, 1, 0));
    iwpriv(radio, "bgscan", "0");
    iwpriv(radio, "shpreamble", num(radio, "preamble", 0, 1, 1) == 1 ? "1" : "0");
    if (in(mode, STA_MODES) || !strcmp(mode, "infra"))
        set_essid(radio, ssid);
    run({"iwconfig", radio, "txpower", strprintf("%ddBm", num(radio, "txpwrdbm", 0, 60, 16))});

    // 11. and 12. Rates, filters, channel, inactivity.
    set_legacy_rates(radio, radio);
    set_legacy_netmode(radio, radio);
    set_legacy_macfilter(radio);
    for (const std::string &v : vifs)
        set_legacy_macfilter(v.c_str());
    if (!in(mode, STA_MODES))
        set_channel(radio, channel);
    iwpriv(radio, "inact_tick", num_text(radio, "inact_tick", 1, 3600, 15));
    iwpriv(radio, "inact", num_text(radio, "inact", 1, 86400, 300));

    // 13. and 14. Addresses and bridges.
    if (!strcmp(mode, "wet")) {
        ifconfig(radio, IFUP, "0.0.0.0", nullptr);
        if (!bridged(radio))
            own_address(radio);
    } else if (!strcmp(mode, "sta")) {
        if (!bridged(radio))
            own_address(radio);
    } else if (bridged(radio)) {
        ifconfig(radio, IFUP, "0.0.0.0", nullptr);
        join_bridge(radio);
        ifconfig(radio, IFUP, "0.0.0.0", nullptr);
    } else {
        own_address(radio);
    }
    for (const std::string &v : vifs) {
        const char *vn = v.c_str();
        iwpriv(vn, "inact_tick", num_text(vn, "inact_tick", 1, 3600, 15));
        iwpriv(vn, "inact", num_text(vn, "inact", 1, 86400, 300));
        // Only plain "sta" is skipped; "wdssta" goes on and can join a bridge.
        if (!strcmp(get_def(vn, "mode", "ap"), "sta"))
            continue;
        if (bridged(vn)) {
            ifconfig(vn, IFUP, "0.0.0.0", nullptr);
            join_bridge(vn);
        } else {
            own_address(vn);
        }
    }

    // 15. One daemon per interface.
    std::vector<std::string> all = {radio};
    all.insert(all.end(), vifs.begin(), vifs.end());
    for (const std::string &i : all) {
        // The trailing underscore keeps the variable from hiding the helper in(), which the next
        // line calls.
        const char *in_ = i.c_str();
        if (in(get_def(in_, "mode", "ap"), STA_MODES))
            start_legacy_supplicant(in_, nullptr);
        else
            configure_legacy_ap(in_);
    }

    // 16. WDS links on the first interface made.
    struct link {
        std::string ifname, hwaddr;
    };
    std::vector<link> links;
    // Entries are numbered from 1 to 10, with keys such as wlan0_wds1_if. One counts only if it
    // has both an interface name and an address, and an enable setting of "0" turns it off.
    for (int k = 1; k <= 10; k++) {
        std::string base = strprintf("wds%d", k);
        std::string ifkey = key_of(radio, (base + "_if").c_str());
        const char *wdsif = nvram_safe_get(ifkey.c_str());
        const char *hw = get(radio, (base + "_hwaddr").c_str());
        if (!*wdsif || is(radio, (base + "_enable").c_str(), "0") || !*hw)
            continue;
        if (parse_ifname(wdsif) != 0) {
            setting_log_bad(ifkey.c_str(), nullptr);
            continue;
        }
        if (parse_mac(hw, nullptr) != 0) {
            setting_log_bad(key_of(radio, (base + "_hwaddr").c_str()).c_str(), nullptr);
            continue;
        }
        links.push_back({wdsif, hw});
        // The link is added on the first interface made, which need not be the radio, and that
        // interface then receives the radio's rates.
        iwpriv(first.c_str(), "wds_add", hw);
        set_legacy_rates(radio, first.c_str());
    }
    // The link interfaces come up only after all links have been added, last one first.
    for (auto it = links.rbegin(); it != links.rend(); ++it)
        ifconfig(it->ifname.c_str(), IFUP, "0.0.0.0", nullptr);

    // 17. A client of an ad-hoc cell joins afresh.
    if (!strcmp(mode, "infra")) {
        // Flags of 0 take the interface down; the second of pause keeps it down for a moment
        // before it comes up again.
        ifconfig(radio, 0, "0.0.0.0", nullptr);
        sleep(1);
        ifconfig(radio, IFUP, "0.0.0.0", nullptr);
    }
    write_file(marker.c_str(), "", 0644);
}

// Takes interfaces out of the bridge and down before they are destroyed: first the WDS links, then
// the radio, then its virtual interfaces.
void deconfigure_single_legacy(int N)
{
    std::string radio = strprintf("wlan%d", N);
    // Covers wlan0.wds0 to wlan0.wds9 for radio 0, by testing which interfaces exist instead of
    // reading the settings.
    for (int i = 0; i < 10; i++) {
        std::string wds = strprintf("wlan%d.wds%d", N, i);
        if (ifexists(wds.c_str())) {
            br_del_interface("br0", wds.c_str());
            ifconfig(wds.c_str(), 0, nullptr, nullptr);
        }
    }
    if (ifexists(radio.c_str())) {
        br_del_interface("br0", radio.c_str());
        ifconfig(radio.c_str(), 0, nullptr, nullptr);
    }
    // The names are collected by probing .1 to .9 before anything is destroyed, so an interface
    // whose name has since been dropped from the vifs setting is removed as well.
    std::vector<std::string> present;
    for (int k = 1; k <= 9; k++) {
        std::string v = strprintf("%s.%d", radio.c_str(), k);
        if (ifexists(v.c_str())) {
            ifconfig(v.c_str(), 0, nullptr, nullptr);
            present.push_back(v);
        }
    }
    // Runs without a test for existence; if the radio is absent, the failure has no effect on the
    // virtual interfaces destroyed next.
    run({"wlanconfig", radio, "destroy"});
    for (const std::string &v : present)
        run({"wlanconfig", v, "destroy"});
}
