// The built-in defaults: every subsystem's table, in this order (the DNS
// and DHCP server and the management and small daemons keep their own
// tables beside the other services').
#include "defaults.h"
#include "daemons.h"
#include "services.h"

const nvram_default *const defaults_tables[] = {
    core_defaults,     boot_defaults,     lan_defaults,  wan_defaults, firewall_defaults,
    wireless_defaults, services_defaults, daemons_defaults, dnsmasq_defaults, ipv6_defaults, nullptr,
};

nvram_default *load_defaults(void)
{
    int count = 0;
    for (const nvram_default *const *t = defaults_tables; *t; t++)
        for (const nvram_default *d = *t; d->name; d++)
            count++;
    nvram_default *list = new nvram_default[count + 1];
    int n = 0;
    for (const nvram_default *const *t = defaults_tables; *t; t++)
        for (const nvram_default *d = *t; d->name; d++)
            list[n++] = *d;
    list[n] = {nullptr, nullptr};
    return list;
}

void free_defaults(nvram_default *list) { delete[] list; }
