// Launch of hostapd (the global instance of the mac80211 radios, or one
// per interface on the older driver) and the supervision services that
// start the per-interface daemons again.
//
// A pid file is only a hint: a daemon that died leaves its number behind,
// and the number may belong to any process by now. A pid is signalled only
// when it is above 1 and its process runs hostapd or wpa_supplicant, and a
// new daemon starts only once the old one is gone (or after a bounded wait),
// so two never fight over one interface.
#include "wireless.h"
#include "wl_settings.h"

#include "nvram.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

#include <csignal>
#include <cstring>
#include <ctime>

using namespace wlset;

namespace {

const int MAX_WORDS = 14; // the command with its terminating entry
const int STOP_WAIT_MS = 3000;

const char *const STATION_MODES[] = {"mesh", "sta", "wdssta", "wdssta_mtik", "infra", nullptr};

bool in(const char *v, const char *const *set)
{
    for (const char *const *s = set; *s; s++)
        if (!strcmp(v, *s))
            return true;
    return false;
}

// The program name of a process: argv[0] up to its first zero byte or
// blank, without its directory; "" when it cannot be read (a zombie has
// none).
std::string program_of(pid_t pid)
{
    std::string cmd;
    if (read_file(strprintf("/proc/%d/cmdline", (int)pid).c_str(), cmd) <= 0)
        return "";
    size_t end = cmd.find_first_of(std::string("\0 ", 2));
    cmd = cmd.substr(0, end);
    size_t slash = cmd.rfind('/');
    return slash == std::string::npos ? cmd : cmd.substr(slash + 1);
}

bool runs(pid_t pid, const char *name)
{
    return pid > 1 && program_of(pid) == name;
}

// Poll until the process no longer runs the program, at most ms.
void wait_gone(pid_t pid, const char *name, int ms)
{
    for (int waited = 0; waited < ms && runs(pid, name); waited += 50) {
        struct timespec ts = {0, 50 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
}

} // namespace

pid_t wifi_daemon_pid(const char *pidfile, const char *name, int *read_pid)
{
    std::string text;
    int pid = 0;
    if (read_file(pidfile, text) > 0) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        if (parse_intr(text.c_str(), 0, 0x7fffffff, &pid) < 0)
            pid = 0;
    }
    if (read_pid)
        *read_pid = pid;
    return runs(pid, name) ? pid : 0;
}

void launch_hostapd(const std::vector<std::string> &files, const char *ifname)
{
    if (ifname && parse_ifname(ifname) != 0)
        return;
    std::string pidfile = ifname ? strprintf("/var/run/%s_hostapd.pid", ifname) : "/var/run/global_hostapd.pid";
    pid_t old = wifi_daemon_pid(pidfile.c_str(), "hostapd", nullptr);
    if (old > 1) {
        kill(old, SIGTERM);
        wait_gone(old, "hostapd", STOP_WAIT_MS);
    }

    std::vector<std::string> words = {"hostapd", "-B", "-P", pidfile};
    const char *level = nvram_safe_get(ifname ? key_of(ifname, "wpa_debug").c_str() : "wpa_debug");
    const char *flag = !strcmp(level, "1")   ? "-d"
                       : !strcmp(level, "2") ? "-dd"
                       : !strcmp(level, "3") ? "-ddd"
                                             : nullptr;
    if (flag) {
        words.push_back(flag);
        words.push_back("-f");
        // The global instance has no interface: its log has a fixed name.
        words.push_back(strprintf("/tmp/%s_debug", ifname ? ifname : "global_hostapd"));
    }
    for (const std::string &f : files) {
        if ((int)words.size() + 1 >= MAX_WORDS) {
            yl_loginfo("hostapd", "%s left out: no room in the command", f.c_str());
            continue;
        }
        words.push_back(f);
    }
    log_eval_words(words);
}

void restart_wifi_daemon(const char *ifname, int mode)
{
    if (parse_ifname(ifname) != 0)
        return;
    bool station = in(nvram_safe_get(key_of(ifname, "mode").c_str()), STATION_MODES);
    const char *daemon = station ? "wpa_supplicant" : "hostapd";
    std::string pidfile = strprintf(station ? "/var/run/%s_wpa_supplicant.pid" : "/var/run/%s_hostapd.pid", ifname);
    if (!f_exists(pidfile.c_str())) {
        if (mode == 0)
            return;
        mode = 1;
    }
    int pid = 0;
    pid_t live = wifi_daemon_pid(pidfile.c_str(), daemon, &pid);
    if (pid <= 0 && mode != 1)
        return;
    if (mode == 1) {
        if (live > 1) {
            kill(live, SIGKILL);
            wait_gone(live, daemon, STOP_WAIT_MS);
        }
    } else if (live > 1) {
        return;
    }
    if (mode == 1)
        yl_loginfo(daemon, "daemon on %s with pid %d is forced to be restarted....", ifname, pid);
    else
        yl_loginfo(daemon, "daemon on %s with pid %d died, restarting....", ifname, pid);
    if (station) {
        deconfigure_wifi();
        configure_wifi();
        start_wan_boot();
        return;
    }
    launch_hostapd({strprintf("/tmp/%s_hostap.conf", ifname)}, ifname);
    if (!nvram_match(key_of(ifname, "mode").c_str(), "sta") && nvram_match(key_of(ifname, "bridged").c_str(), "0"))
        own_address(ifname);
    std::string v;
    foreach(v, nvram_safe_get(key_of(ifname, "vifs").c_str()), next) {
        if (parse_ifname(v.c_str()) == 0 && nvram_match(key_of(v.c_str(), "bridged").c_str(), "0"))
            own_address(v.c_str());
    }
}

int check_wifi_daemons(int mode)
{
    int count = getdevicecount();
    for (int i = 0; i < count; i++) {
        std::string ifn = strprintf("wlan%d", i);
        if (nvram_match(key_of(ifn.c_str(), "net_mode").c_str(), "disabled") || is_mac80211(ifn.c_str()))
            continue;
        restart_wifi_daemon(ifn.c_str(), mode);
        std::string v;
        foreach(v, nvram_safe_get(key_of(ifn.c_str(), "vifs").c_str()), next) {
            if (v.size() <= 79)
                restart_wifi_daemon(v.c_str(), mode);
        }
    }
    return count;
}

int start_checkhostapd(void)
{
    check_wifi_daemons(0);
    return 0;
}

int start_restarthostapd(void)
{
    check_wifi_daemons(1);
    return 0;
}

int start_restarthostapd_ifneeded(void)
{
    check_wifi_daemons(2);
    return 0;
}
