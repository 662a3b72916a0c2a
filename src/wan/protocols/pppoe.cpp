// PPP over Ethernet on wan_ifname.
#include "service.h"
#include "wan.h"
#include "wanproto.h"

extern const wan_proto wan_proto_pppoe = {"pppoe", WANP_PPP | WANP_UNDERLAY | WANP_PPPOE_FACE | WANP_ROUTE_RETRY,
                                          "wan_ipaddr", nullptr, stop_pppoe};
