// The kernel's IPv6 stack on and off, and the 6in4 tunnel "ip6tun".
#include <linux/rtnetlink.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "firewall.h"
#include "ipv6.h"
#include "kernel.h"
#include "nvram.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

static const char IPV6_MODULES[] =
    "ipv6 tunnel4 ip_tunnel sit xfrm_algo esp6 ah6 mip6 tunnel6 ip6_tunnel xfrm6_mode_beet xfrm6_mode_ro "
    "xfrm6_mode_transport xfrm6_mode_tunnel xfrm6_tunnel xfrm_ipcomp ipcomp6";
static const char IPV6_MODULES_REMOVE[] =
    "ipcomp6 xfrm6_tunnel xfrm6_mode_tunnel xfrm6_mode_transport xfrm6_mode xfrm6_mode_beet ip6_tunnel tunnel6 "
    "mip6 ah6 esp6 ipv6";

// The interface facing upstream: the LAN one on a router without a WAN.
// nullptr (logged) when the name is unusable in a /proc path.
static const char *upstream_ifname(std::string &buf)
{
    const char *name;
    if (nvram_match("wan_proto", "disabled")) {
        buf = nvram_safe_get("lan_ifname");
        name = buf.c_str();
    } else {
        name = safe_get_wan_face(buf);
    }
    if (!name || parse_ifname(name) < 0) {
        yl_loginfo("ipv6", "no usable upstream interface, router advertisements left alone");
        return nullptr;
    }
    return name;
}

int start_ipv6(void)
{
    if (setting_bool("ipv6_enable", 0) == 0) {
        writeproc("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
        return 0;
    }
    insmod(IPV6_MODULES);
    // At boot the stack comes up long before the WAN start builds the
    // first filter, and the kernel's empty tables accept everything: the
    // WAN port's link-local address and any address an advert gives it
    // would answer for every service of the router until then.
    firewall6_close_unbuilt(setting_ifname("lan_ifname", "br0"));
    std::string buf;
    // Forwarding is on, so the kernel ignores router advertisements
    // upstream unless told otherwise.
    if (const char *up = upstream_ifname(buf))
        writevaproc("2", "/proc/sys/net/ipv6/conf/%s/accept_ra", up);
    writeproc("/proc/sys/net/ipv6/conf/all/disable_ipv6", "0");
    yl_loginfo("ipv6", "successfully started");
    return 0;
}

int stop_ipv6(void)
{
    rmmod(IPV6_MODULES_REMOVE);
    std::string buf;
    if (const char *up = upstream_ifname(buf))
        writevaproc("1", "/proc/sys/net/ipv6/conf/%s/accept_ra", up);
    writeproc("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
    yl_loginfo("ipv6", "successfully stopped");
    return 0;
}

// The global IPv6 addresses of the LAN, which a relay tunnel numbered.
static void flush_global6(const char *ifname)
{
    std::vector<kaddr_rec> all;
    if (kaddr_list(ifname, AF_INET6, all) < 0)
        return;
    for (const kaddr_rec &a : all)
        if (a.scope == RT_SCOPE_UNIVERSE)
            kaddr_del(a);
}

int ipv6_tunnel_teardown(const char *name)
{
    std::string typ = nvram_safe_get("ipv6_typ");
    bool relay = typ == "ipv6rd" || typ == "ipv6to4";
    // Tunnels are "ip"'s own objects; addresses go straight to the kernel.
    if (relay && name && parse_ifname(name) == 0)
        eval_va("ip", "tunnel", "del", name, nullptr);
    if (typ == "ipv6in4")
        eval_va("ip", "tunnel", "del", "ip6tun", nullptr);
    if (relay) {
        const char *lan = setting_ifname("lan_ifname", nullptr);
        if (lan)
            flush_global6(lan);
    }
    return 0;
}

// "address/length" of a setting pair onto a link; a pair that is no IPv6
// prefix is left out with the one log line naming the address setting.
static void add_prefix(const char *addr_key, const char *len_key, const char *ifname)
{
    // The joined text is at most 63 characters.
    std::string text = strprintf("%s/%s", nvram_safe_get(addr_key), nvram_safe_get(len_key));
    kaddr_rec a;
    a.ifname = ifname;
    if (text.size() > 63 || parse_cidr6(text.c_str(), 0, nullptr, nullptr) < 0 ||
        kprefix_parse(text.c_str(), a.addr, &a.prefix) < 0) {
        setting_log_bad(addr_key, nullptr);
        return;
    }
    kaddr_add(a);
}

int ipv6_tunnel_setup(const char *name)
{
    int wan_mtu = setting_int("wan_mtu", 576, 65535, 1500);
    int mtu = nvram_empty("ipv6_mtu") ? wan_mtu - 20 : setting_int("ipv6_mtu", 1280, 65535, wan_mtu - 20);
    ipv6_tunnel_teardown(name);

    const char *remote = setting_ipv4("ipv6_tun_end_ipv4", nullptr);
    if (!remote) {
        // Without the far end there is no tunnel to build; the getter's log
        // line names a malformed setting.
        if (nvram_empty("ipv6_tun_end_ipv4"))
            yl_loginfo("ipv6", "setting ipv6_tun_end_ipv4 is empty, no tunnel");
        return 0;
    }
    eval_va("ip", "tunnel", "add", "ip6tun", "mode", "sit", "ttl", "64", "local", get_wan_ipaddr(), "remote", remote,
            nullptr);
    klink_set_mtu("ip6tun", mtu);
    klink_up("ip6tun");
    add_prefix("ipv6_tun_client_addr", "ipv6_tun_client_addr_pref", "ip6tun");
    if (const char *lan = setting_ifname("lan_ifname", nullptr))
        add_prefix("ipv6_prefix", "ipv6_pf_len", lan);
    // All global unicast space goes through the tunnel.
    kroute r;
    r.family = AF_INET6;
    kprefix_parse("2000::/3", r.dst, &r.dst_len);
    r.dev = "ip6tun";
    kroute_add(r);
    return 0;
}
