// Shared pieces of the kernel layer: one routing-netlink request per call
// (a socket opened for it, so a process that changes its network
// namespace never talks to the old one), interface requests, names.
#pragma once
#include "kernel.h"

#include <net/if.h>
#include <netlink/attr.h>
#include <netlink/msg.h>

// A request message of type with the family header hdr (len bytes) and
// flags beside NLM_F_REQUEST; nullptr when out of memory.
struct nl_msg *rtnl_msg(int type, int flags, const void *hdr, size_t len);
// Sends msg (always freed) and hands each reply to handler (may be null):
// 0 or the kernel's negative errno.
int rtnl_call(struct nl_msg *msg, int (*handler)(struct nl_msg *, void *), void *arg);
// The attributes of a reply whose family header is hdrlen bytes, into
// tb[0..max]; the family header itself through the returned pointer.
void *rtnl_parse(struct nl_msg *msg, size_t hdrlen, struct nlattr **tb, int max);
// An interface name the kernel can hold: 0 or -EINVAL.
int kname_check(const char *name);
// A socket request on a datagram socket of its own: 0 or -errno.
int kioctl(unsigned long req, void *arg);
// An interface request (the name checked and filled in): 0 or -errno.
int kifreq(unsigned long req, const char *name, struct ifreq &ifr);
// An address attribute of the family's length.
int rtnl_put_addr(struct nl_msg *msg, int type, const kaddr &a);
// An address attribute into a record (the family given).
void rtnl_get_addr(struct nlattr *attr, int family, kaddr &out);
