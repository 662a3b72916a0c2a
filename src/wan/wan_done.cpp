// WAN completion (the WAN has an address) and teardown.
#include "boot.h"
#include "core.h"
#include "kernel.h"
#include "ipv6.h"
#include "nvram.h"
#include "service.h"
#include "settings.h"
#include "utils.h"
#include "wan.h"
#include "wanproto.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/rtnetlink.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

// Delete the default routes of a device one by one until none is left. An
// empty name would match every device: never.
static void delete_routes_of(const char *ifname)
{
    if (!ifname || !*ifname)
        return;
    // The first failed delete ends the loop, and the limit of 64 keeps it finite should deletes
    // keep succeeding.
    for (int i = 0; i < 64; i++)
        if (route_del(ifname, 0, nullptr, nullptr, nullptr) < 0)
            break;
}

static bool ip_usable(const char *text)
{
    struct in_addr a;
    return text && parse_ipv4(text, &a) == 0 && a.s_addr;
}

// The result stays in network byte order, and 0 stands for missing or malformed text. Addresses
// and masks can be combined bitwise as long as all of them come from here.
static uint32_t ip_of(const char *text)
{
    struct in_addr a;
    if (!text || parse_ipv4(text, &a) < 0)
        return 0;
    return a.s_addr;
}

// The IPv6 default route through the uplink, below any the router learns.
static void ipv6_default_route(const char *dev)
{
    kroute r;
    r.family = AF_INET6;
    r.dev = dev;
    // The lowest metric wins, and the kernel gives routes from router advertisements 1024 by
    // default, so this one is just the fallback.
    r.metric = 2048;
    kroute_add(r);
}

// Rebuilds the IPv6 side for the type in ipv6_typ. The old global addresses are flushed first,
// also when the type turns out to be none of the three handled here.
static void ipv6_wan_up(const std::string &proto, const char *ifname)
{
    if (setting_bool("ipv6_enable", 0) == 0)
        return;
    // Link-local addresses have another scope and survive the flush.
    kaddr_flush_scope(AF_INET6, RT_SCOPE_UNIVERSE);
    std::string lan = nvram_safe_get("lan_ifname");
    // With the WAN disabled, the LAN bridge serves as the uplink.
    std::string up = proto == "disabled" ? lan : ifname;
    std::string typ = nvram_safe_get("ipv6_typ");

    // Interface names end up in /proc paths.
    if (parse_ifname(up.c_str()) < 0 || parse_ifname(ifname) < 0)
        return;
    if (typ == "ipv6native") {
        // A forwarding host ignores router advertisements at accept_ra 1; the value 2 accepts them
        // regardless.
        writevaproc("2", "/proc/sys/net/ipv6/conf/%s/accept_ra", up.c_str());
        std::string addr = nvram_safe_get("ipv6_addr");
        // Without an explicit address, one is derived from the prefix by setting its last 16 bits
        // to 1: 2001:db8:1:: gives 2001:db8:1::1.
        if (addr.empty() && !nvram_empty("ipv6_prefix")) {
            struct in6_addr a;
            char text[INET6_ADDRSTRLEN];
            if (parse_ipv6(nvram_safe_get("ipv6_prefix"), &a) == 0) {
                a.s6_addr[14] = 0;
                a.s6_addr[15] = 1;
                addr = inet_ntop(AF_INET6, &a, text, sizeof(text));
            }
        }
        if (!addr.empty() && parse_ipv6(addr.c_str(), nullptr) == 0) {
            // A length of 0 is within the accepted range but is replaced by 64 below.
            int len = setting_int("ipv6_pf_len", 0, 128, 64);
            std::string cidr;
            strcatf(cidr, "%s/%d", addr.c_str(), len ? len : 64);
            kaddr_rec a;
            // The address belongs to the LAN bridge, while the default route below goes through
            // the uplink.
            a.ifname = lan;
            if (kprefix_parse(cidr.c_str(), a.addr, &a.prefix) == 0)
                kaddr_add(a);
        }
        ipv6_default_route(up.c_str());
    } else if (typ == "ipv6pd") {
        writevaproc("2", "/proc/sys/net/ipv6/conf/%s/accept_ra", ifname);
        eval_va("stopservice", "dhcp6c", "-f", nullptr);
        eval_va("startservice", "dhcp6c", "-f", nullptr);
        ipv6_default_route(up.c_str());
    } else if (typ == "ipv6in4") {
        // An earlier tunnel is taken down before it is set up anew, since wan_done can run
        // repeatedly.
        ipv6_tunnel_teardown(ifname);
        ipv6_tunnel_setup(ifname);
    } else {
        return;
    }
    // Restarted last, after the addresses and routes above have been changed.
    eval_va("stopservice", "dhcp6s", "-f", nullptr);
    eval_va("startservice", "dhcp6s", "-f", nullptr);
}

// The WAN address inside the LAN subnet, or the LAN address inside the WAN
// subnet: the two cannot route to each other.
static void subnet_clash_warning(const std::string &proto)
{
    uint32_t wan = ip_of(get_wan_ipaddr());
    if (!wan || proto == "disabled")
        return;
    uint32_t lan = ip_of(get_lan_ipaddr());
    uint32_t lanmask = ip_of(get_lan_netmask());
    uint32_t wanmask = ip_of(nvram_safe_get("wan_netmask"));
    // A missing mask would make every address "inside".
    bool clash = (lanmask && ((lan ^ wan) & lanmask) == 0) || (wanmask && ((lan ^ wan) & wanmask) == 0);
    if (clash)
        eval_va("ledtool", "5", nullptr);
}

// Completes the WAN: routes, name servers and IPv6 first, then the services, the firewall, the
// user's scripts and finally the wanup flag. Returns 0 when completed or in test mode, and -1 when
// the WAN was stopped or started again meanwhile.
int wan_done(const char *ifname)
{
    if (nvram_matchi("wan_testmode", 1)) {
        fprintf(stderr, "[WAN IF] testmode: skipping wan_done\n");
        return 0;
    }
    if (!ifname)
        ifname = "";
    // A WAN stopped or started again since this lease or link arrived is
    // not completed: checked before each step that would announce it.
    wan_generation_take();
    if (wan_generation_stale())
        return -1;
    std::string proto = nvram_safe_get("wan_proto");
    std::string wan_ifname = nvram_safe_get("wan_ifname");
    // Read before wan_iface is overwritten with wan_ifname further down, so the tunnel routes
    // below use the earlier device.
    std::string wan_iface = nvram_safe_get("wan_iface");

    if (proto == "l2tp")
        delete_routes_of(wan_ifname.c_str());
    // Old default routes go first, so that the one added below does not meet a leftover on the
    // same device.
    delete_routes_of(ifname);
    if (wan_proto_is(proto.c_str(), WANP_PPPOE_FACE) && check_wan_link(1))
        delete_routes_of(nvram_safe_get("wan_ifname_1"));

    if (proto != "disabled") {
        // For PPTP the next hop is the tunnel's address in pptp_get_ip; wan_gateway belongs to the
        // underlay there.
        std::string gw = proto == "pptp" ? nvram_safe_get("pptp_get_ip") : nvram_safe_get("wan_gateway");
        if (ip_usable(gw.c_str()) && *ifname) {
            // A dial-on-demand link may not take the route at once: six attempts, with a
            // one-second pause between them, give it up to about five seconds.
            bool retry = wan_proto_is(proto.c_str(), WANP_ROUTE_RETRY) && nvram_matchi("ppp_demand", 1);
            wan_default_route(ifname, gw.c_str(), retry ? 6 : 1);
        } else if (*ifname && !gw.empty() && gw != "0.0.0.0") {
            yl_loginfo("wan", "default route on %s not added: the gateway is no IPv4 address", ifname);
        }
    }

    if (proto == "pptp") {
        route_del(wan_iface.c_str(), 0, nvram_safe_get("wan_gateway"), nullptr, "255.255.255.255");
        route_del(wan_iface.c_str(), 0, nvram_safe_get("pptp_server_ip"), nullptr, "255.255.255.255");
        route_add(wan_iface.c_str(), 0, nvram_safe_get("pptp_get_ip"), nullptr, "255.255.255.255");
    } else if (proto == "l2tp") {
        route_del(wan_iface.c_str(), 0, nvram_safe_get("wan_gateway"), nullptr, "255.255.255.255");
        route_add(wan_iface.c_str(), 0, nvram_safe_get("l2tp_get_ip"), nullptr, "255.255.255.255");
        // Once the default route points into the tunnel, the tunnel's own packets still need a
        // direct way to the server through the underlay's gateway.
        if (nvram_matchi("l2tp_use_dhcp", 1))
            wan_host_route(wan_ifname.c_str(), nvram_safe_get("l2tp_server_ip"), nvram_safe_get("wan_gateway_buf"),
                           "the L2TP server");
    }

    dns_to_resolv();
    ipv6_wan_up(proto, ifname);

    start_set_routes();
    stop_upnpd();
    stop_zebra();
    start_zebra();
    start_upnpd();
    stop_wland();
    start_wland();

    std::string lan = nvram_safe_get("lan_ifname");
    br_set_stp_state(lan.c_str(), getBridgeSTP(lan.c_str()) == "1");
    subnet_clash_warning(proto);
    // Restarting the services above takes time, so the generation is checked again before the WAN
    // is reported as up.
    if (wan_generation_stale())
        return -1;

    led_control(4, 1);
    if (proto != "disabled") {
        led_control(4, 0);
        yl_loginfo("wan", "WAN is up. IP: %s", get_wan_ipaddr());
        if (proto == "3g") {
            stop_redial();
            start_redial();
        }
    }

    // Seconds since boot rather than the time of day, so setting the clock later does not disturb
    // it. If sysinfo fails, 0 is written.
    struct sysinfo si;
    unsigned up = sysinfo(&si) == 0 ? static_cast<unsigned>(si.uptime) : 0;
    std::string uptime;
    strcatf(uptime, "%u", up);
    write_file("/tmp/.wanuptime", uptime);
    nvram_set("wan_iface", wan_ifname.c_str());

    reload_dnsmasq();
    stop_openvpn_wandone();
    start_openvpn();
    stop_openvpnserverwan();
    start_openvpnserverwan();
    stop_dhcpfwd();
    start_dhcpfwd();
    stop_radvd();
    start_radvd();

    // The IGMP proxy is left running only when wan_vdsl is on and dtag_vlan8 or dtag_bng is 1.
    // With the factory defaults, all 0, it is stopped and started afresh.
    if ((!nvram_matchi("dtag_vlan8", 1) && !nvram_matchi("dtag_bng", 1)) || nvram_matchi("wan_vdsl", 0))
        stop_igmprt();
    start_igmprt();

    start_duallink();
    if (wan_generation_stale())
        return -1;
    start_firewall();
    // The user's hooks run only once the rebuilt filter is loaded: a slow
    // or hanging one must not hold the new address unfiltered.
    if (proto == "pptp" && !nvram_empty("pptp_customipup")) {
        // The directory may already exist, so the result is ignored; if it cannot be used,
        // write_file fails and the script is not run.
        mkdir("/tmp/ppp", 0700);
        if (write_file("/tmp/ppp/sh_pptp_customipup", nvram_safe_get("pptp_customipup"), 0700) == 0)
            run_user_script("/tmp/ppp/sh_pptp_customipup", nullptr);
    }
    if (wan_generation_stale())
        return -1;
    run_user_scripts(".ipup");
    // The user's scripts can run for any length of time, hence a check after them as well as
    // before.
    if (wan_generation_stale())
        return -1;

    if (nvram_matchi("ipv6_enable", 1) && nvram_match("ipv6_typ", "ipv6in4")) {
        // The address is wget's one operand: "-..." would be an option.
        const char *url = nvram_safe_get("ipv6_tun_upd_url");
        // Only http and https addresses are fetched. Other text is logged as a bad setting, and an
        // empty one is passed over silently.
        if (!strncmp(url, "http://", 7) || !strncmp(url, "https://", 8))
            eval_va("wget", url, "-O", "/tmp/tunnelstat", nullptr);
        else if (*url)
            setting_log_bad("ipv6_tun_upd_url", nullptr);
        if (nvram_matchi("wshaper_enable", 1)) {
            ipv6_tunnel_teardown(ifname);
            ipv6_tunnel_setup(ifname);
        }
    }

    if (wan_generation_stale())
        return -1;
    start_wan_service();
    // Compares the generation and sets wanup under one lock, so a stop arriving after the last
    // check still makes this return -1.
    return wan_generation_complete();
}

// Takes the WAN down whatever its protocol. The generation is bumped before anything is stopped,
// so that a completion still running gives up instead of restarting services behind this.
int stop_wan(void)
{
    std::string buf;
    // Kept as a copy, so the stops and cleared settings below cannot change which device is
    // brought down at the end.
    std::string face = safe_get_wan_face(buf);
    // From here on no hook still running completes the WAN being stopped.
    wan_generation_stop();
    heartbeat_login_clear();
    led_control(4, 1);
    unlink("/tmp/.wanuptime");
    stop_openvpnserverwan();
    stop_openvpn_wandone();
    stop_dhcpfwd();
    stop_firewall();
    ipv6_tunnel_teardown(face.c_str());
    // Each protocol's client is stopped without looking at wan_proto, which may have been changed
    // since the WAN was started.
    stop_pppoe();
    stop_pppoe_dual();
    stop_l2tp();
    stop_dhcpc();
    stop_heartbeat();
    stop_pptp();
    stop_ntpc();
    stop_redial();
    // Cleared so that the next start does not pick up the name servers or PPP device of this
    // connection.
    nvram_set("wan_get_dns", "");
    nvram_set("pppd_pppifname", "");
    // "ifconfig <face> down" after the flags 0 request is the same request.
    if (!face.empty())
        ifconfig(face.c_str(), 0, nullptr, nullptr);
    return 0;
}
