// Factory defaults of the management and small system daemons. Management
// from the LAN only: the web server on plain HTTP, SSH on (it stays down
// until the factory password is changed), telnet, MAC-telnet, SNMP and
// UPnP off; of the small daemons only the scheduler runs.
#include "daemons.h"

const nvram_default daemons_defaults[] = {
    // Web server, SSH, telnet, MAC-telnet.
    {"http_enable", "1"},
    {"http_lanport", "80"},
    {"https_enable", "0"},
    {"https_lanport", "443"},
    {"telnetd_enable", "0"},
    {"sshd_enable", "1"},
    {"sshd_port", "22"},
    {"sshd_passwd_auth", "1"},
    {"sshd_forwarding", "0"},
    {"sshd_authorized_keys", ""},
    {"mactelnetd_enable", "0"},
    {"mactelnetd_passwd", ""},

    // SNMP agent and UPnP.
    {"snmpd_enable", "0"},
    {"snmpd_syslocation", "Unknown"},
    {"snmpd_syscontact", "root"},
    {"snmpd_sysname", "tavrel"},
    {"snmpd_rocommunity", "public"},
    {"snmpd_rwcommunity", ""},
    {"upnp_enable", "0"},

    // Scheduler and its jobs.
    {"cron_enable", "1"},
    {"cron_jobs", ""},
    {"reconnect_enable", "0"},
    {"reconnect_hours", "0"},
    {"reconnect_minutes", "0"},
    {"schedule_enable", "0"},
    {"schedule_hour_time", "1"},
    {"schedule_hours", "0"},
    {"schedule_minutes", "0"},
    {"schedule_weekdays", "00"},
    {"hotss_enable", "0"},
    {"hotss_operatorid", ""},
    {"hotss_locationid", ""},

    // Small daemons.
    {"ttraff_enable", "0"},
    {"ttraff_iface", ""},
    {"pmonitor_enable", "0"},
    {"wol_enable", "0"},
    {"warn_enabled", "0"},
    {"iptqueue_enable", "0"},
    {"dhcpfwd_enable", "0"},
    {"dhcpfwd_ip", ""},
    {"dhcpfwd_ifname", ""},

    {nullptr, nullptr},
};
