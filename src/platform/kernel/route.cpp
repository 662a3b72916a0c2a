// Routes and policy rules of both families by rtnetlink.
#include "rtnl.h"

#include <cerrno>
#include <cstring>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/route.h>
#include <sys/ioctl.h>

namespace {

bool family_ok(int f) { return f == AF_INET || f == AF_INET6; }

// A route record into a message; del leaves out what a deletion matches on
// only when given.
int route_msg(int type, int flags, const kroute &r, bool del)
{
    // All given addresses must share the route's family. A default route has no dst and length 0;
    // a length without a dst is refused.
    if (!family_ok(r.family) || (r.dst.family && r.dst.family != r.family) ||
        (r.gateway.family && r.gateway.family != r.family) || (r.src.family && r.src.family != r.family) ||
        r.dst_len < 0 || r.dst_len > kaddr_bits(r.family) || (!r.dst.family && r.dst_len) || r.table < 0 || r.metric < 0)
        return -EINVAL;
    // Index 0 stands for no device, and RTA_OIF is then left out.
    int oif = 0;
    if (!r.dev.empty() && (oif = klink_index(r.dev.c_str())) < 0)
        return oif;
    struct rtmsg rtm = {};
    rtm.rtm_family = (unsigned char)r.family;
    rtm.rtm_dst_len = (unsigned char)r.dst_len;
    // The header's table field has 8 bits. Table 100 fits there; table 300 leaves it unspecified
    // and travels in RTA_TABLE below.
    rtm.rtm_table = r.table < 256 ? (unsigned char)r.table : (unsigned char)RT_TABLE_UNSPEC;
    rtm.rtm_type = (unsigned char)r.type;
    if (del) {
        // RT_SCOPE_NOWHERE matches any scope in an IPv4 delete, and the protocol left at 0 matches
        // any protocol.
        rtm.rtm_scope = RT_SCOPE_NOWHERE;
    } else {
        rtm.rtm_protocol = (unsigned char)r.protocol;
        // A scope of 0 or more is taken as given. Otherwise a plain route without a gateway gets
        // link scope, since its destinations are directly reachable, while one through a gateway,
        // or of another type such as blackhole, gets universe.
        int scope = r.scope >= 0 ? r.scope : (r.gateway.family || r.type != RTN_UNICAST) ? (int)RT_SCOPE_UNIVERSE : (int)RT_SCOPE_LINK;
        rtm.rtm_scope = (unsigned char)scope;
        // IPv6 makes no use of route scopes, so a given one is overridden.
        if (r.family == AF_INET6)
            rtm.rtm_scope = RT_SCOPE_UNIVERSE;
    }
    struct nl_msg *msg = rtnl_msg(type, flags, &rtm, sizeof rtm);
    if (!msg)
        return -ENOMEM;
    // Results are ORed together: the combined value has no meaning as an error number, just zero
    // or not, and any failure is reported as -ENOMEM.
    int e = 0;
    if (r.dst.family)
        e |= rtnl_put_addr(msg, RTA_DST, r.dst);
    if (r.gateway.family)
        e |= rtnl_put_addr(msg, RTA_GATEWAY, r.gateway);
    if (r.src.family)
        e |= rtnl_put_addr(msg, RTA_PREFSRC, r.src);
    if (oif)
        e |= nla_put_u32(msg, RTA_OIF, (uint32_t)oif);
    // Metric 0 is not sent; in an IPv4 delete that matches any metric.
    if (r.metric)
        e |= nla_put_u32(msg, RTA_PRIORITY, (uint32_t)r.metric);
    if (r.table >= 256)
        e |= nla_put_u32(msg, RTA_TABLE, (uint32_t)r.table);
    // MTU and MSS are nested in one attribute. They are left out of a delete, which does not
    // select by them.
    if ((r.mtu > 0 || r.advmss > 0) && !del) {
        struct nlattr *mx = nla_nest_start(msg, RTA_METRICS);
        if (!mx || (r.mtu > 0 && nla_put_u32(msg, RTAX_MTU, (uint32_t)r.mtu) < 0) ||
            (r.advmss > 0 && nla_put_u32(msg, RTAX_ADVMSS, (uint32_t)r.advmss) < 0))
            e = -1;
        else
            nla_nest_end(msg, mx);
    }
    if (e) {
        nlmsg_free(msg);
        return -ENOMEM;
    }
    return rtnl_call(msg, nullptr, nullptr);
}

// Argument of on_route: the table to keep, 0 for all, and the caller's list to fill.
struct route_dump {
    int table;
    std::vector<kroute> *out;
};

int on_route(struct nl_msg *msg, void *arg)
{
    auto *d = static_cast<route_dump *>(arg);
    struct nlattr *tb[RTA_MAX + 1];
    auto *rtm = static_cast<struct rtmsg *>(rtnl_parse(msg, sizeof(struct rtmsg), tb, RTA_MAX));
    if (!rtm)
        return NL_OK;
    kroute r;
    r.family = rtm->rtm_family;
    // The attribute holds the full 32-bit table number, so it wins over the 8-bit header field.
    r.table = tb[RTA_TABLE] ? (int)nla_get_u32(tb[RTA_TABLE]) : rtm->rtm_table;
    // The request made by kroute_list names no table, so the choice is made here.
    if (d->table && r.table != d->table)
        return NL_OK;
    r.dst_len = rtm->rtm_dst_len;
    r.type = rtm->rtm_type;
    r.scope = rtm->rtm_scope;
    r.protocol = rtm->rtm_protocol;
    rtnl_get_addr(tb[RTA_DST], r.family, r.dst);
    rtnl_get_addr(tb[RTA_GATEWAY], r.family, r.gateway);
    rtnl_get_addr(tb[RTA_PREFSRC], r.family, r.src);
    if (tb[RTA_PRIORITY])
        r.metric = (int)nla_get_u32(tb[RTA_PRIORITY]);
    if (tb[RTA_METRICS]) {
        struct nlattr *mx[RTAX_MAX + 1];
        if (nla_parse_nested(mx, RTAX_MAX, tb[RTA_METRICS], nullptr) == 0) {
            if (mx[RTAX_MTU])
                r.mtu = (int)nla_get_u32(mx[RTAX_MTU]);
            if (mx[RTAX_ADVMSS])
                r.advmss = (int)nla_get_u32(mx[RTAX_ADVMSS]);
        }
    }
    if (tb[RTA_OIF]) {
        char name[IFNAMSIZ];
        // An index that no longer has a name, as when the link has just gone, leaves dev empty but
        // keeps the route.
        if (if_indextoname(nla_get_u32(tb[RTA_OIF]), name))
            r.dev = name;
    }
    d->out->push_back(r);
    return NL_OK;
}

// Builds and sends one policy rule request, for krule_add and krule_del alike. Selectors that are
// unset are left out of the message, so in a new rule they match all traffic.
int rule_msg(int type, int flags, const krule &r)
{
    if (!family_ok(r.family) || (r.src.family && r.src.family != r.family) || (r.dst.family && r.dst.family != r.family) ||
        r.src_len < 0 || r.src_len > kaddr_bits(r.family) || r.dst_len < 0 || r.dst_len > kaddr_bits(r.family) ||
        (!r.iif.empty() && kname_check(r.iif.c_str()) < 0) || (!r.oif.empty() && kname_check(r.oif.c_str()) < 0) ||
        r.table < 0)
        return -EINVAL;
    struct fib_rule_hdr h = {};
    h.family = (unsigned char)r.family;
    // A prefix length without its address is sent as 0, since the header must agree with the
    // attributes that follow.
    h.src_len = (unsigned char)(r.src.family ? r.src_len : 0);
    h.dst_len = (unsigned char)(r.dst.family ? r.dst_len : 0);
    h.table = r.table < 256 ? (unsigned char)r.table : (unsigned char)RT_TABLE_UNSPEC;
    h.action = (unsigned char)r.action;
    struct nl_msg *msg = rtnl_msg(type, flags, &h, sizeof h);
    if (!msg)
        return -ENOMEM;
    int e = 0;
    // Priority 0 is a real value and is sent. A negative one is omitted: the kernel then picks a
    // priority for a new rule, and a delete does not compare it.
    if (r.priority >= 0)
        e |= nla_put_u32(msg, FRA_PRIORITY, (uint32_t)r.priority);
    if (r.src.family)
        e |= rtnl_put_addr(msg, FRA_SRC, r.src);
    if (r.dst.family)
        e |= rtnl_put_addr(msg, FRA_DST, r.dst);
    if (!r.iif.empty())
        e |= nla_put_string(msg, FRA_IFNAME, r.iif.c_str());
    if (!r.oif.empty())
        e |= nla_put_string(msg, FRA_OIFNAME, r.oif.c_str());
    // A mark without a mask must match exactly: fwmark 0x10 with fwmask 0 is sent with mask
    // 0xffffffff. A mask without a mark is sent too, and matches packets whose masked bits are all
    // zero.
    if (r.fwmark || r.fwmask) {
        e |= nla_put_u32(msg, FRA_FWMARK, r.fwmark);
        e |= nla_put_u32(msg, FRA_FWMASK, r.fwmask ? r.fwmask : 0xffffffffu);
    }
    // A new rule carries its table here in any case; a delete needs the attribute just for tables
    // the header cannot hold.
    if (r.table >= 256 || type == RTM_NEWRULE)
        e |= nla_put_u32(msg, FRA_TABLE, (uint32_t)r.table);
    if (e) {
        nlmsg_free(msg);
        return -ENOMEM;
    }
    return rtnl_call(msg, nullptr, nullptr);
}

// Turns one message of the rule dump into a krule and appends it to the list passed as arg.
int on_rule(struct nl_msg *msg, void *arg)
{
    struct nlattr *tb[FRA_MAX + 1];
    auto *h = static_cast<struct fib_rule_hdr *>(rtnl_parse(msg, sizeof(struct fib_rule_hdr), tb, FRA_MAX));
    if (!h)
        return NL_OK;
    krule r;
    r.family = h->family;
    r.src_len = h->src_len;
    r.dst_len = h->dst_len;
    r.action = h->action;
    r.table = tb[FRA_TABLE] ? (int)nla_get_u32(tb[FRA_TABLE]) : h->table;
    // The kernel leaves the attribute out for priority 0, so its absence means 0, not unknown.
    r.priority = tb[FRA_PRIORITY] ? (int)nla_get_u32(tb[FRA_PRIORITY]) : 0;
    rtnl_get_addr(tb[FRA_SRC], r.family, r.src);
    rtnl_get_addr(tb[FRA_DST], r.family, r.dst);
    if (tb[FRA_IFNAME])
        r.iif = nla_get_string(tb[FRA_IFNAME]);
    if (tb[FRA_OIFNAME])
        r.oif = nla_get_string(tb[FRA_OIFNAME]);
    if (tb[FRA_FWMARK])
        r.fwmark = nla_get_u32(tb[FRA_FWMARK]);
    if (tb[FRA_FWMASK])
        r.fwmask = nla_get_u32(tb[FRA_FWMASK]);
    static_cast<std::vector<krule> *>(arg)->push_back(r);
    return NL_OK;
}

} // namespace

namespace {

// A plain IPv4 route of the main table is what the kernel's route request
// (route(8)'s) expresses with the same meaning: protocol boot, scope link
// without a gateway, metric 0 on delete matching any. It also keeps the
// kernel's error numbers intact under emulators, which pass netlink
// replies on in the host's numbering.
bool ioctl_route(const kroute &r)
{
    // A caller's explicit scope, source, MTU or MSS has no place in this request and sends the
    // route by netlink. The metric bound exists because route_ioctl stores metric + 1 in a short:
    // 32766 becomes 32767, the largest that fits.
    return r.family == AF_INET && r.table == RT_TABLE_MAIN && r.type == RTN_UNICAST && !r.src.family && !r.mtu &&
           !r.advmss && r.scope < 0 && r.protocol == RTPROT_BOOT && r.dst_len >= 0 && r.dst_len <= 32 && r.metric >= 0 &&
           r.metric < 32767 && (r.dst.family || r.dst_len == 0) && (!r.dst.family || r.dst.family == AF_INET) &&
           (!r.gateway.family || r.gateway.family == AF_INET);
}

void put_sin(struct sockaddr *sa, uint32_t a)
{
    auto *sin = reinterpret_cast<struct sockaddr_in *>(sa);
    std::memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = a;
}

// Sends a route that ioctl_route has accepted; the shift for the mask and the narrowing of the
// metric rely on the ranges checked there.
int route_ioctl(unsigned long req, const kroute &r)
{
    struct rtentry rt;
    std::memset(&rt, 0, sizeof rt);
    // Length 20 gives 0xfffff000, that is 255.255.240.0. Length 0 is kept apart because a shift by
    // 32 is undefined.
    uint32_t mask = r.dst_len ? htonl(~0u << (32 - r.dst_len)) : 0;
    put_sin(&rt.rt_dst, r.dst.family ? r.dst.v4.s_addr : 0);
    put_sin(&rt.rt_gateway, r.gateway.family ? r.gateway.v4.s_addr : 0);
    put_sin(&rt.rt_genmask, mask);
    rt.rt_flags = RTF_UP;
    if (r.gateway.family && r.gateway.v4.s_addr)
        rt.rt_flags |= RTF_GATEWAY;
    // A /32 is a route to a single host, which this interface marks with a flag.
    if (r.dst_len == 32)
        rt.rt_flags |= RTF_HOST;
    // The request carries metric + 1; the kernel stores metric - 1.
    rt.rt_metric = static_cast<short>(r.metric + 1);
    // rt_dev is a pointer, so the buffer is declared at function level to outlive the block below
    // and still be valid at the kioctl call.
    char dev[IFNAMSIZ] = {};
    if (!r.dev.empty()) {
        if (kname_check(r.dev.c_str()) < 0)
            return -EINVAL;
        std::strncpy(dev, r.dev.c_str(), IFNAMSIZ - 1);
        rt.rt_dev = dev;
    }
    return kioctl(req, &rt);
}

} // namespace

int kroute_add(const kroute &r)
{
    if (ioctl_route(r))
        return route_ioctl(SIOCADDRT, r);
    return route_msg(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, r, false);
}

// Uses netlink even for plain routes, since the route requests offer add and delete but no
// replace.
int kroute_replace(const kroute &r) { return route_msg(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, r, false); }

int kroute_del(const kroute &r)
{
    if (ioctl_route(r))
        return route_ioctl(SIOCDELRT, r);
    return route_msg(RTM_DELROUTE, 0, r, true);
}

// Table 0 lists every table. The list is swapped into out on success, so an error leaves out as it
// was.
int kroute_list(int family, int table, std::vector<kroute> &out)
{
    if (!family_ok(family))
        return -EINVAL;
    struct rtmsg rtm = {};
    rtm.rtm_family = (unsigned char)family;
    std::vector<kroute> list;
    route_dump d = {table, &list};
    int r = rtnl_call(rtnl_msg(RTM_GETROUTE, NLM_F_DUMP, &rtm, sizeof rtm), on_route, &d);
    if (r == 0)
        out.swap(list);
    return r;
}

// Takes a full list first and deletes afterwards, so the table is not changed while it is being
// dumped. A null or empty dev means all devices. Returns the number deleted, or the first error,
// with earlier deletions kept.
int kroute_flush(int family, int table, const char *dev)
{
    std::vector<kroute> list;
    int r = kroute_list(family, table, list), n = 0;
    if (r < 0)
        return r;
    for (kroute &k : list) {
        if (dev && *dev && k.dev != dev)
            continue;
        // Local and broadcast routes belong to the addresses.
        if (k.type != RTN_UNICAST && k.type != RTN_BLACKHOLE && k.type != RTN_UNREACHABLE && k.type != RTN_PROHIBIT)
            continue;
        // Listed routes carry the scope read from the kernel, so ioctl_route turns them down and
        // they are deleted by netlink.
        r = kroute_del(k);
        if (r == 0)
            n++;
        else if (r != -ESRCH)
            return r;
    }
    return n;
}

// NLM_F_EXCL makes the kernel refuse a rule identical to an existing one, where it would otherwise
// add a duplicate.
int krule_add(const krule &r) { return rule_msg(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, r); }
int krule_del(const krule &r) { return rule_msg(RTM_DELRULE, 0, r); }

// One family per call; out is replaced on success and left alone on error.
int krule_list(int family, std::vector<krule> &out)
{
    if (!family_ok(family))
        return -EINVAL;
    struct fib_rule_hdr h = {};
    h.family = (unsigned char)family;
    std::vector<krule> list;
    int r = rtnl_call(rtnl_msg(RTM_GETRULE, NLM_F_DUMP, &h, sizeof h), on_rule, &list);
    if (r == 0)
        out.swap(list);
    return r;
}
