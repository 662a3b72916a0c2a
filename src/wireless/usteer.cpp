// Band steering: the message bus daemon, the steering daemon and its
// configuration, one JSON object handed over the bus as one argument (no
// shell ever sees it, so an SSID with quotes or '%' arrives as it is).
#include "wireless.h"
#include "wl_settings.h"

#include "nvram.h"
#include "quote.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

#include <cstring>

namespace {

// One scalar of the configuration: its JSON name, the setting it is read from, the default, and
// whether it is written as true or false instead of a number. A plain on/off value needs flag set,
// or the text carries 0 or 1.
struct member {
    const char *name;
    const char *setting;
    int def;
    bool flag;
};

// In the order of the JSON text.
const member MEMBERS[] = {
    {"debug_level", "usteer_debug_level", 1, false},
    {"ipv6", "usteer_ipv6", 0, true},
    {"local_mode", "usteer_local_mode", 0, true},
    {"sta_block_timeout", "usteer_sta_block_timeout", 30000, false},
    {"local_sta_timeout", "usteer_local_sta_timeout", 120000, false},
    {"local_sta_update", "usteer_local_sta_update", 1000, false},
    {"max_neighbor_reports", "usteer_max_neighbor_reports", 6, false},
    {"max_retry_band", "usteer_max_retry_band", 6, false},
    {"seen_policy_timeout", "usteer_seen_policy_timeout", 30000, false},
    {"measurement_report_timeout", "usteer_measurement_report_timeout", 120000, false},
    {"load_balancing_threshold", "usteer_load_balancing_threshold", 0, false},
    {"band_steering_threshold", "usteer_band_steering_threshold", 0, false},
    {"remote_update_interval", "usteer_remote_update_interval", 1000, false},
    {"remote_node_timeout", "usteer_remote_node_timeout", 50, false},
    {"assoc_steering", "usteer_assoc_steering", 0, true},
    {"min_connect_snr", "usteer_min_connect_snr", 0, false},
    {"min_snr", "usteer_min_snr", 15, false},
    {"min_snr_kick_delay", "usteer_min_snr_kick_delay", 5000, false},
    {"steer_reject_timeout", "usteer_steer_reject_timeout", 60000, false},
    {"roam_process_timeout", "usteer_roam_process_timeout", 5000, false},
    {"roam_scan_snr", "usteer_roam_scan_snr", 20, false},
    {"roam_scan_tries", "usteer_roam_scan_tries", 6, false},
    {"roam_scan_timeout", "usteer_roam_scan_timeout", 60000, false},
    {"roam_scan_interval", "usteer_roam_scan_interval", 15000, false},
    {"roam_trigger_snr", "usteer_roam_trigger_snr", 15, false},
    {"roam_trigger_interval", "usteer_roam_trigger_interval", 180000, false},
    {"roam_kick_delay", "usteer_roam_kick_delay", 100, false},
    {"signal_diff_threshold", "usteer_signal_diff_threshold", 12, false},
    {"initial_connect_delay", "usteer_initial_connect_delay", 0, false},
    {"load_kick_enabled", "usteer_load_kick_enabled", 0, true},
    {"load_kick_threshold", "usteer_load_kick_threshold", 75, false},
    {"load_kick_delay", "usteer_load_kick_delay", 10000, false},
    {"load_kick_min_clients", "usteer_load_kick_min_clients", 10, false},
    {"load_kick_reason_code", "usteer_load_kick_reason_code", 5, false},
    {"band_steering_interval", "usteer_band_steering_interval", 120000, false},
    {"band_steering_min_snr", "usteer_band_steering_min_snr", 20, false},
    {"link_measurement_interval", "usteer_link_measurement_interval", 30000, false},
    {"budget_5ghz", "usteer_budget_5ghz", 5, false},
    {"prefer_5ghz", "usteer_prefer_5ghz", 0, true},
    {"prefer_he", "usteer_prefer_he", 0, true},
};

// One range for all members, wide enough to leave their values alone; it does not express what is
// sensible for a single one.
const int NUM_MIN = -1000000000, NUM_MAX = 1000000000;

// Only the exact text "1" counts as on; an empty or different value is off.
bool on(const char *ifname, const char *name)
{
    return wlset::is(ifname, name, "1");
}

bool disabled(const char *ifname, const char *name)
{
    return wlset::is(ifname, name, "disabled");
}

// Waits (bounded) until hostapd's bus object of the interface is there.
void wait_for(const std::string &object)
{
    // ubus gives up by itself after 10 seconds, below the 15 passed to _evalpid. The outcome is
    // not reported, so callers go on even when the object never appeared.
    const char *argv[] = {"ubus", "-t", "10", "wait_for", object.c_str(), nullptr};
    _evalpid(argv, nullptr, 15, nullptr);
}

// Starts a daemon that stays in the foreground without waiting for it.
void start_background(const char *const argv[])
{
    pid_t pid = 0;
    _log_evalpid(argv, nullptr, 0, &pid);
}

} // namespace

// Entries are stored already quoted, and the comparison is between quoted forms, so the list can
// be pasted into the JSON as it is. An SSID shared by two radios appears once, at its first
// position.
void usteer_add_ssid(std::vector<std::string> &list, const char *ssid)
{
    std::string q = json_quote(ssid);
    for (const std::string &e : list)
        if (e == q)
            return;
    list.push_back(q);
}

// Builds the object by hand. The fixed "syslog" member comes first, so each table member can start
// with a comma: min_snr at its default adds ,"min_snr": 15.
std::string usteer_config_text(const std::vector<std::string> &list)
{
    std::string out = "{\"syslog\": true";
    for (const member &m : MEMBERS) {
        int v = setting_int(m.setting, NUM_MIN, NUM_MAX, m.def);
        // The steering daemon's own IPv6 switch counts only while IPv6 is enabled on the system;
        // otherwise false is written whatever the setting says.
        if (!strcmp(m.name, "ipv6") && !nvram_match("ipv6_enable", "1"))
            v = 0;
        if (m.flag)
            strcatf(out, ",\"%s\": %s", m.name, v ? "true" : "false");
        else
            strcatf(out, ",\"%s\": %d", m.name, v);
    }
    std::string ssids;
    // The comma goes before each entry except the first, since JSON allows none at the end.
    for (size_t i = 0; i < list.size(); i++) {
        if (i)
            ssids += ",";
        ssids += list[i];
    }
    // The SSIDs are passed as an argument and not as part of the format, so a '%' in a name is
    // copied unchanged.
    strcatf(out,
            ",\"interfaces\": [ \"br0\" ],\"ssid_list\": [ %s],\"event_log_types\": "
            "[\"auth_req_deny\",\"assoc_req_deny\",\"load_kick_client\",\"signal_kick\" ] } ",
            ssids.c_str());
    return out;
}

// The bus daemon has to run before start_usteer, whose waits and configuration call all go through
// it.
int start_ubus(void)
{
    const char *argv[] = {"ubusd", nullptr};
    start_background(argv);
    return 0;
}

int start_usteer(void)
{
    // Without hostapd there are no bus objects to wait for, so nothing is started. This and the
    // other early exits return 0 as well.
    if (pidof("hostapd") < 1)
        return 0;
    std::vector<std::string> list;
    int count = getdevicecount();
    for (int i = 0; i < count; i++) {
        std::string rs = strprintf("wlan%d", i);
        const char *r = rs.c_str();
        // Steering needs both 802.11k and 802.11v. A radio that lacks one, or is disabled, also
        // takes its virtual interfaces out.
        if (disabled(r, "net_mode") || disabled(r, "mode") || !on(r, "80211k") || !on(r, "80211v"))
            continue;
        // The radio's own usteer switch decides only about its own SSID; the virtual interfaces
        // below are still considered when it is off.
        if (on(r, "usteer")) {
            wait_for(strprintf("hostapd.%s", r));
            usteer_add_ssid(list, wlset::get(r, "ssid"));
        }
        std::string v;
        foreach(v, wlset::get(r, "vifs"), next) {
            const char *vn = v.c_str();
            if (parse_ifname(vn) != 0 || disabled(vn, "mode") || !on(vn, "80211k") || !on(vn, "80211v") ||
                !on(vn, "usteer"))
                continue;
            // Each interface is waited for in turn, so every missing object can add about 10
            // seconds to the start.
            wait_for(strprintf("hostapd.%s", vn));
            usteer_add_ssid(list, wlset::get(vn, "ssid"));
        }
    }
    // No interface takes part, so the steering daemon is not started at all.
    if (list.empty())
        return 0;
    std::string json = usteer_config_text(list);
    const char *daemon[] = {"usteerd", "-i", "br0", "-s", "-v", "1", nullptr};
    start_background(daemon);
    // The daemon was started in the background and takes its configuration over the bus, so
    // set_config has to wait until its object is registered.
    wait_for("usteer");
    // The array only points into json, which must stay unchanged until the call has returned.
    const char *call[] = {"ubus", "call", "usteer", "set_config", json.c_str(), nullptr};
    _evalpid(call, nullptr, 15, nullptr);
    // With debugging on, the text that was sent is also kept in a file for inspection.
    if (nvram_match("usteer_debug", "1"))
        write_file("/tmp/usteer.json", json, 0644);
    return 0;
}
