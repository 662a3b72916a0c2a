// System initialisation of the board family: extra device nodes, kernel
// log level, watchdog, the Ethernet MAC from flash, radio drivers, the
// switch VLAN layout and the base VLAN interfaces.
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "boot.h"
#include "nvram.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

namespace {

// Brings the board's hardware up at boot: the Ethernet driver is loaded, eth0 gets its MAC from
// flash, the board number picks the modules and switch layout, and the VLAN interfaces are put on
// top of eth0 last. start_sysinit drives the sequence and the other functions serve it. What it
// settles on the way, such as the switch port numbers, goes into nvram, where
// start_restore_defaults carries it through an erase. Module loads and switch commands are issued
// without looking at their results, so the sequence carries on after a failed one.
const char *const base_modules[] = {"thermal_sys", "hwmon", "compat", "mac80211", nullptr};
const char *const mt76_ab_modules[] = {"mt76",          "mt76-connac-lib", "mt7615-common", "mt7615e",
                                       "mt76x02-lib",   "mt76x2-common",   "mt76x2e",       "mt76x0-common",
                                       "mt76x0e",       "mt7603e",         nullptr};
const char *const mt76x2_modules[] = {"mt76", "mt76x02-lib", "mt76x2-common", "mt76x2e", nullptr};
const char *const rt2x00_modules[] = {"rt2x00lib", "rt2x00mmio", "rt2x00soc", "rt2x00pci",
                                      "rt2800lib", "rt2800mmio", "rt2800soc", nullptr};
const char *const mt76x0_modules[] = {"mt76", "mt76x02-lib", "mt76x0-common", "mt76x0e", nullptr};
const char *const default_modules[] = {"rt2x00lib", "rt2x00mmio", "rt2x00soc", "rt2x00pci",
                                       "rt2800lib", "rt2800mmio", "rt2800soc", "rt2800pci",
                                       "mt76",      "mt76x02-lib", "mt76x2-common", "mt76x2e", nullptr};

// Loads in list order, so a module has to stand after those it depends on, as mt76 does before
// mt76x02-lib. The list must end in nullptr.
void load(const char *const *modules)
{
    for (; *modules; modules++)
        insmod(*modules);
}

// lan[i] is the switch port of LAN socket i + 1: {3, 2, 1, 0} stores sw_lan1=3 and sw_lan4=0. It
// must agree with the port lists in vlan1 and vlan2. Port 6 leads to the processor and is tagged
// ("6t") in both lists, so that eth0 can tell the two VLANs apart.
void setup_switch(const char *vlan1, const char *vlan2, int wan, const int lan[4])
{
    eval_va("swconfig", "dev", "eth0", "set", "reset", "1", nullptr);
    eval_va("swconfig", "dev", "eth0", "set", "enable_vlan", "1", nullptr);
    eval_va("swconfig", "dev", "eth0", "vlan", "1", "set", "ports", vlan1, nullptr);
    eval_va("swconfig", "dev", "eth0", "vlan", "2", "set", "ports", vlan2, nullptr);
    eval_va("swconfig", "dev", "eth0", "set", "apply", nullptr);
    nvram_seti("sw_cpuport", 6);
    nvram_seti("sw_wan", wan);
    for (int i = 0; i < 4; i++)
        nvram_nseti(lan[i], "sw_lan%d", i + 1);
}

void led_write(const char *colour, const char *port, const char *file, const char *value)
{
    std::string path;
    strcatf(path, "/sys/class/leds/%s:%s/%s", colour, port, file);
    writestr(path.c_str(), value);
}

// Each mask has one bit per switch port: wan 0x10 is port 4, lan1 0x8 is port 3, lan4 0x1 is port
// 0. This mirrors lan_down with the WAN on port 4, so a change to one needs the other.
void port_lamps(void)
{
    static const char *const ports[] = {"wan", "lan1", "lan2", "lan3", "lan4"};
    static const char *const masks[] = {"0x10", "0x8", "0x4", "0x2", "0x1"};
    for (const char *colour : {"white", "orange"})
        for (const char *port : ports)
            led_write(colour, port, "brightness", "0");
    for (const char *colour : {"white", "orange"}) {
        // The trigger goes first: port_mask, mode and speed_mask appear in the lamp's directory
        // only once the switch trigger is selected.
        for (const char *port : ports)
            led_write(colour, port, "trigger", "switch0");
        for (int i = 0; i < 5; i++)
            led_write(colour, ports[i], "port_mask", masks[i]);
        for (const char *port : ports)
            led_write(colour, port, "mode", "link");
        for (const char *port : ports)
            led_write(colour, port, "speed_mask", !strcmp(colour, "white") ? "0x8" : "0x4");
    }
    writestr("/sys/class/leds/white:wlan2g/trigger", "phy0radio");
    writestr("/sys/class/leds/white:wlan5g/trigger", "phy1radio");
}

} // namespace

// The MAC text read from flash: an erased flash gives the fallback.
std::string flash_mac_text(const unsigned char *bytes)
{
    std::string mac;
    strcatf(mac, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
            bytes[5]);
    // Compared without regard to case because %02X writes capitals.
    if (!strcasecmp(mac.c_str(), "ff:ff:ff:ff:ff:ff"))
        mac = "00:11:22:33:44:55";
    return mac;
}

int start_sysinit(void)
{
    mknod("/dev/mmc", S_IFBLK | 0660, makedev(126, 0));
    for (int i = 0; i < 4; i++) {
        std::string path;
        strcatf(path, "/dev/mmc%d", i);
        // Minor 0 is the whole device, so mmc0 to mmc3 take minors 1 to 4.
        mknod(path.c_str(), S_IFBLK | 0660, makedev(126, i + 1));
    }
    mknod("/dev/gpio", S_IFCHR | 0644, makedev(252, 0));

    // The kernel takes console levels 1..8.
    klogctl(8, nullptr, setting_int("console_loglevel", 1, 8, 1));
    if (!nvram_matchi("disable_watchdog", 1))
        insmod("mt7621_wdt");

    struct timeval epoch = {0, 0};
    settimeofday(&epoch, nullptr);

    nvram_set("wl0_ifname", "ra0");
    insmod("raeth");
    insmod("rt2880_wdt");

    int brand = getRouterBrand();
    const char *mtd = "/dev/mtdblock/2";
    long offset = 4;
    if (brand == 1093900 || brand == 1097998 || brand == 1102094)
        mtd = "/dev/mtdblock/5";
    else if (brand == 58129)
        offset = 40;
    if (FILE *f = fopen(mtd, "rb")) {
        unsigned char bytes[6];
        // A failed seek or fewer than six bytes leaves eth0 with the address it already has.
        if (fseek(f, offset, SEEK_SET) == 0 && fread(bytes, 1, 6, f) == 6) {
            std::string mac = flash_mac_text(bytes);
            fprintf(stderr, "configure mac address to %s\n", mac.c_str());
            set_hwaddr("eth0", mac.c_str());
        }
        fclose(f);
    }

    static const int lan_down[4] = {3, 2, 1, 0};
    static const int lan_up[4] = {1, 2, 3, 4};
    static const int lan_default[4] = {0, 1, 2, 3};
    switch (brand) {
    case 1093900:
    case 1102094:
    case 1097998:
    case 1057039:
        load(base_modules);
        // no_mt76 skips only the radio drivers; the switch is still set up.
        if (!nvram_match("no_mt76", "1"))
            load(mt76_ab_modules);
        setup_switch("0 1 2 3 6t", "4 6t", 4, lan_down);
        if (brand == 1093900)
            port_lamps();
        break;
    case 58391:
        load(base_modules);
        load(mt76x2_modules);
        setup_switch("1 2 3 4 6t", "0 6t", 0, lan_up);
        break;
    case 57105:
    case 58129:
        // These two boards skip setup_switch, so no sw_ keys are written here.
        load(base_modules);
        load(rt2x00_modules);
        if (brand == 58129)
            load(mt76x0_modules);
        break;
    default:
        load(base_modules);
        load(default_modules);
        setup_switch("0 1 2 3 6t", "4 6t", 4, lan_default);
        break;
    }

    ifconfig("eth0", IFUP, nullptr, nullptr);
    nvram_default_geti("port0vlans", 2);
    for (int i = 1; i <= 4; i++) {
        std::string key;
        strcatf(key, "port%dvlans", i);
        nvram_default_geti(key.c_str(), 1);
    }
    nvram_default_get("port5vlans", "1 2 16000");
    // Must precede the adds: it makes the names vlan1 and vlan2, which the interface defaults use,
    // instead of eth0.1 and eth0.2.
    eval_va("vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD", nullptr);
    eval_va("vconfig", "add", "eth0", "1", nullptr);
    eval_va("vconfig", "add", "eth0", "2", nullptr);
    std::string mac;
    // Read back from the interface, so the stored value is the address in use even when flash gave
    // none.
    if (get_hwaddr("eth0", mac) == 1)
        nvram_set("et0macaddr_safe", mac.c_str());
    return 0;
}
