// Factory settings of the LAN, bridges, switch VLANs and routes.
#include "defaults.h"

// Name and value pairs that give the LAN, bridge, VLAN and route settings their starting values,
// numbers included, as text. The array carries no count: the pair of null pointers marks its end,
// so a new entry has to go before it.
const nvram_default lan_defaults[] = {
    {"lan_ifname", "br0"},
    {"lan_ifnames", "vlan1 vlan2 ra0 ba0"},
    {"lan_ipaddr", "192.168.1.1"},
    {"lan_netmask", "255.255.255.0"},
    {"lan_gateway", "0.0.0.0"},
    {"lan_hwaddr", ""},
    {"lan_stp", "0"},
    {"lan_domain", ""},
    {"net.ipv4.neigh.default.gc_interval", "120"},
    {"bridges", ""},
    {"bridgesif", ""},
    {"static_route", ""},
    {"static_route_name", ""},
    {"pbr_rule", ""},
    {"vlan_tags", ""},
    {"vlans", "0"},
    {"switch_leds", "1"},
    {"portvlan_count", "3"},
    {"port_swap", "0"},
    {"mac_clone_enable", "0"},
    {"def_hwaddr", "00:00:00:00:00:00"},
    {"def_whwaddr", "00:00:00:00:00:00"},
    {"duallink", "0"},
    {nullptr, nullptr},
};
