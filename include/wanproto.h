// The WAN protocols: one record per protocol (src/wan/protocols/, one file
// each), found by the `wan_proto` name. Code that needs to know what kind
// of WAN it has asks the record's flags instead of comparing names.
#pragma once

enum {
    WANP_NONE = 1 << 0,       // no WAN at all ("disabled")
    WANP_PPP = 1 << 1,        // the face is a PPP link pppd brings up
    WANP_UNDERLAY = 1 << 2,   // rides on the Ethernet `wan_ifname`: the MAC and MTU go there
    WANP_PPPOE_FACE = 1 << 3, // before pppd names its link, the face is `pppoe_ifname`
    WANP_DHCP = 1 << 4,       // the address comes from the DHCP client
    WANP_ROUTE_RETRY = 1 << 5, // on demand, the default route waits for the link: retried
    WANP_TUNNEL = 1 << 6,     // PPTP/L2TP: the tunnel has an address of its own
    WANP_DUAL = 1 << 7,       // dual access: PPP beside the Ethernet network
};

// What start_wan hands a protocol's link start.
struct wan_link {
    int redial;
    const char *face;   // the WAN face
    const char *wan_if; // the Ethernet the link rides on (a station interface when there is one)
    const char *sta;    // the station interface, or null
};

struct wan_proto {
    const char *name;
    unsigned flags;
    // The setting that holds the WAN's IPv4 address while it is up.
    const char *ip_key;
    // Starting the link once start_wan has readied the WAN interface
    // (nullptr: the static address path), and stopping it.
    void (*link_up)(const wan_link &);
    int (*stop)(void);
};

// The record of a protocol name; an unknown name is a static address (the
// "static" record), null or "" too.
const wan_proto *wan_proto_find(const char *name);
// The record of `wan_proto`.
const wan_proto *wan_proto_current(void);
// Every record, ending with a null name.
extern const wan_proto *const wan_protocols[];
int wan_proto_is(const char *name, unsigned flags); // any of flags

// The start_wan pieces the protocols' link starts share (src/wan/wan_start.cpp).
void wan_link_static(const wan_link &l);
void wan_link_dhcp(const wan_link &l);
void wan_link_rc(const char *path);
void wan_delete_routes(const char *ifname);
void wan_set_tvnicfrom(void);
void wan_dhcp_underlay(const char *wan_if);
