// PPPoE beside the provider's own network on the Ethernet (dual access).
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

// With pptp_use_dhcp set, this only starts the DHCP client on the underlay and returns. Otherwise
// it configures the static underlay, loads the firewall and starts the PPPoE session itself.
static void pppoe_dual_up(const wan_link &l)
{
    int redial = l.redial;
    const char *sta = l.sta;
    wan_set_tvnicfrom();
    if (nvram_matchi("pptp_use_dhcp", 1)) {
        wan_dhcp_underlay(sta ? sta : nvram_safe_get("wan_ifname"));
        return;
    }
    std::string ifn = sta ? sta : nvram_safe_get("wan_iface");
    std::string gw = nvram_safe_get("pptp_wan_gateway_static");
    if (!ifn.empty())
        ifconfig(ifn.c_str(), IFUP, nvram_safe_get("wan_ipaddr_static"), nvram_safe_get("wan_netmask_static"));
    dns_to_resolv();
    // Host routes keep the name servers reachable through the provider's gateway once its default
    // route is deleted below. The list may be null, which skips the loop.
    dns_lists *dns = get_dns_list(0);
    for (int i = 0; dns && i < dns->num_servers; i++)
        route_add(ifn.c_str(), 0, dns->dns_server[i].ip.c_str(), gw.c_str(), "255.255.255.255");
    free_dns_list(dns);
    // Deleted before PPPoE starts, so that this gateway does not hold the default route.
    route_del(ifn.c_str(), 0, "0.0.0.0", gw.c_str(), "0.0.0.0");
    start_firewall();
    start_pppoe_dual(redial);
}

} // namespace

extern const wan_proto wan_proto_pppoe_dual = {
    "pppoe_dual", WANP_PPP | WANP_UNDERLAY | WANP_PPPOE_FACE | WANP_ROUTE_RETRY | WANP_DUAL, "wan_ipaddr",
    pppoe_dual_up, stop_pppoe_dual};
