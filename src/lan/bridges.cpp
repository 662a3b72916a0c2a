// Extra bridges ("bridges") and their member interfaces ("bridgesif").
#include "lan.h"
#include "nvram.h"
#include "parse.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

#include <cstdio>
#include <cstring>
#include <string>

static constexpr size_t ENTRY_MAX = 256;

// A number field of an entry of list (a bridges or bridgesif entry of
// bridge): its value when it is a number from min to max; def when it is
// absent or empty, and when bad, with one line (def -1: the option is left
// out). The ranges are the kernel's own, which refuses or wraps others.
static int field_num(const char *list, const char *bridge, const char *field, const char *v, int min, int max,
                     int def, bool quiet = false)
{
    int n;
    if (!v || !*v)
        return def;
    if (parse_intr(v, min, max, &n) == 0)
        return n;
    if (!quiet)
            yl_loginfo("lan", "%s: %s of %s is not a number from %d to %d, %s", list, field, bridge, min, max,
                   def < 0 ? "left out" : "default used");
    return def;
}

// The LAN bridge: made and taken apart with the LAN, with its ports.
static bool lan_bridge(const char *name)
{
    return !std::strcmp(name, "br0") || !std::strcmp(name, nvram_safe_get("lan_ifname"));
}

// An entry that names an interface which is there but is no bridge (the
// WAN port, lo...): setting the bridge options would give it the LAN's
// MAC, and taking the bridges down would take it down.
static bool names_no_bridge(const std::string &entry, const char *name)
{
    if (!ifexists(name) || isbridge(name))
        return false;
    setting_log_bad("bridges", entry.c_str());
    return true;
}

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
        if (!lan_check_ifname(name, "bridges") || names_no_bridge(entry, name))
            continue;
        // Spanning-tree times as the other bridge set-ups read them.
        int max_age = field_num("bridges", name, "maximum age", age, 6, 40, 20);
        int delay = field_num("bridges", name, "forward delay", fd, 2, 30, 15);
        int priority = field_num("bridges", name, "priority", prio, 0, 65535, -1);
        int mtu_value = field_num("bridges", name, "MTU", mtu, 0, 65535, -1);
        if (mtu_value >= 0)
            nvram_nset(mtu, "%s_mtu", name);
        br_add_bridge(name);
        br_set_stp_state(name, std::strcmp(stp, "Off") ? 1 : 0);
        br_set_bridge_max_age(name, max_age);
        br_set_bridge_forward_delay(name, delay);
        if (priority >= 0)
            br_set_bridge_prio(name, std::to_string(priority).c_str());
        const char *mac = nvram_nget("%s_hwaddr", name);
        if (!std::strcmp(name, "br0") || !*mac)
            mac = nvram_safe_get("lan_hwaddr");
        set_hwaddr(name, mac);
        // The MTU setting is the bridge's own; without one it keeps the
        // kernel's choice.
        if (mtu_value > 0)
            set_mtu(name, mtu_value);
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
        // An entry for the LAN bridge sets its options only: deleting it
        // here would take every LAN port and the LAN address with it.
        if (!lan_check_ifname(name, "bridges") || lan_bridge(name) || names_no_bridge(entry, name))
            continue;
        if (ifexists(name)) {
            ifconfig(name, 0, nullptr, nullptr);
            br_del_bridge(name);
        }
    }
    return 0;
}

// Fields 2 to 5 of a bridgesif entry, each only when present and valid.
static void apply_port_options(const char *bridge, const char *ifname, const char *entry, bool quiet = false)
{
    std::string buf;
    int n;
    if ((n = field_num("bridgesif", ifname, "port priority", getentrybyidx(buf, entry, 2), 0, 63, -1, quiet)) >= 0)
        br_set_port_prio(bridge, ifname, std::to_string(n).c_str());
    if ((n = field_num("bridgesif", ifname, "hairpin mode", getentrybyidx(buf, entry, 3), 0, 1, -1, quiet)) >= 0)
        br_set_port_hairpin(bridge, ifname, n);
    if ((n = field_num("bridgesif", ifname, "spanning tree", getentrybyidx(buf, entry, 4), 0, 1, -1, quiet)) >= 0)
        br_set_port_stp(bridge, ifname, n);
    if ((n = field_num("bridgesif", ifname, "path cost", getentrybyidx(buf, entry, 5), 1, 65535, -1, quiet)) >= 0)
        br_set_path_cost(bridge, ifname, std::to_string(n).c_str());
}

void attach_bridgesif_ports(const char *bridge)
{
    std::string entry;
    foreach (entry, nvram_safe_get("bridgesif"), next) {
        if (entry.size() > ENTRY_MAX)
            continue;
        std::string b0, b1;
        const char *br = getentrybyidx(b0, entry.c_str(), 0);
        const char *ifname = getentrybyidx(b1, entry.c_str(), 1);
        if (!br || !ifname || std::strcmp(br, bridge) || !valid_ifname(ifname) || !ifexists(ifname))
            continue;
        if (br_add_interface(bridge, ifname) == 0)
            apply_port_options(bridge, ifname, entry.c_str(), true);
    }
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
