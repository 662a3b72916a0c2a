// Checks of outside values before they reach a line of a hostapd or
// wpa_supplicant file. Both daemons read a file line by line and take a
// value up to the end of its line, so a value must never carry a line end
// (or any control byte), and the few values with a syntax of their own
// (SSIDs, keys, the SAE password's suffixes) are checked for it.
#include "wireless.h"

#include "quote.h"
#include "utils.h"

#include <cstring>

namespace {

bool printable_ascii(const char *s)
{
    for (const unsigned char *p = (const unsigned char *)s; *p; p++)
        if (*p < 0x20 || *p > 0x7e)
            return false;
    return true;
}

bool is_hex(const char *s, size_t n)
{
    if (strlen(s) != n)
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

} // namespace

int hostapd_ssid_line(const char *ssid, std::string &line)
{
    size_t n = ssid ? strlen(ssid) : 0;
    if (n == 0 || n > 32)
        return 0;
    // Bytes above 0x7e stay: UTF-8 names are written as they are.
    bool plain = ssid[0] != ' ' && ssid[0] != '#';
    for (const unsigned char *p = (const unsigned char *)ssid; *p && plain; p++)
        if (*p < 0x20 || *p == 0x7f)
            plain = false;
    if (plain) {
        line = strprintf("ssid=%s\n", ssid);
        return 1;
    }
    std::string hex;
    for (size_t i = 0; i < n; i++)
        strcatf(hex, "%02x", (unsigned char)ssid[i]);
    line = "ssid2=" + hex + "\n";
    return 1;
}

int hostapd_valid_passphrase(const char *s)
{
    size_t n = s ? strlen(s) : 0;
    return n >= 8 && n <= 63 && printable_ascii(s);
}

int hostapd_valid_psk_hex(const char *s)
{
    return s && is_hex(s, 64);
}

int hostapd_valid_sae_password(const char *s)
{
    // hostapd reads a line in pieces of 4095 bytes and takes the rest of a
    // longer one as a line of its own; wpa_supplicant's pieces are shorter
    // still, and its hex form doubles the length.
    if (!s || !*s || strlen(s) > 512 || !printable_ascii(s))
        return 0;
    static const char *const suffixes[] = {"|mac=", "|id=", "|vlanid=", "|pk="};
    for (const char *suf : suffixes)
        if (strstr(s, suf))
            return 0;
    return 1;
}

// The line rule of both daemons is the quoting header's.
int hostapd_valid_text(const char *s, size_t max) { return hostapd_value_ok(s, max); }

int hostapd_valid_mobility_domain(const char *s)
{
    return s && is_hex(s, 4);
}

int hostapd_valid_wep_key(const char *s)
{
    if (!s)
        return 0;
    if (is_hex(s, 10) || is_hex(s, 26) || is_hex(s, 32))
        return 1;
    size_t n = strlen(s);
    if (n < 2 || s[0] != '"' || s[n - 1] != '"' || !printable_ascii(s))
        return 0;
    n -= 2;
    return n == 5 || n == 13 || n == 16;
}
