// Kernel network state behind one narrow interface: links and their flags,
// MTU, queue length and MAC, VLAN devices, bridges and their ports,
// addresses, routes and policy rules of both families, sysctls.
//
// Value records in, 0 or a negative errno out (-ENODEV for an unknown
// interface, -EEXIST, -ESRCH, -EINVAL for a record that cannot be right).
// Nothing here reads a setting or logs: the caller decides what the state
// should be (settings -> a typed plan -> these calls), this layer only
// makes it so. rtnetlink where the kernel offers it, socket requests and
// files under /proc/sys and /sys where that is the kernel's interface.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <vector>

// ---- Addresses as values -------------------------------------------------------------
struct kaddr {
    int family = 0; // 0 (none, "any"), AF_INET or AF_INET6
    union {
        struct in_addr v4;
        struct in6_addr v6;
        unsigned char bytes[16];
    };
    kaddr() : bytes{} {}
};
// A bare IPv4 or IPv6 address: 0, or -EINVAL (out untouched).
int kaddr_parse(const char *text, kaddr &out);
// "a/len" of either family, or a bare address (the full length): 0, or
// -EINVAL (outputs untouched).
int kprefix_parse(const char *text, kaddr &out, int *len);
kaddr kaddr_v4(struct in_addr a);
std::string kaddr_text(const kaddr &a); // "" for none
int kaddr_bits(int family);             // 32 or 128, 0 for none

// ---- Links -----------------------------------------------------------------------------
int klink_index(const char *name); // > 0, or -ENODEV / -EINVAL
// Interface flags (IFF_*): the current set, and a change of some of them.
int klink_get_flags(const char *name, unsigned *flags);
int klink_set_flags(const char *name, unsigned set, unsigned clear);
int klink_up(const char *name);
int klink_down(const char *name);
int klink_get_mtu(const char *name, int *mtu);
int klink_set_mtu(const char *name, int mtu);
int klink_get_txqlen(const char *name, int *len);
int klink_set_txqlen(const char *name, int len);
// The hardware address; *type (when given) its ARPHRD_* kind.
int klink_get_mac(const char *name, unsigned char mac[6], int *type = nullptr);
int klink_set_mac(const char *name, const unsigned char mac[6]);
int klink_rename(const char *name, const char *newname); // the link must be down
int klink_del(const char *name);
// A new link of a kind that needs nothing beside its name ("ifb", "dummy",
// "bridge"...): -EEXIST when the name is taken, -EOPNOTSUPP when the
// kernel has no such kind.
int klink_add(const char *name, const char *kind);
// Every link, in the kernel's index order.
int klink_names(std::vector<std::string> &out);
// An 802.1Q device name on parent with tag vid (1..4094).
int kvlan_add(const char *parent, int vid, const char *name);
// The link is a VLAN device, a bridge, a wireless (cfg80211) interface: 1 or 0.
int klink_is_vlan(const char *name);
int klink_is_bridge(const char *name);
int klink_is_wireless(const char *name);

// ---- Bridges ---------------------------------------------------------------------------
int kbridge_add(const char *name);
int kbridge_del(const char *name); // takes it down first
int kbridge_attach(const char *bridge, const char *port);
int kbridge_detach(const char *bridge, const char *port);
// An option of the bridge (/sys/class/net/<bridge>/bridge/<option>) or of
// one of its ports (.../brif/<port>/<option>): "stp_state", "forward_delay"
// (in hundredths of a second), "priority", "path_cost", "hairpin_mode"...
int kbridge_set(const char *bridge, const char *option, const char *value);
int kbridge_port_set(const char *bridge, const char *port, const char *option, const char *value);
int kbridge_ports(const char *bridge, std::vector<std::string> &out);
// The bridge the link is a port of now, or -ENOENT.
int kbridge_of(const char *port, std::string &bridge);

// ---- Addresses -------------------------------------------------------------------------
struct kaddr_rec {
    std::string ifname;
    kaddr addr;
    int prefix = 0;     // 0..32 / 0..128
    kaddr broadcast;    // IPv4 only; none: derived from addr and prefix
    kaddr peer;         // point-to-point peer, or none
    int scope = 0;      // RT_SCOPE_UNIVERSE unless set
    std::string label;  // IPv4 alias label ("eth0:1"), or ""
};
int kaddr_add(const kaddr_rec &a);     // replaces an equal address
int kaddr_del(const kaddr_rec &a);
// Every address of the interface of a family (0: both).
int kaddr_list(const char *ifname, int family, std::vector<kaddr_rec> &out);
// Removes them all; the count removed, or a negative errno.
int kaddr_flush(const char *ifname, int family);
// Removes the addresses of a family and scope (RT_SCOPE_UNIVERSE: the
// global ones) from every link, as "ip -6 addr flush scope global".
int kaddr_flush_scope(int family, int scope);

// The primary IPv4 address by interface request, as ifconfig sets it: it
// replaces the primary address (0.0.0.0 removes it); with a mask, the mask
// and, on a broadcast link, the broadcast address | ~mask follow.
int kaddr4_set_primary(const char *ifname, struct in_addr addr, const struct in_addr *mask);
int kaddr4_get_primary(const char *ifname, struct in_addr *addr, struct in_addr *mask);
// The peer address of a point-to-point link (a PPP link's gateway).
int kaddr4_get_peer(const char *ifname, struct in_addr *peer);

// ---- Routes ----------------------------------------------------------------------------
struct kroute {
    int family = AF_INET;
    kaddr dst; // none: the default route
    int dst_len = 0;
    kaddr gateway;  // none: on link
    std::string dev; // "" with a gateway: the kernel picks it
    kaddr src;       // preferred source, or none
    int metric = 0;
    int table = 254;  // RT_TABLE_MAIN
    int type = 1;     // RTN_UNICAST; RTN_BLACKHOLE, RTN_UNREACHABLE...
    int scope = -1;   // -1: link for on-link routes, universe otherwise
    int protocol = 3; // RTPROT_BOOT, as "ip route" and "route" add them
    int mtu = 0;      // the route's MTU, 0 for none
    int advmss = 0;   // the MSS TCP advertises on the route, 0 for none
};
int kroute_add(const kroute &r);     // -EEXIST when it is there
int kroute_replace(const kroute &r); // adds or replaces
// Deletes the first route that matches: dst/len and table always; an
// unset gateway, "" dev and metric 0 match any. Plain IPv4 routes of the
// main table go by the kernel's route request (route(8)'s), the rest by
// rtnetlink.
int kroute_del(const kroute &r);
// Routes of a table (0: every table) of a family.
int kroute_list(int family, int table, std::vector<kroute> &out);
// Deletes the routes of a family and table through dev ("" any dev); the
// count deleted, or a negative errno.
int kroute_flush(int family, int table, const char *dev);

// ---- Policy rules ----------------------------------------------------------------------
struct krule {
    int family = AF_INET;
    int priority = -1; // -1: the kernel picks one
    kaddr src;
    int src_len = 0;
    kaddr dst;
    int dst_len = 0;
    std::string iif, oif;
    uint32_t fwmark = 0, fwmask = 0; // fwmask 0 with a mark: 0xffffffff
    int table = 254;
    int action = 1; // FR_ACT_TO_TBL; FR_ACT_BLACKHOLE...
};
int krule_add(const krule &r);
int krule_del(const krule &r); // by every field given
int krule_list(int family, std::vector<krule> &out);

// ---- sysctls ---------------------------------------------------------------------------
// key in dotted ("net.ipv4.ip_forward") or slash form ("net/ipv4/ip_forward");
// an interface name holding '.' is written in slash form. -ENOENT when the
// kernel has no such key, -EINVAL for a key that climbs out of /proc/sys.
int ksysctl_set(const char *key, const char *value);
int ksysctl_get(const char *key, std::string &value); // trailing newline cut
// One value into a kernel file under /proc or /sys.
int kfile_write(const char *path, const char *value);

// ---- Connection tracking -----------------------------------------------------------------
// Forgets every tracked connection of a family (AF_UNSPEC: all), so that
// rules and NAT mappings of a new rule set apply to flows already running.
int kconntrack_flush(int family);

// ---- IPv4 packet filter tables -------------------------------------------------------
// The entries of a loaded table beyond its built-in chains and their
// policies (0: the table holds no rule and no chain of its own). -ENOENT when
// the kernel has no such table loaded.
int kxt_extra_entries(const char *table, int *extra);

// The utility layer's convention over these results: 0, or -1 with errno
// set to the error.
int kerrno(int r);
