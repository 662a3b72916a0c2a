// DHCP for the address; the heartbeat daemon keeps the login alive.
#include "service.h"
#include "wan.h"
#include "wanproto.h"

extern const wan_proto wan_proto_heartbeat = {"heartbeat", WANP_DHCP, "wan_ipaddr", wan_link_dhcp, stop_dhcpc};
