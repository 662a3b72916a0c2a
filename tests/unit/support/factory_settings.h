// The factory defaults of every subsystem in the store, as a router with an
// erased store boots into them, plus the LAN and WAN the bring-up leaves.
#pragma once
#include "defaults.h"
#include "nvram.h"

#include <utility>
#include <vector>

using Settings = std::vector<std::pair<const char *, const char *>>;

inline void load_factory_settings(const Settings &extra)
{
    nvram_clear();
    for (const nvram_default *const *t = defaults_tables; *t; t++)
        for (const nvram_default *d = *t; d->name; d++)
            nvram_set(d->name, d->value);
    nvram_set("lan_ifname", "br0");
    nvram_set("lan_ipaddr", "192.168.1.1");
    nvram_set("lan_netmask", "255.255.255.0");
    nvram_set("wan_proto", "dhcp");
    nvram_set("wan_ifname", "vlan2");
    for (const auto &kv : extra)
        nvram_set(kv.first, kv.second);
}
