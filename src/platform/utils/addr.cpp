// Addresses: parsing and formatting, the router's WAN and LAN addresses.
#include "nvram.h"
#include "utils.h"
#include "parse.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

static bool is_ppp_proto(const char *proto)
{
    static const char *const ppp[] = {"pppoe", "pppoe_dual", "pptp", "l2tp", "pppoa", "3g"};
    for (const char *p : ppp)
        if (!std::strcmp(proto, p))
            return true;
    return false;
}

// The WAN face:
//   wan_proto "disabled"            "br0" (the router has no WAN)
//   PPP protocols                   `pppd_pppifname` (the link pppd brought
//                                   up), for PPPoE `pppoe_ifname`, else "ppp0"
//   others (dhcp, static, ...)      the station interface when one exists,
//                                   else `wan_ifname`
const char *safe_get_wan_face(std::string &buf)
{
    const char *proto = nvram_safe_get("wan_proto");
    if (!std::strcmp(proto, "disabled")) {
        buf = "br0";
    } else if (is_ppp_proto(proto)) {
        const char *face = nvram_safe_get("pppd_pppifname");
        if (!*face && (!std::strcmp(proto, "pppoe") || !std::strcmp(proto, "pppoe_dual")))
            face = nvram_safe_get("pppoe_ifname");
        buf = valid_ifname(face) ? face : "ppp0";
    } else {
        const char *sta = getSTA();
        buf = sta ? sta : nvram_safe_get("wan_ifname");
    }
    return buf.c_str();
}

static const char *keep(std::string &slot, const char *value)
{
    slot = value && *value ? value : "0.0.0.0";
    return slot.c_str();
}

// The WAN address by protocol: the tunnel's own address for PPTP and L2TP,
// `wan_ipaddr` otherwise; "0.0.0.0" when there is none or no WAN.
const char *get_wan_ipaddr(void)
{
    static std::string slot;
    const char *proto = nvram_safe_get("wan_proto");
    if (!std::strcmp(proto, "disabled"))
        return keep(slot, nullptr);
    if (!std::strcmp(proto, "pptp"))
        return keep(slot, nvram_safe_get("pptp_get_ip"));
    if (!std::strcmp(proto, "l2tp"))
        return keep(slot, nvram_safe_get("l2tp_get_ip"));
    return keep(slot, nvram_safe_get("wan_ipaddr"));
}

// A LAN that took its address by DHCP (`lan_dhcpaddr`) uses it; otherwise
// the configured `lan_ipaddr`/`lan_netmask`.
const char *get_lan_ipaddr(void)
{
    static std::string slot;
    const char *dhcp = nvram_safe_get("lan_dhcpaddr");
    return keep(slot, valid_ipv4(dhcp) ? dhcp : nvram_safe_get("lan_ipaddr"));
}

const char *get_lan_netmask(void)
{
    static std::string slot;
    const char *dhcp = nvram_safe_get("lan_dhcpmask");
    if (valid_ipv4(dhcp) && valid_ipv4(nvram_safe_get("lan_dhcpaddr")))
        return keep(slot, dhcp);
    return keep(slot, nvram_safe_get("lan_netmask"));
}

// Prefix length of a dotted netmask: the count of its one bits (a mask with
// holes counts its bits, as the callers only use contiguous masks); 0 when
// the text is no address.
int getmask(const char *netmask)
{
    struct in_addr m;
    if (!netmask || inet_pton(AF_INET, netmask, &m) != 1)
        return 0;
    return __builtin_popcount(ntohl(m.s_addr));
}

int wanactive(const char *addr)
{
    struct in_addr a;
    if (nvram_match("wan_proto", "disabled") || !addr || inet_pton(AF_INET, addr, &a) != 1)
        return 0;
    return a.s_addr != 0;
}

// The router is a gateway (routes and translates between LAN and WAN)
// unless it has no WAN or `wk_mode` names a pure routing mode.
int has_gateway(void)
{
    if (nvram_match("wan_proto", "disabled"))
        return 0;
    const char *mode = nvram_safe_get("wk_mode");
    return !*mode || !std::strcmp(mode, "gateway");
}

int inet_cidr_to_addr(const char *text, struct in_addr *addr, struct in_addr *mask)
{
    struct in_addr a;
    int bits;
    if (parse_cidr4(text, 1, &a, &bits) < 0)
        return -1;
    if (addr)
        *addr = a;
    if (mask)
        mask->s_addr = ipv4_mask(bits);
    return 0;
}

std::string inet_addr_to_cidr(struct in_addr addr, struct in_addr mask)
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, buf, sizeof buf);
    return std::string(buf) + "/" + std::to_string(__builtin_popcount(ntohl(mask.s_addr)));
}

struct in_addr inet_netaddr_of(struct in_addr addr, struct in_addr mask)
{
    struct in_addr r;
    r.s_addr = addr.s_addr & mask.s_addr;
    return r;
}

struct in_addr inet_bcastaddr_of(struct in_addr net, struct in_addr mask)
{
    struct in_addr r;
    r.s_addr = net.s_addr | ~mask.s_addr;
    return r;
}

int valid_ipv4(const char *text) { return parse_ipv4(text, nullptr) == 0; }

int valid_ipv6(const char *text) { return parse_ipv6(text, nullptr) == 0; }

int valid_hostname(const char *text) { return parse_hostname(text) == 0; }

int valid_domain(const char *text) { return parse_domain(text) == 0; }
