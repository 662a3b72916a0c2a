// Network interfaces through the kernel's socket requests and sysfs, with the
// effect of the ifconfig command lines the callers describe.
#include "nvram.h"
#include "utils.h"
#include "parse.h"
#include "parse.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Sock {
    int fd;
    Sock() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Sock()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool fill_ifr(struct ifreq &ifr, const char *name)
{
    std::memset(&ifr, 0, sizeof ifr);
    if (!valid_ifname(name))
        return false;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    return true;
}

bool parse_in4(const char *text, struct sockaddr *sa)
{
    struct sockaddr_in *sin = reinterpret_cast<struct sockaddr_in *>(sa);
    std::memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    return text && inet_pton(AF_INET, text, &sin->sin_addr) == 1;
}

std::string sysfs_value(const char *name, const char *leaf)
{
    std::string path = std::string("/sys/class/net/") + name + "/" + leaf, v;
    if (!valid_ifname(name) || read_file(path.c_str(), v) < 0)
        return "";
    while (!v.empty() && (v.back() == '\n' || v.back() == ' '))
        v.pop_back();
    return v;
}

bool all_digits(const char *s)
{
    if (!s || !*s)
        return false;
    for (; *s; s++)
        if (!std::isdigit((unsigned char)*s))
            return false;
    return true;
}

} // namespace

int valid_ifname(const char *name) { return parse_ifname(name) == 0; }

int ifexists(const char *name)
{
    return valid_ifname(name) && if_nametoindex(name) != 0;
}

int ifconfig(const char *name, int flags, const char *addr, const char *netmask)
{
    struct ifreq ifr;
    Sock s;
    if (s.fd < 0 || !fill_ifr(ifr, name))
        return -1;
    int ret = 0;
    // The address first, then the mask, then the broadcast derived from
    // both (as ifconfig does), and the link state last.
    if (addr && *addr) {
        struct in_addr a, m = {};
        if (!parse_in4(addr, &ifr.ifr_addr) || ioctl(s.fd, SIOCSIFADDR, &ifr) < 0)
            return -1;
        a = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr)->sin_addr;
        if (netmask && *netmask && a.s_addr != 0) {
            if (!parse_in4(netmask, &ifr.ifr_netmask) || ioctl(s.fd, SIOCSIFNETMASK, &ifr) < 0)
                return -1;
            m = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_netmask)->sin_addr;
            struct ifreq fl;
            fill_ifr(fl, name);
            if (ioctl(s.fd, SIOCGIFFLAGS, &fl) == 0 && (fl.ifr_flags & IFF_BROADCAST)) {
                struct sockaddr_in *b = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_broadaddr);
                b->sin_family = AF_INET;
                b->sin_addr.s_addr = a.s_addr | ~m.s_addr;
                if (ioctl(s.fd, SIOCSIFBRDADDR, &ifr) < 0)
                    ret = -1;
            }
        }
    }
    fill_ifr(ifr, name);
    if (ioctl(s.fd, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    if (flags == 0)
        ifr.ifr_flags &= ~IFF_UP;
    else
        ifr.ifr_flags |= (short)(flags | IFF_UP);
    if (ioctl(s.fd, SIOCSIFFLAGS, &ifr) < 0)
        return -1;
    return ret;
}

// The configured MTU: the setting "<name>_mtu" when it holds a number,
// else what the kernel has now, else "1500".
std::string getMTU(const char *name)
{
    std::string key = std::string(name ? name : "") + "_mtu";
    const char *v = nvram_safe_get(key.c_str());
    if (all_digits(v) && std::atoi(v) > 0)
        return v;
    std::string k = name ? sysfs_value(name, "mtu") : "";
    return all_digits(k.c_str()) ? k : "1500";
}

// The configured transmit queue length: "<name>_txq", else the kernel's,
// else "1000".
std::string getTXQ(const char *name)
{
    std::string key = std::string(name ? name : "") + "_txq";
    const char *v = nvram_safe_get(key.c_str());
    if (all_digits(v) && std::atoi(v) > 0)
        return v;
    std::string k = name ? sysfs_value(name, "tx_queue_len") : "";
    return all_digits(k.c_str()) ? k : "1000";
}

int set_mtu(const char *name, int mtu)
{
    struct ifreq ifr;
    Sock s;
    if (s.fd < 0 || !fill_ifr(ifr, name) || mtu <= 0)
        return -1;
    ifr.ifr_mtu = mtu;
    return ioctl(s.fd, SIOCSIFMTU, &ifr) < 0 ? -1 : 0;
}

int set_txqueuelen(const char *name, int len)
{
    if (!valid_ifname(name) || len < 0)
        return -1;
    // sysfs first: the same effect as the request below, and the one that
    // emulators translate right on big-endian targets.
    std::string path = std::string("/sys/class/net/") + name + "/tx_queue_len";
    if (writeint(path.c_str(), len) == 0)
        return 0;
    struct ifreq ifr;
    Sock s;
    if (s.fd < 0 || !fill_ifr(ifr, name))
        return -1;
    ifr.ifr_qlen = len;
    return ioctl(s.fd, SIOCSIFTXQLEN, &ifr) < 0 ? -1 : 0;
}

int ether_atoe(const char *text, unsigned char *bytes)
{
    if (!text)
        return 0;
    unsigned char out[6];
    const char *p = text;
    for (int i = 0; i < 6; i++) {
        int v = 0;
        for (int k = 0; k < 2; k++) {
            char c = *p++;
            int d = std::isdigit((unsigned char)c) ? c - '0'
                    : (c >= 'a' && c <= 'f')     ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F')     ? c - 'A' + 10
                                                 : -1;
            if (d < 0)
                return 0;
            v = v * 16 + d;
        }
        out[i] = (unsigned char)v;
        if (i < 5 && *p++ != ':')
            return 0;
    }
    if (*p)
        return 0;
    std::memcpy(bytes, out, 6);
    return 1;
}

std::string ether_etoa(const unsigned char *b)
{
    char buf[18];
    snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    return buf;
}

int set_hwaddr(const char *name, const char *mac)
{
    struct ifreq ifr;
    Sock s;
    if (s.fd < 0 || !fill_ifr(ifr, name))
        return -1;
    unsigned char b[6];
    if (!ether_atoe(mac, b))
        return -1;
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(ifr.ifr_hwaddr.sa_data, b, 6);
    return ioctl(s.fd, SIOCSIFHWADDR, &ifr) < 0 ? -1 : 0;
}

int get_hwaddr(const char *name, std::string &mac)
{
    struct ifreq ifr;
    Sock s;
    if (s.fd < 0 || !fill_ifr(ifr, name) || ioctl(s.fd, SIOCGIFHWADDR, &ifr) < 0)
        return 0;
    mac = ether_etoa(reinterpret_cast<unsigned char *>(ifr.ifr_hwaddr.sa_data));
    return 1;
}

// A VLAN is a kernel 802.1Q device; names alone tell nothing here, since
// "wlan0.1" is a radio's virtual interface, not a VLAN.
int isvlan(const char *name)
{
    if (!valid_ifname(name))
        return 0;
    if (f_exists((std::string("/proc/net/vlan/") + name).c_str()))
        return 1;
    std::string uevent;
    if (read_file((std::string("/sys/class/net/") + name + "/uevent").c_str(), uevent) < 0)
        return 0;
    return uevent.find("DEVTYPE=vlan\n") != std::string::npos;
}

int isbridge(const char *name)
{
    return valid_ifname(name) && f_exists((std::string("/sys/class/net/") + name + "/bridge").c_str());
}

int get_broadcast(const char *addr, const char *netmask, std::string &out)
{
    struct in_addr a, m;
    if (!addr || !netmask || inet_pton(AF_INET, addr, &a) != 1 || inet_pton(AF_INET, netmask, &m) != 1)
        return -1;
    struct in_addr b;
    b.s_addr = a.s_addr | ~m.s_addr;
    char buf[INET_ADDRSTRLEN];
    out = inet_ntop(AF_INET, &b, buf, sizeof buf);
    return 0;
}

// Names in the kernel's index order, as /proc/net/dev lists them.
int getIfLists(std::string &out)
{
    out.clear();
    struct if_nameindex *list = if_nameindex();
    if (!list)
        return -1;
    for (struct if_nameindex *p = list; p->if_index; p++) {
        if (!out.empty())
            out += ' ';
        out += p->if_name;
    }
    if_freenameindex(list);
    return 0;
}

std::string get_ipfrominterface(const char *name)
{
    struct ifreq ifr;
    Sock s;
    if (s.fd < 0 || !fill_ifr(ifr, name) || ioctl(s.fd, SIOCGIFADDR, &ifr) < 0)
        return "";
    struct in_addr a = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr)->sin_addr;
    fill_ifr(ifr, name);
    if (ioctl(s.fd, SIOCGIFNETMASK, &ifr) < 0)
        return "";
    struct in_addr m = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_netmask)->sin_addr;
    return inet_addr_to_cidr(a, m);
}

const char *getifaddr(std::string &buf, const char *name, int family, int flags)
{
    struct ifaddrs *all;
    if (!valid_ifname(name) || getifaddrs(&all) < 0)
        return nullptr;
    const char *ret = nullptr;
    for (struct ifaddrs *p = all; p && !ret; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != family || std::strcmp(p->ifa_name, name) != 0)
            continue;
        char text[INET6_ADDRSTRLEN];
        if (family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(p->ifa_addr)->sin_addr, text, sizeof text);
        } else if (family == AF_INET6) {
            const struct in6_addr *a6 = &reinterpret_cast<struct sockaddr_in6 *>(p->ifa_addr)->sin6_addr;
            if (IN6_IS_ADDR_LINKLOCAL(a6) && !(flags & GIF_LINKLOCAL))
                continue;
            inet_ntop(AF_INET6, a6, text, sizeof text);
        } else {
            continue;
        }
        buf = text;
        ret = buf.c_str();
    }
    freeifaddrs(all);
    return ret;
}

const char *getifaddr_any(std::string &buf, const char *name, int family)
{
    return getifaddr(buf, name, family, GIF_LINKLOCAL);
}
