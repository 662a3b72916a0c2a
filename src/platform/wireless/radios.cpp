// Radios as the kernel's wireless stack shows them, and the wireless client
// roles the settings give them.
#include "nvram.h"
#include "utils.h"
#include "wireless.h"

#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>

// Radios are the phys of the wireless stack (/sys/class/ieee80211), or
// the descriptions standing in for them.
int getdevicecount(void)
{
    return wifi_radio_count();
}

int is_mac80211(const char *name)
{
    const char *dir = getenv("WIFI_RADIO_DIR");
    if (dir && *dir) {
        const wifi_radio *r = wifi_radio_of(name);
        return r && r->mac80211;
    }
    return valid_ifname(name) && f_exists((std::string("/sys/class/net/") + name + "/phy80211").c_str());
}

// The first radio interface wlan0..wlan2 whose "<if>_mode" is one of modes
// and whose "<if>_net_mode" is not "disabled". The radio need not exist yet:
// callers wait for it to appear.
static const char *first_in_mode(std::string &slot, const char *const *modes)
{
    for (int i = 0; i < 3; i++) {
        char ifn[8];
        snprintf(ifn, sizeof ifn, "wlan%d", i);
        std::string key = std::string(ifn) + "_mode";
        const char *mode = nvram_safe_get(key.c_str());
        if (nvram_match((std::string(ifn) + "_net_mode").c_str(), "disabled"))
            continue;
        for (const char *const *m = modes; *m; m++) {
            if (!std::strcmp(mode, *m)) {
                slot = ifn;
                return slot.c_str();
            }
        }
    }
    return nullptr;
}

// Station: a radio that is a wireless client routing its own network.
const char *getSTA(void)
{
    static std::string slot;
    static const char *const modes[] = {"sta", "wdssta", "wdssta_mtik", nullptr};
    return first_in_mode(slot, modes);
}

// Client bridge: a radio that is a client bridged into the LAN.
const char *getWET(void)
{
    static std::string slot;
    static const char *const modes[] = {"wet", "apstawet", nullptr};
    return first_in_mode(slot, modes);
}
