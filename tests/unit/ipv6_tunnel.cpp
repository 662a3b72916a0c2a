// The 6in4 tunnel in a throwaway network namespace. This kernel has no SIT
// tunnels, so "ip" is a stand-in on PATH that records each call and makes
// "ip tunnel add/del" a veth pair of the tunnel's name (an add of an
// existing one fails, as a delete of a missing one does); the MTU, link
// state, addresses and route then land on that real link and are read
// back from the kernel. Set up twice, one tunnel is left.
#include <gtest/gtest.h>

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ipv6.h"
#include "kernel.h"
#include "nvram.h"
#include "utils.h"
#include "wan_testns.h"

namespace {

const char FAKE_IP[] = R"(#!/bin/sh
echo "ip $*" >> /tmp/fake/calls
case "$1 $2" in
"tunnel add") /sbin/ip link add "$3" type veth peer name "$3-p" && exec /sbin/ip link set "$3-p" up ;;
"tunnel del") exec /sbin/ip link del "$3" ;;
esac
exec /sbin/ip "$@"
)";

void fake_ip(void)
{
    mkdir("/tmp/fake", 0755);
    write_file("/tmp/fake/ip", FAKE_IP, 0755);
    setenv("PATH", (std::string("/tmp/fake:") + getenv("PATH")).c_str(), 1);
}

std::string take_calls(void)
{
    std::string out;
    read_file("/tmp/fake/calls", out);
    unlink("/tmp/fake/calls");
    return out;
}

void load_tunnel(void)
{
    nvram_clear();
    const char *kv[][2] = {{"ipv6_enable", "1"},
                           {"ipv6_typ", "ipv6in4"},
                           {"wan_proto", "dhcp"},
                           {"wan_ipaddr", "203.0.113.2"},
                           {"lan_ifname", "br0"},
                           {"ipv6_tun_end_ipv4", "198.51.100.1"},
                           {"ipv6_tun_client_addr", "2001:db8:ffff::2"},
                           {"ipv6_tun_client_addr_pref", "64"},
                           {"ipv6_prefix", "2001:db8:10::"},
                           {"ipv6_pf_len", "64"},
                           {"wan_mtu", "1492"},
                           {"ipv6_mtu", ""}};
    for (auto &p : kv)
        nvram_set(p[0], p[1]);
}

// Global IPv6 addresses of a link as "addr/len" lines.
std::string global6(const char *ifname)
{
    std::vector<kaddr_rec> all;
    std::string out;
    if (kaddr_list(ifname, AF_INET6, all) == 0)
        for (const kaddr_rec &a : all)
            if (a.scope == RT_SCOPE_UNIVERSE)
                out += kaddr_text(a.addr) + "/" + std::to_string(a.prefix) + "\n";
    return out;
}

int links_named(const char *name)
{
    std::vector<std::string> names;
    klink_names(names);
    int n = 0;
    for (const std::string &l : names)
        n += l == name;
    return n;
}

bool tunnel_route(void)
{
    std::vector<kroute> all;
    kroute_list(AF_INET6, RT_TABLE_MAIN, all);
    for (const kroute &r : all)
        if (r.dev == "ip6tun" && r.dst_len == 3 && kaddr_text(r.dst) == "2000::")
            return true;
    return false;
}

const char SETUP[] = "ip tunnel del ip6tun\n"
                     "ip tunnel add ip6tun mode sit ttl 64 local 203.0.113.2 remote 198.51.100.1\n";

TEST(Ipv6Tunnel, SetUpTwiceLeavesOneTunnel)
{
    if (TAVREL_EMULATED)
        GTEST_SKIP() << "qemu-user does not pass the bridge socket requests on";
    wantest::in_router([] {
        fake_ip();
        ASSERT_EQ(kbridge_add("br0"), 0);
        klink_up("br0");
        load_tunnel();
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round);
            ipv6_tunnel_setup("vlan2");
            EXPECT_EQ(take_calls(), SETUP);
            EXPECT_EQ(links_named("ip6tun"), 1);
            int mtu = 0;
            klink_get_mtu("ip6tun", &mtu);
            EXPECT_EQ(mtu, 1472); // 1492 less the IPv4 header
            unsigned flags = 0;
            klink_get_flags("ip6tun", &flags);
            EXPECT_TRUE(flags & IFF_UP);
            EXPECT_EQ(global6("ip6tun"), "2001:db8:ffff::2/64\n");
            EXPECT_EQ(global6("br0"), "2001:db8:10::/64\n");
            EXPECT_TRUE(tunnel_route());
        }
        // A set IPv6 MTU is taken as it is; an unset WAN MTU is 1500.
        nvram_set("ipv6_mtu", "1400");
        ipv6_tunnel_setup("vlan2");
        int mtu = 0;
        klink_get_mtu("ip6tun", &mtu);
        EXPECT_EQ(mtu, 1400);
        nvram_set("ipv6_mtu", "");
        nvram_unset("wan_mtu");
        ipv6_tunnel_setup("vlan2");
        klink_get_mtu("ip6tun", &mtu);
        EXPECT_EQ(mtu, 1480);
        EXPECT_EQ(links_named("ip6tun"), 1);
    });
}

TEST(Ipv6Tunnel, BadSettingsAreLeftOut)
{
    if (TAVREL_EMULATED)
        GTEST_SKIP() << "qemu-user does not pass the bridge socket requests on";
    wantest::in_router([] {
        fake_ip();
        ASSERT_EQ(kbridge_add("br0"), 0);
        load_tunnel();
        // An address with more than an address in it never reaches the kernel.
        nvram_set("ipv6_tun_client_addr", "2001:db8:ffff::2/64 dev lo");
        nvram_set("ipv6_prefix", "2001:db8:10::/64 dev lo metric");
        ipv6_tunnel_setup("vlan2");
        EXPECT_EQ(global6("ip6tun"), "");
        EXPECT_EQ(global6("br0"), "");
        EXPECT_EQ(global6("lo"), "");
        EXPECT_TRUE(tunnel_route());
        std::string log = wantest::take_log();
        EXPECT_NE(log.find("malformed setting ipv6_tun_client_addr ignored"), std::string::npos) << log;
        EXPECT_NE(log.find("malformed setting ipv6_prefix ignored"), std::string::npos) << log;

        // No far end: no tunnel, only the teardown.
        load_tunnel();
        take_calls();
        nvram_set("ipv6_tun_end_ipv4", "198.51.100.1 mode gre");
        ipv6_tunnel_setup("vlan2");
        EXPECT_EQ(take_calls(), "ip tunnel del ip6tun\n");
        EXPECT_EQ(links_named("ip6tun"), 0);
    });
}

TEST(Ipv6Tunnel, TeardownByType)
{
    if (TAVREL_EMULATED)
        GTEST_SKIP() << "qemu-user does not pass the bridge socket requests on";
    wantest::in_router([] {
        fake_ip();
        ASSERT_EQ(kbridge_add("br0"), 0);
        klink_up("br0");
        load_tunnel();
        struct {
            const char *typ, *calls;
            bool flushed;
        } rows[] = {
            {"ipv6in4", "ip tunnel del ip6tun\n", false}, {"ipv6to4", "ip tunnel del vlan2\n", true},
            {"ipv6rd", "ip tunnel del vlan2\n", true},    {"ipv6pd", "", false},
            {"ipv6native", "", false},
        };
        for (const auto &r : rows) {
            SCOPED_TRACE(r.typ);
            eval_va("/sbin/ip", "-6", "addr", "add", "2001:db8:10::1/64", "dev", "br0", "nodad", nullptr);
            nvram_set("ipv6_typ", r.typ);
            ipv6_tunnel_teardown("vlan2");
            EXPECT_EQ(take_calls(), r.calls);
            EXPECT_EQ(global6("br0"), r.flushed ? "" : "2001:db8:10::1/64\n");
        }
        // Link-local addresses stay.
        std::vector<kaddr_rec> all;
        kaddr_list("br0", AF_INET6, all);
        bool link_local = false;
        for (const kaddr_rec &a : all)
            link_local |= IN6_IS_ADDR_LINKLOCAL(&a.addr.v6);
        EXPECT_TRUE(link_local);
    });
}

} // namespace
