// Factory defaults of the DNS and DHCP server: DHCP on the LAN from
// 192.168.1.100, 50 addresses, one-day leases, DNS forwarding on. Settings
// another table holds (dns_redirectdot, lan_domain) are not repeated here.
#include "defaults.h"
#include "services.h"

const nvram_default dnsmasq_defaults[] = {
    {"lan_proto", "dhcp"},
    {"dnsmasq_enable", "1"},
    {"dhcp_start", "192.168.1.100"},
    {"dhcp_num", "50"},
    {"dhcp_lease", "1440"},
    {"dns_crypt", "0"},
    {"dns_dnsmasq", "1"},
    {"auth_dnsmasq", "1"},
    {"dnsmasq_strict", "0"},
    {"dnsmasq_no_dns_rebind", "1"},
    {"dnsmasq_add_mac", "0"},
    {"dnssec_proxy", "0"},
    {"dnsmasq_rc", "0"},
    {"dnsmasq_cachesize", "1500"},
    {"dnsmasq_forward_max", "150"},
    {"dnsmasq_options", ""},
    {"dnsmasq_ms_telemetry", "0"},
    {"dnsmasq_ubnt_telemetry", "0"},
    {"dhcpd_usejffs", "0"},
    {"dhcpd_usenvram", "0"},
    {"static_leases", ""},
    {"static_leasenum", "0"},
    {"mdhcpd_count", "0"},
    {"mdhcpd", ""},
    {"wan_wins", "0.0.0.0"},
    {"wan_domain", ""},
    {"dnsipv6_enable", "0"},
    {"dnsipv6_rastate", "0"},
    {"dnsipv6_leasetime", "1440"},
    {"dnsipv6_interfaces", "br0"},
    {"dnsipv6_range_start", "1000"},
    {"dnsipv6_range_end", "ffff"},
    {"dnsipv6_ralifetime", "1800"},
    {nullptr, nullptr},
};
