// IPv4 routes with the effect of "route add|del -net <dst> netmask <mask>
// gw <gw> metric <m> dev <if>": a thin wrapper over the kernel interface.
#include "kernel.h"
#include "parse.h"
#include "utils.h"

#include <cerrno>

static int route_manip(bool add, const char *name, int metric, const char *dst, const char *gateway,
                       const char *genmask)
{
    struct in_addr d = {}, g = {};
    int bits = 0;
    if ((dst && *dst && parse_ipv4(dst, &d) < 0) || (gateway && *gateway && parse_ipv4(gateway, &g) < 0) ||
        (genmask && *genmask && parse_netmask(genmask, &bits) < 0) || metric < 0) {
        errno = EINVAL;
        return -1;
    }
    kroute r;
    if (d.s_addr || bits) {
        r.dst = kaddr_v4(d);
        r.dst_len = bits;
    }
    if (g.s_addr)
        r.gateway = kaddr_v4(g);
    r.dev = name ? name : "";
    // Metric 0 on delete matches every metric, as the route command's does.
    r.metric = metric;
    return kerrno(add ? kroute_add(r) : kroute_del(r));
}

int route_add(const char *name, int metric, const char *dst, const char *gateway, const char *genmask)
{
    return route_manip(true, name, metric, dst, gateway, genmask);
}

int route_del(const char *name, int metric, const char *dst, const char *gateway, const char *genmask)
{
    return route_manip(false, name, metric, dst, gateway, genmask);
}
