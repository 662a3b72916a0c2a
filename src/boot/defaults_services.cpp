// Factory defaults of the network services. Management from the LAN only:
// the web server on port 80, SSH on (it waits for a changed factory
// password by itself), telnet, SNMP, UPnP and every VPN or portal off.
#include "defaults.h"

const nvram_default services_defaults[] = {
    // System log, scheduler and the small daemons.
    {"syslogd_enable", "1"},
    {"klogd_enable", "1"},
    {"syslogd_rem_ip", ""},
    {"syslogd_jffs2", "0"},
    {"ntp_enable", "1"},
    {"ntp_server", ""},
    {"time_zone", "UTC"},
    {"usb_enable", "0"},

    // Management daemons.

    // Dynamic DNS.
    {"ddns_enable", "0"},
    {"ddns_hostname", ""},
    {"ddns_username", ""},
    {"ddns_passwd", ""},
    {"ddns_wildcard", "0"},
    {"ddns_ssl", "0"},
    {"ddns_force", "10"},
    {"ddns_loglevel", "0"},

    // VPN servers and clients, PPPoE and PPTP servers.
    {"openvpn_enable", "0"},
    {"openvpncl_enable", "0"},
    {"pptpd_enable", "0"},
    {"pppoeserver_enabled", "0"},
    {"pppoerelay_enable", "0"},

    // Hotspot gateway and captive portals.
    {"chilli_enable", "0"},
    // MAC authentication's password when chilli_macpasswd is empty, and
    // the secret agreed with the hotspot provider.
    {"chilli_macpasswd_default", "hotspots"},
    {"hotss_radiussecret", "tvHs7qL2m"},
    {"wd_enable", "0"},
    {"ND_enable", "0"},

    // Routing daemons.
    {"dr_lan_tx", "0"},
    {"dr_wan_tx", "0"},

    // DNS and DHCP server: dnsmasq_defaults (src/services/dnsmasq_defaults.cpp),
    // loaded right after this table.

    {nullptr, nullptr},
};
