// The WAN address report, the WAN query tools and the PPTP pass-through modules.
#include "nvram.h"
#include "service.h"
#include "utils.h"
#include "wan_testns.h"

#include <gtest/gtest.h>

#include <fcntl.h>

using namespace wantest;

namespace {

// Runs an applet's main routine; its standard output and result.
std::pair<int, std::string> applet(int (*fn)(int, char **), const char *name)
{
    // Text still buffered from the test run would otherwise be written into the applet's file once
    // descriptor 1 points there. The flush after the call serves the same end the other way round.
    fflush(stdout);
    int saved = dup(1);
    // Created before the applet runs, so an applet that prints nothing yields an empty string and
    // not the marker slurp gives for a missing file.
    int fd = open("/tmp/.applet", O_CREAT | O_TRUNC | O_WRONLY, 0644);
    dup2(fd, 1);
    close(fd);
    // The routine takes writable argument strings, so the name is copied into a string that
    // outlives the call.
    std::string n = name;
    char *argv[] = {n.data(), nullptr};
    int r = fn(1, argv);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return {r, slurp("/tmp/.applet")};
}

TEST(Checkwanip, AddressByProtocolAndLink)
{
    // All steps share one router: addresses, links and settings made by one step are still there
    // for the next.
    in_router([] {
        make_veth("vlan2", "isp0");
        nvram_set("wan_ifname", "vlan2");
        nvram_set("wan_proto", "dhcp");
        nvram_set("wan_ipaddr", "10.0.0.5");
        // Link down: nothing printed although an address is stored.
        EXPECT_EQ(applet(checkwanip_main, "checkwanip"), std::make_pair(-1, std::string()));

        ifconfig("vlan2", IFUP, "10.0.0.5", "255.255.255.0");
        nvram_set("wanup", "1");
        // checkwanip ends its line; get_wanface and get_wanip print the bare value.
        EXPECT_EQ(applet(checkwanip_main, "checkwanip"), std::make_pair(0, std::string("10.0.0.5\n")));
        EXPECT_EQ(applet(get_wanface_main, "get_wanface"), std::make_pair(0, std::string("vlan2")));
        EXPECT_EQ(applet(get_wanip_main, "get_wanip"), std::make_pair(0, std::string("10.0.0.5")));

        // A dynamic-DNS provider of IPv6 addresses: the WAN face's global
        // address when it has one, else still the IPv4 address.
        setenv("INADYN_PROVIDER", "default@ipv6.example", 1);
        // No global IPv6 address is on vlan2 yet, so this is the fallback case.
        nvram_set("ipv6_typ", "ipv6pd");
        EXPECT_EQ(applet(checkwanip_main, "checkwanip").second, "10.0.0.5\n");
        // Without nodad the address would stay tentative while the kernel looks for duplicates,
        // and might not count as usable at once.
        eval_va("ip", "-6", "addr", "add", "2001:db8::5/64", "dev", "vlan2", "nodad", nullptr);
        nvram_set("ipv6_typ", "ipv6native");
        EXPECT_EQ(applet(checkwanip_main, "checkwanip").second, "2001:db8::5\n");
        // The global address is still on vlan2; the 6to4 type alone brings the answer back to
        // IPv4.
        nvram_set("ipv6_typ", "ipv6to4");
        EXPECT_EQ(applet(checkwanip_main, "checkwanip").second, "10.0.0.5\n");
        unsetenv("INADYN_PROVIDER");

        // vlan2 is still up and wan_ipaddr still stored, so the failure comes from the protocol.
        nvram_set("wan_proto", "disabled");
        EXPECT_EQ(applet(checkwanip_main, "checkwanip"), std::make_pair(-1, std::string()));

        // PPP protocols: the link marker and the protocol's own address.
        make_veth("ppp0", "peer0");
        ifconfig("ppp0", IFUP, "100.64.1.2", "255.255.255.255");
        nvram_set("wan_proto", "l2tp");
        nvram_set("l2tp_get_ip", "10.0.0.5");
        EXPECT_EQ(applet(checkwanip_main, "checkwanip").first, -1) << "no link marker yet";
        mkdir("/tmp/ppp", 0755);
        write_file("/tmp/ppp/link", "ppp0");
        EXPECT_EQ(applet(checkwanip_main, "checkwanip"), std::make_pair(0, std::string("10.0.0.5\n")));
        nvram_set("wan_proto", "pptp");
        // The marker and ppp0 stay in place, so it is the all-zero address that counts as no
        // address.
        nvram_set("pptp_get_ip", "0.0.0.0");
        EXPECT_EQ(applet(checkwanip_main, "checkwanip"), std::make_pair(-1, std::string()));
    });
}

TEST(VpnModules, LoadOnlyWithPassThrough)
{
    in_router([] {
        nvram_set("pptp_pass", "0");
        for (const char *m : {"nf_nat_pptp", "ip_conntrack_proto_gre"}) // loaded before
            mkdir((std::string("/sys/module/") + m).c_str(), 0755);
        // Drops what was logged so far, so the next take_log holds the lines of this call alone.
        take_log();
        start_vpn_modules();
        std::string calls = slurp("/tmp/calls"), log = take_log();
        EXPECT_EQ(calls.find("insmod"), std::string::npos) << calls;
        EXPECT_NE(calls.find("rmmod nf_nat_pptp"), std::string::npos) << calls;
        EXPECT_NE(calls.find("rmmod ip_conntrack_proto_gre"), std::string::npos) << calls;
        EXPECT_NE(log.find("vpn modules successfully unloaded"), std::string::npos) << log;

        // Starts a new record of commands; the rmmod lines of the first run would otherwise
        // satisfy the order check below.
        unlink("/tmp/calls");
        nvram_set("pptp_pass", "1");
        mkdir("/sys/module/nf_nat_pptp", 0755); // loaded again: it is unloaded first
        start_vpn_modules();
        calls = slurp("/tmp/calls");
        log = take_log();
        // A command that is missing gives npos, the largest size_t. Once d is known to be found,
        // the chain rmmod < a < b < c < d also proves that the others were found.
        size_t a = calls.find("insmod nf_conntrack_proto_gre"), b = calls.find("insmod nf_nat_proto_gre"),
               c = calls.find("insmod nf_conntrack_pptp"), d = calls.find("insmod nf_nat_pptp");
        ASSERT_NE(d, std::string::npos) << calls;
        EXPECT_TRUE(calls.find("rmmod") < a && a < b && b < c && c < d) << calls;
        const char *lines[] = {"nf_conntrack_proto_gre successfully loaded", "nf_nat_proto_gre successfully loaded",
                               "nf_conntrack_pptp successfully loaded", "nf_nat_pptp successfully loaded"};
        // Each search starts where the previous line was found, so the messages must come in load
        // order. A missing one leaves the start where it was and the later lines are still
        // checked.
        size_t at = 0;
        for (const char *l : lines) {
            size_t p = log.find(l, at);
            EXPECT_NE(p, std::string::npos) << l << "\n" << log;
            at = p == std::string::npos ? at : p;
        }
        EXPECT_NE(log.find("vpn modules:"), std::string::npos) << log;
    });
}

} // namespace
