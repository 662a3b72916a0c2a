// Routes through the kernel's routing ioctls, with the effect of route(8).
#include "utils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/route.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static int set_sin(struct sockaddr *sa, const char *text)
{
    struct sockaddr_in *sin = reinterpret_cast<struct sockaddr_in *>(sa);
    std::memset(sin, 0, sizeof(*sin));
    sin->sin_family = AF_INET;
    if (!text || !*text)
        return 0;
    return inet_aton(text, &sin->sin_addr) ? 0 : -1;
}

static int route_ioctl(unsigned long req, const char *name, int metric, const char *dst, const char *gateway,
                       const char *genmask)
{
    struct rtentry rt;
    std::memset(&rt, 0, sizeof(rt));
    // Bad text sets errno itself, so callers can read errno after this failure too.
    if (set_sin(&rt.rt_dst, dst) || set_sin(&rt.rt_gateway, gateway) || set_sin(&rt.rt_genmask, genmask)) {
        errno = EINVAL;
        return -1;
    }
    rt.rt_flags = RTF_UP;
    if (reinterpret_cast<struct sockaddr_in *>(&rt.rt_gateway)->sin_addr.s_addr != INADDR_ANY)
        rt.rt_flags |= RTF_GATEWAY;
    if (reinterpret_cast<struct sockaddr_in *>(&rt.rt_genmask)->sin_addr.s_addr == INADDR_BROADCAST)
        rt.rt_flags |= RTF_HOST;
    // route(8) passes metric + 1; the kernel stores metric - 1.
    rt.rt_metric = static_cast<short>(metric + 1);
    std::string dev = name ? name : "";
    // rt_dev only points into dev, so dev must live until the ioctl is done.
    if (!dev.empty())
        rt.rt_dev = dev.data();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    int r = ioctl(fd, req, &rt);
    // close may overwrite errno, so the ioctl's value is kept across it.
    int saved = errno;
    close(fd);
    errno = saved;
    return r < 0 ? -1 : 0;
}

int route_add(const char *name, int metric, const char *dst, const char *gateway, const char *genmask)
{
    return route_ioctl(SIOCADDRT, name, metric, dst, gateway, genmask);
}

int route_del(const char *name, int metric, const char *dst, const char *gateway, const char *genmask)
{
    return route_ioctl(SIOCDELRT, name, metric, dst, gateway, genmask);
}
