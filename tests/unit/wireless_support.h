// Shared by the wireless tests: a private store, radio descriptions in a
// directory of the test's own (WIFI_RADIO_DIR), recording stand-ins for
// the module loader and iwconfig on PATH, and the real hostapd parsing a
// generated file in namespaces of its own.
#pragma once
#include "nvram.h"
#include "utils.h"
#include "wireless.h"
#include "support/private_store.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wifitest {

using Settings = std::vector<std::pair<const char *, const char *>>;

// A dual-band radio with HT, VHT and the usual features, channels of both
// bands (5 GHz 52..64 radar, as the regulatory rules make them).
inline const char DUAL_BAND[] = "driver=ath10k_pci\n"
                                "macaddr=00:11:22:33:44:55\n"
                                "bands=2g 5g\n"
                                "ht_capa=0x19ef\n"
                                "vht_capa=0x339071b2\n"
                                "antenna_tx=3\nantenna_rx=3\n"
                                "features=beacon_limit static_smps dynamic_smps uapsd airtime ap mesh\n"
                                "channel=2412\nchannel=2417\nchannel=2422\nchannel=2427\nchannel=2432\n"
                                "channel=2437\nchannel=2442\nchannel=2447\nchannel=2452\nchannel=2457\n"
                                "channel=2462\nchannel=2467 no_ir\nchannel=2472 no_ir\n"
                                "channel=5180\nchannel=5200\nchannel=5220\nchannel=5240\n"
                                "channel=5260 radar\nchannel=5280 radar\nchannel=5300 radar\nchannel=5320 radar\n"
                                "channel=5500 radar\nchannel=5520 radar\nchannel=5540 radar\nchannel=5560 radar\n"
                                "channel=5745\nchannel=5765\nchannel=5785\nchannel=5805\nchannel=5825\n";
// A 2.4 GHz radio with 256-QAM.
inline const char TWO_G[] = "driver=mt76x2e\n"
                            "macaddr=00:aa:bb:cc:dd:ee\n"
                            "bands=2g\n"
                            "ht_capa=0x01ef\n"
                            "vht_capa=0x31800120\n"
                            "features=qam256 ap\n"
                            "channel=2412\nchannel=2417\nchannel=2422\nchannel=2427\nchannel=2432\n"
                            "channel=2437\nchannel=2442\nchannel=2447\nchannel=2452\nchannel=2457\n"
                            "channel=2462\n";

struct Env {
    PrivateStore store;
    std::string radios, bin, calls;
    explicit Env(const char *name) : store(name, "/var/tmp")
    {
        radios = store.root + "/radios";
        bin = store.root + "/bin";
        calls = store.root + "/calls";
        mkdir(radios.c_str(), 0755);
        mkdir(bin.c_str(), 0755);
        setenv("WIFI_RADIO_DIR", radios.c_str(), 1);
        // The module loader and iwconfig must not act on the host: shell
        // stand-ins record their arguments instead.
        for (const char *prog : {"insmod", "rmmod", "iwconfig", "iw"}) {
            std::string p = bin + "/" + prog;
            write_file(p.c_str(), std::string("#!/bin/sh\necho \"") + prog + " $*\" >> " + calls + "\n", 0755);
        }
        setenv("PATH", (bin + ":/usr/bin:/bin:/usr/sbin:/sbin").c_str(), 1);
    }
    void radio(int n, const char *text)
    {
        write_file(strprintf("%s/phy%d", radios.c_str(), n).c_str(), text);
        invalidate_channelcache();
    }
    void no_radios()
    {
        for (int i = 0; i < 4; i++)
            unlink(strprintf("%s/phy%d", radios.c_str(), i).c_str());
        invalidate_channelcache();
    }
    std::string take_calls()
    {
        std::string s;
        read_file(calls.c_str(), s);
        unlink(calls.c_str());
        return s;
    }
};

// A child with a private /tmp, and the lamps of the host out of reach (the
// security writers light the encryption lamps).
// Polls path until it holds text, at most ms.
inline bool wait_for(const std::string &path, const char *text, int ms)
{
    for (int waited = 0; waited < ms; waited += 50) {
        std::string s;
        if (read_file(path.c_str(), s) > 0 && s.find(text) != std::string::npos)
            return true;
        struct timespec ts = {0, 50 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

// A command to its end (at most 30 s), its status.
inline int run(std::vector<const char *> argv, const char *redirect = ">/dev/null")
{
    argv.push_back(nullptr);
    return _evalpid(argv.data(), redirect, 30, nullptr);
}

// A daemon in the background with its output in out; its pid.
inline pid_t start(std::vector<const char *> argv, const std::string &out)
{
    argv.push_back(nullptr);
    pid_t pid = -1;
    std::string redir = ">" + out;
    _evalpid(argv.data(), redir.c_str(), 0, &pid);
    return pid;
}

inline void in_private_tmp(const std::function<void()> &body)
{
    std::vector<const char *> extra;
    struct stat st;
    if (stat("/sys/class/leds", &st) == 0)
        extra.push_back("/sys/class/leds");
    with_private_tmp(body, extra);
}

inline void load(const Settings &s)
{
    nvram_clear();
    nvram_set("lan_ifname", "br0");
    nvram_set("lan_ipaddr", "192.168.1.1");
    nvram_set("lan_netmask", "255.255.255.0");
    nvram_set("wan_proto", "dhcp");
    nvram_set("wan_ipaddr", "10.0.0.2");
    nvram_set("wlan0_regdomain", "GERMANY");
    for (const auto &kv : s)
        nvram_set(kv.first, kv.second);
}

inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

inline bool has_line(const std::string &text, const std::string &line)
{
    for (const std::string &l : lines_of(text))
        if (l == line)
            return true;
    return false;
}

inline int count_prefix(const std::string &text, const std::string &prefix)
{
    int n = 0;
    for (const std::string &l : lines_of(text))
        if (l.compare(0, prefix.size(), prefix) == 0)
            n++;
    return n;
}

// Keys of our hostapd that Debian's hostapd 2.10 does not know (the
// firmware's daemon carries patches for them). They are stripped before
// Debian's daemon reads the file; everything else must parse.
inline const std::set<std::string> &firmware_only_keys()
{
    static const std::set<std::string> keys = {
        "dynamic_ht40", "no_country_ie",      "vht_oper_centr_freq_seg0_idx_freq",
        "vht_oper_centr_freq_seg1_idx_freq", "frequency", "vendor_vht", "apup",
        "signal_connect",      "signal_stay",        "signal_poll_time", "signal_strikes",
        "ssid_protection",     "airtime_mode",       "airtime_bss_weight", "airtime_bss_limit",
        "noscan", // also a network field of the firmware's wpa_supplicant
        "smps", "htmode", // network fields of the firmware's wpa_supplicant
    };
    return keys;
}

inline std::string strip_firmware_keys(const std::string &text)
{
    std::string out;
    for (const std::string &l : lines_of(text)) {
        size_t eq = l.find('=');
        size_t start = l.find_first_not_of('\t');
        if (eq != std::string::npos && start != std::string::npos && l[0] != '#' &&
            firmware_only_keys().count(l.substr(start, eq - start)))
            continue;
        out += l + "\n";
    }
    return out;
}

// Runs a program in a network and mount namespace of its own (private
// /run), so a daemon's driver start fails at once and touches nothing of
// the host; its standard output and error.
inline std::string run_isolated(const std::vector<const char *> &args, const std::string &out)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare_as_root(CLONE_NEWNET | CLONE_NEWNS) < 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, nullptr) < 0)
            _exit(2);
        std::vector<const char *> argv = args;
        argv.push_back(nullptr);
        std::string redir = ">" + out;
        _evalpid(argv.data(), redir.c_str(), 20, nullptr);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string s;
    read_file(out.c_str(), s);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        s += "\n(could not be run in namespaces)\n";
    return s;
}

// Debian's hostapd on the file (stripped of the firmware-only keys): every
// error in the file shows as "Line N: ..." and "errors found".
inline std::string hostapd_parse(const std::string &text, const std::string &dir)
{
    std::string path = dir + "/parse_hostapd.conf", out = dir + "/parse_hostapd.out";
    write_file(path.c_str(), strip_firmware_keys(text), 0600);
    return run_isolated({"/usr/sbin/hostapd", path.c_str()}, out);
}

inline bool parse_clean(const std::string &out)
{
    return out.find("errors found") == std::string::npos && out.find("Line ") == std::string::npos &&
           out.find("could not be run") == std::string::npos;
}

} // namespace wifitest
