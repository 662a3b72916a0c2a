// The UPnP daemon's configuration (miniupnpd, installed as upnpd on the
// router): it maps ports in the firewall's own "upnp" chains, for LAN hosts
// only and each for itself (secure mode). Interface names and the LAN
// network are parsed first, so no setting can add a directive.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "daemons.h"
#include "nvram.h"
#include "settings.h"
#include "utils.h"

std::string upnpd_conf_text(void)
{
    std::string buf;
    const char *wan = safe_get_wan_face(buf);
    if (parse_ifname(wan) != 0) {
        yl_loginfo("upnpd", "no usable WAN interface: upnpd not configured");
        return "";
    }
    const char *lan = setting_ifname("lan_ifname", nullptr);
    const char *ip = setting_ipv4("lan_ipaddr", nullptr);
    int bits = 24;
    const char *mask = nvram_safe_get("lan_netmask");
    if (*mask && parse_netmask(mask, &bits) != 0)
        setting_log_bad("lan_netmask", nullptr);
    if (!lan || !ip || bits < 8) {
        yl_loginfo("upnpd", "no usable LAN interface or address: upnpd not configured");
        return "";
    }
    struct in_addr a;
    inet_pton(AF_INET, ip, &a);
    uint32_t net = ntohl(a.s_addr) & (bits ? ~0u << (32 - bits) : 0);
    a.s_addr = htonl(net);
    char netbuf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, netbuf, sizeof netbuf);

    std::string out;
    strcatf(out, "ext_ifname=%s\nlistening_ip=%s\n", wan, lan);
    out += "http_port=0\nenable_natpmp=yes\nenable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
           "upnp_forward_chain=upnp\nupnp_nat_chain=upnp\n"
           // The source rewrite of a mapping's replies belongs after
           // routing; the firewall has no chain of its own there.
           "upnp_nat_postrouting_chain=POSTROUTING\n";
    strcatf(out, "allow 1024-65535 %s/%d 1024-65535\n", netbuf, bits);
    out += "deny 0-65535 0.0.0.0/0 0-65535\n";
    return out;
}
