// The kernel's IPv6 stack on and off, and the 6in4 tunnel "ip6tun".
#include <string>

#include "ipv6.h"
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

int ipv6_tunnel_teardown(const char *name)
{
    std::string typ = nvram_safe_get("ipv6_typ");
    bool relay = typ == "ipv6rd" || typ == "ipv6to4";
    if (relay && name && parse_ifname(name) == 0)
        eval_va("ip", "tunnel", "del", name, nullptr);
    if (typ == "ipv6in4")
        eval_va("ip", "tunnel", "del", "ip6tun", nullptr);
    if (relay) {
        const char *lan = setting_ifname("lan_ifname", nullptr);
        if (lan)
            eval_va("ip", "-6", "addr", "flush", "dev", lan, "scope", "global", nullptr);
    }
    return 0;
}

int ipv6_tunnel_setup(const char *name)
{
    int wan_mtu = setting_int("wan_mtu", 576, 65535, 1500);
    int mtu = nvram_empty("ipv6_mtu") ? wan_mtu - 20 : setting_int("ipv6_mtu", 1280, 65535, wan_mtu - 20);
    ipv6_tunnel_teardown(name);

    const char *remote = setting_ipv4("ipv6_tun_end_ipv4", nullptr);
    if (!remote) {
        // Without the far end there is no tunnel to build; the log line of
        // the getter names the setting when it is malformed.
        if (nvram_empty("ipv6_tun_end_ipv4"))
            yl_loginfo("ipv6", "setting ipv6_tun_end_ipv4 is empty, no tunnel");
        return 0;
    }
    eval_va("ip", "tunnel", "add", "ip6tun", "mode", "sit", "ttl", "64", "local", get_wan_ipaddr(), "remote", remote,
            nullptr);
    std::string m = strprintf("%d", mtu);
    eval_va("ip", "link", "set", "ip6tun", "mtu", m.c_str(), nullptr);
    eval_va("ip", "link", "set", "ip6tun", "up", nullptr);

    // The joined texts are at most 63 characters.
    std::string own = strprintf("%s/%s", nvram_safe_get("ipv6_tun_client_addr"),
                                nvram_safe_get("ipv6_tun_client_addr_pref"));
    if (own.size() <= 63 && parse_cidr6(own.c_str(), 0, nullptr, nullptr) == 0)
        eval_va("ip", "-6", "addr", "add", own.c_str(), "dev", "ip6tun", nullptr);
    else
        setting_log_bad("ipv6_tun_client_addr", nullptr);

    std::string routed = strprintf("%s/%s", nvram_safe_get("ipv6_prefix"), nvram_safe_get("ipv6_pf_len"));
    const char *lan = setting_ifname("lan_ifname", nullptr);
    if (parse_cidr6(routed.c_str(), 0, nullptr, nullptr) < 0)
        setting_log_bad("ipv6_prefix", nullptr);
    else if (lan)
        eval_va("ip", "-6", "addr", "add", routed.c_str(), "dev", lan, nullptr);
    eval_va("ip", "-6", "route", "add", "2000::/3", "dev", "ip6tun", nullptr);
    return 0;
}
