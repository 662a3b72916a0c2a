// The promiscuous flag of an interface (ifconfig <name> promisc).
#include "utils.h"

#include <cstring>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Switches promiscuous mode by reading the interface's flags and writing them back with that one
// bit changed, so the other flags survive. Names must have 1 to 15 characters, and a failed read
// skips the write.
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
