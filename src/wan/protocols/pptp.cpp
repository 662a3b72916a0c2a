// PPTP: a tunnel to the provider's server over wan_ifname.
#include "core.h"
#include "kernel.h"
#include "nvram.h"
#include "service.h"
#include "settings.h"
#include "utils.h"
#include "wan.h"
#include "wanproto.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// Gets an address on the underlay, by DHCP or from the static settings, makes the tunnel server
// reachable, and only then launches pppd with the options file.
static void pptp_up(const wan_link &l)
{
    int redial = l.redial;
    std::string wan_if = l.wan_if;
    wan_set_tvnicfrom();
    const char *const pppd_argv[] = {"pppd", "file", "/tmp/ppp/options.pptp", nullptr};
    stop_dhcpc();
    stop_pppoe();
    stop_vpn_modules();
    // Both values are cut to 79 characters; shorter ones pass unchanged.
    std::string user = std::string(nvram_safe_get("ppp_username")).substr(0, 79);
    std::string pass = std::string(nvram_safe_get("ppp_passwd")).substr(0, 79);

    // A redial with 1 skips the modules and the secrets and builds on what the earlier start left
    // behind.
    if (redial != 1) {
        start_pppmodules();
        insmod("gre");
        insmod("pptp");
        write_pptp_options(nvram_safe_get("pptp_server_name"), user.c_str());
        // Without the secrets pppd could not log in, so the start ends before the interface is
        // touched.
        if (write_ppp_secrets(user.c_str(), pass.c_str()) < 0)
            return;
        if (writeprocsysnet("ipv4/ip_forward", "1") < 0)
            perror("/proc/sys/net/ipv4/ip_forward");
    }
    nvram_set("pptp_ifname", wan_if.c_str());

    if (nvram_matchi("pptp_use_dhcp", 1)) {
        nvram_set("wan_get_dns", "");
        // The flag is cleared before the client starts, so the wait below cannot end on the mark
        // of an earlier lease.
        nvram_unset("dhcpc_done");
        start_dhcp_client(wan_if.c_str(), nullptr, nullptr);
        // Polls once a second for up to 60 seconds; after that the start goes on without the flag.
        for (int i = 0; i < 60 && !nvram_matchi("dhcpc_done", 1); i++)
            sleep(1);
        stop_dhcpc();
        // Replaces the server name written above with the address in pptp_server_ip.
        write_pptp_options(nvram_safe_get("pptp_server_ip"), user.c_str());
    } else {
        std::string gw = nvram_safe_get("pptp_wan_gateway");
        const char *ifn = wan_if.c_str();
        ifconfig(ifn, IFUP, nvram_safe_get("wan_ipaddr"), nvram_safe_get("wan_netmask"));
        dns_to_resolv();
        dns_lists *dns = get_dns_list(0);
        // These host routes and the default route below exist just for looking up the server's
        // name. They are removed again afterwards, so that the underlay does not hold the default
        // route.
        for (int i = 0; dns && i < dns->num_servers; i++)
            route_add(ifn, 0, dns->dns_server[i].ip.c_str(), gw.c_str(), "255.255.255.255");
        route_add(ifn, 0, "0.0.0.0", gw.c_str(), "0.0.0.0");
        std::string server;
        getIPFromName(nvram_safe_get("pptp_server_name"), server);
        route_del(ifn, 0, "0.0.0.0", gw.c_str(), "0.0.0.0");
        // Walks the same list as the loop that added the routes, so the list is freed only after
        // this.
        for (int i = 0; dns && i < dns->num_servers; i++)
            route_del(ifn, 0, dns->dns_server[i].ip.c_str(), gw.c_str(), "255.255.255.255");
        free_dns_list(dns);
        nvram_set("pptp_server_ip", server.c_str());
        if (gw != "0.0.0.0")
            wan_host_route(ifn, server.c_str(), gw.c_str(), "the PPTP server");
    }
    pid_t pid = 0;
    _log_evalpid(pppd_argv, nullptr, 0, &pid);

    if (nvram_matchi("ppp_demand", 1)) {
        if (nvram_match("action_service", "start_pptp") || nvram_match("action_service", "start_l2tp")) {
            start_force_to_dial();
            nvram_unset("action_service");
        } else {
            start_listener();
        }
    }
    stop_wland();
    start_firewall();
    start_wland();
}

} // namespace

extern const wan_proto wan_proto_pptp = {"pptp", WANP_PPP | WANP_UNDERLAY | WANP_TUNNEL, "pptp_get_ip", pptp_up,
                                         stop_pptp};
