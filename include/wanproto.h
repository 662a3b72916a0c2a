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

struct wan_proto {
    const char *name;
    unsigned flags;
    // The setting that holds the WAN's IPv4 address while it is up.
    const char *ip_key;
    // Starting and stopping the link; nullptr where start_wan's own static
    // or DHCP path does it.
    int (*start)(int redial);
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
