// Bridge parameters from the bridge list, and the promiscuous flag.
#include "nvram.h"
#include "utils.h"

#include <cstring>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Field `idx` of the "bridges" entry of `bridge`, or def.
static std::string bridge_field(const char *bridge, int idx, const char *def)
{
    std::string word, buf, name;
    foreach (word, nvram_safe_get("bridges"), next) {
        if (!getentrybyidx(name, word.c_str(), 0) || name != bridge)
            continue;
        const char *v = getentrybyidx(buf, word.c_str(), idx);
        if (v && *v)
            return v;
        break;
    }
    return def;
}

std::string getBridgeMaxAge(const char *bridge)
{
    return bridge_field(bridge, 5, "20");
}

std::string getBridgeForwardDelay(const char *bridge)
{
    return bridge_field(bridge, 4, "15");
}

int br_set_port_stp(const char *, const char *, int on)
{
    return on ? 0 : -1;
}

int set_promisc(const char *name, int on)
{
    if (!name || !*name || std::strlen(name) >= IFNAMSIZ)
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    int r = ioctl(fd, SIOCGIFFLAGS, &ifr);
    if (r == 0) {
        if (on)
            ifr.ifr_flags |= IFF_PROMISC;
        else
            ifr.ifr_flags &= ~IFF_PROMISC;
        r = ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    close(fd);
    return r < 0 ? -1 : 0;
}
