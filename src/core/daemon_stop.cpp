// Stopping and reloading daemons by process name, and the stop routines
// of the daemons that have nothing more to clean up than their process.
#include <csignal>

#include "core.h"
#include "nvram.h"
#include "service.h"
#include "utils.h"

// Stops a process by name in two steps, SIGTERM first and SIGKILL if it is still found after a
// wait, and reloads one with SIGHUP. The stop routines below hand their process names to
// stop_daemon, ignore whether anything was running and return 0. The deps strings list settings
// whose change lets start_service run a start again, and the proc strings name the process it
// looks for. Some stop routines also pass their deps string to nvram_delstates, so that the next
// start runs even when no setting changed. stop_daemon returns 0 when it found no process, else 1.
int stop_daemon(const char *name, const char *label)
{
    if (nvram_matchi("console_debug", 1))
        yl_loginfo(name, "%s trying to stop", label);
    if (pidof(name) < 1)
        return 0;
    killall(name, SIGTERM);
    waitfordead(name, 4);
    if (pidof(name) > 0) {
        yl_loginfo(name, "%s hanging, send SIGKILL", label);
        killall(name, SIGKILL);
        waitfordead(name, 4);
    }
    yl_loginfo(name, "%s successfully stopped", label);
    return 1;
}

// Returns -1 when no process has this name; 0 says only that one was found, not that it has read
// its settings again. SIGHUP ends a process that has no handler for it, so this suits only daemons
// that reload on that signal.
int reload_daemon(const char *name)
{
    pid_t pid = pidof(name);
    if (pid < 1)
        return -1;
    kill(pid, SIGHUP);
    yl_loginfo(name, "config reloaded");
    return 0;
}

const char *mactelnetd_deps(void)
{
    return "mactelnetd_enable mactelnetd_passwd";
}

const char *mactelnetd_proc(void)
{
    return "mactelnetd";
}

const char *notifier_deps(void)
{
    return "warn_enabled";
}

const char *notifier_proc(void)
{
    return "notifier";
}

const char *snmp_deps(void)
{
    return "snmpd_enable snmpd_syslocation snmpd_syscontact snmpd_sysname snmpd_rocommunity snmpd_rwcommunity";
}

const char *snmp_proc(void)
{
    return "snmpd";
}

const char *sshd_deps(void)
{
    return "sshd_enable http_username http_passwd sshd_ed25519_host_key sshd_authorized_keys sshd_port sshd_rw sshd_passwd_auth sshd_forwarding";
}

// The process is called dropbear although the service is sshd. This must stay the name that
// stop_sshd kills, or the process check and the stop would look for different processes.
const char *sshd_proc(void)
{
    return "dropbear";
}

const char *syslog_deps(void)
{
    return "syslogd_enable syslogd_rem_ip klogd_enable";
}

const char *syslog_proc(void)
{
    return "syslogd";
}

const char *telnetd_deps(void)
{
    return "telnetd_enable http_username http_passwd";
}

const char *telnetd_proc(void)
{
    return "telnetd";
}

const char *ttraff_deps(void)
{
    return "ttraff_enable ttraff_iface wan_proto";
}

const char *ttraff_proc(void)
{
    return "ttraff";
}

const char *vpn_modules_deps(void)
{
    return "pptp_pass";
}

const char *wol_deps(void)
{
    return "wol_enable";
}

const char *wol_proc(void)
{
    return "wol";
}

int stop_iptqueue(void)
{
    stop_daemon("iptqueue", "daemon");
    return 0;
}

int stop_resetbutton(void)
{
    stop_daemon("resetbutton", "daemon");
    return 0;
}

int stop_ntpc(void)
{
    stop_daemon("ntpclient", "Network Time Protocol client");
    return 0;
}

int stop_igmprt(void)
{
    stop_daemon("igmprt", "multicast daemon");
    return 0;
}

int stop_cron(void)
{
    stop_daemon("cron", "daemon");
    return 0;
}

int stop_syslog(void)
{
    // klogd goes first because it hands kernel messages to syslogd, which should outlive it.
    stop_daemon("klogd", "kernel log daemon");
    stop_daemon("syslogd", "syslog daemon");
    nvram_delstates(syslog_deps());
    return 0;
}

int stop_redial(void)
{
    stop_daemon("redial", "ppp redial daemon");
    return 0;
}

int stop_ttraff(void)
{
    stop_daemon("ttraff", "traffic counter daemon");
    nvram_delstates(ttraff_deps());
    return 0;
}

int stop_radio_timer(void)
{
    stop_daemon("radio_timer", "daemon");
    return 0;
}

int stop_process_monitor(void)
{
    stop_daemon("process_monitor", "daemon");
    return 0;
}

int stop_wland(void)
{
    stop_daemon("wland", "daemon");
    return 0;
}

// The recorded settings are kept here, unlike in stop_syslog. With unchanged settings a later
// start depends on the process check: notifier_proc names a process that is no longer found, and
// that alone triggers the start.
int stop_notifier(void)
{
    stop_daemon("notifier", "conntrack notifier");
    return 0;
}

int stop_watchdog(void)
{
    stop_daemon("watchdog", "watchdog timer");
    return 0;
}

int stop_ubus(void)
{
    stop_daemon("ubusd", "daemon");
    return 0;
}

int stop_usteer(void)
{
    stop_daemon("usteerd", "daemon");
    return 0;
}

int stop_dhcp6s(void)
{
    stop_daemon("dhcp6s", "daemon");
    return 0;
}

int stop_dhcp6c(void)
{
    stop_daemon("dhcp6c", "daemon");
    return 0;
}

int stop_stabridge(void)
{
    stop_daemon("relayd", "Client Bridge Relay Daemon");
    return 0;
}

int stop_telnetd(void)
{
    stop_daemon("telnetd", "daemon");
    nvram_delstates(telnetd_deps());
    return 0;
}

int stop_mactelnetd(void)
{
    stop_daemon("mactelnetd", "daemon");
    nvram_delstates(mactelnetd_deps());
    return 0;
}

int stop_sshd(void)
{
    stop_daemon("dropbear", "ssh daemon");
    nvram_delstates(sshd_deps());
    return 0;
}

int stop_dhcpfwd(void)
{
    stop_daemon("dhcpfwd", "dhcp forwarder");
    return 0;
}

int stop_zebra(void)
{
    // watchquagga supervises the routing daemons and can restart them, so it must be gone before
    // they are stopped one by one.
    stop_daemon("watchquagga", "daemon");
    stop_daemon("zebra", "daemon");
    stop_daemon("ripd", "daemon");
    stop_daemon("ospfd", "daemon");
    stop_daemon("ospf6d", "daemon");
    stop_daemon("bgpd", "daemon");
    return 0;
}

int stop_snmp(void)
{
    stop_daemon("snmpd", "daemon");
    nvram_delstates(snmp_deps());
    return 0;
}

int stop_wol(void)
{
    stop_daemon("wol", "Wake On LAN Daemon");
    nvram_delstates(wol_deps());
    return 0;
}

int stop_splashd(void)
{
    stop_daemon("nodogsplash", "nodogsplash daemon");
    return 0;
}

int stop_olsrd(void)
{
    stop_daemon("olsrd", "daemon");
    return 0;
}
