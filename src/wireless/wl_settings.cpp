/*
 * Builds setting names from an interface and a suffix, so "wlan0" and "mode" give "wlan0_mode",
 * and reads, compares or seeds the values stored under them. The readers all go through key_of,
 * which keeps the naming in one place. Two helpers build on them: one appends logger lines to a
 * configuration text, the other gives an interface its own link and address settings.
 */
#include "wl_settings.h"

#include "nvram.h"
#include "parse.h"
#include "settings.h"
#include "utils.h"

#include <cstring>

namespace wlset {

std::string key_of(const char *ifname, const char *name)
{
    return std::string(ifname) + "_" + name;
}

const char *get(const char *ifname, const char *name)
{
    return nvram_safe_get(key_of(ifname, name).c_str());
}

const char *get_def(const char *ifname, const char *name, const char *def)
{
    return nvram_default_get(key_of(ifname, name).c_str(), def);
}

bool is(const char *ifname, const char *name, const char *value)
{
    return !strcmp(get(ifname, name), value);
}

int num(const char *ifname, const char *name, int min, int max, int def)
{
    return setting_int(key_of(ifname, name).c_str(), min, max, def);
}

// Writes only when the setting does not exist; one that is present but empty is kept.
void seed(const char *ifname, const char *name, const char *value)
{
    std::string k = key_of(ifname, name);
    if (!nvram_get(k.c_str()))
        nvram_set(k.c_str(), value);
}

void logger_lines(std::string &s, const char *ifname)
{
    s += "logger_syslog=-1\n";
    // Any value other than "1", "2" or "3" writes no syslog level line.
    const char *dbg = get(ifname, "wpa_debug");
    if (!strcmp(dbg, "1"))
        s += "logger_syslog_level=1\n";
    else if (!strcmp(dbg, "2"))
        s += "logger_syslog_level=2\n";
    else if (!strcmp(dbg, "3"))
        s += "logger_syslog_level=0\n";
    s += "logger_stdout=-1\nlogger_stdout_level=2\n";
}

void own_address(const char *ifname)
{
    int mtu = 0, txq = 0;
    // An MTU or queue length that does not parse within its range is skipped, and the interface
    // keeps its current one.
    if (parse_intr(getMTU(ifname).c_str(), 68, 65535, &mtu) == 0)
        set_mtu(ifname, mtu);
    if (parse_intr(getTXQ(ifname).c_str(), 0, 1000000, &txq) == 0)
        set_txqueuelen(ifname, txq);
    ifconfig(ifname, IFUP, setting_ipv4(key_of(ifname, "ipaddr").c_str(), "0.0.0.0"),
             setting_netmask(key_of(ifname, "netmask").c_str(), "255.255.255.0"));
}

} // namespace wlset
