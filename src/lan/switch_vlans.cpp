// The internal Ethernet switch: port-to-VLAN layout through swconfig, and
// the older /proc/switch interface.
#include "kernel.h"
#include "lan.h"
#include "nvram.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <string>
#include <unistd.h>
#include <vector>

// Lays out the switch from settings in one of two ways. start_setup_vlans walks the ports, adds
// each to the VLAN slots its word list names and sends its link options through swconfig; the
// gathered VLAN port lists are written after the last port, followed by apply. Tagged CPU ports
// also get a vlan<id> interface on the way. start_config_vlan instead writes port lists straight
// to /proc/switch, then creates VLAN devices on the Ethernet links whose MAC matches.
// switch_link_text turns one port's option bits into the link string swconfig is given.
std::string switch_link_text(int flags)
{
    if (!(flags & SW_LINK_FIXED))
        return "autoneg on";
    std::string t = (flags & SW_LINK_HALF) ? "duplex half" : "duplex full";
    // SW_LINK_10 and SW_LINK_FLOW count only together with SW_LINK_SLOW: fixed, slow and half give
    // "duplex half speed 100 autoneg off".
    if (flags & SW_LINK_SLOW) {
        t += (flags & SW_LINK_10) ? " speed 10" : " speed 100";
        t += " autoneg off";
        if (flags & SW_LINK_FLOW)
            t += " rxflow txflow";
    } else {
        // Gigabit over copper needs autonegotiation, so it stays on even for a fixed port.
        t += " speed 1000 autoneg on";
    }
    return t;
}

static void swconfig(const char *a, const char *b, const char *c, const char *d = nullptr, const char *e = nullptr,
                     const char *f = nullptr)
{
    // Arguments left out are null, and the first null ends the command's argument list.
    eval_va("swconfig", "dev", "switch0", a, b, c, d, e, f, nullptr);
}

// The largest word of a port list: a VLAN slot below 16000, an option
// from 16000 up.
static constexpr uint64_t PORT_WORD_MAX = 24000;

// A word of a port list: its number, or -1.
static long port_word(const std::string &w)
{
    uint64_t v;
    return parse_uint(w.c_str(), 0, PORT_WORD_MAX, &v) == 0 ? (long)v : -1;
}

// The CPU-side interface vlan<id> for a tagged CPU port.
static void prepare_cpu_vlan(const char *device, const std::string &id)
{
    std::string name = "vlan" + id;
    eval_va("vconfig", "add", device, id.c_str(), nullptr);
    if (!lan_vlan_made(name.c_str(), "switch"))
        return;
    // The WAN's own interface gets no address, MAC or bridge here.
    if (nvram_match("wan_ifname", name.c_str()))
        return;
    if (!lan_check_ifname(name.c_str(), "portvlanlist"))
        return;
    const char *mac = nvram_nget("%s_hwaddr", name.c_str());
    if (*mac)
        set_hwaddr(name.c_str(), mac);
    // Only an explicit "0" gives the interface its own address; otherwise it comes up without one
    // and joins its bridge, if it has one.
    if (nvram_nmatch("0", "%s_bridged", name.c_str())) {
        const char *ip = nvram_nget("%s_ipaddr", name.c_str());
        if (*ip)
            ifconfig(name.c_str(), IFUP, ip, nvram_nget("%s_netmask", name.c_str()));
        else
            ifconfig(name.c_str(), IFUP, "0.0.0.0", nullptr);
    } else {
        ifconfig(name.c_str(), IFUP, "0.0.0.0", nullptr);
        std::string buf;
        const char *br = getBridge(name.c_str(), buf);
        if (br)
            br_add_interface(br, name.c_str());
    }
}

int start_setup_vlans(void)
{
    if (nvram_match("dsa", "1"))
        return 0;
    if (!nvram_exists("sw_cpuport") && !nvram_exists("sw_wancpuport"))
        return 0;
    // Comes before the "vlans" test, so the LED setting applies even when the VLAN layout is off.
    swconfig("set", "leds", nvram_match("switch_leds", "0") ? "0" : "1");
    if (nvram_matchi("vlans", 0))
        return 0;
    swconfig("set", "reset", "1");
    swconfig("set", "igmp_v3", "1");

    int lanports = nvram_exists("sw_lan6") ? 6 : 4;
    // The later tests override the earlier ones, so the lowest empty port decides: with sw_lan3
    // and sw_lan4 both empty the count goes to 3, then 2.
    if (nvram_match("sw_lan4", ""))
        lanports = 3;
    if (nvram_match("sw_lan3", ""))
        lanports = 2;
    if (nvram_match("sw_lan2", ""))
        lanports = 1;
    // Port 0 is the WAN and the LAN ports start at 1; CPU ports come last. Four LAN ports and two
    // CPU ports give nports 7, wancpu 5 and lancpu 6; with a single CPU port nports is 6, lancpu
    // is 5 and wancpu stays -1.
    int nports = lanports + 1;
    int wancpu = -1, lancpu = -1;
    if (!nvram_match("sw_lancpuport", "") && !nvram_match("sw_wancpuport", "")) {
        nports += 2;
        wancpu = nports - 2;
        lancpu = nports - 1;
    } else if (!nvram_match("sw_cpuport", "")) {
        nports += 1;
        lancpu = nports - 1;
    }
    auto port_number = [&](int p) -> std::string {
        if (p == 0)
            return nvram_safe_get("sw_wan");
        if (p == wancpu)
            return nvram_safe_get("sw_wancpuport");
        if (p == lancpu)
            return nvram_safe_get(wancpu >= 0 ? "sw_lancpuport" : "sw_cpuport");
        return nvram_nget("sw_lan%d", p);
    };

    // A bad count gives the factory layout's three VLANs rather than none,
    // which would leave every port in no VLAN.
    int count = setting_int("portvlan_count", 0, 4096, 3);
    const int nslots = count + 2;
    // The VLAN id of each slot; "" for an id that is no number of the
    // switch's table (logged): that slot is left out.
    std::vector<std::string> slots(nslots), ids(nslots);
    {
        std::string w;
        int i = 0;
        foreach (w, nvram_safe_get("portvlanlist"), next) {
            if (i >= nslots)
                break;
            bool ok = parse_uint(w.c_str(), 0, 4095, nullptr) == 0;
            if (!ok)
                setting_log_bad("portvlanlist", w.c_str());
            // A bad word still uses up its slot, so the ids after it keep their positions.
            ids[i++] = ok ? w : "";
        }
        // Slots the list does not reach take their own index as id: an empty list with a count of
        // 3 gives 0 to 4.
        for (; i < nslots; i++)
            ids[i] = std::to_string(i);
    }

    // CPU-side Ethernet devices.
    std::string landev = "eth0", wandev = "eth0";
    if (!nvram_match("sw_wancpuport", "")) {
        if (nvram_match("wan_default", "eth0")) {
            landev = "eth1";
            wandev = "eth0";
        } else if (nvram_match("wan_default", "eth1")) {
            landev = "eth0";
            wandev = "eth1";
        }
    }
    if (!nvram_match("switchphy", "") && lan_check_ifname(nvram_safe_get("switchphy"), "switchphy"))
        landev = nvram_safe_get("switchphy");

    bool anytagged = false;
    for (int p = 0; p < nports; p++) {
        const std::string words = nvram_nget("port%dvlans", p);
        const std::string num = port_number(p);
        const bool cpu = p == wancpu || p == lancpu;
        bool tagged = false;
        std::string w;
        // The tag word may stand anywhere in the list, so it is looked for before any slot is
        // filled.
        foreach (w, words.c_str(), next)
            if (port_word(w) == 16000)
                tagged = true;
        if (tagged)
            anytagged = true;
        int flags = 0;
        foreach (w, words.c_str(), next2) {
            long v = port_word(w);
            if (v < 0) {
                setting_log_bad(strprintf("port%dvlans", p).c_str(), w.c_str());
                continue;
            }
            if (v < 16000) {
                // A slot beyond the table, or without an id, has no VLAN to join.
                if (v >= nslots || ids[v].empty())
                    continue;
                std::string &list = slots[v];
                if (!list.empty())
                    list += " ";
                // Port number 5 with the words "1 16000" adds "5t" to slot 1; without 16000 it
                // adds "5".
                list += num;
                if (tagged)
                    list += "t";
                // Makes vconfig name devices "vlan" plus the bare id, the name prepare_cpu_vlan
                // looks for, so it has to run before the add.
                eval_va("vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD", nullptr);
                if (tagged && cpu)
                    prepare_cpu_vlan(p == wancpu ? wandev.c_str() : landev.c_str(), ids[v]);
                continue;
            }
            switch (v) {
            case 17000: flags |= SW_LINK_FIXED; break;
            case 18000: flags |= SW_LINK_SLOW; break;
            case 19000: flags |= SW_LINK_10; break;
            case 20000: flags |= SW_LINK_HALF; break;
            case 21000: flags |= SW_LINK_DISABLE; break;
            case 24000: flags |= SW_LINK_FLOW; break;
            case 22000: swconfig("port", num.c_str(), "set", "igmp_snooping", "1"); break;
            case 23000:
                if (!cpu)
                    swconfig("port", num.c_str(), "set", "enable_eee", "1");
                break;
            // 16000, dealt with in the first pass, ends up here, as does any number without a
            // meaning of its own.
            default: break;
            }
        }
        // Runs for a port without any words too, which gets "autoneg on" and is enabled, replacing
        // whatever link mode was set before.
        if (!cpu) {
            std::string link = switch_link_text(flags);
            swconfig("port", num.c_str(), "set", "link", link.c_str());
            swconfig("port", num.c_str(), "set", "disable", (flags & SW_LINK_DISABLE) ? "1" : "0");
        }
    }
    for (int i = 0; i < count; i++) {
        const std::string &list = slots[i];
        if (ids[i].empty())
            continue;
        // One tagged member is enough to make the VLAN not port based: "1 2 5t" gives "0".
        swconfig("vlan", ids[i].c_str(), "set", "port_based", list.find('t') != std::string::npos ? "0" : "1");
        // An empty list is written as well; only one that begins with "W" is held back.
        if (list.compare(0, 1, "W") != 0)
            swconfig("vlan", ids[i].c_str(), "set", "ports", list.c_str());
    }
    swconfig("set", "enable_vlan", anytagged ? "1" : "0");
    // Has to stay last, as swconfig's apply puts the settings made above into effect.
    swconfig("set", "apply", nullptr);
    return 0;
}

int start_config_vlan(void)
{
    std::string sw = "eth0";
    // The first device with an enable file wins; eth0 remains the choice when none has one.
    for (const char *n : {"eth0", "eth1", "eth2"}) {
        if (f_exists(("/proc/switch/" + std::string(n) + "/enable").c_str())) {
            sw = n;
            break;
        }
    }
    const std::string base = "/proc/switch/" + sw;
    writestr((base + "/reset").c_str(), "1");
    writestr((base + "/enable_vlan").c_str(), "1");
    for (int i = 0; i < 16; i++) {
        const char *ports = nvram_nget("vlan%dports", i);
        if (*ports)
            writestr((base + "/vlan/" + std::to_string(i) + "/ports").c_str(), ports);
    }
    eval_va("vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD", nullptr);
    for (int i = 0; i < 16; i++) {
        // The MAC is found in two steps: a vlan1hwname of "et0" leads to the setting et0macaddr. A
        // VLAN without a hardware name or a readable MAC gets no device.
        const char *hw = nvram_nget("vlan%dhwname", i);
        if (!*hw)
            continue;
        unsigned char want[6];
        if (!ether_atoe(nvram_nget("%smacaddr", hw), want))
            continue;
        // The Ethernet device with that MAC among the first 16 links.
        for (int idx = 1; idx <= 16; idx++) {
            char ifname[IF_NAMESIZE];
            unsigned char mac[6];
            int type = 0;
            unsigned flags = 0;
            // The order matters: the MAC and type are compared only once klink_get_mac has filled
            // them in. An unused index is passed over, since links need not be numbered without
            // gaps.
            if (!if_indextoname((unsigned)idx, ifname) || klink_get_mac(ifname, mac, &type) < 0 ||
                type != ARPHRD_ETHER || std::memcmp(mac, want, 6))
                continue;
            if (klink_get_flags(ifname, &flags) == 0 && !(flags & IFF_UP))
                ifconfig(ifname, IFUP, "0.0.0.0", nullptr);
            std::string id = std::to_string(i);
            eval_va("vconfig", "add", ifname, id.c_str(), nullptr);
            lan_vlan_made(("vlan" + id).c_str(), "switch");
            // One device per VLAN: the match with the lowest index is used, even if adding the
            // VLAN to it failed.
            break;
        }
    }
    return 0;
}
