// The table of WAN protocols, looked up by name.
#include "nvram.h"
#include "wanproto.h"

#include <cstring>

// A const object has internal linkage by default; the extern here and at each definition is what
// lets the names link across files.
extern const wan_proto wan_proto_disabled, wan_proto_static, wan_proto_dhcp, wan_proto_dhcp_auth, wan_proto_heartbeat,
    wan_proto_pppoe, wan_proto_pppoe_dual, wan_proto_pptp, wan_proto_l2tp, wan_proto_pppoa, wan_proto_3g;

// The null entry ends the search loop and must stay last.
const wan_proto *const wan_protocols[] = {
    &wan_proto_disabled,  &wan_proto_static, &wan_proto_dhcp,       &wan_proto_dhcp_auth,
    &wan_proto_heartbeat, &wan_proto_pppoe,  &wan_proto_pppoe_dual, &wan_proto_pptp,
    &wan_proto_l2tp,      &wan_proto_pppoa,  &wan_proto_3g,         nullptr,
};

// Never returns null: a null or unknown name gives the static entry, so callers use the result
// unchecked.
const wan_proto *wan_proto_find(const char *name)
{
    for (const wan_proto *const *p = wan_protocols; name && *p; p++)
        if (!std::strcmp((*p)->name, name))
            return *p;
    return &wan_proto_static;
}

const wan_proto *wan_proto_current(void) { return wan_proto_find(nvram_safe_get("wan_proto")); }

// True if at least one of the given flags is set. The static entry has none, so an unknown name
// gives 0.
int wan_proto_is(const char *name, unsigned flags) { return (wan_proto_find(name)->flags & flags) != 0; }
