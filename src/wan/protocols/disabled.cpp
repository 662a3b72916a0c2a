// No WAN: the router is a switch and access point; the LAN bridge is the face.
#include "service.h"
#include "wan.h"
#include "wanproto.h"

extern const wan_proto wan_proto_disabled = {"disabled", WANP_NONE, "", nullptr, nullptr};
