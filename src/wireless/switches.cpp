// Small wireless services around the bring-up: radio switches, the radio
// timer, virtual interfaces up and down, mesh parameters, the VHT
// capability text, the security lamps and the wireless daemon wland.
#include "wireless.h"
#include "wl_settings.h"

#include "nvram.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace wlset;

namespace {

const int WIFI_DEBUG = 3; // "debug_classes" bit 3, as the radio bring-up

void trace(const char *what, const char *fn)
{
    yl_debug(WIFI_DEBUG, "mac80211: %s %s", what, fn);
}

void run(const std::vector<std::string> &words) { eval_words(words); }

// The usable names of `wlanN_vifs` (79 characters at most each).
std::vector<std::string> vifs_of(int radio)
{
    std::vector<std::string> out;
    std::string key = strprintf("wlan%d_vifs", radio), v;
    // A name that is too long or not a valid interface name is logged and left out, so callers can
    // use the result without checking it again.
    foreach(v, nvram_safe_get(key.c_str()), next) {
        if (v.size() <= 79 && parse_ifname(v.c_str()) == 0)
            out.push_back(v);
        else
            setting_log_bad(key.c_str(), v.c_str());
    }
    return out;
}

// name serves twice, as the suffix of the setting ("wlan0_mesh_ttl") and as the word given to iw.
// An entry must therefore keep the spelling iw expects, however odd it looks.
struct mesh_param {
    const char *name;
    int def;
};

const mesh_param MESH_PARAMS[] = {
    {"mesh_fwding", 1},
    {"mesh_retry_timeout", 100},
    {"mesh_confirm_timeout", 100},
    {"mesh_holding_timeout", 100},
    {"mesh_max_peer_links", 3},
    {"mesh_max_retries", 3},
    {"mesh_ttl", 5},
    {"mesh_element_ttl", 3},
    {"mesh_auto_open_plinks", 1},
    {"mesh_hwmp_max_preq_retries", 2},
    {"mesh_path_refresh_time", 1000},
    {"mesh_min_discovery_timeout", 100},
    {"mesh_hwmp_active_path_timeout", 5000},
    {"mesh_hwmp_preq_min_interval", 10},
    {"mesh_hwmp_net_diameter_traversal_time", 50},
    {"mesh_hwmp_rootmode", 0},
    {"mesh_hwmp_rann_interval", 5000},
    {"mesh_gate_announcements", 0},
    {"mesh_sync_offset_max_neighor", 10},
    {"mesh_rssi_threshold", -80},
    {"mesh_hwmp_active_path_to_root_timeout", 6000},
    {"mesh_hwmp_confirmation_interval", 5000},
    {"mesh_power_mode", 0}, // a text, "active" by default
    {"mesh_awake_window", 10},
    {"mesh_plink_timeout", 0},
    {"mesh_nolearn", 1},
    {"mesh_connected_to_gate", 0},
    {"mesh_connected_to_as", 0},
};

// The nullptr ends the list for akm_has_any; new entries go before it.
const char *const SECURE[] = {"psk", "psk2", "psk3", "owe", "psk2-sha256", "wpa", "wpa2", "wpa3",
                              "wpa3-128", "wpa3-192", "wpa2-sha256", "wpa2-sha384", nullptr};

// "wep" is not in SECURE and is compared with the whole setting; any other value is looked up
// through the list.
bool secured(const char *ifname)
{
    const char *akm = get(ifname, "akm");
    return !strcmp(akm, "wep") || akm_has_any(akm, SECURE);
}

} // namespace

// ---- Radio switches ----------------------------------------------------------------------

int start_radio_off(void) { radio_off(-1); return 0; }
// The numbered variants fix the radio index because a service entry takes no argument. They exist
// for radios 0 to 2.
int start_radio_off_0(void) { radio_off(0); return 0; }
int start_radio_off_1(void) { radio_off(1); return 0; }
int start_radio_off_2(void) { radio_off(2); return 0; }
int start_radio_on(void) { radio_on(-1); return 0; }
int start_radio_on_0(void) { radio_on(0); return 0; }
int start_radio_on_1(void) { radio_on(1); return 0; }
int start_radio_on_2(void) { radio_on(2); return 0; }

// ---- Radio timer and wland ---------------------------------------------------------------

int start_radio_timer(void)
{
    // Nothing is started when all three timers are "0", nor when all three radios are disabled.
    // The two tests are separate: one timer that is not "0" and one radio that is not disabled are
    // enough, and need not belong to the same radio.
    if (nvram_match("radio0_timer_enable", "0") && nvram_match("radio1_timer_enable", "0") &&
        nvram_match("radio2_timer_enable", "0"))
        return 0;
    if (nvram_match("wlan0_net_mode", "disabled") && nvram_match("wlan1_net_mode", "disabled") &&
        nvram_match("wlan2_net_mode", "disabled"))
        return 0;
    log_eval_va("radio_timer", nullptr);
    return 0;
}

int start_wland(void)
{
    // Stopping first makes a second call a restart instead of leaving two daemons running.
    stop_wland();
    log_eval_va("wland", nullptr);
    return 0;
}

// ---- Virtual interfaces ------------------------------------------------------------------

int start_vifs(void)
{
    // The return value is the number of radios, not of interfaces brought up, and failures do not
    // show in it.
    int count = getdevicecount();
    for (int i = 0; i < count; i++) {
        for (const std::string &v : vifs_of(i)) {
            const char *vn = v.c_str();
            // Runs before the mode test, so station interfaces get their MAC filter too.
            set_legacy_macfilter(vn);
            // A station interface is neither brought up nor bridged here. A mode that is not set
            // counts as "ap" and goes on.
            if (!strcmp(nvram_default_get(key_of(vn, "mode").c_str(), "ap"), "sta"))
                continue;
            if (setting_int(key_of(vn, "bridged").c_str(), 0, 1, 1) == 1) {
                // A bridged interface comes up without an address of its own and then joins its
                // bridge. With no valid bridge name it stays up but unattached.
                ifconfig(vn, IFUP, "0.0.0.0", nullptr);
                std::string buf;
                const char *br = getBridge(vn, buf);
                if (br && parse_ifname(br) == 0)
                    br_add_interface(br, vn);
            } else {
                // Not bridged, so it gets its own MTU, queue length, address and netmask.
                own_address(vn);
            }
        }
    }
    return count;
}

int stop_vifs(void)
{
    int count = getdevicecount();
    // Flags of 0, without IFUP, take the interface down. Bridge membership is not touched here.
    for (int i = 0; i < count; i++)
        for (const std::string &v : vifs_of(i))
            ifconfig(v.c_str(), 0, nullptr, nullptr);
    return 0;
}

// ---- Mesh parameters ----------------------------------------------------------------------

void set_mesh_params(const char *ifname)
{
    trace("start", "set_mesh_params");
    // With an invalid interface name only the two trace lines are written.
    if (parse_ifname(ifname) == 0) {
        for (const mesh_param &p : MESH_PARAMS) {
            std::string key = key_of(ifname, p.name), value;
            // The one parameter with a text value. It takes its default from the call below, so
            // the 0 in its table entry is not used.
            if (!strcmp(p.name, "mesh_power_mode")) {
                static const char *const modes[] = {"active", "light", "deep", nullptr};
                value = setting_choice(key.c_str(), modes, "active");
            } else {
                // The range is wide and includes negative numbers, which mesh_rssi_threshold with
                // its -80 needs. Finer limits are left to iw.
                value = strprintf("%d", setting_int(key.c_str(), -1000000000, 1000000000, p.def));
            }
            // One iw call per parameter. The loop does not look at the outcome, so a parameter
            // that is refused does not keep the later ones from being set.
            run({"iw", "dev", ifname, "set", "mesh_param", p.name, value});
        }
    }
    trace("leave", "set_mesh_params");
}

int mesh_params_main(int, char **)
{
    trace("start", "mesh_params_main");
    int count = getdevicecount();
    for (int i = 0; i < count; i++) {
        std::string rs = strprintf("wlan%d", i);
        const char *r = rs.c_str();
        // A disabled radio is skipped together with its virtual interfaces, and without the wait.
        if (is(r, "net_mode", "disabled") || is(r, "mode", "disabled"))
            continue;
        // The interfaces come up behind the daemons: give them the time.
        sleep(3);
        if (is(r, "mode", "mesh"))
            set_mesh_params(r);
        // Virtual interfaces are looked at whatever the radio's own mode is; a mesh interface may
        // sit on an access point radio.
        for (const std::string &v : vifs_of(i)) {
            const char *vn = v.c_str();
            if (is(vn, "mode", "mesh") && !is(vn, "net_mode", "disabled"))
                set_mesh_params(vn);
        }
    }
    trace("leave", "mesh_params_main");
    return 0;
}

// ---- VHT capabilities ---------------------------------------------------------------------

int vhtcaps_main(int argc, char **argv)
{
    // Also the guard for argv[1], which becomes part of setting names below.
    if (argc < 2 || parse_ifname(argv[1]) != 0) {
        fprintf(stderr, "usage: vhtcaps <interface>\n");
        return 1;
    }
    const char *ifname = argv[1];
    int w = wifi_width_code(get(ifname, "channelbw"));
    std::string caps;
    // The first width flag covers all wide modes, the other two single one out: 80 gives true,
    // false, false; 160 gives true, true, false; 8080 gives true, false, true.
    mac80211_get_vhtcaps(ifname, setting_int(key_of(ifname, "shortgi").c_str(), 0, 1, 1),
                         w == 80 || w == 160 || w == 8080, w == 160, w == 8080, is(ifname, "subf", "1"),
                         is(ifname, "mubf", "1"), caps);
    printf("%s: caps = %s\n", argv[0], caps.c_str());
    return 0;
}

// ---- Security lamps ------------------------------------------------------------------------

int start_ses_led_control(void)
{
    // Both lamps go off first, and the loop only ever turns one on. A lamp thus stays dark when
    // its radio is disabled, missing or unsecured.
    led_control(LED_SEC0, LED_OFF);
    led_control(LED_SEC1, LED_OFF);
    static const char *const ap_modes[] = {"ap", "wdsap", "wdsap_mtik", "apup", nullptr};
    int count = getdevicecount();
    for (int i = 0; i < count; i++) {
        std::string rs = strprintf("wlan%d", i);
        const char *r = rs.c_str();
        if (is(r, "net_mode", "disabled"))
            continue;
        // Only the first two radios have a lamp; a third is examined but shows nothing.
        int lamp = i == 0 ? LED_SEC0 : i == 1 ? LED_SEC1 : -1;
        bool lit = false;
        int mode = -1;
        // mode starts at -1, so the test below holds only when the radio's mode is one of the
        // access point modes. A secured client radio does not light the lamp by itself.
        parse_choice(get(r, "mode"), ap_modes, &mode);
        if (mode >= 0 && secured(r))
            lit = true;
        // One secured virtual interface is enough to light the radio's lamp, and its own mode is
        // not asked for.
        for (const std::string &v : vifs_of(i))
            if (secured(v.c_str()))
                lit = true;
        if (lit && lamp >= 0)
            led_control(lamp, LED_ON);
    }
    return 0;
}
