// The address by the DHCP client on wan_ifname.
#include "service.h"
#include "wan.h"
#include "wanproto.h"

extern const wan_proto wan_proto_dhcp = {"dhcp", WANP_DHCP, "wan_ipaddr", wan_link_dhcp, stop_dhcpc};
