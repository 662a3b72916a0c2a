// PPPoE beside the provider's own network on the Ethernet (dual access).
#include "service.h"
#include "wan.h"
#include "wanproto.h"

extern const wan_proto wan_proto_pppoe_dual = {
    "pppoe_dual", WANP_PPP | WANP_UNDERLAY | WANP_PPPOE_FACE | WANP_ROUTE_RETRY | WANP_DUAL, "wan_ipaddr",
    start_pppoe_dual, stop_pppoe_dual};
