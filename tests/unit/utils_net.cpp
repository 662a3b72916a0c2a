// Interface and bridge calls against the real kernel, each test inside a
// private network and mount namespace of a forked child (the host's
// interfaces are never touched).
#include "nvram.h"
#include "utils.h"
#include "support/netns.h"
#include "support/private_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Changes interfaces and bridges through the helpers, then reads the outcome back from the kernel,
// either from sysfs attributes with sys or from the JSON printed by ip with run_out. The tests
// that touch the kernel run their body inside in_netns and build their own veth pair, so vt0 and
// vt1 can be reused from test to test. Some getters also consult stored settings, so keys are set
// or unset just before the calls that depend on them. The spanning tree test works on settings
// alone and needs no namespace.
PrivateStore store_dirs("utils_net_store");

// The path is relative to /sys/class/net, and the trailing newline is stripped so that plain
// values such as "1400" compare equal. An unreadable file yields "<missing>", which differs from
// an empty attribute; std::stoi throws on that marker, so the flag checks need an existing
// interface.
std::string sys(const std::string &path)
{
    std::string v;
    if (read_file(("/sys/class/net/" + path).c_str(), v) < 0)
        return "<missing>";
    while (!v.empty() && v.back() == '\n')
        v.pop_back();
    return v;
}

// The exit status is not reported: a failed command shows only as whatever text reached the file.
// Callers pass the arguments without a terminator.
std::string run_out(const std::vector<const char *> &args)
{
    char tmpl[] = "/tmp/utils_net_out.XXXXXX";
    // mkstemp rewrites the X's in place, so tmpl must be a writable array. Only the name is needed
    // afterwards, hence the immediate close.
    int fd = mkstemp(tmpl);
    close(fd);
    std::vector<const char *> argv = args;
    // The argument array must end in a null pointer, and args is const, so the terminator goes on
    // a copy.
    argv.push_back(nullptr);
    std::string redirect = std::string(">") + tmpl, out;
    _evalpid(argv.data(), redirect.c_str(), 10, nullptr);
    read_file(tmpl, out);
    unlink(tmpl);
    return out;
}

// Returns void because ASSERT_EQ needs that. A failure leaves this helper only; the caller carries
// on with its next statement.
void make_veth(const char *a, const char *b)
{
    ASSERT_EQ(eval_va("ip", "link", "add", a, "type", "veth", "peer", "name", b, nullptr), 0);
}

TEST(Interfaces, AddressUpDownAndBroadcast)
{
    in_netns([] {
        make_veth("vt0", "vt1");
        EXPECT_TRUE(ifexists("vt0"));
        EXPECT_EQ(ifconfig("vt0", IFUP, "192.168.7.1", "255.255.255.0"), 0);
        std::string j = run_out({"ip", "-j", "addr", "show", "dev", "vt0"});
        EXPECT_NE(j.find("\"local\":\"192.168.7.1\",\"prefixlen\":24,\"broadcast\":\"192.168.7.255\""), std::string::npos) << j;
        // The flags file holds hexadecimal text with a 0x prefix, which std::stoi accepts in base
        // 16.
        EXPECT_EQ(std::stoi(sys("vt0/flags"), nullptr, 16) & IFF_UP, IFF_UP);
        EXPECT_EQ(get_ipfrominterface("vt0"), "192.168.7.1/24");
        std::string buf;
        ASSERT_NE(getifaddr(buf, "vt0", AF_INET, 0), nullptr);
        EXPECT_EQ(buf, "192.168.7.1");
        // An alias answers under its own label only.
        ASSERT_EQ(ifconfig("vt0:1", IFUP, "192.168.8.1", "255.255.255.0"), 0);
        ASSERT_NE(getifaddr(buf, "vt0:1", AF_INET, 0), nullptr);
        EXPECT_EQ(buf, "192.168.8.1");
        // Asking for the base name again shows that the alias did not displace the first address.
        ASSERT_NE(getifaddr(buf, "vt0", AF_INET, 0), nullptr);
        EXPECT_EQ(buf, "192.168.7.1");
        EXPECT_EQ(getifaddr(buf, "vt0:1", AF_INET6, GIF_LINKLOCAL), nullptr);
        EXPECT_EQ(ifconfig("vt0:1", 0, nullptr, nullptr), 0) << "down removes the alias";
        EXPECT_EQ(getifaddr(buf, "vt0:1", AF_INET, 0), nullptr);

        // A new address replaces the old one, as with ifconfig.
        EXPECT_EQ(ifconfig("vt0", IFUP, "10.1.2.3", "255.255.0.0"), 0);
        j = run_out({"ip", "-j", "-4", "addr", "show", "dev", "vt0"});
        EXPECT_EQ(j.find("192.168.7.1"), std::string::npos) << j;
        EXPECT_NE(j.find("\"local\":\"10.1.2.3\",\"prefixlen\":16,\"broadcast\":\"10.1.255.255\""), std::string::npos) << j;

        // Down keeps the address; up keeps flags set by others (promisc)
        // and adds the ones asked for (all-multicast in 4675).
        EXPECT_EQ(ifconfig("vt0", 0, nullptr, nullptr), 0);
        EXPECT_EQ(std::stoi(sys("vt0/flags"), nullptr, 16) & IFF_UP, 0);
        EXPECT_EQ(get_ipfrominterface("vt0"), "10.1.2.3/16");
        // Promiscuous mode is switched on by ip while the link is down, so ifconfig has to merge
        // with flags it did not set.
        ASSERT_EQ(eval_va("ip", "link", "set", "vt0", "promisc", "on", nullptr), 0);
        // 4675 is 0x1243, which contains IFF_UP (0x1) and IFF_ALLMULTI (0x200) but not IFF_PROMISC
        // (0x100). Promisc in the result can therefore only have survived from before the call.
        EXPECT_EQ(ifconfig("vt0", 4675, nullptr, nullptr), 0);
        int flags = std::stoi(sys("vt0/flags"), nullptr, 16);
        EXPECT_EQ(flags & (IFF_UP | IFF_PROMISC | IFF_ALLMULTI), IFF_UP | IFF_PROMISC | IFF_ALLMULTI);

        // "0.0.0.0" removes the address and leaves the link up.
        EXPECT_EQ(ifconfig("vt0", IFUP, "0.0.0.0", nullptr), 0);
        // With no address left, this getter returns an empty string while getifaddr returns null.
        EXPECT_EQ(get_ipfrominterface("vt0"), "");
        EXPECT_EQ(getifaddr(buf, "vt0", AF_INET, 0), nullptr);
        EXPECT_EQ(std::stoi(sys("vt0/flags"), nullptr, 16) & IFF_UP, IFF_UP);

        // An absent device, an octet above 255 and a name containing a slash are each refused with
        // -1.
        EXPECT_EQ(ifconfig("nosuch0", IFUP, "10.0.0.1", nullptr), -1);
        EXPECT_EQ(ifconfig("vt0", IFUP, "10.0.0.300", nullptr), -1);
        EXPECT_EQ(ifconfig("bad/name", IFUP, nullptr, nullptr), -1);
    });
}

TEST(Interfaces, MtuQueueMacAndLists)
{
    in_netns([] {
        make_veth("vt0", "vt1");
        EXPECT_EQ(set_mtu("vt0", 1400), 0);
        EXPECT_EQ(sys("vt0/mtu"), "1400");
        // The queue length is the host root's to change (sysfs files and the
        // request alike): a normal user's namespace cannot.
        const bool root = !in_user_namespace();
        if (root) {
            EXPECT_EQ(set_txqueuelen("vt0", 321), 0);
            EXPECT_EQ(sys("vt0/tx_queue_len"), "321");
        }
        // Without root the 321 was not written, so the device still has 1000.
        const char *txq = root ? "321" : "1000";
        // With both keys unset, the getters have to report what the device itself says.
        nvram_unset("vt0_mtu");
        nvram_unset("vt0_txq");
        EXPECT_EQ(getMTU("vt0"), "1400");
        if (!QEMU_BIG_ENDIAN) {
            EXPECT_EQ(getTXQ("vt0"), txq);
        }
        // A valid setting wins over the device: 1280 is returned although the link stays at 1400.
        // "junk" is no number, so the queue length still comes from the device.
        nvram_set("vt0_mtu", "1280");
        nvram_set("vt0_txq", "junk");
        EXPECT_EQ(getMTU("vt0"), "1280");
        if (!QEMU_BIG_ENDIAN) {
            EXPECT_EQ(getTXQ("vt0"), txq);
        }
        nvram_unset("vt0_mtu");
        nvram_unset("vt0_txq");
        // With neither a setting nor a device, the defaults 1500 and 1000 remain.
        EXPECT_EQ(getMTU("nosuch0"), "1500");
        EXPECT_EQ(getTXQ("nosuch0"), "1000");

        // Mixed case goes in; sysfs shows lower case and get_hwaddr returns upper case.
        EXPECT_EQ(set_hwaddr("vt0", "02:ab:CD:00:11:22"), 0);
        EXPECT_EQ(sys("vt0/address"), "02:ab:cd:00:11:22");
        std::string mac = "keep";
        EXPECT_EQ(get_hwaddr("vt0", mac), 1);
        EXPECT_EQ(mac, "02:AB:CD:00:11:22");
        // get_hwaddr answers 1 or 0, unlike the 0 or -1 of the setters, and leaves the string
        // alone on failure.
        EXPECT_EQ(get_hwaddr("nosuch0", mac), 0);
        EXPECT_EQ(mac, "02:AB:CD:00:11:22");
        EXPECT_EQ(set_hwaddr("vt0", "02:ab:cd:00:11"), -1);
        EXPECT_EQ(set_mtu("vt0", 20), -1) << "below the minimum MTU";

        std::string list;
        EXPECT_EQ(getIfLists(list), 0);
        // Order counts in this comparison: vt1 comes before vt0 although the command named vt0
        // first.
        EXPECT_EQ(list, "lo vt1 vt0");
        EXPECT_FALSE(isvlan("vt0"));
        EXPECT_FALSE(isbridge("vt0"));
        EXPECT_FALSE(is_mac80211("vt0"));
    });
}

TEST(Bridges, CreatePortsOptionsDelete)
{
    if (TAVREL_EMULATED)
        GTEST_SKIP() << "qemu-user does not pass the bridge socket requests on";
    in_netns([] {
        make_veth("vt0", "vt1");
        ASSERT_EQ(br_add_bridge("br9"), 0);
        EXPECT_TRUE(isbridge("br9"));
        EXPECT_EQ(br_add_bridge("br9"), -1) << "exists already";
        ASSERT_EQ(br_add_interface("br9", "vt0"), 0);
        EXPECT_EQ(sys("br9/brif/vt0/port_no").empty(), false);
        EXPECT_EQ(br_add_interface("br9", "nosuch0"), -1);

        EXPECT_EQ(br_set_stp_state("br9", 1), 0);
        EXPECT_EQ(sys("br9/bridge/stp_state"), "1");
        // The helper takes seconds and sysfs shows hundredths, so 4 reads back as 400 and the
        // maximum age 10 as 1000.
        EXPECT_EQ(br_set_bridge_forward_delay("br9", 4), 0);
        EXPECT_EQ(sys("br9/bridge/forward_delay"), "400");
        EXPECT_EQ(br_set_bridge_max_age("br9", 10), 0);
        EXPECT_EQ(sys("br9/bridge/max_age"), "1000");
        EXPECT_EQ(br_set_bridge_prio("br9", "4096"), 0);
        EXPECT_EQ(sys("br9/bridge/priority"), "4096");
        EXPECT_EQ(br_set_port_prio("br9", "vt0", "5"), 0);
        EXPECT_EQ(sys("br9/brif/vt0/priority"), "5");
        EXPECT_EQ(br_set_path_cost("br9", "vt0", "7"), 0);
        EXPECT_EQ(sys("br9/brif/vt0/path_cost"), "7");
        EXPECT_EQ(br_set_port_hairpin("br9", "vt0", 1), 0);
        EXPECT_EQ(sys("br9/brif/vt0/hairpin_mode"), "1");
        EXPECT_EQ(br_set_port_prio("br9", "vt1", "5"), -1) << "not a port";

        // Membership: the settings first, then the kernel, then the LAN.
        std::string buf;
        nvram_set("lan_ifname", "br0");
        // Entries are separated by spaces and their fields by '>'. vt1 is listed under br2, vt0 is
        // not listed but is a port of br9 in the kernel, and wlan0 is neither, so it gets
        // lan_ifname. Once that is empty, the answer is null.
        nvram_set("bridgesif", "br2>vt1>3 EOP1>x");
        EXPECT_STREQ(getBridge("vt0", buf), "br9");
        EXPECT_STREQ(getBridge("vt1", buf), "br2");
        EXPECT_STREQ(getBridge("wlan0", buf), "br0");
        nvram_set("lan_ifname", "");
        EXPECT_EQ(getBridge("wlan0", buf), nullptr);
        nvram_unset("bridgesif");

        // The bridge is brought up on purpose, because the kernel refuses to delete one that is
        // still up.
        ASSERT_EQ(ifconfig("br9", IFUP, "192.168.9.1", "255.255.255.0"), 0);
        EXPECT_EQ(br_del_interface("br9", "vt0"), 0);
        EXPECT_EQ(sys("vt0/brport/bridge"), "<missing>");
        EXPECT_EQ(br_del_bridge("br9"), 0) << "an up bridge is taken down first";
        EXPECT_FALSE(ifexists("br9"));
        EXPECT_EQ(br_del_bridge("br9"), -1);
    });
}

TEST(Bridges, ConfiguredSpanningTree)
{
    // An entry in bridges decides for its own bridge, whatever lan_stp says: "br1>Off" stays off
    // with lan_stp at 1. Without an entry, lan_stp applies to the LAN bridge br0 only, so br7 is
    // off. In "br1>On>32768>1500>4>6" the fifth field is the forward delay and the sixth the
    // maximum age; empty or absent fields give 15 and 20.
    struct Case {
        const char *bridges, *lan_stp, *bridge, *type, *stp, *max_age, *fwd;
    } cases[] = {
        {"", "1", "br0", "STP", "1", "20", "15"},
        {"", "0", "br0", "Off", "0", "20", "15"},
        {"", "", "br0", "Off", "0", "20", "15"},
        {"br1>On>32768>1500>4>6", "", "br1", "STP", "1", "6", "4"},
        {"br1>Off", "1", "br1", "Off", "0", "20", "15"},
        {"br1>On>>>>", "", "br1", "STP", "1", "20", "15"},
        {"br1>On", "1", "br7", "Off", "0", "20", "15"},
    };
    for (const auto &c : cases) {
        nvram_set("bridges", c.bridges);
        nvram_set("lan_stp", c.lan_stp);
        nvram_set("lan_ifname", "br0");
        SCOPED_TRACE(std::string(c.bridges) + " / " + c.bridge);
        EXPECT_EQ(getBridgeSTPType(c.bridge), c.type);
        EXPECT_EQ(getBridgeSTP(c.bridge), c.stp);
        EXPECT_EQ(getBridgeMaxAge(c.bridge), c.max_age);
        EXPECT_EQ(getBridgeForwardDelay(c.bridge), c.fwd);
    }
    // Removed so that later tests do not inherit the last row.
    nvram_unset("bridges");
    nvram_unset("lan_stp");
}

} // namespace
