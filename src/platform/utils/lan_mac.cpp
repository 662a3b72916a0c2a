// MAC address arithmetic and the board's base MAC.
#include "nvram.h"
#include "utils.h"

#include <string>

// Steps a MAC address up or down as one 48-bit number and finds the board's base MAC. Text that
// does not parse is left unchanged.
static void mac_step(std::string &mac, int delta)
{
    unsigned char b[6];
    if (!ether_atoe(mac.c_str(), b))
        return;
    unsigned long long v = 0;
    for (int i = 0; i < 6; i++)
        v = (v << 8) | b[i];
    // A delta of -1 becomes 2^64-1, so the sum wraps into a subtraction; the mask then drops
    // everything above 48 bits.
    v = (v + static_cast<unsigned long long>(delta)) & 0xffffffffffffULL;
    for (int i = 5; i >= 0; i--) {
        b[i] = static_cast<unsigned char>(v & 0xff);
        v >>= 8;
    }
    mac = ether_etoa(b);
}

void MAC_ADD(std::string &mac)
{
    mac_step(mac, 1);
}

void MAC_SUB(std::string &mac)
{
    mac_step(mac, -1);
}

const char *getSystemMac(std::string &buf)
{
    unsigned char b[6];
    for (const char *key : {"et0macaddr_safe", "et0macaddr"}) {
        const char *v = nvram_safe_get(key);
        if (ether_atoe(v, b)) {
            buf = ether_etoa(b);
            return buf.c_str();
        }
    }
    // Reached only when neither nvram key holds a valid MAC.
    if (get_hwaddr("eth0", buf))
        return buf.c_str();
    buf.clear();
    return buf.c_str();
}

const char *get_wdev(void)
{
    return "wlan0";
}
