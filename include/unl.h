// A small generic-netlink request layer on libnl-genl-3: one socket bound
// to one family, messages built with nla_put, replies handed to a callback.
#pragma once
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

struct unl {
    struct nl_sock *sock;
    int family_id;
};

// Open a generic-netlink socket and resolve the family ("nl80211"): 0, or
// a negative error (the record is then empty and unl_free is harmless).
int unl_genl_init(struct unl *unl, const char *family);
// A request for cmd of the family; dump asks for every object. nullptr
// when out of memory.
struct nl_msg *unl_genl_msg(struct unl *unl, int cmd, bool dump);
// Send msg (always freed here) and call handler for each reply message
// until the kernel reports the end or an error. handler returns NL_OK to
// go on or NL_STOP to see no further replies (the rest is still read and
// dropped). 0, or a negative errno-style error from
// the kernel (for example -ENODEV for an unknown interface).
int unl_request(struct unl *unl, struct nl_msg *msg, int (*handler)(struct nl_msg *, void *), void *arg);
void unl_free(struct unl *unl);

// Events: join the family's multicast group (nl80211's "scan") on a socket
// of its own, which then only listens: 0, or a negative error.
int unl_genl_subscribe(struct unl *unl, const char *family, const char *group);
// Hand each event that arrives within timeout_ms to handler until it
// returns NL_STOP: 1 when it stopped, 0 when the time ran out, or a
// negative error.
int unl_wait(struct unl *unl, int timeout_ms, int (*handler)(struct nl_msg *, void *), void *arg);

// The same request loop on a routing-netlink socket (links, addresses,
// routes, rules): family_id stays 0, messages are built by the caller.
int unl_route_init(struct unl *unl);
// The same on a socket of another netlink protocol (NETLINK_NETFILTER...).
int unl_netlink_init(struct unl *unl, int protocol);
