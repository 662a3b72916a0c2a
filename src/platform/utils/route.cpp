// IPv4 routes through the kernel's routing ioctls, with the effect of
// "route add|del -net <dst> netmask <mask> gw <gw> metric <m> dev <if>".
#include "utils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static int set_sin(struct sockaddr *sa, const char *text)
{
    auto *sin = reinterpret_cast<struct sockaddr_in *>(sa);
    std::memset(sin, 0, sizeof(*sin));
    sin->sin_family = AF_INET;
    if (!text || !*text)
        return 0;
    return inet_pton(AF_INET, text, &sin->sin_addr) == 1 ? 0 : -1;
}

static int route_manip(unsigned long cmd, const char *name, int metric, const char *dst,
                       const char *gateway, const char *genmask)
{
    struct rtentry rt;
    std::memset(&rt, 0, sizeof(rt));
    if (set_sin(&rt.rt_dst, dst) || set_sin(&rt.rt_gateway, gateway) || set_sin(&rt.rt_genmask, genmask)) {
        errno = EINVAL;
        return -1;
    }
    rt.rt_flags = RTF_UP;
    if (reinterpret_cast<struct sockaddr_in *>(&rt.rt_gateway)->sin_addr.s_addr != 0)
        rt.rt_flags |= RTF_GATEWAY;
    if (reinterpret_cast<struct sockaddr_in *>(&rt.rt_genmask)->sin_addr.s_addr == 0xffffffffu)
        rt.rt_flags |= RTF_HOST;
    // The route command passes metric + 1; the kernel stores metric - 1 (0 = any on delete).
    rt.rt_metric = static_cast<short>(metric + 1);
    char dev[IFNAMSIZ];
    if (name && *name) {
        if (std::strlen(name) >= IFNAMSIZ) {
            errno = EINVAL;
            return -1;
        }
        std::strcpy(dev, name);
        rt.rt_dev = dev;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    int ret = ioctl(s, cmd, &rt);
    int err = errno;
    close(s);
    errno = err;
    return ret < 0 ? -1 : 0;
}

int route_add(const char *name, int metric, const char *dst, const char *gateway, const char *genmask)
{
    return route_manip(SIOCADDRT, name, metric, dst, gateway, genmask);
}

int route_del(const char *name, int metric, const char *dst, const char *gateway, const char *genmask)
{
    return route_manip(SIOCDELRT, name, metric, dst, gateway, genmask);
}
