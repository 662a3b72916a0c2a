// Addresses of both families by rtnetlink.
#include "rtnl.h"

#include <cerrno>
#include <cstring>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>

namespace {

// Builds and sends one add or delete request for an address; kaddr_add and kaddr_del differ just
// in type and flags. Returns what rtnl_call reports, or a negative errno when the record is
// refused before anything is sent.
int addr_msg(int type, int flags, const kaddr_rec &a)
{
    int bits = kaddr_bits(a.addr.family);
    if (!bits || a.prefix < 0 || a.prefix > bits)
        return -EINVAL;
    // An unset peer or broadcast has family 0 and passes. A peer must share the address's family,
    // and a broadcast must be IPv4.
    if ((a.peer.family && a.peer.family != a.addr.family) || (a.broadcast.family && a.broadcast.family != AF_INET))
        return -EINVAL;
    int idx = klink_index(a.ifname.c_str());
    if (idx < 0)
        return idx;
    struct ifaddrmsg ifa = {};
    ifa.ifa_family = (unsigned char)a.addr.family;
    ifa.ifa_prefixlen = (unsigned char)a.prefix;
    ifa.ifa_scope = (unsigned char)a.scope;
    ifa.ifa_index = (unsigned)idx;
    struct nl_msg *msg = rtnl_msg(type, flags, &ifa, sizeof ifa);
    if (!msg)
        return -ENOMEM;
    int e = rtnl_put_addr(msg, IFA_LOCAL, a.addr);
    // On a point-to-point link IFA_ADDRESS is the remote end and IFA_LOCAL our own. Without a peer
    // both carry the same address.
    if (e == 0)
        e = rtnl_put_addr(msg, IFA_ADDRESS, a.peer.family ? a.peer : a.addr);
    if (e == 0 && a.addr.family == AF_INET && type == RTM_NEWADDR && !a.peer.family) {
        kaddr b = a.broadcast;
        if (!b.family && a.prefix < 31) {
            uint32_t mask = a.prefix ? htonl(~0u << (32 - a.prefix)) : 0;
            b = a.addr;
            b.v4.s_addr |= ~mask;
        }
        if (b.family)
            e = rtnl_put_addr(msg, IFA_BROADCAST, b);
    }
    if (e == 0 && !a.label.empty()) {
        // Labels exist for IPv4 alone and must fit IFNAMSIZ with their NUL, so 15 characters at
        // most. The -1 becomes -EINVAL below.
        if (a.addr.family != AF_INET || a.label.size() >= IFNAMSIZ)
            e = -1;
        else
            e = nla_put_string(msg, IFA_LABEL, a.label.c_str());
    }
    if (e < 0) {
        nlmsg_free(msg);
        return -EINVAL;
    }
    return rtnl_call(msg, nullptr, nullptr);
}

// What on_addr needs during a dump: the interface to keep, its name for the records, and the list
// to fill, which stays the caller's.
struct addr_dump {
    int index;
    std::string name;
    std::vector<kaddr_rec> *out;
};

int on_addr(struct nl_msg *msg, void *arg)
{
    auto *d = static_cast<addr_dump *>(arg);
    struct nlattr *tb[IFA_MAX + 1];
    auto *ifa = static_cast<struct ifaddrmsg *>(rtnl_parse(msg, sizeof(struct ifaddrmsg), tb, IFA_MAX));
    // The dump covers the addresses of all interfaces, so those of others are dropped here. NL_OK
    // lets the dump go on.
    if (!ifa || (int)ifa->ifa_index != d->index)
        return NL_OK;
    kaddr_rec r;
    r.ifname = d->name;
    r.prefix = ifa->ifa_prefixlen;
    r.scope = ifa->ifa_scope;
    // IPv6 addresses usually come with IFA_ADDRESS alone, so it stands in when IFA_LOCAL is
    // absent.
    rtnl_get_addr(tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS], ifa->ifa_family, r.addr);
    // Both present and different means IFA_ADDRESS is the peer; when equal, peer stays unset,
    // mirroring what addr_msg sends.
    if (tb[IFA_LOCAL] && tb[IFA_ADDRESS] && nla_memcmp(tb[IFA_LOCAL], nla_data(tb[IFA_ADDRESS]), nla_len(tb[IFA_ADDRESS])))
        rtnl_get_addr(tb[IFA_ADDRESS], ifa->ifa_family, r.peer);
    rtnl_get_addr(tb[IFA_BROADCAST], ifa->ifa_family, r.broadcast);
    if (tb[IFA_LABEL])
        r.label = nla_get_string(tb[IFA_LABEL]);
    if (r.addr.family)
        d->out->push_back(r);
    return NL_OK;
}

} // namespace

// NLM_F_REPLACE makes adding an address that is already there an update instead of an -EEXIST
// error.
int kaddr_add(const kaddr_rec &a) { return addr_msg(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, a); }
int kaddr_del(const kaddr_rec &a) { return addr_msg(RTM_DELADDR, 0, a); }

// Family 0 lists both families. The result is collected apart and swapped in on success, so out
// keeps its old content on any error.
int kaddr_list(const char *ifname, int family, std::vector<kaddr_rec> &out)
{
    int idx = klink_index(ifname);
    if (idx < 0)
        return idx;
    if (family != 0 && family != AF_INET && family != AF_INET6)
        return -EINVAL;
    struct ifaddrmsg ifa = {};
    ifa.ifa_family = (unsigned char)family;
    std::vector<kaddr_rec> list;
    addr_dump d = {idx, ifname, &list};
    int r = rtnl_call(rtnl_msg(RTM_GETADDR, NLM_F_DUMP, &ifa, sizeof ifa), on_addr, &d);
    if (r == 0)
        out.swap(list);
    return r;
}

namespace {

// Deletes the listed addresses that have the scope (-1: any). Secondary
// IPv4 addresses go with their primary: a missing one is no error.
int delete_all(const std::vector<kaddr_rec> &list, int scope)
{
    int n = 0;
    for (const kaddr_rec &a : list) {
        if (scope >= 0 && a.scope != scope)
            continue;
        int r = kaddr_del(a);
        if (r == 0)
            n++;
        else if (r != -EADDRNOTAVAIL && r != -ENOENT && r != -ENODEV)
            return r;
    }
    return n;
}

} // namespace

int kaddr_flush(const char *ifname, int family)
{
    std::vector<kaddr_rec> list;
    int r = kaddr_list(ifname, family, list);
    return r < 0 ? r : delete_all(list, -1);
}

// Returns the total over all links, or the first other error; links handled before that error stay
// flushed.
int kaddr_flush_scope(int family, int scope)
{
    std::vector<std::string> names;
    int r = klink_names(names), n = 0;
    if (r < 0)
        return r;
    for (const std::string &name : names) {
        std::vector<kaddr_rec> list;
        // A link that went away meanwhile has nothing left to flush.
        if ((r = kaddr_list(name.c_str(), family, list)) < 0) {
            if (r == -ENODEV)
                continue;
            return r;
        }
        if ((r = delete_all(list, scope)) < 0)
            return r;
        n += r;
    }
    return n;
}

namespace {

void put_in4(struct sockaddr *sa, struct in_addr a)
{
    auto *sin = reinterpret_cast<struct sockaddr_in *>(sa);
    std::memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    sin->sin_addr = a;
}

struct in_addr get_in4(const struct sockaddr *sa) { return reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr; }

} // namespace

int kaddr4_set_primary(const char *ifname, struct in_addr addr, const struct in_addr *mask)
{
    struct ifreq ifr = {};
    put_in4(&ifr.ifr_addr, addr);
    int r = kifreq(SIOCSIFADDR, ifname, ifr);
    if (r < 0 || !mask || addr.s_addr == 0)
        return r;
    std::memset(&ifr, 0, sizeof ifr);
    put_in4(&ifr.ifr_netmask, *mask);
    if ((r = kifreq(SIOCSIFNETMASK, ifname, ifr)) < 0)
        return r;
    unsigned flags = 0;
    // Address and mask are in place by now, so a link without broadcast, or with unreadable flags,
    // still counts as success.
    if (klink_get_flags(ifname, &flags) < 0 || !(flags & IFF_BROADCAST))
        return 0;
    std::memset(&ifr, 0, sizeof ifr);
    struct in_addr b;
    b.s_addr = addr.s_addr | ~mask->s_addr;
    put_in4(&ifr.ifr_broadaddr, b);
    return kifreq(SIOCSIFBRDADDR, ifname, ifr);
}

int kaddr4_get_peer(const char *ifname, struct in_addr *peer)
{
    struct ifreq ifr = {};
    ifr.ifr_addr.sa_family = AF_INET;
    int r = kifreq(SIOCGIFDSTADDR, ifname, ifr);
    if (r == 0 && peer)
        *peer = get_in4(&ifr.ifr_dstaddr);
    return r;
}

// Both values are read before either output is written, so a failure leaves addr and mask
// untouched. Either pointer may be null.
int kaddr4_get_primary(const char *ifname, struct in_addr *addr, struct in_addr *mask)
{
    struct ifreq a = {}, m = {};
    int r = kifreq(SIOCGIFADDR, ifname, a);
    if (r == 0)
        r = kifreq(SIOCGIFNETMASK, ifname, m);
    if (r < 0)
        return r;
    if (addr)
        *addr = get_in4(&a.ifr_addr);
    if (mask)
        *mask = get_in4(&m.ifr_netmask);
    return 0;
}
