// Factory defaults of the boot: identity, boot-failure counter, board and
// kernel tuning.
#include "defaults.h"

const nvram_default boot_defaults[] = {
    // Identity. An erased store lacks router_name, which is what makes the
    // boot reset it to these values.
    {"router_name", "tavrel"},
    {"sv_restore_defaults", "0"},
    {"nvram_ver", "13"},
    {"router_style", "elegant"},

    // Boot-failure counter: on, and a reset keeps nothing and disables the radios.
    {"no_bootfails", "0"},
    {"boot_fail_open", "0"},
    {"boot_fail_keepip", "0"},

    // Board.
    {"console_loglevel", "1"},
    {"disable_watchdog", "0"},
    {"mtdoops", "0"},
    {"mtdoops_dev", ""},
    {"no_mt76", "0"},
    {"radiooff_button", "0"},
    {"radiooff_boot_off", "0"},
    {"wl_lazy_wds", "0"},

    // Kernel tuning.
    {"svqos_aqd", "sfq"},
    {"tcp_congestion_control", "westwood"},
    {"ip_conntrack_tcp_timeouts", "3600"},
    {"ip_conntrack_udp_timeouts", "180"},
    {"net.ipv4.vegas_alpha", "3"},
    {"net.ipv4.vegas_beta", "3"},
    {nullptr, nullptr},
};
