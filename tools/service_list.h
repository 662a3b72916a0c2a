// Shared by the service-list commands: run one dispatcher command.
#pragma once
#include <limits.h>
#include <unistd.h>

#include <string>

#include "utils.h"

// The dispatcher is installed beside these commands; fall back to the PATH.
inline std::string service_program(void)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        self[n] = 0;
        std::string dir(self);
        dir.erase(dir.rfind('/') + 1);
        std::string path = dir + "service";
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "service";
}

inline int run_service(const char *name, const char *command, int force)
{
    std::string prog = service_program();
    const char *argv[] = {prog.c_str(), name, command, force ? "-f" : nullptr, nullptr};
    return _evalpid(argv, nullptr, 0, nullptr);
}

// What the boot leaves to startservices, in start order: the DNS and DHCP
// server first (the LAN clients need it), then the small system daemons,
// then the management daemons (remote shells last: they wait for a
// changed factory password by themselves).
inline const char *const boot_services[] = {
    "dnsmasq",  "dhcpfwd", "cron",  "process_monitor", "watchdog",   "wland", "notifier",
    "iptqueue", "wol",     "snmp",  "upnpd",           "mactelnetd", "telnetd", "sshd",
    nullptr,
};

// What stopservices stops, in this order: the daemons started by
// startservices in reverse, then those the WAN, the firewall and the rest
// of the boot started, the system log last so that it records the others.
inline const char *const shutdown_services[] = {
    "sshd",    "telnetd",   "mactelnetd", "upnpd",       "snmp",     "wol",      "iptqueue",
    "notifier", "wland",    "watchdog",   "process_monitor", "cron", "dhcpfwd",  "dnsmasq",
    "httpd",   "wifidog",   "splashd",    "chilli",      "ddns",     "openvpn",  "openvpnserver",
    "pptpd",   "pppoeserver", "pppoerelay", "zebra",     "olsrd",    "igmprt",   "radvd",
    "dhcp6s",  "dhcp6c",    "ntpc",       "redial",      "syslog",   nullptr,
};
