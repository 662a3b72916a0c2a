// A mobile modem dialled by pppd.
#include "service.h"
#include "wan.h"
#include "wanproto.h"

extern const wan_proto wan_proto_3g = {"3g", WANP_PPP, "wan_ipaddr", nullptr, nullptr};
