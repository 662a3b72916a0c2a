// The 6in4 tunnel's commands. This kernel has no SIT tunnels, so "ip" is a
// stand-in on PATH that records each call and keeps the tunnels that exist
// as the kernel would (an add of an existing one fails, so does a delete
// of a missing one): set up twice, one tunnel is left.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ipv6.h"
#include "nvram.h"
#include "utils.h"
#include "support/private_store.h"

namespace {

PrivateStore g_store("ipv6_tunnel_unit");

const char FAKE_IP[] = R"(#!/bin/sh
d=$(dirname "$0")
echo "ip $*" >> "$d/calls"
touch "$d/tunnels"
case "$1 $2" in
"tunnel add") grep -qx "$3" "$d/tunnels" && exit 2; echo "$3" >> "$d/tunnels" ;;
"tunnel del") grep -qx "$3" "$d/tunnels" || exit 1; grep -vx "$3" "$d/tunnels" > "$d/t"; mv "$d/t" "$d/tunnels" ;;
esac
exit 0
)";

struct FakeIp {
    std::string dir = g_store.root + "/bin", old_path = getenv("PATH") ? getenv("PATH") : "";
    FakeIp()
    {
        mkdir(dir.c_str(), 0755);
        write_file((dir + "/ip").c_str(), FAKE_IP, 0755);
        setenv("PATH", (dir + ":" + old_path).c_str(), 1);
    }
    ~FakeIp() { setenv("PATH", old_path.c_str(), 1); }
    std::string take(const char *name)
    {
        std::string out, path = dir + "/" + name;
        read_file(path.c_str(), out);
        if (std::string(name) == "calls")
            unlink(path.c_str());
        return out;
    }
};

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

const char SETUP[] = "ip tunnel del ip6tun\n"
                     "ip tunnel add ip6tun mode sit ttl 64 local 203.0.113.2 remote 198.51.100.1\n"
                     "ip link set ip6tun mtu 1472\n"
                     "ip link set ip6tun up\n"
                     "ip -6 addr add 2001:db8:ffff::2/64 dev ip6tun\n"
                     "ip -6 addr add 2001:db8:10::/64 dev br0\n"
                     "ip -6 route add 2000::/3 dev ip6tun\n";

TEST(Ipv6Tunnel, SetUpTwiceLeavesOneTunnel)
{
    FakeIp ip;
    load_tunnel();
    ipv6_tunnel_setup("vlan2");
    EXPECT_EQ(ip.take("calls"), SETUP);
    ipv6_tunnel_setup("vlan2");
    EXPECT_EQ(ip.take("calls"), SETUP);
    EXPECT_EQ(ip.take("tunnels"), "ip6tun\n");

    // A set IPv6 MTU is taken as it is; an unset WAN MTU is 1500.
    nvram_set("ipv6_mtu", "1400");
    ipv6_tunnel_setup("vlan2");
    EXPECT_NE(ip.take("calls").find("ip link set ip6tun mtu 1400\n"), std::string::npos);
    nvram_set("ipv6_mtu", "");
    nvram_unset("wan_mtu");
    ipv6_tunnel_setup("vlan2");
    EXPECT_NE(ip.take("calls").find("ip link set ip6tun mtu 1480\n"), std::string::npos);
    EXPECT_EQ(ip.take("tunnels"), "ip6tun\n");
}

TEST(Ipv6Tunnel, BadSettingsAreLeftOut)
{
    FakeIp ip;
    load_tunnel();
    // An address with more than an address in it never reaches a command.
    nvram_set("ipv6_tun_client_addr", "2001:db8:ffff::2/64 dev lo");
    nvram_set("ipv6_prefix", "2001:db8:10::/64 dev lo metric");
    ipv6_tunnel_setup("vlan2");
    std::string calls = ip.take("calls");
    EXPECT_EQ(calls.find("addr add"), std::string::npos) << calls;
    EXPECT_NE(calls.find("ip -6 route add 2000::/3 dev ip6tun\n"), std::string::npos) << calls;

    // No far end: no tunnel, only the teardown.
    load_tunnel();
    nvram_set("ipv6_tun_end_ipv4", "198.51.100.1 mode gre");
    ipv6_tunnel_setup("vlan2");
    EXPECT_EQ(ip.take("calls"), "ip tunnel del ip6tun\n");
}

TEST(Ipv6Tunnel, TeardownByType)
{
    FakeIp ip;
    load_tunnel();
    struct {
        const char *typ, *calls;
    } rows[] = {
        {"ipv6in4", "ip tunnel del ip6tun\n"},
        {"ipv6to4", "ip tunnel del vlan2\nip -6 addr flush dev br0 scope global\n"},
        {"ipv6rd", "ip tunnel del vlan2\nip -6 addr flush dev br0 scope global\n"},
        {"ipv6pd", ""},
        {"ipv6native", ""},
    };
    for (const auto &r : rows) {
        nvram_set("ipv6_typ", r.typ);
        ipv6_tunnel_teardown("vlan2");
        EXPECT_EQ(ip.take("calls"), r.calls) << r.typ;
    }
}

} // namespace
