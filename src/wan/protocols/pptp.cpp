// PPTP: a tunnel to the provider's server over wan_ifname.
#include "service.h"
#include "wan.h"
#include "wanproto.h"

extern const wan_proto wan_proto_pptp = {"pptp", WANP_PPP | WANP_UNDERLAY | WANP_TUNNEL, "pptp_get_ip", nullptr,
                                         stop_pptp};
