// PPP over ATM: the modem's own link, no Ethernet underlay.
#include "service.h"
#include "wan.h"
#include "wanproto.h"

extern const wan_proto wan_proto_pppoa = {"pppoa", WANP_PPP | WANP_ROUTE_RETRY, "wan_ipaddr", nullptr, nullptr};
