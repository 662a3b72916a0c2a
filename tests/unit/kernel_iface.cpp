// The kernel interface against the real kernel, each test in a network
// namespace of its own: links, bridges, addresses, routes and rules of both
// families, sysctls, and the records it refuses.
#include "kernel.h"
#include "utils.h"
#include "support/netns.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string>
#include <vector>

namespace {

// Errors the kernel reports inside a netlink reply: qemu-user hands them
// over in the host's numbering, so an emulated run only sees that it failed.
#define EXPECT_NLERR(call, err)                                                                                        \
    do {                                                                                                               \
        int r_ = (call);                                                                                               \
        if (TAVREL_EMULATED)                                                                                           \
            EXPECT_LT(r_, 0) << #call;                                                                                 \
        else                                                                                                           \
            EXPECT_EQ(r_, err) << #call;                                                                               \
    } while (0)

// Makes a veth pair with both ends still down; a test raises the ends it needs. The ASSERT returns
// only from this helper, so after a failure the calling test runs on and fails at its next use of
// the link.
void veth(const char *a, const char *b)
{
    ASSERT_EQ(eval_va("ip", "link", "add", a, "type", "veth", "peer", "name", b, nullptr), 0);
}

// Parses a bare address without a prefix length. A text that does not parse marks the test failed
// but still returns k, because ASSERT macros cannot be used in a function that returns a value.
kaddr A(const char *text)
{
    kaddr k;
    EXPECT_EQ(kaddr_parse(text, k), 0) << text;
    return k;
}

kaddr_rec addr(const char *ifname, const char *cidr)
{
    kaddr_rec r;
    r.ifname = ifname;
    EXPECT_EQ(kprefix_parse(cidr, r.addr, &r.prefix), 0) << cidr;
    return r;
}

// Builds a route record without touching the kernel. A null dst with length 0 is the default
// route, a null gw means a route without a gateway, and a null dev leaves the device name empty so
// that the kernel has to choose it.
kroute route(const char *dst, int len, const char *gw, const char *dev)
{
    kroute r;
    if (dst)
        r.dst = A(dst);
    r.dst_len = len;
    if (gw)
        r.gateway = A(gw);
    r.family = (dst ? r.dst : r.gateway).family ? (dst ? r.dst : r.gateway).family : AF_INET;
    r.dev = dev ? dev : "";
    return r;
}

// Looks for one route in a fresh dump of the table, with every argument compared exactly. An empty
// dst or gw stands for a route without that address, since an unset kaddr prints as "". A metric
// of 0 is no wildcard; it must be the listed value.
bool has_route(int family, int table, const std::string &dst, int len, const std::string &gw, const std::string &dev, int metric)
{
    std::vector<kroute> all;
    EXPECT_EQ(kroute_list(family, table, all), 0);
    for (const kroute &r : all)
        if (kaddr_text(r.dst) == dst && r.dst_len == len && kaddr_text(r.gateway) == gw && r.dev == dev && r.metric == metric)
            return true;
    return false;
}

TEST(KernelValues, AddressesOfBothFamilies)
{
    struct {
        const char *text;
        int family, len;
        const char *back;
    } cases[] = {
        {"192.168.1.1/24", AF_INET, 24, "192.168.1.1"},
        {"10.0.0.1", AF_INET, 32, "10.0.0.1"},
        {"10.0.0.0/255.255.0.0", AF_INET, 16, "10.0.0.0"},
        {"2001:db8::1/64", AF_INET6, 64, "2001:db8::1"},
        {"fe80::1", AF_INET6, 128, "fe80::1"},
        {"10.0.0.1/33", -1, 0, nullptr},
        {"2001:db8::/129", -1, 0, nullptr},
        {"1.2.3", -1, 0, nullptr},
        {" 1.2.3.4", -1, 0, nullptr},
        {"", -1, 0, nullptr},
    };
    for (auto &c : cases) {
        kaddr a;
        a.family = 99;
        int len = -7;
        int r = kprefix_parse(c.text, a, &len);
        if (c.family < 0) {
            EXPECT_EQ(r, -EINVAL) << c.text;
            EXPECT_EQ(a.family, 99) << "untouched on failure: " << c.text;
            EXPECT_EQ(len, -7);
            continue;
        }
        ASSERT_EQ(r, 0) << c.text;
        EXPECT_EQ(a.family, c.family);
        EXPECT_EQ(len, c.len);
        EXPECT_EQ(kaddr_text(a), c.back);
    }
    // has_route relies on this: it matches default routes and missing gateways by the empty text.
    EXPECT_EQ(kaddr_text(kaddr()), "");
}

TEST(KernelLinks, FlagsMtuQueueMacRenameDelete)
{
    in_netns([] {
        veth("kv0", "kv1");
        // The index is kept to show after the rename that kvx is still the same link and not a new
        // one.
        int idx = klink_index("kv0");
        EXPECT_GT(idx, 0);
        EXPECT_EQ(klink_index("nosuch0"), -ENODEV);
        // A malformed name gets -EINVAL, a well-formed name of a missing link -ENODEV, so a caller
        // can tell the two apart.
        EXPECT_EQ(klink_index("bad/name"), -EINVAL);

        unsigned flags = 0;
        ASSERT_EQ(klink_up("kv0"), 0);
        ASSERT_EQ(klink_get_flags("kv0", &flags), 0);
        EXPECT_TRUE(flags & IFF_UP);
        // The second argument holds the flags to set, the third those to clear. Flags in neither
        // must survive, which the next call checks by clearing IFF_PROMISC alone while
        // IFF_ALLMULTI stays.
        ASSERT_EQ(klink_set_flags("kv0", IFF_PROMISC | IFF_ALLMULTI, 0), 0);
        ASSERT_EQ(klink_get_flags("kv0", &flags), 0);
        EXPECT_TRUE((flags & (IFF_PROMISC | IFF_ALLMULTI)) == (IFF_PROMISC | IFF_ALLMULTI));
        ASSERT_EQ(klink_set_flags("kv0", 0, IFF_PROMISC), 0);
        ASSERT_EQ(klink_get_flags("kv0", &flags), 0);
        EXPECT_FALSE(flags & IFF_PROMISC);
        EXPECT_TRUE(flags & IFF_ALLMULTI) << "other flags stay";
        EXPECT_EQ(klink_up("nosuch0"), -ENODEV);

        int mtu = 0, q = 0;
        ASSERT_EQ(klink_set_mtu("kv0", 1400), 0);
        ASSERT_EQ(klink_get_mtu("kv0", &mtu), 0);
        EXPECT_EQ(mtu, 1400);
        EXPECT_EQ(klink_set_mtu("kv0", 0), -EINVAL);
        EXPECT_EQ(klink_set_mtu("kv0", 70000), -EINVAL) << "the kernel's own refusal comes back";
        ASSERT_EQ(klink_set_txqlen("kv0", 77), 0);
        ASSERT_EQ(klink_get_txqlen("kv0", &q), 0);
        // On an emulated big-endian target only the success of both calls is checked, not the
        // value read back.
        if (!QEMU_BIG_ENDIAN) {
            EXPECT_EQ(q, 77);
        }

        const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        unsigned char got[6] = {};
        // The link goes down before its address changes and stays down for the rename below, since
        // Linux kernels can refuse to rename an interface that is up.
        ASSERT_EQ(klink_down("kv0"), 0);
        ASSERT_EQ(klink_set_mac("kv0", mac), 0);
        ASSERT_EQ(klink_get_mac("kv0", got), 0);
        EXPECT_EQ(ether_etoa(got), "02:11:22:33:44:55");

        // Both branches leave the link named kvx, so the rest of the test does not depend on which
        // one ran. Only the native branch can check that renaming onto the existing kv1 is
        // refused.
        if (TAVREL_EMULATED) { // qemu-user has no interface rename request
            ASSERT_EQ(eval_va("ip", "link", "set", "kv0", "name", "kvx", nullptr), 0);
        } else {
            ASSERT_EQ(klink_rename("kv0", "kvx"), 0);
            EXPECT_EQ(klink_rename("kvx", "kv1"), -EEXIST);
        }
        EXPECT_EQ(klink_index("kvx"), idx);
        std::vector<std::string> names;
        ASSERT_EQ(klink_names(names), 0);
        // The vectors are compared whole, order included, so a further link in the namespace or a
        // leftover kv0 fails here.
        EXPECT_EQ(names, (std::vector<std::string>{"lo", "kv1", "kvx"}));
        EXPECT_FALSE(klink_is_bridge("kvx"));
        EXPECT_FALSE(klink_is_vlan("kvx"));
        EXPECT_FALSE(klink_is_wireless("kvx"));

        // This kernel may lack 802.1Q: then the kernel's own answer.
        int v = kvlan_add("kvx", 5, "kvx.5");
        // Either outcome is accepted. If the VLAN link was made, it must be recognised as one and
        // is removed again, so that it does not outlast this step; if not, the error must be one
        // of those a kernel without the feature gives.
        if (v == 0) {
            EXPECT_TRUE(klink_is_vlan("kvx.5"));
            EXPECT_EQ(klink_del("kvx.5"), 0);
        } else {
            EXPECT_TRUE(TAVREL_EMULATED ? v < 0 : (v == -EOPNOTSUPP || v == -ENOENT || v == -EINVAL)) << v;
        }
        // VLAN id 4095 is reserved in 802.1Q, the highest usable one being 4094.
        EXPECT_NLERR(kvlan_add("kvx", 4095, "kvx.9"), -EINVAL);
        EXPECT_NLERR(kvlan_add("nosuch0", 5, "n.5"), -ENODEV);

        // Kinds without attributes of their own: the queue devices of shaping.
        ASSERT_EQ(klink_add("kq0", "ifb"), 0);
        EXPECT_GT(klink_index("kq0"), 0);
        // Three different refusals follow: a name already taken, a kind the kernel does not know,
        // and a malformed name. The last is compared exactly even in an emulated run, unlike the
        // errors that arrive in a netlink reply.
        EXPECT_NLERR(klink_add("kq0", "ifb"), -EEXIST);
        EXPECT_NLERR(klink_add("kq1", "nosuchkind"), -EOPNOTSUPP);
        EXPECT_EQ(klink_add("bad name", "ifb"), -EINVAL);
        EXPECT_EQ(klink_del("kq0"), 0);

        // Deleting one end of a veth pair removes both, so this one call clears the test's
        // remaining links.
        ASSERT_EQ(klink_del("kvx"), 0);
        EXPECT_EQ(klink_index("kv1"), -ENODEV) << "the peer goes with it";
        EXPECT_NLERR(klink_del("kvx"), -ENODEV);
    });
}

TEST(KernelBridges, PortsOptionsMembership)
{
    if (TAVREL_EMULATED)
        GTEST_SKIP() << "qemu-user does not pass the bridge socket requests on";
    in_netns([] {
        veth("kv0", "kv1");
        ASSERT_EQ(kbridge_add("kbr0"), 0);
        // Plain EXPECT_EQ is enough for the error codes in this test, as it is skipped in emulated
        // runs.
        EXPECT_EQ(kbridge_add("kbr0"), -EEXIST);
        EXPECT_TRUE(klink_is_bridge("kbr0"));
        ASSERT_EQ(kbridge_attach("kbr0", "kv0"), 0);
        EXPECT_EQ(kbridge_attach("kbr0", "nosuch0"), -ENODEV);
        std::vector<std::string> ports;
        ASSERT_EQ(kbridge_ports("kbr0", ports), 0);
        EXPECT_EQ(ports, std::vector<std::string>{"kv0"});
        std::string br;
        ASSERT_EQ(kbridge_of("kv0", br), 0);
        EXPECT_EQ(br, "kbr0");
        // A link that exists but is in no bridge gives -ENOENT, unlike the -ENODEV for a missing
        // link.
        EXPECT_EQ(kbridge_of("kv1", br), -ENOENT);

        EXPECT_EQ(kbridge_set("kbr0", "stp_state", "1"), 0);
        std::string v;
        // The value is read straight from sysfs, not through the interface under test, so the
        // check does not depend on the code that wrote it. The newline is part of what sysfs
        // returns.
        read_file("/sys/class/net/kbr0/bridge/stp_state", v);
        EXPECT_EQ(v, "1\n");
        EXPECT_EQ(kbridge_port_set("kbr0", "kv0", "path_cost", "42"), 0);
        read_file("/sys/class/net/kbr0/brif/kv0/path_cost", v);
        EXPECT_EQ(v, "42\n");
        // Option names are file names under the bridge's sysfs directory. One with path parts
        // could lead to another link's settings, here the MTU of kv1, so it must be refused by its
        // form; a plain but unknown name gets -ENOENT.
        EXPECT_EQ(kbridge_set("kbr0", "../../kv1/mtu", "1000"), -EINVAL);
        EXPECT_EQ(kbridge_set("kbr0", "nosuch_option", "1"), -ENOENT);

        ASSERT_EQ(kbridge_detach("kbr0", "kv0"), 0);
        ASSERT_EQ(kbridge_ports("kbr0", ports), 0);
        EXPECT_TRUE(ports.empty());
        // The bridge is raised so that its deletion is tried on one that is up. The kernel's
        // bridge delete ioctl answers EBUSY in that state.
        ASSERT_EQ(klink_up("kbr0"), 0);
        ASSERT_EQ(kbridge_del("kbr0"), 0) << "taken down first";
        EXPECT_EQ(klink_index("kbr0"), -ENODEV);
    });
}

TEST(KernelAddresses, BothFamiliesAddListDeleteFlush)
{
    in_netns([] {
        veth("kv0", "kv1");
        ASSERT_EQ(klink_up("kv0"), 0);
        ASSERT_EQ(kaddr_add(addr("kv0", "192.168.5.1/24")), 0);
        // A second IPv4 address in another subnet, carrying an alias label. The label has to come
        // back in the list as it was given.
        kaddr_rec alias = addr("kv0", "192.168.6.1/30");
        alias.label = "kv0:1";
        ASSERT_EQ(kaddr_add(alias), 0);
        ASSERT_EQ(kaddr_add(addr("kv0", "2001:db8:5::1/64")), 0);
        // This repeats the first address. It must succeed without leaving a duplicate, which the
        // count of 2 below confirms.
        ASSERT_EQ(kaddr_add(addr("kv0", "192.168.5.1/24")), 0) << "adding again replaces";

        std::vector<kaddr_rec> v4, v6;
        ASSERT_EQ(kaddr_list("kv0", AF_INET, v4), 0);
        // The size is asserted before v4[0] and v4[1] are used. The indexes expect the list in the
        // order the addresses were added.
        ASSERT_EQ(v4.size(), 2u);
        EXPECT_EQ(kaddr_text(v4[0].addr), "192.168.5.1");
        EXPECT_EQ(v4[0].prefix, 24);
        if (!QEMU_BIG_ENDIAN) {
            EXPECT_EQ(kaddr_text(v4[0].broadcast), "192.168.5.255") << "derived from the prefix";
        }
        EXPECT_EQ(v4[1].label, "kv0:1");
        if (!QEMU_BIG_ENDIAN) {
            EXPECT_EQ(kaddr_text(v4[1].broadcast), "192.168.6.3");
        }
        ASSERT_EQ(kaddr_list("kv0", AF_INET6, v6), 0);
        bool global = false;
        // The address is searched for and not taken by index, because the kernel may have added a
        // link-local address to the raised link as well.
        for (auto &a : v6)
            global |= kaddr_text(a.addr) == "2001:db8:5::1" && a.prefix == 64 && a.scope == RT_SCOPE_UNIVERSE;
        EXPECT_TRUE(global);

        EXPECT_EQ(kaddr_del(addr("kv0", "192.168.6.1/30")), 0);
        EXPECT_NLERR(kaddr_del(addr("kv0", "192.168.6.1/30")), -EADDRNOTAVAIL);
        EXPECT_NLERR(kaddr_add(addr("nosuch0", "10.1.1.1/8")), -ENODEV);
        // Each bad record starts as a valid one with a single field spoiled: first a prefix above
        // the 32 bits of IPv4, then, from a fresh record, a peer of the other family.
        kaddr_rec bad = addr("kv0", "10.1.1.1/8");
        bad.prefix = 33;
        EXPECT_EQ(kaddr_add(bad), -EINVAL);
        bad = addr("kv0", "10.1.1.1/8");
        bad.peer = A("2001:db8::9");
        EXPECT_EQ(kaddr_add(bad), -EINVAL) << "families mixed";

        // Global IPv6 addresses of every link; link-local ones stay.
        ASSERT_EQ(kaddr_add(addr("kv1", "2001:db8:6::1/64")), 0);
        // The flush names no link and returns how many addresses it removed: 2001:db8:5::1 on kv0
        // and 2001:db8:6::1 on kv1 make 2.
        EXPECT_EQ(kaddr_flush_scope(AF_INET6, RT_SCOPE_UNIVERSE), 2);
        ASSERT_EQ(kaddr_list("kv0", AF_INET6, v6), 0);
        for (auto &a : v6)
            EXPECT_NE(a.scope, RT_SCOPE_UNIVERSE) << kaddr_text(a.addr);
        ASSERT_EQ(kaddr_list("kv1", AF_INET6, v6), 0);
        for (auto &a : v6)
            EXPECT_NE(a.scope, RT_SCOPE_UNIVERSE) << kaddr_text(a.addr);
        ASSERT_EQ(kaddr_list("kv0", AF_INET, v4), 0);
        EXPECT_EQ(v4.size(), 1u) << "IPv4 untouched";

        EXPECT_EQ(kaddr_flush("kv0", AF_INET), 1);
        ASSERT_EQ(kaddr_list("kv0", AF_INET, v4), 0);
        EXPECT_TRUE(v4.empty());
        // The count is not checked here, since it depends on whether a link-local address was
        // present. The list with family 0 then covers both families at once.
        kaddr_flush("kv0", AF_INET6);
        ASSERT_EQ(kaddr_list("kv0", 0, v6), 0);
        EXPECT_TRUE(v6.empty());
    });
}

TEST(KernelRoutes, BothFamiliesTablesMetricsFlush)
{
    in_netns([] {
        veth("kv0", "kv1");
        ASSERT_EQ(klink_up("kv1"), 0);
        ASSERT_EQ(klink_up("kv0"), 0);
        ASSERT_EQ(kaddr_add(addr("kv0", "10.9.0.2/24")), 0);
        kaddr_rec a6 = addr("kv0", "2001:db8:9::2/64");
        ASSERT_EQ(kaddr_add(a6), 0);

        kroute def = route(nullptr, 0, "10.9.0.1", "kv0");
        ASSERT_EQ(kroute_add(def), 0);
        EXPECT_NLERR(kroute_add(def), -EEXIST);
        EXPECT_TRUE(has_route(AF_INET, RT_TABLE_MAIN, "", 0, "10.9.0.1", "kv0", 0));
        kroute net = route("172.16.0.0", 12, "10.9.0.1", nullptr);
        net.metric = 5;
        ASSERT_EQ(kroute_add(net), 0);
        EXPECT_TRUE(has_route(AF_INET, RT_TABLE_MAIN, "172.16.0.0", 12, "10.9.0.1", "kv0", 5)) << "the kernel picks the device";
        kroute host = route("10.20.0.1", 32, nullptr, "kv0");
        host.table = 100;
        ASSERT_EQ(kroute_add(host), 0);
        EXPECT_TRUE(has_route(AF_INET, 100, "10.20.0.1", 32, "", "kv0", 0));
        EXPECT_FALSE(has_route(AF_INET, RT_TABLE_MAIN, "10.20.0.1", 32, "", "kv0", 0));
        kroute big = route("10.30.0.0", 16, nullptr, "kv0");
        big.table = 300; // beyond the header's 8 bits
        ASSERT_EQ(kroute_add(big), 0);
        // Cut to 8 bits, 300 would become 44. Finding the route under 300 shows that the full
        // table number is used both in adding and in listing.
        EXPECT_TRUE(has_route(AF_INET, 300, "10.30.0.0", 16, "", "kv0", 0));
        // The route's MTU and MSS come back in the list, so a copy keeps them.
        kroute clamp = route("10.31.0.0", 16, nullptr, "kv0");
        clamp.table = 300;
        clamp.mtu = 1400;
        // 1360 is the MTU of 1400 less 20 bytes of IPv4 header and 20 of TCP header.
        clamp.advmss = 1360;
        ASSERT_EQ(kroute_add(clamp), 0);
        std::vector<kroute> t300;
        ASSERT_EQ(kroute_list(AF_INET, 300, t300), 0);
        // Without this flag the loop would pass unnoticed if the route were missing from the list.
        bool seen = false;
        for (const kroute &r : t300)
            if (kaddr_text(r.dst) == "10.31.0.0") {
                seen = true;
                EXPECT_EQ(r.mtu, 1400);
                EXPECT_EQ(r.advmss, 1360);
            }
        EXPECT_TRUE(seen);
        kroute hole = route("10.40.0.0", 16, nullptr, nullptr);
        hole.type = RTN_BLACKHOLE;
        ASSERT_EQ(kroute_add(hole), 0);

        kroute v6 = route("2001:db8:77::", 48, "2001:db8:9::1", "kv0");
        v6.metric = 7;
        ASSERT_EQ(kroute_add(v6), 0);
        EXPECT_TRUE(has_route(AF_INET6, RT_TABLE_MAIN, "2001:db8:77::", 48, "2001:db8:9::1", "kv0", 7));
        kroute def6 = route(nullptr, 0, "2001:db8:9::1", "kv0");
        // The first replace finds no such route and creates it; the second finds it and must not
        // fail with -EEXIST as kroute_add does.
        ASSERT_EQ(kroute_replace(def6), 0);
        ASSERT_EQ(kroute_replace(def6), 0) << "replace twice is fine";

        // Deletion matches any metric when none is given.
        kroute del = route("172.16.0.0", 12, nullptr, nullptr);
        EXPECT_EQ(kroute_del(del), 0);
        EXPECT_NLERR(kroute_del(del), -ESRCH);
        EXPECT_FALSE(has_route(AF_INET, RT_TABLE_MAIN, "172.16.0.0", 12, "10.9.0.1", "kv0", 5));
        EXPECT_EQ(kroute_del(v6), 0);

        EXPECT_EQ(kroute_add(route("10.0.0.0", 33, nullptr, "kv0")), -EINVAL);
        EXPECT_EQ(kroute_add(route("10.0.0.0", 8, "2001:db8::1", "kv0")), -EINVAL) << "families mixed";
        EXPECT_NLERR(kroute_add(route("10.0.0.0", 8, nullptr, "nosuch0")), -ENODEV);
        EXPECT_NLERR(kroute_add(route("10.50.0.0", 16, "10.99.0.1", nullptr)), -ENETUNREACH);

        // Table 100 holds just the host route, hence exactly 1. The main table is checked with "at
        // least 2", which leaves room for further routes the kernel may keep there.
        EXPECT_EQ(kroute_flush(AF_INET, 100, "kv0"), 1);
        EXPECT_FALSE(has_route(AF_INET, 100, "10.20.0.1", 32, "", "kv0", 0));
        EXPECT_GE(kroute_flush(AF_INET, RT_TABLE_MAIN, "kv0"), 2) << "the default and the connected route";
        EXPECT_FALSE(has_route(AF_INET, RT_TABLE_MAIN, "", 0, "10.9.0.1", "kv0", 0));
        std::vector<kroute> rest;
        ASSERT_EQ(kroute_list(AF_INET, RT_TABLE_MAIN, rest), 0);
        ASSERT_EQ(rest.size(), 1u) << "the blackhole has no device";
        EXPECT_EQ(rest[0].type, RTN_BLACKHOLE);
    });
}

TEST(KernelRules, AddListDelete)
{
    if (TAVREL_EMULATED)
        GTEST_SKIP() << "qemu-user does not pass policy-rule messages on";
    in_netns([] {
        krule r;
        r.priority = 1000;
        r.src = A("192.168.1.0");
        r.src_len = 24;
        r.table = 100;
        ASSERT_EQ(krule_add(r), 0);
        EXPECT_NLERR(krule_add(r), -EEXIST);
        krule m;
        m.priority = 1001;
        // Mark and mask together match packets whose mark, ANDed with 0xf0, is 0x10: 0x13 matches,
        // 0x21 does not.
        m.fwmark = 0x10;
        m.fwmask = 0xf0;
        // No br0 exists in this namespace. A rule stores the interface by name, so it can be added
        // before the link appears.
        m.iif = "br0";
        m.table = 300;
        ASSERT_EQ(krule_add(m), 0);
        krule r6;
        r6.family = AF_INET6;
        r6.priority = 1002;
        r6.dst = A("2001:db8::");
        r6.dst_len = 32;
        r6.action = FR_ACT_BLACKHOLE;
        // A blackhole rule drops the packet itself and looks up no table, so none is named.
        r6.table = 0;
        ASSERT_EQ(krule_add(r6), 0);

        std::vector<krule> all;
        ASSERT_EQ(krule_list(AF_INET, all), 0);
        // The list also holds the rules the kernel sets up in every namespace, so the test's own
        // are picked out by priority. The final count of 2 catches a rule that is missing or
        // listed twice.
        int seen = 0;
        for (const krule &k : all) {
            if (k.priority == 1000) {
                seen++;
                EXPECT_EQ(kaddr_text(k.src), "192.168.1.0");
                EXPECT_EQ(k.src_len, 24);
                EXPECT_EQ(k.table, 100);
            } else if (k.priority == 1001) {
                seen++;
                EXPECT_EQ(k.fwmark, 0x10u);
                EXPECT_EQ(k.fwmask, 0xf0u);
                EXPECT_EQ(k.iif, "br0");
                EXPECT_EQ(k.table, 300);
            }
        }
        EXPECT_EQ(seen, 2);
        ASSERT_EQ(krule_list(AF_INET6, all), 0);
        bool hole = false;
        for (const krule &k : all)
            hole |= k.priority == 1002 && k.action == FR_ACT_BLACKHOLE && kaddr_text(k.dst) == "2001:db8::";
        EXPECT_TRUE(hole);

        EXPECT_EQ(krule_del(r), 0);
        // A missing rule gives -ENOENT, where a missing route gives -ESRCH and a missing address
        // -EADDRNOTAVAIL.
        EXPECT_NLERR(krule_del(r), -ENOENT);
        krule bad;
        bad.src = A("2001:db8::1");
        bad.src_len = 64;
        EXPECT_EQ(krule_add(bad), -EINVAL) << "an IPv6 source in an IPv4 rule";
        bad = krule();
        bad.iif = "no/such";
        EXPECT_EQ(krule_add(bad), -EINVAL);
    });
}

TEST(KernelConntrack, FlushOfAFamilyOrAll)
{
    in_netns([] {
        // A number that is no address family must be refused, and this is checked in emulated runs
        // too. The flushes themselves run natively only, AF_UNSPEC standing for all families.
        EXPECT_EQ(kconntrack_flush(12345), -EINVAL);
        if (!TAVREL_EMULATED) {
            EXPECT_EQ(kconntrack_flush(AF_INET), 0);
            EXPECT_EQ(kconntrack_flush(AF_UNSPEC), 0);
        }
    });
}

TEST(KernelSysctl, DottedAndSlashKeysAndTheirLimits)
{
    in_netns([] {
        std::string v;
        // Written with dots and read with slashes, so both spellings must lead to the same key.
        // The value comes back without the newline that procfs appends.
        ASSERT_EQ(ksysctl_set("net.ipv4.ip_forward", "1"), 0);
        ASSERT_EQ(ksysctl_get("net/ipv4/ip_forward", v), 0);
        EXPECT_EQ(v, "1");
        ASSERT_EQ(ksysctl_set("net/ipv4/conf/lo/forwarding", "0"), 0);
        ASSERT_EQ(ksysctl_get("net.ipv4.conf.lo.forwarding", v), 0);
        EXPECT_EQ(v, "0");
        EXPECT_EQ(ksysctl_set("net.ipv4.no_such_key", "1"), -ENOENT);
        // Keys are refused by form: empty, absolute, with "..", with an empty part in the middle,
        // or with a separator at either end. A well-formed key that does not exist gives -ENOENT
        // instead, as just above.
        for (const char *bad : {"", "/etc/passwd", "net/../../etc/passwd", "net..ipv4", ".net", "net/ipv4/"})
            EXPECT_EQ(ksysctl_set(bad, "1"), -EINVAL) << bad;
        EXPECT_EQ(ksysctl_set("net.ipv4.ip_forward", "x"), -EINVAL) << "the kernel's refusal";
        // kfile_write takes the full path, not a key, and writes to the same file.
        EXPECT_EQ(kfile_write("/proc/sys/net/ipv4/ip_forward", "0"), 0);
    });
}

} // namespace
