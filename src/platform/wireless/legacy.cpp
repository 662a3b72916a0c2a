// The older driver interface's private ioctl, its card families, and the
// radio switches of every radio.
#include "nvram.h"
#include "settings.h"
#include "utils.h"
#include "wireless.h"

#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// The driver works directly on the caller's buffer, so data must hold len bytes. The result is the
// length the driver reports, capped at len, or -1 for bad arguments or a failed call.
int do80211priv(const char *ifname, int op, void *data, size_t len)
{
    // The request's length field is 16 bits wide, so a len of 0x10000 would be cut to 0.
    if (!ifname || !valid_ifname(ifname) || !data || len > 0xffff)
        return -1;
    struct iwreq req;
    memset(&req, 0, sizeof req);
    snprintf(req.ifr_name, sizeof req.ifr_name, "%s", ifname);
    req.u.data.pointer = data;
    req.u.data.length = (__u16)len;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    int r = ioctl(s, op, &req);
    close(s);
    if (r < 0)
        return -1;
    // The driver says how much it filled; never more than the buffer.
    return req.u.data.length > len ? (int)len : (int)req.u.data.length;
}

int isEMP(const char *ifname)
{
    const wifi_radio *r = wifi_radio_of(ifname);
    return r && (r->features & WIFI_FEAT_EMP);
}

namespace {

int switch_radio(int n, bool on)
{
    std::string radio = strprintf("wlan%d", n);
    // Only switching on respects this setting; a disabled radio can still be switched off.
    if (on && nvram_match((radio + "_net_mode").c_str(), "disabled"))
        return 0;
    std::vector<std::string> names = {radio};
    std::string v;
    foreach(v, nvram_safe_get((radio + "_vifs").c_str()), next) {
        if (parse_ifname(v.c_str()) == 0)
            names.push_back(v);
    }
    for (const std::string &name : names)
        if (ifexists(name.c_str()))
            ifconfig(name.c_str(), on ? IFUP : 0, nullptr, nullptr);
    static const int lamps[] = {LED_WLAN0, LED_WLAN1, LED_WLAN2};
    // The lamp table has three entries, so wlan3 and above switch without one.
    if (n < 3)
        led_control(lamps[n], on ? LED_ON : LED_OFF);
    return 1;
}

// A negative radio means all of them. The result counts the radios switched, so an index past the
// last one, or a disabled radio being switched on, gives 0.
int switch_radios(int radio, bool on)
{
    int count = getdevicecount();
    if (radio >= 0)
        return radio < count ? switch_radio(radio, on) : 0;
    int n = 0;
    for (int i = 0; i < count; i++)
        n += switch_radio(i, on);
    return n;
}

} // namespace

int radio_off(int radio)
{
    return switch_radios(radio, false);
}

int radio_on(int radio)
{
    return switch_radios(radio, true);
}
