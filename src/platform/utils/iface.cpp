// Network interfaces with the effect of the ifconfig command lines the
// callers describe: thin wrappers over the kernel interface (kernel.h).
#include "kernel.h"
#include "parse.h"
#include "utils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <vector>

// Turns calls in the style of ifconfig into kernel interface calls: text is parsed into binary
// addresses first, and the klink_ and kaddr functions do the work. Bad address or MAC text is
// refused before the kernel is asked to change anything. Results differ by function: the setters
// give -1 for bad text, while the yes/no tests and get_hwaddr give 0 for no or failure.
// getifaddr_any is getifaddr with link-local addresses allowed.
int valid_ifname(const char *name) { return parse_ifname(name) == 0; }

int ifexists(const char *name) { return klink_index(name) > 0; }

// The address first (the mask and broadcast with it), the link state last.
int ifconfig(const char *name, int flags, const char *addr, const char *netmask)
{
    if (!valid_ifname(name))
        return -1;
    // A null or empty address leaves addressing alone, so the call then changes only the link
    // state.
    if (addr && *addr) {
        struct in_addr a, m;
        bool with_mask = netmask && *netmask;
        if (parse_ipv4(addr, &a) < 0 || (with_mask && a.s_addr && parse_ipv4(netmask, &m) < 0))
            return -1;
        if (kaddr4_set_primary(name, a, with_mask ? &m : nullptr) < 0)
            return -1;
    }
    // Zero flags take the link down. Other flags get IFF_UP added, so passing IFF_PROMISC alone
    // also brings the link up.
    return kerrno(flags == 0 ? klink_down(name) : klink_set_flags(name, (unsigned)flags | IFF_UP, 0));
}

int set_mtu(const char *name, int mtu) { return kerrno(klink_set_mtu(name, mtu)); }
int set_txqueuelen(const char *name, int len) { return kerrno(klink_set_txqlen(name, len)); }
int set_promisc(const char *name, int on)
{
    return kerrno(on ? klink_set_flags(name, IFF_PROMISC, 0) : klink_set_flags(name, 0, IFF_PROMISC));
}

// Turns parse_mac's 0/-1 into 1/0. The bytes stay untouched on failure.
int ether_atoe(const char *text, unsigned char *bytes) { return text && parse_mac(text, bytes) == 0; }

std::string ether_etoa(const unsigned char *b)
{
    // Six hex pairs, five colons and the closing NUL make 18.
    char buf[18];
    snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    return buf;
}

int set_hwaddr(const char *name, const char *mac)
{
    unsigned char b[6];
    if (!ether_atoe(mac, b))
        return -1;
    return kerrno(klink_set_mac(name, b));
}

int get_hwaddr(const char *name, std::string &mac)
{
    unsigned char b[6];
    if (klink_get_mac(name, b) < 0)
        return 0;
    mac = ether_etoa(b);
    return 1;
}

int isvlan(const char *name) { return klink_is_vlan(name); }
int isbridge(const char *name) { return klink_is_bridge(name); }

int get_broadcast(const char *addr, const char *netmask, std::string &out)
{
    struct in_addr a, m;
    if (!addr || !netmask || parse_ipv4(addr, &a) < 0 || parse_ipv4(netmask, &m) < 0)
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
    std::vector<std::string> names;
    out.clear();
    if (klink_names(names) < 0)
        return -1;
    for (const std::string &n : names) {
        if (!out.empty())
            out += ' ';
        out += n;
    }
    return 0;
}

std::string get_ipfrominterface(const char *name)
{
    struct in_addr a, m;
    if (kaddr4_get_primary(name, &a, &m) < 0)
        return "";
    return inet_addr_to_cidr(a, m);
}

const char *getifaddr(std::string &buf, const char *name, int family, int flags)
{
    // IPv4 addresses go by their label, so "eth0:1" names an alias of eth0
    // and "eth0" never returns the alias's address.
    std::vector<kaddr_rec> list;
    // "eth0:1" is cut to "eth0" for the kernel query. The null test must come first, because a
    // std::string cannot be built from null.
    std::string base = name ? std::string(name).substr(0, std::string(name).find(':')) : "";
    if ((family != AF_INET && family != AF_INET6) || !valid_ifname(name) || kaddr_list(base.c_str(), family, list) < 0)
        return nullptr;
    for (const kaddr_rec &a : list) {
        if (family == AF_INET && a.label != name)
            continue;
        // IPv6 is matched by the base name, so an alias name such as "eth0:1" finds no IPv6
        // address.
        if (family == AF_INET6 && (base != name || (IN6_IS_ADDR_LINKLOCAL(&a.addr.v6) && !(flags & GIF_LINKLOCAL))))
            continue;
        // The returned pointer belongs to buf and lasts only until buf changes. When nothing
        // matches, buf keeps its old content.
        buf = kaddr_text(a.addr);
        return buf.c_str();
    }
    return nullptr;
}

const char *getifaddr_any(std::string &buf, const char *name, int family)
{
    return getifaddr(buf, name, family, GIF_LINKLOCAL);
}
