// Factory defaults of IPv6: off until the operator chooses a connection type.
#include "defaults.h"

const nvram_default ipv6_defaults[] = {
    {"ipv6_enable", "0"},
    {"ipv6_typ", "ipv6native"},
    {"ipv6_pf_len", "64"},
    {"ipv6_mtu", "1480"},
    {"radvd_enable", "0"},
    {"radvd_custom", "0"},
    {"dhcp6s_enable", "0"},
    {"dhcp6s_custom", "0"},
    {"dhcp6c_custom", "0"},
    {"dhcp6c_norelease", "0"},
    {nullptr, nullptr},
};
