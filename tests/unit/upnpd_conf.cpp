// The UPnP daemon's file from a private settings store: the firewall's
// chains, LAN hosts only, and settings that must never add a directive.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "daemons.h"
#include "nvram.h"
#include "support/private_store.h"

namespace {

// Checks the text that upnpd_conf_text() builds from the store. Each case goes through conf(),
// which empties the store, writes a working baseline and then the case's own settings, so nothing
// carries over between cases. The store is global, so its directory and the environment variables
// naming it exist before the first test runs.
PrivateStore g_store("upnpd_unit");

std::string conf(const std::vector<std::pair<const char *, const char *>> &extra)
{
    nvram_clear();
    nvram_set("wan_proto", "dhcp");
    nvram_set("wan_ifname", "vlan2");
    nvram_set("lan_ifname", "br0");
    nvram_set("lan_ipaddr", "192.168.7.1");
    nvram_set("lan_netmask", "255.255.255.0");
    // Written last, so an extra with a baseline name replaces that value.
    for (const auto &kv : extra)
        nvram_set(kv.first, kv.second);
    return upnpd_conf_text();
}

TEST(UpnpdConf, LanOnlyInTheFirewallsChains)
{
    EXPECT_EQ(conf({}), "ext_ifname=vlan2\nlistening_ip=br0\nhttp_port=0\nenable_natpmp=yes\nenable_upnp=yes\n"
                        "secure_mode=yes\nsystem_uptime=yes\nupnp_forward_chain=upnp\nupnp_nat_chain=upnp\n"
                        "upnp_nat_postrouting_chain=POSTROUTING\n"
                        "allow 1024-65535 192.168.7.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n");
    std::string c = conf({{"lan_ipaddr", "10.1.2.3"}, {"lan_netmask", "255.255.0.0"}});
    EXPECT_NE(c.find("allow 1024-65535 10.1.0.0/16 1024-65535\n"), std::string::npos) << c;
}

TEST(UpnpdConf, BadSettingsAddNoDirective)
{
    for (auto s : std::vector<std::pair<const char *, const char *>>{
             {"lan_ifname", "br0\nallow 0-65535 0.0.0.0/0 0-65535"},
             {"wan_ifname", "vlan2\nsecure_mode=no"},
             {"lan_ipaddr", "192.168.7.1\nsecure_mode=no"},
             {"lan_ipaddr", ""}}) {
        // One bad value empties the whole text, rather than dropping just its line.
        EXPECT_EQ(conf({s}), "") << s.first;
    }
    // A bad netmask falls back to /24 rather than opening everything.
    std::string c = conf({{"lan_netmask", "0.0.0.0\n"}});
    EXPECT_NE(c.find("192.168.7.0/24"), std::string::npos) << c;
}

} // namespace
