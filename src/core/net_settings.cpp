// Network policy from the settings: the WAN face and addresses, configured
// MTU and queue lengths, which bridge an interface belongs to and the
// bridges' spanning-tree options. These read settings, so they live above
// the platform layer; the kernel interface below them never does.
#include "kernel.h"
#include "nvram.h"
#include "parse.h"
#include "utils.h"
#include "wanproto.h"

#include <climits>
#include <cstring>
#include <string>

namespace {

// A positive number in the setting, else the kernel's value, else def.
std::string configured(const char *name, const char *suffix, int (*kernel)(const char *, int *), const char *def)
{
    std::string key = std::string(name ? name : "") + suffix;
    const char *v = nvram_safe_get(key.c_str());
    if (parse_intr(v, 1, INT_MAX, nullptr) == 0)
        return v;
    int k;
    if (name && kernel(name, &k) == 0)
        return std::to_string(k);
    return def;
}

const char *keep(std::string &slot, const char *value)
{
    slot = value && *value ? value : "0.0.0.0";
    return slot.c_str();
}

// The `bridges` entry of a bridge (fields: name, spanning tree, priority,
// MTU, forward delay, maximum age); empty when it has none.
std::string bridge_entry(const char *bridge)
{
    std::string word, buf;
    foreach(word, nvram_safe_get("bridges"), next) {
        const char *name = getentrybyidx(buf, word.c_str(), 0);
        if (name && bridge && !std::strcmp(name, bridge))
            return word;
    }
    return "";
}

std::string entry_field(const char *bridge, int n, const char *def)
{
    std::string e = bridge_entry(bridge), buf;
    const char *f = e.empty() ? nullptr : getentrybyidx(buf, e.c_str(), n);
    return f && *f ? std::string(f) : std::string(def);
}

bool is_lan_bridge(const char *bridge)
{
    return bridge && (!std::strcmp(bridge, "br0") || !std::strcmp(bridge, nvram_safe_get("lan_ifname")));
}

} // namespace

// The configured MTU: the setting "<name>_mtu" when it holds a positive
// number, else what the kernel has now, else "1500"; the queue length
// likewise from "<name>_txq", else "1000".
std::string getMTU(const char *name) { return configured(name, "_mtu", klink_get_mtu, "1500"); }
std::string getTXQ(const char *name) { return configured(name, "_txq", klink_get_txqlen, "1000"); }

// The WAN face:
//   no WAN ("disabled")             "br0"
//   PPP protocols                   `pppd_pppifname` (the link pppd brought
//                                   up), for PPPoE `pppoe_ifname`, else "ppp0"
//   others (dhcp, static, ...)      the station interface when one exists,
//                                   else `wan_ifname`
const char *safe_get_wan_face(std::string &buf)
{
    const wan_proto *p = wan_proto_current();
    if (p->flags & WANP_NONE) {
        buf = "br0";
    } else if (p->flags & WANP_PPP) {
        const char *face = nvram_safe_get("pppd_pppifname");
        if (!*face && (p->flags & WANP_PPPOE_FACE))
            face = nvram_safe_get("pppoe_ifname");
        buf = valid_ifname(face) ? face : "ppp0";
    } else {
        const char *sta = getSTA();
        buf = sta ? sta : nvram_safe_get("wan_ifname");
    }
    return buf.c_str();
}

// The WAN address by protocol: the tunnel's own address for PPTP and L2TP,
// `wan_ipaddr` otherwise; "0.0.0.0" when there is none or no WAN, and when
// the setting holds no IPv4 address (it goes into commands and rules).
const char *get_wan_ipaddr(void)
{
    static std::string slot;
    const wan_proto *p = wan_proto_current();
    const char *ip = (p->flags & WANP_NONE) ? nullptr : nvram_safe_get(p->ip_key);
    return keep(slot, ip && valid_ipv4(ip) ? ip : nullptr);
}

// A LAN that took its address by DHCP (`lan_dhcpaddr`) uses it; otherwise
// the configured `lan_ipaddr`/`lan_netmask`. The address goes into daemon
// files and command lines: a stored text that is no IPv4 address reads as
// "0.0.0.0", like a LAN without one.
const char *get_lan_ipaddr(void)
{
    static std::string slot;
    const char *dhcp = nvram_safe_get("lan_dhcpaddr");
    const char *ip = valid_ipv4(dhcp) ? dhcp : nvram_safe_get("lan_ipaddr");
    return keep(slot, valid_ipv4(ip) ? ip : nullptr);
}

const char *get_lan_netmask(void)
{
    static std::string slot;
    const char *dhcp = nvram_safe_get("lan_dhcpmask");
    if (valid_ipv4(dhcp) && valid_ipv4(nvram_safe_get("lan_dhcpaddr")))
        return keep(slot, dhcp);
    // A mask with holes would leave the LAN address with its class's mask
    // (a /8 for 10.x, over the WAN's network too): the factory mask instead.
    const char *mask = nvram_safe_get("lan_netmask");
    int bits;
    return keep(slot, parse_netmask(mask, &bits) == 0 ? mask : "255.255.255.0");
}

int wanactive(const char *addr)
{
    struct in_addr a;
    if (wan_proto_current()->flags & WANP_NONE || !addr || parse_ipv4(addr, &a) < 0)
        return 0;
    return a.s_addr != 0;
}

// The router is a gateway (routes and translates between LAN and WAN)
// unless it has no WAN or `wk_mode` names a pure routing mode.
int has_gateway(void)
{
    if (wan_proto_current()->flags & WANP_NONE)
        return 0;
    const char *mode = nvram_safe_get("wk_mode");
    return !*mode || !std::strcmp(mode, "gateway");
}

// Number of networks with multicast on: the WAN when block_multicast is 0,
// and each interface whose "<name>_multicast" is 1.
int doMultiCast(void)
{
    int n = nvram_matchi("block_multicast", 0) ? 1 : 0;
    std::string list, word;
    getIfLists(list);
    foreach (word, list.c_str(), next) {
        if (nvram_nmatch("1", "%s_multicast", word.c_str()))
            n++;
    }
    return n;
}

const char *getBridge(const char *name, std::string &buf)
{
    if (!name || !*name)
        return nullptr;
    std::string word, field;
    foreach(word, nvram_safe_get("bridgesif"), next) {
        const char *ifn = getentrybyidx(field, word.c_str(), 1);
        if (ifn && !std::strcmp(ifn, name)) {
            getentrybyidx(buf, word.c_str(), 0);
            return buf.c_str();
        }
    }
    // Not assigned by the settings: the bridge it is a port of now, else
    // the LAN bridge, which takes every interface assigned nowhere else.
    std::string now;
    if (kbridge_of(name, now) == 0) {
        buf = now;
        return buf.c_str();
    }
    const char *lan = nvram_safe_get("lan_ifname");
    if (!*lan)
        return nullptr;
    buf = lan;
    return buf.c_str();
}

// Spanning-tree options as configured: the LAN bridge by `lan_stp`
// ("0" off, default off), other bridges by their `bridges` entry (field 1,
// "Off" for off; forward delay field 4, default 15; maximum age field 5,
// default 20).
std::string getBridgeSTPType(const char *bridge)
{
    if (is_lan_bridge(bridge) && bridge_entry(bridge).empty())
        return nvram_match("lan_stp", "1") ? "STP" : "Off";
    std::string t = entry_field(bridge, 1, "Off");
    return t == "Off" ? "Off" : "STP";
}

std::string getBridgeSTP(const char *bridge) { return getBridgeSTPType(bridge) == "Off" ? "0" : "1"; }
std::string getBridgeMaxAge(const char *bridge) { return entry_field(bridge, 5, "20"); }
std::string getBridgeForwardDelay(const char *bridge) { return entry_field(bridge, 4, "15"); }
