// Routes the WAN learns from outside: classless static routes from the
// ISP's DHCP server and the default route via the lease's gateway.
//
// A route from the WAN side decides where the router sends packets, so one
// that covers the LAN or another local subnet would hand those hosts'
// replies to the ISP. Such routes are refused before they reach the kernel.
#include "nvram.h"
#include "parse.h"
#include "utils.h"
#include "wan.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

static uint32_t mask_of(int bits) { return ntohl(ipv4_mask(bits)); }

static std::string net_text(uint32_t net, int bits)
{
    struct in_addr a;
    a.s_addr = htonl(net);
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, t, sizeof t);
    return std::string(t) + "/" + std::to_string(bits);
}

static void add_net(std::vector<wan_local_net> &v, uint32_t addr, int bits, bool wan, const std::string &name)
{
    wan_local_net n;
    n.net = addr & mask_of(bits);
    n.bits = bits;
    n.wan = wan;
    n.name = name;
    v.push_back(n);
}

std::vector<wan_local_net> wan_local_nets(const char *wan_if, const char *ip, const char *mask)
{
    std::vector<wan_local_net> v;
    struct in_addr a;
    int bits;
    if (parse_ipv4(get_lan_ipaddr(), &a) == 0 && parse_netmask(get_lan_netmask(), &bits) == 0 && a.s_addr)
        add_net(v, ntohl(a.s_addr), bits, false, "the LAN");
    if (ip && mask && parse_ipv4(ip, &a) == 0 && parse_netmask(mask, &bits) == 0)
        add_net(v, ntohl(a.s_addr), bits, true, "the WAN's own subnet");

    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) < 0)
        return v;
    size_t wlen = wan_if ? std::strlen(wan_if) : 0;
    for (struct ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask || !i->ifa_name)
            continue;
        // The WAN's own addresses (and its alias labels) are the lease's.
        if (wlen && !std::strncmp(i->ifa_name, wan_if, wlen) && (!i->ifa_name[wlen] || i->ifa_name[wlen] == ':'))
            continue;
        uint32_t addr = ntohl(reinterpret_cast<struct sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
        uint32_t m = ntohl(reinterpret_cast<struct sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr);
        add_net(v, addr, __builtin_popcount(m), false, i->ifa_name);
    }
    freeifaddrs(list);
    return v;
}

static bool overlap(uint32_t a, int abits, uint32_t b, int bbits)
{
    uint32_t m = mask_of(abits < bbits ? abits : bbits);
    return (a & m) == (b & m);
}

static std::string refusal(uint32_t dst, int bits, const std::vector<wan_local_net> &local, bool gateway)
{
    static const struct {
        uint32_t net;
        int bits;
        const char *what;
    } special[] = {
        {0x7f000000u, 8, "loopback"},
        {0xe0000000u, 4, "multicast"},
        {0xf0000000u, 4, "class E"},
    };
    dst &= mask_of(bits);
    for (const auto &s : special)
        if (overlap(dst, bits, s.net, s.bits))
            return std::string("overlaps ") + s.what + " " + net_text(s.net, s.bits);
    for (const wan_local_net &n : local) {
        if (gateway && n.wan)
            continue;
        // A wider route that holds the WAN's own subnet is how an ISP
        // reaches its other networks; a narrower one would take the place
        // of neighbours on the link.
        bool bad = n.wan ? (bits >= n.bits && overlap(dst, bits, n.net, n.bits)) : overlap(dst, bits, n.net, n.bits);
        if (bad)
            return (n.wan ? "lies inside " : "overlaps ") + n.name + " " + net_text(n.net, n.bits);
    }
    return "";
}

std::string wan_route_refusal(uint32_t dst, int bits, const std::vector<wan_local_net> &local)
{
    return refusal(dst, bits, local, false);
}

// The kernel places a route on whichever device reaches its gateway, even
// when the WAN device was asked for: a gateway on the LAN would send the
// route's traffic into the LAN.
std::string wan_gateway_refusal(uint32_t gw, const std::vector<wan_local_net> &local)
{
    std::string why = refusal(gw, 32, local, true);
    return why.empty() ? why : "the gateway " + why;
}

void dhcp_classless_routes(const char *text, const std::vector<wan_local_net> &local, std::vector<dhcp_route> &out,
                           std::string &default_gw)
{
    out.clear();
    std::vector<std::string> words;
    std::string w;
    for (const char *next = foreach_first(text ? text : "", w, " \t"); !w.empty(); next = foreach_last(next, w, " \t"))
        words.push_back(w);
    for (size_t i = 0; i < words.size(); i += 2) {
        dhcp_route r;
        r.text = words[i];
        struct in_addr dst, gw;
        int bits;
        if (i + 1 >= words.size()) {
            r.why = "no gateway";
            out.push_back(r);
            break;
        }
        r.text += " " + words[i + 1];
        if (parse_cidr4(words[i].c_str(), 0, &dst, &bits) < 0 || parse_ipv4(words[i + 1].c_str(), &gw) < 0) {
            r.why = "not a route";
            out.push_back(r);
            continue;
        }
        r.bits = bits;
        r.dst = ntohl(dst.s_addr) & mask_of(bits);
        r.gateway = words[i + 1];
        if (bits == 0) {
            // The default route: with classless routes the server's router
            // option is to be ignored and this entry names the gateway.
            if (gw.s_addr)
                default_gw = r.gateway;
            continue;
        }
        r.why = wan_route_refusal(r.dst, r.bits, local);
        if (r.why.empty() && gw.s_addr)
            r.why = wan_gateway_refusal(ntohl(gw.s_addr), local);
        out.push_back(r);
    }
}

int wan_default_route(const char *ifname, const char *gw, int attempts)
{
    struct in_addr g;
    if (!ifname || !*ifname || !gw || parse_ipv4(gw, &g) < 0 || !g.s_addr)
        return -1;
    std::vector<wan_local_net> local = wan_local_nets(ifname, nullptr, nullptr);
    std::string why = wan_gateway_refusal(ntohl(g.s_addr), local);
    if (!why.empty()) {
        yl_loginfo("wan", "default route via %s on %s not added: %s", gw, ifname, why.c_str());
        return -1;
    }
    bool host_route = false;
    int err = 0;
    for (int i = 0; i < attempts; i++) {
        if (route_add(ifname, 0, "0.0.0.0", gw, "0.0.0.0") == 0 || errno == EEXIST)
            return 0;
        err = errno;
        if (!host_route && (err == ENETUNREACH || err == EHOSTUNREACH || err == ENODEV || err == EINVAL)) {
            // The gateway is not on the interface's subnet (a /32 lease, an
            // off-link router): reach it directly on the link first.
            host_route = true;
            if (route_add(ifname, 0, gw, nullptr, "255.255.255.255") < 0 && errno != EEXIST) {
                err = errno;
                break;
            }
            i--;
            continue;
        }
        if (i + 1 < attempts)
            sleep(1);
    }
    yl_loginfo("wan", "default route via %s on %s not added: %s", gw, ifname, std::strerror(err));
    return -1;
}

int wan_host_route(const char *ifname, const char *dst, const char *gw, const char *what)
{
    struct in_addr d;
    if (!ifname || !*ifname || !dst || parse_ipv4(dst, &d) < 0 || !d.s_addr)
        return -1;
    // A name the ISP's DNS server answers with a LAN host's address would
    // otherwise send the router's packets for that host to the ISP.
    std::string why = wan_route_refusal(ntohl(d.s_addr), 32, wan_local_nets(ifname, nullptr, nullptr));
    if (!why.empty()) {
        yl_loginfo("wan", "no host route to %s %s via the WAN: it %s", what, dst, why.c_str());
        return -1;
    }
    return route_add(ifname, 0, dst, gw && *gw ? gw : nullptr, "255.255.255.255");
}
