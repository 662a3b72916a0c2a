// Small helpers the services share: names, MAC texts, memory, link state.
#include "nvram.h"
#include "utils.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

const char *getIPFromName(const char *name, std::string &buf)
{
    buf = "0.0.0.0";
    if (!name || !*name)
        return buf.c_str();
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr, text, sizeof text);
        buf = text;
    }
    if (res)
        freeaddrinfo(res);
    return buf.c_str();
}

// Host name `wan_hostname`, else `router_name`; domain `wan_domain`, else
// `wan_get_domain`. Invalid names are not applied.
int set_host_domain_name(void)
{
    int r = 0;
    const char *host = nvram_safe_get("wan_hostname");
    if (!*host)
        host = nvram_safe_get("router_name");
    if (valid_hostname(host) && sethostname(host, std::strlen(host)) < 0)
        r = -1;
    const char *domain = nvram_safe_get("wan_domain");
    if (!*domain)
        domain = nvram_safe_get("wan_get_domain");
    if (valid_domain(domain) && setdomainname(domain, std::strlen(domain)) < 0)
        r = -1;
    return r;
}

// The board's base MAC: `et0macaddr_safe` (read from flash at boot), else
// `et0macaddr`, else what eth0 has now.
const char *getSystemMac(std::string &buf)
{
    unsigned char b[6];
    const char *keys[] = {"et0macaddr_safe", "et0macaddr"};
    for (const char *k : keys) {
        const char *v = nvram_safe_get(k);
        if (ether_atoe(v, b)) {
            buf = ether_etoa(b);
            return buf.c_str();
        }
    }
    if (get_hwaddr("eth0", buf))
        return buf.c_str();
    buf.clear();
    return nullptr;
}

static int mac_step(std::string &mac, int delta)
{
    unsigned char b[6];
    if (!ether_atoe(mac.c_str(), b))
        return -1;
    // The low three bytes count; the vendor part stays.
    unsigned v = ((unsigned)b[3] << 16 | (unsigned)b[4] << 8 | b[5]) + (unsigned)delta;
    b[3] = (unsigned char)(v >> 16);
    b[4] = (unsigned char)(v >> 8);
    b[5] = (unsigned char)v;
    mac = ether_etoa(b);
    return 0;
}

int MAC_ADD(std::string &mac)
{
    return mac_step(mac, 1);
}

int MAC_SUB(std::string &mac)
{
    return mac_step(mac, -1);
}

// WAN connection 0 is up: a WAN exists, its face exists and is up, and
// for PPP the link marker /tmp/ppp/link is there; otherwise it has an
// address.
int check_wan_link(int index)
{
    if (index != 0 || nvram_match("wan_proto", "disabled"))
        return 0;
    std::string face;
    safe_get_wan_face(face);
    std::string flags;
    if (!ifexists(face.c_str()) || read_file(("/sys/class/net/" + face + "/flags").c_str(), flags) <= 0 ||
        !(std::strtoul(flags.c_str(), nullptr, 16) & 1))
        return 0;
    if (face.compare(0, 3, "ppp") == 0)
        return f_exists("/tmp/ppp/link");
    return wanactive(get_wan_ipaddr());
}

// "a.b.c.d" and "e" give "a.b.c.e": the last address of a range whose
// first address is given in full.
std::string get_complete_ip(const char *from, const char *to)
{
    if (!valid_ipv4(from))
        return "0.0.0.0";
    std::string f = from;
    size_t dot = f.rfind('.');
    std::string last = f.substr(0, dot + 1) + (to ? to : "");
    return valid_ipv4(last.c_str()) ? last : f;
}

// The value that follows marker in text, up to the next '$' item marker or
// the end; def when the marker is absent.
const char *find_match_pattern(std::string &buf, const char *text, const char *marker, const char *def)
{
    const char *p = (text && marker && *marker) ? std::strstr(text, marker) : nullptr;
    if (!p) {
        buf = def ? def : "";
        return buf.c_str();
    }
    p += std::strlen(marker);
    const char *end = std::strchr(p, '$');
    buf.assign(p, end ? (size_t)(end - p) : std::strlen(p));
    return buf.c_str();
}

// Octet index (0..3) of a dotted address; -1 when there is none.
int get_single_ip(const char *addr, int index)
{
    struct in_addr a;
    if (!addr || index < 0 || index > 3 || inet_pton(AF_INET, addr, &a) != 1)
        return -1;
    return (int)((ntohl(a.s_addr) >> (8 * (3 - index))) & 0xff);
}

static unsigned long meminfo(const char *key)
{
    std::string text;
    if (read_file("/proc/meminfo", text) <= 0)
        return 0;
    size_t at = text.find(key);
    if (at == std::string::npos)
        return 0;
    return std::strtoul(text.c_str() + at + std::strlen(key), nullptr, 10) * 1024ul;
}

unsigned long getmemfree(void)
{
    return meminfo("MemFree:");
}

unsigned long getmemtotal(void)
{
    return meminfo("MemTotal:");
}

// The default wireless device: the first radio interface.
const char *get_wdev(void)
{
    return "wlan0";
}

int strhas(const char *list, const char *word)
{
    if (!list || !word || !*word)
        return 0;
    std::string w;
    foreach(w, list, next) if (w == word) return 1;
    return 0;
}

void strspcattach(std::string &list, const char *word)
{
    if (!word || !*word)
        return;
    if (!list.empty())
        list += ' ';
    list += word;
}
