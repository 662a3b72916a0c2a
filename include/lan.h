// LAN, bridges, switch VLANs, VLAN tagging, routes, relay and dual link.
#pragma once
#include <string>
#include <vector>

#include "kernel.h"

// ---- LAN bring-up (other subsystems rely on these) ------------------------
// Give the interface the LAN MAC, settling lan_hwaddr and et0macaddr.
void init_lan_hwaddr(const char *ifname);
// Bridge one LAN member, or configure it as a routed interface.
void configure_lan_member(const char *ifname);
// The WAN MAC address ("AA:BB:CC:DD:EE:FF") into buf.
void compute_wan_hwaddr(std::string &buf);
// The MAC address the DHCPv6 client builds its identity from.
void wan_duid_mac(std::string &buf);
// Add the ports the bridgesif list assigns to bridge, with their options
// (quietly: start_bridgesif reports bad entries), when they exist.
void attach_bridgesif_ports(const char *bridge);

// ---- Routes and policy rules ------------------------------------------------
// verb "add" or "del"; list: blank-separated policy-rule entries.
int apply_policy_rules(const char *verb, const char *list);

// One static_route entry, "destination:netmask:gateway:metric:interface",
// optionally followed by ":name:flags:source:scope:table:mtu:advmss" where
// the flags (hex) select the last five (1 source, 2 scope, 4 table, 8 MTU,
// 10 advmss), as the route it asks for (exposed for tests).
struct static_route_step {
    bool skip = true;         // nothing to add: a bad entry, or the empty default row
    bool bad = true;          // a field does not parse: the caller logs the entry
    bool set_default = false; // also replace the main default route by route.gateway
    kroute route;
};
static_route_step static_route_plan(const char *entry);
// The selector and action words of "ip rule" for one pbr_rule entry,
// "flags>from>to>priority>tos>fwmark>realms>table>suppress_prefixlength>
// iif>nat>type>ipproto>sport>dport>oif" (flags in hex select the fields,
// 1 adding "not"), each value written back by its parser; none when the
// flags select nothing, and none with bad set when a value does not parse.
std::vector<std::string> policy_rule_args(const char *entry, bool *bad = nullptr);

// The dual link's routing: table 100 through wlan0, table 200 through
// wlan1, and the rule that sends marked packets to the master's (200) or
// the slave's (100) table. Built from the settings, applied by
// start_duallink.
struct duallink_plan {
    bool on = false, master = false;
    std::vector<kroute> routes;
    krule rule;
};
duallink_plan duallink_plan_of_settings(void);

// ---- Switch VLANs (exposed for tests) ---------------------------------------
enum {
    SW_LINK_FIXED = 1,   // 17000
    SW_LINK_SLOW = 2,    // 18000: 10/100
    SW_LINK_10 = 4,      // 19000
    SW_LINK_HALF = 8,    // 20000
    SW_LINK_DISABLE = 16, // 21000
    SW_LINK_FLOW = 32,   // 24000
};
std::string switch_link_text(int flags);

// ---- Helpers shared by the LAN files -----------------------------------------
// An interface name taken from the settings is usable; logs once when not.
int lan_check_ifname(const char *name, const char *what);
// A list entry is within the length the lists allow; logs once when not.
int lan_check_entry(const std::string &entry, size_t max, const char *what);
// The VLAN device a step (vconfig, ip) was to make exists; one line under
// tag when not. The tools exit 0 on a kernel without VLAN support, so the
// device itself tells whether the step worked.
int lan_vlan_made(const char *name, const char *tag);
