// Factory defaults: name/value pairs, one table per subsystem so that each
// subsystem keeps its own settings in one place. Each table ends with an
// entry whose name is nullptr. The boot code walks all of them in the order
// of defaults_tables.
#pragma once

struct nvram_default {
    const char *name;
    const char *value;
};

extern const nvram_default core_defaults[];
extern const nvram_default boot_defaults[];
extern const nvram_default lan_defaults[];
extern const nvram_default wan_defaults[];
extern const nvram_default firewall_defaults[];
extern const nvram_default wireless_defaults[];
extern const nvram_default services_defaults[];
extern const nvram_default ipv6_defaults[];
extern const nvram_default *const defaults_tables[];
// defaults_tables ends with nullptr.

// All built-in defaults as one array in table order, ended by {nullptr, nullptr};
// release it with free_defaults.
nvram_default *load_defaults(void);
void free_defaults(nvram_default *list);
