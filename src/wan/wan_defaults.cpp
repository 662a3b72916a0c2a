// Factory defaults of the settings the WAN start, completion and DHCP hook
// read (those other subsystems share, such as the MAC clone and pass-through
// switches, are in their tables).
#include "defaults.h"

const nvram_default wan_defaults[] = {
    // Connection: DHCP on the board's WAN port.
    {"wan_proto", "dhcp"},
    {"wan_ifname", "vlan2"},
    {"wan_hostname", ""},
    {"wan_ipaddr", "0.0.0.0"},
    {"wan_netmask", "0.0.0.0"},
    {"wan_gateway", "0.0.0.0"},
    {"wan_mtu", "1500"},
    {"mtu_enable", "0"},
    {"wan_testmode", "0"},
    {"wan_vdsl", "0"},
    {"dtag_vlan8", "0"},
    {"dtag_bng", "0"},
    // DHCP client.
    {"dhcpc_vendorclass", ""},
    {"dhcp_userclass", ""},
    {"dhcp_authentication", ""},
    {"dhcp_clientid", ""},
    {"dhcpc_requestip", ""},
    {"dhcpc_121", "1"},
    // PPP.
    {"ppp_username", ""},
    {"ppp_passwd", ""},
    {"ppp_idletime", "5"},
    {"ppp_demand", "0"},
    {"ppp_compression", "0"},
    {"ppp_mppe", ""},
    {"ppp_mlppp", "0"},
    {"ppp_asyncmap", "0"},
    {"ppp_debug", "0"},
    {"pppoe_service", ""},
    {"pppoe_host_uniq", ""},
    {"pppoe_ppp_mtu", ""},
    {"pppoe_ppp_mru", ""},
    {"pptp_server_name", ""},
    {"pptp_use_dhcp", "1"},
    {"pptp_iptv", "0"},
    {"pptp_wan_gateway", "0.0.0.0"},
    {"pptp_customipup", ""},
    {"l2tp_use_dhcp", "1"},
    {nullptr, nullptr},
};
