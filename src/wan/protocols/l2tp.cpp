// L2TP: a tunnel to the provider's server over wan_ifname.
#include "nvram.h"
#include "service.h"
#include "wan.h"
#include "wanproto.h"

namespace {

void l2tp_up(const wan_link &l)
{
    wan_set_tvnicfrom();
    if (nvram_matchi("l2tp_use_dhcp", 1))
        wan_dhcp_underlay(l.wan_if);
    else
        start_l2tp(l.redial);
    wan_delete_routes(l.face);
}

} // namespace

extern const wan_proto wan_proto_l2tp = {"l2tp", WANP_PPP | WANP_UNDERLAY | WANP_TUNNEL, "l2tp_get_ip", l2tp_up,
                                         stop_l2tp};
