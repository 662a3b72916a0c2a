// A static address: wan_ipaddr/wan_netmask on wan_ifname, wan_done at once.
#include "service.h"
#include "wan.h"
#include "wanproto.h"

extern const wan_proto wan_proto_static = {"static", 0, "wan_ipaddr", wan_link_static, nullptr};
