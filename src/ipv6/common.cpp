// What the DHCPv6 client and server files share: interface names as
// words of their files, the DUID files.
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>

#include "ipv6.h"
#include "parse.h"
#include "quote.h"
#include "settings.h"
#include "utils.h"

int ipv6_conf_ifname_ok(const char *name)
{
    return name && parse_ifname(name) == 0 && radvd_word_ok(name);
}

const char *ipv6_lan_ifname(void)
{
    const char *lan = setting_ifname("lan_ifname", nullptr);
    if (lan && !ipv6_conf_ifname_ok(lan)) {
        setting_log_bad("lan_ifname", nullptr);
        return nullptr;
    }
    return lan;
}

std::string duid_ll_file(const unsigned char mac[6])
{
    // The daemons read the length as a native integer.
    uint16_t len = 10;
    std::string out(reinterpret_cast<const char *>(&len), sizeof len);
    const unsigned char head[] = {0, 3, 0, 1};
    out.append(reinterpret_cast<const char *>(head), sizeof head);
    out.append(reinterpret_cast<const char *>(mac), 6);
    return out;
}

int write_duid(const char *path, const char *mac)
{
    unlink(path);
    unsigned char b[6];
    if (!mac || !ether_atoe(mac, b))
        return 0;
    return write_file(path, duid_ll_file(b), 0644) == 0;
}
