// L2TP: a tunnel to the provider's server over wan_ifname.
#include "service.h"
#include "wan.h"
#include "wanproto.h"

extern const wan_proto wan_proto_l2tp = {"l2tp", WANP_PPP | WANP_UNDERLAY | WANP_TUNNEL, "l2tp_get_ip", start_l2tp,
                                         stop_l2tp};
