// Radio bring-up and tear-down: every radio from the highest index down,
// one hostapd for all access points, the station supplicants, transmit
// power, bridging, WDS links and the second wireless bridge.
//
// Commands run from argument vectors; interface names read from settings
// (virtual interfaces, WDS links) are checked before they reach a command
// or a path, and one bad name only leaves its own interface out. Values for
// debugfs files are written in-process.
#include "wireless.h"
#include "wl_settings.h"

#include "core.h"
#include "lan.h"
#include "nvram.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

// Rebuilds the wireless setup from stored settings: configure_wifi first tears everything down,
// then sets up radio after radio. Each mac80211 radio gets its interfaces and daemon
// configuration, and adds its access-point file to one shared list. hostapd is launched from that
// list once, and only afterwards do the remaining stations, bridges, WDS links and addresses
// follow, because they need existing interfaces and in part a running hostapd. Legacy radios are
// handed to their own functions and add nothing to the list. A marker file, /tmp/wlanN_configured,
// is removed at teardown and written again once a mac80211 radio has been handled.
int wifi_legacy_maxvaps = 0;

using namespace wlset;

namespace {

const char TAG[] = "wireless";
const int WIFI_DEBUG = 3; // "debug_classes" bit 3, as the access-point file

// Fills in a default without touching a stored choice: a key that nvram_get finds keeps its value.
void seed(const char *key, const char *value)
{
    if (!nvram_get(key))
        nvram_set(key, value);
}

// Walks the set up to its null pointer, so every table passed here must end in nullptr. The
// comparison is exact: "wdsap" does not match "ap".
bool in(const char *v, const char *const *set)
{
    for (const char *const *s = set; *s; s++)
        if (!strcmp(v, *s))
            return true;
    return false;
}

void trace(const char *what, const char *fn)
{
    yl_debug(WIFI_DEBUG, "mac80211: %s %s", what, fn);
}

// Appends the null pointer that ends an argument vector, so callers list only the words. Only
// pointers are stored, not text, so strings built for a call must live until it returns; callers
// keep them in locals for that reason.
int run(std::initializer_list<const char *> words)
{
    std::vector<const char *> argv(words);
    argv.push_back(nullptr);
    return _evalpid(argv.data(), nullptr, 0, nullptr);
}

int log_run(const std::vector<std::string> &words) { return log_eval_words(words); }

// A virtual-interface or link name from the settings, checked once.
bool usable_name(const std::string &name, const char *setting)
{
    // The log names the setting and not the rejected text. Callers go on to the next entry when
    // this returns false.
    if (parse_ifname(name.c_str()) == 0)
        return true;
    yl_loginfo(TAG, "malformed entry of %s skipped", setting);
    return false;
}

const char *const STA_MODES[] = {"sta", "wdssta", "wdssta_mtik", "wet", "infra", "mesh", "tdma", nullptr};
const char *const AP_MODES[] = {"ap", "wdsap", "wdsap_mtik", nullptr};

std::string phy_name(int phy)
{
    return strprintf("phy%d", phy);
}

// iw takes power in hundredths of a dBm, hence the factor: a setting of 16 gives "1600". The same
// helper serves the phy and the interface commands, so both get the same value.
std::string txpower_mbm(const char *ifname)
{
    return strprintf("%d", num(ifname, "txpwrdbm", 0, 60, 16) * 100);
}

// Each result is one complete option word: B sends the supplicant to the background, s logs to
// syslog and each d raises the verbosity. Any value other than 1, 2 or 3 runs without debug
// output. The results are literals, so callers may keep the pointer.
const char *supplicant_debug(const char *ifname)
{
    const char *d = get(ifname, "wpa_debug");
    if (!strcmp(d, "1"))
        return "-Bds";
    if (!strcmp(d, "2"))
        return "-Bdds";
    if (!strcmp(d, "3"))
        return "-Bddds";
    return "-B";
}

// The interface's bridge, when it is a usable name.
bool bridge_of(const char *ifname, std::string &out)
{
    std::string buf;
    const char *br = getBridge(ifname, buf);
    if (!br || parse_ifname(br) != 0)
        return false;
    // The name is copied out because br may point into buf, which ends with this function. When
    // the result is false, out has not been changed.
    out = br;
    return true;
}

// Brings the interface up without an address, then adds it to its bridge. With no usable bridge
// name it is still up, just not a member. configure_wifi asks for the second bring-up on main
// interfaces and not on virtual ones.
void join_bridge(const char *ifname, bool twice)
{
    ifconfig(ifname, IFUP, "0.0.0.0", nullptr);
    std::string br;
    if (bridge_of(ifname, br))
        br_add_interface(br.c_str(), ifname);
    if (twice)
        ifconfig(ifname, IFUP, "0.0.0.0", nullptr);
}

// The virtual interface a station radio serves hostapd through: the first
// enabled access point among `wlanN_vifs`, else the last enabled one; its
// index (1, 2, ...) or 0 when none is enabled.
int steered_vif(const char *radio)
{
    int k = 0, found = 0;
    std::string v;
    foreach(v, get(radio, "vifs"), next) {
        // Skipped entries are counted too, so the result is the position in the setting, the same
        // index configure_single_mac80211 passes to write_ap_config. For three entries that are
        // disabled, sta and ap, found goes from 0 to 2 to 3 and the loop stops there. Without the
        // ap entry the result would be 2.
        k++;
        if (parse_ifname(v.c_str()) != 0 || is(v.c_str(), "net_mode", "disabled") || is(v.c_str(), "mode", "disabled"))
            continue;
        found = k;
        if (in(get(v.c_str(), "mode"), AP_MODES))
            break;
    }
    return found;
}

// The file really holds a radio header: anything else would stop the one
// hostapd of every radio.
bool ap_file_ready(const std::string &path)
{
    std::string text;
    if (read_file(path.c_str(), text) <= 0)
        return false;
    // The compared text is exactly 15 characters including the line end, so a longer driver name
    // on the first line does not match. A shorter file fails as well.
    return text.compare(0, 15, "driver=nl80211\n") == 0;
}

// The only place that extends the list for hostapd. A radio that fails the check loses its access
// points, while the others still start.
void add_ap_file(std::vector<std::string> &list, int radio)
{
    std::string path = strprintf("/tmp/wlan%d_hostap.conf", radio);
    if (ap_file_ready(path))
        list.push_back(path);
    else
        yl_loginfo(TAG, "wlan%d: no access-point configuration written, left out of hostapd", radio);
}

// The station supplicant of a main interface.
void start_station(const char *ifname, const char *debug, bool bridged, int steer)
{
    // The words are collected as strings because several are built here. The pid file and
    // configuration file names both derive from ifname, so two radios never share them.
    std::vector<std::string> w = {"wpa_supplicant", "-P", strprintf("/var/run/%s_wpa_supplicant.pid", ifname)};
    std::string br;
    // A missing or malformed bridge name only drops the -b option; the supplicant still starts.
    if (bridged && bridge_of(ifname, br)) {
        w.push_back("-b");
        w.push_back(br);
    }
    w.push_back(debug);
    w.push_back("-Dnl80211");
    w.push_back(std::string("-i") + ifname);
    // A positive steer names the hostapd control socket of one virtual interface: wlan0 with 2
    // gives /var/run/hostapd/wlan0.2. That socket exists only once hostapd runs, so callers pass 0
    // before the launch.
    if (steer > 0) {
        w.push_back("-H");
        w.push_back(strprintf("/var/run/hostapd/%s.%d", ifname, steer));
    }
    w.push_back("-c");
    w.push_back(strprintf("/tmp/%s_wpa_supplicant.conf", ifname));
    log_run(w);
}

void set_compression(const char *ifname)
{
    static const char *const algs[] = {nullptr, "lzo", "lzma", "lz4", "zstd"};
    // The setting doubles as the index into algs, so 3 selects lz4. Entry 0 is a null pointer and
    // must not reach the command, which the lower bound of 1 ensures; 0 switches compression off
    // explicitly.
    int fc = num(ifname, "fc", 0, 4, 0);
    if (fc >= 1 && fc <= 4) {
        std::string th = strprintf("%d", num(ifname, "fc_th", 0, 65535, 512));
        run({"iw", "dev", ifname, "set", "compr", algs[fc], th.c_str()});
    } else {
        run({"iw", "dev", ifname, "set", "compr", "off"});
    }
}

// Decides who joins the mesh. With a psk the mesh id is left off the iw command and joining is
// left to the supplicant; otherwise iw receives the id. An unset key reads as "disabled", which is
// an open mesh.
bool mesh_with_psk(const char *ifname)
{
    const char *akm = nvram_default_get(key_of(ifname, "akm").c_str(), "disabled");
    return strhas(akm, "psk") || strhas(akm, "psk2") || strhas(akm, "psk3");
}

// The regulatory domain of the whole device: a change through a second
// country, since the kernel ignores a request for the domain it has.
void set_regdomain(void)
{
    // Only the setting of radio 0 is read, whichever radios are present. A country name without a
    // known code falls back to "DE". Waiting after each request keeps the second from overtaking
    // the first.
    const char *iso = getIsoName(nvram_default_get("wlan0_regdomain", "UNITED_STATES"));
    const char *code = iso ? iso : "DE";
    run({"iw", "reg", "set", "PA"});
    wifi_regdomain_wait("PA", 2000);
    run({"iw", "reg", "set", code});
    wifi_regdomain_wait(code, 2000);
}

// Sets up one radio before hostapd runs: phy options, interfaces, configuration files, then either
// an entry in list or a supplicant started at once. The order matters, since the address, distance
// and compression steps need the interfaces added earlier.
void configure_single_mac80211(int N, std::vector<std::string> &list)
{
    std::string radio_s = strprintf("wlan%d", N);
    const char *radio = radio_s.c_str();
    // configure_wifi counts down, so radio 0 comes last and this reset happens after the higher
    // radios have been handled.
    if (N == 0)
        wifi_legacy_maxvaps = 0;
    if (N == 0)
        led_control(LED_SEC0, LED_OFF);
    else if (N == 1)
        led_control(LED_SEC1, LED_OFF);
    int P = mac80211_get_phy_idx(N);
    std::string phy = phy_name(P);
    trace("start", "configure_single_ath9k");
    fprintf(stderr, "ath9k configure_single: phy%d wlan%d\n", P, N);

    const char *netmode = get_def(radio, "net_mode", "mixed");
    // Only the first two radios have a LED; -1 keeps the others away from led_control.
    int radio_led = N == 0 ? LED_WLAN0 : N == 1 ? LED_WLAN1 : -1;
    if (radio_led >= 0)
        led_control(radio_led, LED_OFF);
    bool enabled = strcmp(netmode, "disabled") != 0;
    if (enabled && P >= 0) {
        if (radio_led >= 0)
            led_control(radio_led, LED_ON);
        const char *qam = is(radio, "turbo_qam", "1") ? "1" : "0";
        if (is_mt76(radio))
            writevaproc(qam, "/sys/kernel/debug/ieee80211/%s/mt76/turboqam", phy.c_str());
        writevaproc(qam, "/sys/kernel/debug/ieee80211/%s/turboqam", phy.c_str());

        // Antennas: a request beyond what the radio has keeps what it has,
        // and the settings are corrected to the masks in use.
        uint32_t rx = (uint32_t)mac80211_get_avail_rx_antenna(radio);
        uint32_t tx = (uint32_t)mac80211_get_avail_tx_antenna(radio);
        std::string rxkey = key_of(radio, "rxantenna"), txkey = key_of(radio, "txantenna");
        // Both masks must be set, otherwise the available ones are used unchanged. With 3
        // available and 7 requested for transmit, tx stays 3 and correct becomes true; a request
        // of 1 is taken as it is. A correction writes both keys, so the stored pair matches what
        // is applied.
        if (*nvram_safe_get(rxkey.c_str()) && *nvram_safe_get(txkey.c_str())) {
            bool correct = false;
            int rtx = setting_int(txkey.c_str(), 0, 255, (int)tx);
            int rrx = setting_int(rxkey.c_str(), 0, 255, (int)rx);
            if ((uint32_t)rtx <= tx)
                tx = (uint32_t)rtx;
            else
                correct = true;
            if ((uint32_t)rrx <= rx)
                rx = (uint32_t)rrx;
            else
                correct = true;
            if (correct) {
                nvram_seti(txkey.c_str(), (int)tx);
                nvram_seti(rxkey.c_str(), (int)rx);
            }
        }
        // This comes before any interface is added here, because mac80211 refuses new antenna
        // masks once the device is running.
        mac80211_set_antennas(radio, tx, rx);

        // The main interface.
        const char *mode = get_def(radio, "mode", "ap");
        bool adhoc = false;
        static const char *const managed[] = {"ap", "apup", "wdsap", "sta", "wet", nullptr};
        int chan = num(radio, "channel", 0, 70000, 0);
        std::string chan_s = strprintf("%d", chan);
        if (in(mode, managed)) {
            run({"iw", phy.c_str(), "interface", "add", radio, "type", "managed"});
        } else if (!strcmp(mode, "wdsap_mtik")) {
            run({"iw", phy.c_str(), "interface", "add", radio, "type", "managed", "mtikwds", "on"});
        } else if (!strcmp(mode, "wdssta")) {
            run({"iw", phy.c_str(), "interface", "add", radio, "type", "managed", "4addr", "on", "mtikwds", "off"});
        } else if (!strcmp(mode, "wdssta_mtik")) {
            run({"iw", phy.c_str(), "interface", "add", radio, "type", "managed", "4addr", "on", "mtikwds", "on"});
        } else {
            // Mesh becomes a mesh point; the modes left over, such as infra and tdma, become ibss.
            bool mesh = !strcmp(mode, "mesh");
            const char *ssid = get(radio, "ssid");
            const char *ht = gethtmode(radio);
            int sign = 0, offset = 0;
            get_channeloffset(radio, &sign, &offset);
            // chan is a frequency in MHz and offset counts steps of 5 MHz. A control frequency of
            // 5180 with offset 6 gives the centre 5210, the middle of an 80 MHz block. NOHT and HT
            // modes go without it, as iw works out their centre from the mode word.
            std::string centre = strprintf("%d", chan + 5 * offset);
            bool plain = !strcmp(ht, "NOHT") || !strncmp(ht, "HT", 2);
            if (mesh) {
                if (mesh_with_psk(radio))
                    run({"iw", phy.c_str(), "interface", "add", radio, "type", "mp"});
                else
                    run({"iw", phy.c_str(), "interface", "add", radio, "type", "mp", "mesh_id", ssid});
                if (plain)
                    run({"iw", "dev", radio, "set", "freq", chan_s.c_str(), ht});
                else
                    run({"iw", "dev", radio, "set", "freq", chan_s.c_str(), ht, centre.c_str()});
            } else {
                run({"iw", phy.c_str(), "interface", "add", radio, "type", "ibss"});
                // An ibss join is rejected on an interface that is down, so it is brought up
                // first. The mesh branch only sets the frequency and needs no such step.
                ifconfig(radio, IFUP, nullptr, nullptr);
                if (plain)
                    run({"iw", "dev", radio, "ibss", "join", ssid, chan_s.c_str(), ht});
                else
                    run({"iw", "dev", radio, "ibss", "join", ssid, chan_s.c_str(), ht, centre.c_str()});
                adhoc = true;
            }
        }

        // The address can be read only now that the interface exists. It is stored once, before a
        // cloned address may be applied below, so the setting keeps the radio's own address.
        if (!*get(radio, "hwaddr")) {
            std::string mac;
            if (get_radio_hwaddr(radio, mac) == 0)
                nvram_set(key_of(radio, "hwaddr").c_str(), mac.c_str());
        }
        int dist = num(radio, "distance", -1, 1000000, 2000);
        // Both 0 and -1 select the automatic distance; from 1 upwards the number is passed on.
        std::string dist_s = dist < 1 ? "auto" : strprintf("%d", dist);
        run({"iw", "phy", phy.c_str(), "set", "distance", dist_s.c_str()});
        run({"iw", "dev", radio, "set", "power_save", "off"});
        setRTS(radio);

        // The role of the main interface, then the virtual interfaces.
        bool station_flag = false;
        // Passing 1 to write_ap_config marks the first access-point section of the radio, and the
        // last argument is the position, 0 being the main interface. A station radio has no such
        // section yet, so station_flag hands that part to its first virtual interface.
        if (!in(mode, STA_MODES)) {
            write_ap_config(N, 1, 0);
        } else {
            const char *clone = !strcmp(mode, "sta") ? "def_hwaddr" : "def_whwaddr";
            const char *addr = nvram_safe_get(clone);
            // An empty or all-zero address counts as no clone. Plain stations and the other client
            // modes read different keys. A malformed one is logged and the interface keeps its
            // address.
            if (nvram_matchi("mac_clone_enable", 1) && *addr && strcmp(addr, "00:00:00:00:00:00") != 0) {
                if (parse_mac(addr, nullptr) == 0)
                    set_hwaddr(radio, addr);
                else
                    yl_loginfo(TAG, "malformed setting %s ignored", clone);
            }
            write_sta_config(radio, adhoc);
            station_flag = true;
        }
        int k = 0;
        std::string v;
        std::string vifs_key = key_of(radio, "vifs");
        foreach(v, get(radio, "vifs"), next) {
            // Counted before the checks, so a skipped entry still uses up its number and later
            // interfaces keep the index steered_vif will compute.
            k++;
            if (!usable_name(v, vifs_key.c_str()))
                continue;
            const char *vn = v.c_str();
            if (is(vn, "mode", "disabled"))
                continue;
            if (is(vn, "mode", "mesh")) {
                if (mesh_with_psk(vn))
                    run({"iw", phy.c_str(), "interface", "add", vn, "type", "mp"});
                else
                    run({"iw", phy.c_str(), "interface", "add", vn, "type", "mp", "mesh_id", get(vn, "ssid")});
                write_sta_config(vn, 0);
            } else {
                // On a station radio with two access points, the first is created here and written
                // with 1 and index 1; the second is written with 0 and index 2 and is not created
                // here. On an access-point radio no such interface is created by iw.
                if (station_flag)
                    run({"iw", phy.c_str(), "interface", "add", vn, "type", "managed"});
                write_ap_config(N, station_flag ? 1 : 0, k);
            }
            set_compression(vn);
            setRTS(vn);
            station_flag = false;
        }
        set_compression(radio);

        // What the daemons need.
        if (!num(radio, "off", 0, 1, 0)) {
            int bw = num(radio, "channelbw", 0, 100000, 20);
            bool mt = is_mt7615(radio) || is_mt7915(radio) || is_mt7921(radio);
            // The debugfs file takes only narrow widths, so anything above 20 is written as 20. A
            // setting of 3 becomes 5 on the mt chips but stays 3 on the others.
            int lower = mt ? 5 : 2;
            if (bw < lower)
                bw = lower;
            if (bw > 20)
                bw = 20;
            writevaproc(strprintf("%d", bw).c_str(), "/sys/kernel/debug/ieee80211/%s/%s/chanbw", phy.c_str(),
                        mt ? "mt76" : "ath9k");
            std::string pw = txpower_mbm(radio);
            run({"iw", "phy", phy.c_str(), "set", "txpower", "fixed", pw.c_str()});
            static const char *const not_ap[] = {"sta", "wdssta", "wdssta_mtik", "infra", "mesh", "tdma", "wet",
                                                 nullptr};
            if (!in(mode, not_ap)) {
                add_ap_file(list, N);
            } else {
                static const char *const now[] = {"sta", "wdssta", "wdssta_mtik", "wet", "infra", "mesh", nullptr};
                static const char *const with_bridge[] = {"wdssta", "wdssta_mtik", "mesh", "wet", nullptr};
                // A station that shares its radio with an enabled virtual interface must wait for
                // hostapd, so configure_wifi starts it later with the index. Mesh and infra do not
                // wait. A sta radio without virtual interfaces starts here, while one with an
                // access point only adds its file to the list.
                bool has_vif = steered_vif(radio) > 0;
                bool start_now = has_vif ? (!strcmp(mode, "mesh") || !strcmp(mode, "infra")) : in(mode, now);
                if (has_vif)
                    add_ap_file(list, N);
                if (start_now)
                    start_station(radio, supplicant_debug(radio), in(mode, with_bridge) && is(radio, "bridged", "1"),
                                  0);
            }
        }
    } else if (enabled) {
        yl_loginfo(TAG, "%s: no phy for the radio", radio);
    }
    // Written on every path, including a disabled radio or one without a phy: it says the radio
    // was handled, not that it works.
    write_file(strprintf("/tmp/wlan%d_configured", N).c_str(), "", 0644);
}

// Removes every interface listed for the phy, whatever its name or origin. Each one leaves its
// bridge, goes down and is then deleted.
void delete_devices(int P)
{
    trace("start", "delete_ath9k_devices");
    std::string dir = strprintf("/sys/class/ieee80211/phy%d/device/net", P);
    if (DIR *d = opendir(dir.c_str())) {
        // The names are gathered first, since deleting interfaces while reading the directory
        // could make the listing skip entries.
        std::vector<std::string> names;
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.' && valid_ifname(e->d_name))
                names.push_back(e->d_name);
        closedir(d);
        for (const std::string &n : names) {
            char link[256];
            // readlink adds no terminator, so one byte is kept free for it. The last path
            // component is the bridge name; an interface without a master has no such link and
            // skips the step.
            ssize_t len = readlink(("/sys/class/net/" + n + "/master").c_str(), link, sizeof link - 1);
            if (len > 0) {
                link[len] = 0;
                const char *slash = strrchr(link, '/');
                br_del_interface(slash ? slash + 1 : link, n.c_str());
            }
            ifconfig(n.c_str(), 0, nullptr, nullptr);
            run({"iw", "dev", n.c_str(), "del"});
        }
    }
    trace("leave", "delete_ath9k_devices");
}

} // namespace

// Returns 0 with the address in upper-case hex, or -1 with out unchanged. The interface has to
// exist already.
int get_radio_hwaddr(const char *ifname, std::string &out)
{
    unsigned char mac[6];
    if (wl_hwaddr(ifname, mac) < 0)
        return -1;
    out = strprintf("%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return 0;
}

// Only the mac80211 branch receives the list, so the launch of hostapd in configure_wifi does not
// cover legacy radios.
void configure_single(int radio, std::vector<std::string> &list, int count)
{
    (void)count;
    std::string ifn = strprintf("wlan%d", radio);
    if (is_mac80211(ifn.c_str()))
        configure_single_mac80211(radio, list);
    else
        configure_single_legacy(radio);
}

// Expects the daemons to be stopped already, as deconfigure_wifi does, because it deletes the
// interfaces they use.
void deconfigure_single(int N)
{
    if (N == 0) {
        led_control(LED_SEC0, LED_OFF);
        led_control(LED_WLAN0, LED_OFF);
    } else if (N == 1) {
        led_control(LED_SEC1, LED_OFF);
        led_control(LED_WLAN1, LED_OFF);
    }
    std::string ifn = strprintf("wlan%d", N);
    if (is_mac80211(ifn.c_str())) {
        int P = mac80211_get_phy_idx(N);
        trace("start", "deconfigure_single_ath9k");
        fprintf(stderr, "ath9k deconfigure_single: phy%d wlan%d\n", P, N);
        // A leftover file would still pass ap_file_ready on the next start and bring back old
        // access points. These files go even when the phy is missing.
        unlink(strprintf("/tmp/wlan%d_hostap.conf", N).c_str());
        unlink(strprintf("/tmp/wlan%d_wpa_supplicant.conf", N).c_str());
        if (P >= 0)
            delete_devices(P);
        trace("leave", "deconfigure_single_ath9k");
    } else {
        deconfigure_single_legacy(N);
    }
    unlink(strprintf("/tmp/wlan%d_configured", N).c_str());
}

// Daemons stop first, then their runtime files and finally the interfaces go, so no daemon is left
// working on a deleted interface.
void deconfigure_wifi(void)
{
    stop_daemon("wrt-radauth", "Radius daemon");
    stop_daemon("hostapd", "hostapd daemon");
    stop_daemon("wpa_supplicant", "wpa_supplicant daemon");
    if (DIR *d = opendir("/var/run")) {
        std::vector<std::string> names;
        while (struct dirent *e = readdir(d))
            if (!strncmp(e->d_name, "ath", 3))
                names.push_back(e->d_name);
        closedir(d);
        for (const std::string &n : names)
            unlink(("/var/run/" + n).c_str());
    }
    int count = getdevicecount();
    for (int i = 0; i < count; i++)
        deconfigure_single(i);
    invalidate_channelcache();
}

// The full start sequence, which can be run repeatedly because it begins with a complete teardown.
// Per-radio work is split over several loops around the hostapd launch; moving a step across that
// point changes what it can rely on.
void configure_wifi(void)
{
    invalidate_channelcache();
    deconfigure_wifi();
    int count = getdevicecount();
    mac80211autochannel_cleanup();

    bool regdomain = false;
    // The domain belongs to the whole device, so the first mac80211 radio found is enough. The
    // flag also decides whether it is requested again later.
    for (int i = 0; i < count && !regdomain; i++) {
        if (is_mac80211(strprintf("wlan%d", i).c_str())) {
            set_regdomain();
            regdomain = true;
        }
    }
    for (int i = 0; i < count; i++)
        adjust_regulatory(i);

    std::vector<std::string> list;
    for (int N = count - 1; N >= 0; N--) {
        unlink(strprintf("/tmp/wlan%d_configured", N).c_str());
        configure_single(N, list, count);
    }
    // An empty list means no access-point file was accepted, and hostapd is not started.
    if (!list.empty())
        launch_hostapd(list, nullptr);

    // Requested again now that interfaces and daemons are up. The power loop stays behind this, so
    // its values are applied under the final domain.
    if (regdomain)
        set_regdomain();
    for (int i = 0; i < count; i++)
        adjust_regulatory(i);

    // Transmit power of each radio's own phy (the phy index need not be
    // the radio index).
    for (int i = 0; i < count; i++) {
        std::string ifn = strprintf("wlan%d", i);
        int P = mac80211_get_phy_idx(i);
        if (P < 0 || !is_mac80211(ifn.c_str()))
            continue;
        std::string phy = phy_name(P), pw = txpower_mbm(ifn.c_str());
        run({"iw", "phy", phy.c_str(), "set", "txpower", "fixed", pw.c_str()});
    }

    for (int N = 0; N < count; N++) {
        std::string ifs = strprintf("wlan%d", N);
        const char *ifn = ifs.c_str();
        if (!is_mac80211(ifn))
            continue;
        // Switched-off and disabled radios are skipped here, including their virtual interfaces
        // and WDS links.
        if (num(ifn, "off", 0, 1, 0) || !strcmp(get_def(ifn, "net_mode", "mixed"), "disabled"))
            continue;
        int P = mac80211_get_phy_idx(N);
        std::string phy = phy_name(P);
        const char *debug = supplicant_debug(ifn);
        const char *mode = get_def(ifn, "mode", "ap");

        static const char *const steering[] = {"sta", "wdssta", "wdssta_mtik", "infra", "mesh", "tdma", "wet",
                                               nullptr};
        if (in(mode, steering) && *get(ifn, "vifs")) {
            // hostapd has been launched by now, so the postponed stations can be given its socket.
            // Mesh and infra are excluded because configure_single_mac80211 has already started
            // them.
            int k = steered_vif(ifn);
            if (k > 0 && strcmp(mode, "mesh") != 0 && strcmp(mode, "infra") != 0) {
                static const char *const with_bridge[] = {"wdssta", "wdssta_mtik", "wet", nullptr};
                start_station(ifn, debug, in(mode, with_bridge) && is(ifn, "bridged", "1"), k);
            }
        }

        bool bridged = num(ifn, "bridged", 0, 1, 1) == 1;
        // A plain station cannot be a bridge member, as its three-address frames carry no separate
        // address for hosts behind it. With bridged set it therefore gets neither step; without
        // it, it gets its own address like the others.
        if (strcmp(mode, "sta") != 0) {
            if (bridged)
                join_bridge(ifn, true);
            else
                own_address(ifn);
        } else if (!bridged) {
            own_address(ifn);
        }

        std::string v;
        std::string vifs_key = key_of(ifn, "vifs");
        foreach(v, get(ifn, "vifs"), next) {
            if (!usable_name(v, vifs_key.c_str()))
                continue;
            const char *vn = v.c_str();
            const char *vmode = get(vn, "mode");
            bool vbridged = num(vn, "bridged", 0, 1, 1) == 1;
            if (!strcmp(vmode, "mesh") || !strcmp(vmode, "infra")) {
                // Virtual mesh and infra interfaces get a supplicant of their own, without the pid
                // file option that start_station uses. The debug level is that of the main
                // interface.
                std::vector<std::string> w = {"wpa_supplicant"};
                std::string br;
                if (is(vn, "bridged", "1") && bridge_of(vn, br)) {
                    w.push_back("-b");
                    w.push_back(br);
                }
                w.push_back(debug);
                w.push_back("-Dnl80211");
                w.push_back(std::string("-i") + vn);
                w.push_back("-c");
                w.push_back(strprintf("/tmp/%s_wpa_supplicant.conf", vn));
                log_run(w);
            }
            if (!strcmp(vmode, "wdsap_mtik"))
                run({"iw", "dev", vn, "set", "mtikwds", "on"});
            if (strcmp(vmode, "sta") != 0) {
                if (vbridged)
                    join_bridge(vn, false);
                else
                    own_address(vn);
            }
        }

        static const char *const wds_modes[] = {"ap", "wdsap", "wdsap_mtik", "apup", nullptr};
        if (in(mode, wds_modes)) {
            // Up to ten links per radio. A slot needs a name and a peer address and must not be
            // switched off; a bad slot is skipped without ending the loop.
            for (int k = 1; k <= 10; k++) {
                std::string base = strprintf("wds%d", k);
                std::string wdsif = get(ifn, (base + "_if").c_str());
                const char *hw = get(ifn, (base + "_hwaddr").c_str());
                if (wdsif.empty() || is(ifn, (base + "_enable").c_str(), "0") || !*hw)
                    continue;
                std::string key = key_of(ifn, (base + "_if").c_str());
                if (!usable_name(wdsif, key.c_str()))
                    continue;
                if (parse_mac(hw, nullptr) != 0) {
                    yl_loginfo(TAG, "malformed setting %s_%s_hwaddr ignored", ifn, base.c_str());
                    continue;
                }
                // The peer is set while the link is down, because the kernel refuses to change it
                // on a running interface. Addresses and bridges for these links follow in the last
                // loop.
                run({"iw", phy.c_str(), "interface", "add", wdsif.c_str(), "type", "wds"});
                run({"iw", "dev", wdsif.c_str(), "set", "peer", hw});
                ifconfig(wdsif.c_str(), IFUP, "0.0.0.0", nullptr);
            }
        }

        std::string pw = txpower_mbm(ifn);
        run({"iw", "dev", ifn, "set", "txpower", "fixed", pw.c_str()});
        if (is_ath9k(ifn)) {
            std::string lvl = strprintf("%d", num(ifn, "intmit", -1, 100, 1));
            writevaproc(lvl.c_str(), "/sys/kernel/debug/ieee80211/%s/ath9k/ani", phy.c_str());
        }
        if (has_airtime_fairness(ifn))
            writevaproc(num(ifn, "atf", 0, 1, 1) == 1 ? "3" : "0", "/sys/kernel/debug/ieee80211/%s/airtime_flags",
                        phy.c_str());
    }

    invalidate_channelcache();
    killall("roaming_daemon", SIGKILL);

    for (int i = 0; i < count; i++) {
        std::string r = strprintf("wlan%d", i);
        std::string en = r + "_br1_enable", ip = r + "_br1_ipaddr", mask = r + "_br1_netmask";
        seed(en.c_str(), "0");
        seed(ip.c_str(), "0.0.0.0");
        seed(mask.c_str(), "255.255.255.0");
        if (!nvram_matchi(en.c_str(), 1))
            continue;
        // br1 is removed and created again, so earlier members and addresses do not survive. This
        // has to precede the WDS loop, which adds links to br1; the rebuild would drop them.
        ifconfig("br1", 0, nullptr, nullptr);
        br_del_bridge("br1");
        br_add_bridge("br1");
        // Defaults are in place before the stored text is parsed. The ranges for age and delay are
        // the limits the Linux bridge itself sets for spanning tree.
        int stp = 0, age = 20, delay = 15;
        parse_intr(getBridgeSTP("br1").c_str(), 0, 1, &stp);
        parse_intr(getBridgeMaxAge("br1").c_str(), 6, 40, &age);
        parse_intr(getBridgeForwardDelay("br1").c_str(), 2, 30, &delay);
        br_set_stp_state("br1", stp);
        br_set_bridge_max_age("br1", age);
        br_set_bridge_forward_delay("br1", delay);
        const char *addr = setting_ipv4(ip.c_str(), "0.0.0.0");
        if (strcmp(addr, "0.0.0.0") != 0) {
            ifconfig("br1", IFUP, addr, setting_netmask(mask.c_str(), "255.255.255.0"));
            br_set_stp_state("br1", stp);
        }
    }

    for (int i = 0; i < count; i++) {
        std::string r = strprintf("wlan%d", i);
        for (int k = 1; k <= 10; k++) {
            std::string base = strprintf("%s_wds%d", r.c_str(), k);
            seed((base + "_enable").c_str(), "0");
            std::string wdsif = nvram_safe_get((base + "_if").c_str());
            if (wdsif.empty() || !usable_name(wdsif, (base + "_if").c_str()))
                continue;
            // Each named link starts from down, so 0, or 2 while br1 is disabled for this radio,
            // leaves it down. Value 1 makes it a routed link that needs both address and netmask,
            // 2 puts it into br1 and 3 into the bridge assigned to its name.
            ifconfig(wdsif.c_str(), 0, nullptr, nullptr);
            int en = setting_int((base + "_enable").c_str(), 0, 3, 0);
            if (en == 1) {
                const char *a = setting_ipv4((base + "_ipaddr").c_str(), nullptr);
                const char *m = setting_netmask((base + "_netmask").c_str(), nullptr);
                if (a && m)
                    ifconfig(wdsif.c_str(), IFUP, a, m);
                else
                    yl_loginfo(TAG, "%s: no address for the routed link, left down", wdsif.c_str());
            } else if (en == 2 && nvram_matchi((r + "_br1_enable").c_str(), 1)) {
                ifconfig(wdsif.c_str(), IFUP, nullptr, nullptr);
                br_add_interface("br1", wdsif.c_str());
            } else if (en == 3) {
                ifconfig(wdsif.c_str(), IFUP, nullptr, nullptr);
                std::string br;
                if (bridge_of(wdsif.c_str(), br))
                    br_add_interface(br.c_str(), wdsif.c_str());
            }
        }
    }

    init_lan_hwaddr(nvram_safe_get("lan_ifname"));
    eval_va("startservice", "resetleds", "-f", nullptr);
    sync_multicast_to_unicast();
}

// Returns 0 in every case, since configure_wifi reports no result; failures show up only in the
// log.
int start_configurewifi(void)
{
    configure_wifi();
    return 0;
}

int start_deconfigurewifi(void)
{
    deconfigure_wifi();
    return 0;
}
