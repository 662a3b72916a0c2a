// Bridges: created, removed and given ports with the bridge socket
// requests (what brctl uses); options through sysfs.
#include "rtnl.h"
#include "utils.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <linux/sockios.h>
#include <unistd.h>

namespace {

// The requests take two argument shapes: adding or removing a port passes an ifreq with the port's
// index, while creating or deleting a bridge passes the bare name. A null port selects the second.
int br_ioctl(unsigned long req, const char *bridge, const char *port)
{
    if (kname_check(bridge) < 0 || (port && kname_check(port) < 0))
        return -EINVAL;
    if (port) {
        struct ifreq ifr = {};
        ifr.ifr_ifindex = (int)if_nametoindex(port);
        // Index 0 means no interface has the port's name.
        return ifr.ifr_ifindex ? kifreq(req, bridge, ifr) : -ENODEV;
    }
    char name[IFNAMSIZ] = {};
    std::strncpy(name, bridge, IFNAMSIZ - 1);
    return kioctl(req, name);
}

// An option name is one path component.
int option_check(const char *option)
{
    if (!option || !*option || std::strchr(option, '/') || !std::strcmp(option, ".") || !std::strcmp(option, ".."))
        return -EINVAL;
    return 0;
}

} // namespace

int kbridge_add(const char *name) { return br_ioctl(SIOCBRADDBR, name, nullptr); }

int kbridge_del(const char *name)
{
    // The kernel refuses to delete a bridge that is up, so it is taken down first. If that fails,
    // the bridge is left in place.
    int r = klink_down(name);
    if (r < 0)
        return r;
    return br_ioctl(SIOCBRDELBR, name, nullptr);
}

int kbridge_attach(const char *bridge, const char *port) { return br_ioctl(SIOCBRADDIF, bridge, port); }
int kbridge_detach(const char *bridge, const char *port) { return br_ioctl(SIOCBRDELIF, bridge, port); }

int kbridge_set(const char *bridge, const char *option, const char *value)
{
    // The names become parts of a sysfs path, so they are checked before the path is built;
    // option_check keeps the option from leading to another directory.
    if (kname_check(bridge) < 0 || option_check(option) < 0 || !value)
        return -EINVAL;
    return kfile_write((std::string("/sys/class/net/") + bridge + "/bridge/" + option).c_str(), value);
}

int kbridge_port_set(const char *bridge, const char *port, const char *option, const char *value)
{
    if (kname_check(bridge) < 0 || kname_check(port) < 0 || option_check(option) < 0 || !value)
        return -EINVAL;
    return kfile_write((std::string("/sys/class/net/") + bridge + "/brif/" + port + "/" + option).c_str(), value);
}

int kbridge_ports(const char *bridge, std::vector<std::string> &out)
{
    if (kname_check(bridge) < 0)
        return -EINVAL;
    DIR *d = opendir((std::string("/sys/class/net/") + bridge + "/brif").c_str());
    // A missing brif directory means either no such interface or one that is not a bridge; both
    // report -ENODEV.
    if (!d)
        return errno == ENOENT ? -ENODEV : -errno;
    std::vector<std::string> ports;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ports.push_back(e->d_name);
    closedir(d);
    out.swap(ports);
    return 0;
}

int kbridge_of(const char *port, std::string &bridge)
{
    if (kname_check(port) < 0)
        return -EINVAL;
    char target[256];
    std::string link = std::string("/sys/class/net/") + port + "/brport/bridge";
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // Any failure to read the link, including an interface that is in no bridge, reports -ENOENT.
    if (n <= 0)
        return -ENOENT;
    target[n] = 0;
    // The link's target is a path whose last component is the bridge's name, so a target ending in
    // "/br0" yields "br0".
    const char *base = std::strrchr(target, '/');
    bridge = base ? base + 1 : target;
    return 0;
}
