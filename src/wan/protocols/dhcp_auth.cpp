// DHCP with the provider's authentication and client options.
#include "service.h"
#include "wan.h"
#include "wanproto.h"

extern const wan_proto wan_proto_dhcp_auth = {"dhcp_auth", WANP_DHCP, "wan_ipaddr", wan_link_dhcp, stop_dhcpc};
