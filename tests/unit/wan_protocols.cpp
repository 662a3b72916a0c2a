// The WAN protocol table: every name the settings can hold, what kind of
// WAN it is, and the face and address the settings give for it.
#include "nvram.h"
#include "utils.h"
#include "wanproto.h"
#include "support/private_store.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Built during static initialization, so it stands before the second test writes its first
// setting. The first test passes each protocol name itself and stores nothing.
PrivateStore store_dirs("wan_protocols_store");

TEST(WanProtocols, FlagsOfEveryName)
{
    struct {
        const char *name;
        unsigned flags;
        const char *ip_key;
    } rows[] = {
        {"disabled", WANP_NONE, ""},
        {"static", 0, "wan_ipaddr"},
        {"dhcp", WANP_DHCP, "wan_ipaddr"},
        {"dhcp_auth", WANP_DHCP, "wan_ipaddr"},
        {"heartbeat", WANP_DHCP, "wan_ipaddr"},
        {"pppoe", WANP_PPP | WANP_UNDERLAY | WANP_PPPOE_FACE | WANP_ROUTE_RETRY, "wan_ipaddr"},
        {"pppoe_dual", WANP_PPP | WANP_UNDERLAY | WANP_PPPOE_FACE | WANP_ROUTE_RETRY | WANP_DUAL, "wan_ipaddr"},
        {"pptp", WANP_PPP | WANP_UNDERLAY | WANP_TUNNEL, "pptp_get_ip"},
        {"l2tp", WANP_PPP | WANP_UNDERLAY | WANP_TUNNEL, "l2tp_get_ip"},
        {"pppoa", WANP_PPP | WANP_ROUTE_RETRY, "wan_ipaddr"},
        {"3g", WANP_PPP, "wan_ipaddr"},
    };
    // The table is an array of pointers ended by a null one. A count of 11 that matches the rows,
    // with each row found by name below, leaves no record without a row.
    int n = 0;
    for (const wan_proto *const *p = wan_protocols; *p; p++)
        n++;
    EXPECT_EQ(n, (int)(sizeof rows / sizeof rows[0])) << "every record has a row here";
    for (auto &r : rows) {
        const wan_proto *p = wan_proto_find(r.name);
        // An unknown name comes back as the static record, not as null, so only the name
        // comparison tells a hit from the fallback.
        ASSERT_STREQ(p->name, r.name);
        EXPECT_EQ(p->flags, r.flags) << r.name;
        EXPECT_STREQ(p->ip_key, r.ip_key) << r.name;
    }
    // The match is on the whole name and its case: a longer word, a trailing blank or capitals
    // give the static record, as does a null name.
    for (const char *other : {"", "PPPoE", "static2", "dhcp "})
        EXPECT_STREQ(wan_proto_find(other)->name, "static") << other;
    EXPECT_STREQ(wan_proto_find(nullptr)->name, "static");
    EXPECT_TRUE(wan_proto_is("3g", WANP_PPP));
    EXPECT_FALSE(wan_proto_is("3g", WANP_UNDERLAY));
}

TEST(WanProtocols, FaceAndAddressFollowTheTable)
{
    struct {
        const char *proto, *face, *ip;
    } rows[] = {
        {"disabled", "br0", "0.0.0.0"},  {"dhcp", "vlan2", "10.0.0.2"}, {"pppoe", "ppp5", "10.0.0.2"},
        {"pppoa", "ppp5", "10.0.0.2"},   {"3g", "ppp5", "10.0.0.2"},    {"pptp", "ppp5", "10.8.0.1"},
        {"l2tp", "ppp5", "10.9.0.1"},   {"static", "vlan2", "10.0.0.2"},
    };
    // Each address key gets its own value, so a protocol that read the wrong key would show the
    // wrong address.
    nvram_set("wan_ifname", "vlan2");
    nvram_set("wan_ipaddr", "10.0.0.2");
    nvram_set("pptp_get_ip", "10.8.0.1");
    nvram_set("l2tp_get_ip", "10.9.0.1");
    nvram_set("pppd_pppifname", "ppp5");
    for (auto &r : rows) {
        nvram_set("wan_proto", r.proto);
        std::string buf;
        EXPECT_STREQ(safe_get_wan_face(buf), r.face) << r.proto;
        EXPECT_STREQ(get_wan_ipaddr(), r.ip) << r.proto;
        EXPECT_EQ(wanactive(get_wan_ipaddr()), std::string(r.proto) != "disabled") << r.proto;
    }
    // Before pppd names its link: PPPoE's own interface, else ppp0.
    nvram_set("pppd_pppifname", "");
    // The pppoe_dual record has WANP_PPPOE_FACE and takes ppp1 from here; pppoa lacks the flag, so
    // it gets ppp0 although ppp1 is still stored.
    nvram_set("pppoe_ifname", "ppp1");
    std::string buf;
    nvram_set("wan_proto", "pppoe_dual");
    EXPECT_STREQ(safe_get_wan_face(buf), "ppp1");
    nvram_set("wan_proto", "pppoa");
    EXPECT_STREQ(safe_get_wan_face(buf), "ppp0");
}

} // namespace
