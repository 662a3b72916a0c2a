// Extra bridges ("bridges") and their member interfaces ("bridgesif").
#include "lan.h"
#include "nvram.h"
#include "service.h"
#include "utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static constexpr size_t ENTRY_MAX = 256;

int start_bridging(void)
{
    std::string entry;
    foreach (entry, nvram_safe_get("bridges"), next) {
        if (!lan_check_entry(entry, ENTRY_MAX, "bridges"))
            continue;
        std::string b[6];
        const char *name = getentrybyidx(b[0], entry.c_str(), 0);
        const char *stp = getentrybyidx(b[1], entry.c_str(), 1);
        const char *prio = getentrybyidx(b[2], entry.c_str(), 2);
        const char *mtu = getentrybyidx(b[3], entry.c_str(), 3);
        const char *fd = getentrybyidx(b[4], entry.c_str(), 4);
        const char *age = getentrybyidx(b[5], entry.c_str(), 5);
        if (!name || !stp)
            break;
        if (!lan_check_ifname(name, "bridges"))
            continue;
        if (!fd)
            fd = "15";
        if (!age)
            age = "20";
        if (mtu && *mtu)
            nvram_nset(mtu, "%s_mtu", name);
        br_add_bridge(name);
        br_set_stp_state(name, std::strcmp(stp, "Off") ? 1 : 0);
        br_set_bridge_max_age(name, std::atoi(age));
        br_set_bridge_forward_delay(name, std::atoi(fd));
        if (prio)
            br_set_bridge_prio(name, prio);
        const char *mac = nvram_nget("%s_hwaddr", name);
        if (!std::strcmp(name, "br0") || !*mac)
            mac = nvram_safe_get("lan_hwaddr");
        set_hwaddr(name, mac);
        // The MTU setting is the bridge's own; without one it keeps the
        // kernel's choice.
        if (mtu && std::atoi(mtu) > 0)
            set_mtu(name, std::atoi(mtu));
        ifconfig(name, IFUP, nullptr, nullptr);
    }
    start_set_routes();
    return 0;
}

int stop_bridging(void)
{
    std::string entry;
    foreach (entry, nvram_safe_get("bridges"), next) {
        if (!lan_check_entry(entry, ENTRY_MAX, "bridges"))
            continue;
        std::string b;
        const char *name = getentrybyidx(b, entry.c_str(), 0);
        if (!name)
            break;
        if (!lan_check_ifname(name, "bridges"))
            continue;
        if (ifexists(name)) {
            ifconfig(name, 0, nullptr, nullptr);
            br_del_bridge(name);
        }
    }
    return 0;
}

// Fields 2 to 5 of a bridgesif entry, each only when present.
static void apply_port_options(const char *bridge, const char *ifname, const char *entry)
{
    std::string buf;
    const char *v;
    if ((v = getentrybyidx(buf, entry, 2)) && *v)
        br_set_port_prio(bridge, ifname, v);
    if ((v = getentrybyidx(buf, entry, 3)) && *v)
        br_set_port_hairpin(bridge, ifname, std::atoi(v));
    if ((v = getentrybyidx(buf, entry, 4)) && *v)
        br_set_port_stp(bridge, ifname, std::atoi(v));
    if ((v = getentrybyidx(buf, entry, 5)) && *v)
        br_set_path_cost(bridge, ifname, v);
}

int start_bridgesif(void)
{
    std::string entry;
    foreach (entry, nvram_safe_get("bridgesif"), next) {
        if (!lan_check_entry(entry, ENTRY_MAX, "bridgesif"))
            continue;
        std::string b0, b1;
        const char *bridge = getentrybyidx(b0, entry.c_str(), 0);
        const char *ifname = getentrybyidx(b1, entry.c_str(), 1);
        // Tunnel ports join their bridges when the tunnel comes up.
        if (!bridge || !std::strncmp(bridge, "EOP", 3))
            continue;
        if (!ifname)
            continue;
        if (!lan_check_ifname(bridge, "bridgesif") || !lan_check_ifname(ifname, "bridgesif"))
            continue;
        br_add_interface(bridge, ifname);
        apply_port_options(bridge, ifname, entry.c_str());
    }
    return 0;
}

int stop_bridgesif(void)
{
    std::string entry;
    foreach (entry, nvram_safe_get("bridgesif"), next) {
        if (!lan_check_entry(entry, ENTRY_MAX, "bridgesif"))
            continue;
        std::string b0, b1;
        const char *bridge = getentrybyidx(b0, entry.c_str(), 0);
        const char *ifname = getentrybyidx(b1, entry.c_str(), 1);
        if (!bridge || !ifname)
            break;
        if (!lan_check_ifname(bridge, "bridgesif") || !lan_check_ifname(ifname, "bridgesif"))
            continue;
        if (ifexists(ifname))
            br_del_interface(bridge, ifname);
    }
    return 0;
}

int setportprio_main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "syntax: setportprio [bridge] [ifname]\n");
        return -1;
    }
    std::string entry;
    foreach (entry, nvram_safe_get("bridgesif"), next) {
        if (!lan_check_entry(entry, ENTRY_MAX, "bridgesif"))
            continue;
        std::string b1;
        const char *ifname = getentrybyidx(b1, entry.c_str(), 1);
        if (ifname && !std::strcmp(ifname, argv[2]))
            apply_port_options(argv[1], argv[2], entry.c_str());
    }
    return 0;
}

int getbridge_main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "syntax: getbridge [ifname]\n");
        return -1;
    }
    std::string buf;
    const char *br = getBridge(argv[1], buf);
    std::printf("%s\n", br ? br : "");
    return 0;
}
