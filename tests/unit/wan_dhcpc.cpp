// The DHCP client hook: values from the DHCP server are checked before they
// reach settings, interfaces, routes or files; events by name.
#include "nvram.h"
#include "parse.h"
#include "service.h"
#include "utils.h"
#include "wan.h"
#include "wan_testns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <ftw.h>
#include <string>
#include <sys/wait.h>

using namespace wantest;

namespace {

// All the variables the tests pass to the hook. set_lease clears the whole list, and the random
// test fills the whole list.
const char *const lease_vars[] = {"interface", "ip", "subnet", "router", "dns", "domain", "lease",
                                  "staticroutes", "msstaticroutes"};

// A complete lease whose values fit together: address and router share one /24. A test changes
// only the fields it is about.
struct Lease {
    const char *interface = "vlan2";
    std::string ip = "10.0.0.5", subnet = "255.255.255.0", router = "10.0.0.1", dns = "10.0.0.53";
    std::string domain = "isp.example", lease = "3600";
};

void set_lease(const Lease &l)
{
    // The environment outlives a test. The two static route variables are cleared here but not set
    // below, so a test that wants them has to set them after this call.
    for (const char *v : lease_vars)
        unsetenv(v);
    setenv("interface", l.interface, 1);
    setenv("ip", l.ip.c_str(), 1);
    setenv("subnet", l.subnet.c_str(), 1);
    setenv("router", l.router.c_str(), 1);
    setenv("dns", l.dns.c_str(), 1);
    setenv("domain", l.domain.c_str(), 1);
    setenv("lease", l.lease.c_str(), 1);
}

// Calls the hook's main function as the DHCP client would, with the event as its only argument.
// The event is copied because argv has to point to writable text; the lease comes from the
// environment, so set_lease goes first.
int hook(const char *event)
{
    char name[] = "dhcpc";
    std::string ev = event;
    char *argv[] = {name, ev.data(), nullptr};
    return dhcpc_main(2, argv);
}

// The hostile values. kept: what the hook uses of the value (nullptr:
// dropped entirely); dropped: log lines expected for it; why: the reason
// the log line gives, where it matters.
struct Hostile {
    const char *var;
    const char *value;
    const char *kept;
    int dropped;
    const char *why = nullptr;
};
// One trailing newline is stripped without a drop, while a newline followed by more text drops the
// value. The router keeps its first address; the DNS list loses bad entries and those past the
// eighth. A count of 1 covers the variable, however many entries were lost. The lease time must
// fit 32 bits, so 4294967295 passes and 4294967296 does not. The last interface name has 16
// characters, one more than Linux allows.
const Hostile hostile[] = {
    {"ip", "10.0.0.7\n", "10.0.0.7", 0},
    {"ip", "10.0.0.7; touch /tmp/PWNED", nullptr, 1},
    {"ip", "$(touch /tmp/PWNED)", nullptr, 1},
    {"ip", "10.0.0.256", nullptr, 1},
    {"ip", "10.0.0.7\nnameserver 6.6.6.6", nullptr, 1},
    {"ip", " 10.0.0.7", nullptr, 1},
    {"ip", "::1", nullptr, 1},
    {"subnet", "255.0.255.0", nullptr, 1},
    {"subnet", "255.255.255.0 EVIL", nullptr, 1},
    {"subnet", "0.0.0.0", nullptr, 1, "not a netmask"},
    {"router", "10.0.0.1 10.0.0.2", "10.0.0.1", 0},
    {"router", "`touch /tmp/PWNED`", nullptr, 1},
    {"router", "10.0.0.1;EVIL", nullptr, 1},
    {"router", "10.0.0.1 EVIL", "10.0.0.1", 1, "further entries that are no IPv4 addresses"},
    {"router", "10.0.0.1 10.0.0.2 10.0.0.3 10.0.0.4 10.0.0.5 10.0.0.6 10.0.0.7 10.0.0.8 10.0.0.9", "10.0.0.1", 1,
     "more than 8 routers, the first is the gateway"},
    {"dns", "10.0.0.53 $(touch /tmp/PWNED) 10.0.0.54", "10.0.0.53 10.0.0.54", 1},
    {"dns", "10.0.0.53\nserver=/#/6.6.6.6", nullptr, 1},
    {"dns", "1.0.0.1 1.0.0.2 1.0.0.3 1.0.0.4 1.0.0.5 1.0.0.6 1.0.0.7 1.0.0.8 6.6.6.6",
     "1.0.0.1 1.0.0.2 1.0.0.3 1.0.0.4 1.0.0.5 1.0.0.6 1.0.0.7 1.0.0.8", 1},
    {"domain", "exa mple.com", nullptr, 1},
    {"domain", "example.com;EVIL", nullptr, 1},
    {"domain", "ex\"ample.com", nullptr, 1},
    {"domain", "isp.example\naddress=/#/6.6.6.6", nullptr, 1},
    {"domain", "$(touch /tmp/PWNED).com", nullptr, 1},
    {"domain", "isp.example.\n", "isp.example.", 0},
    {"lease", "3600s", nullptr, 1},
    {"lease", "-1", nullptr, 1},
    {"lease", "99999999999", nullptr, 1},
    {"lease", "4294967296", nullptr, 1},
    {"lease", "4294967295", "4294967295", 0},
    {"lease", "0x10", nullptr, 1},
    {"lease", "", nullptr, 1},
    {"interface", "vlan2; touch /tmp/PWNED", nullptr, 1},
    {"interface", "../../etc", nullptr, 1},
    {"interface", "abcdefghijklmnop", nullptr, 1},
};

// Maps a variable's name to its flag and text; the comma expression sets has before the text is
// returned. Any name not listed falls through to the lease time. The pointer belongs to l and is
// valid only as long as l is unchanged.
const char *lease_field(const dhcp_lease &l, const std::string &var, bool &has)
{
    if (var == "interface") return has = l.has_interface, l.interface.c_str();
    if (var == "ip") return has = l.has_ip, l.ip.c_str();
    if (var == "subnet") return has = l.has_subnet, l.subnet.c_str();
    if (var == "router") return has = l.has_router, l.router.c_str();
    if (var == "dns") return has = l.has_dns, l.dns.c_str();
    if (var == "domain") return has = l.has_domain, l.domain.c_str();
    return has = l.has_lease, l.lease.c_str();
}

TEST(DhcpLease, EachValueCheckedTheRestKept)
{
    for (const Hostile &h : hostile) {
        SCOPED_TRACE(std::string(h.var) + "=" + h.value);
        set_lease(Lease());
        // Only this one variable differs from a lease that is valid throughout, so each drop
        // counted below is due to it.
        setenv(h.var, h.value, 1);
        dhcp_lease l;
        EXPECT_EQ(dhcp_lease_from_env(l), h.dropped);
        bool has = false;
        const char *got = lease_field(l, h.var, has);
        EXPECT_EQ(has, h.kept != nullptr);
        if (h.kept) {
            EXPECT_STREQ(got, h.kept);
        }
        // The other values of the lease are used.
        int usable = l.has_interface + l.has_ip + l.has_subnet + l.has_router + l.has_dns + l.has_domain + l.has_lease;
        // There are seven flags. A refused value clears its own and no other, hence 6; dropping
        // the whole lease for one bad value would give 0.
        EXPECT_EQ(usable, h.kept ? 7 : 6);
    }
}

// Random bytes in every variable: whatever is kept is a checked value.
TEST(DhcpLease, RandomValuesNeverPassUnchecked)
{
    // A fixed seed, so a failing round comes back the same in the next run.
    unsigned seed = 12345;
    // A linear congruential generator. The low bits of such a sequence repeat quickly, so bits 16
    // to 30 are used, giving 0 to 32767.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    // Digits and dots make up much of the alphabet, which gives some values a chance to pass the
    // checks; the rest are characters with a meaning to shells and configuration files.
    const char alphabet[] = "0123456789.255 \n\t;$()`'\"/\\abcxyz-:#";
    for (int round = 0; round < 3000; round++) {
        for (const char *v : lease_vars) {
            std::string value;
            int len = next() % 24;
            // Seven of eight characters come from the alphabet, without its final zero byte. The
            // others are any byte from 1 to 255; a 0 would end the value early in setenv.
            for (int i = 0; i < len; i++)
                value += (next() % 8) ? alphabet[next() % (sizeof(alphabet) - 1)] : static_cast<char>(1 + next() % 255);
            setenv(v, value.c_str(), 1);
        }
        dhcp_lease l;
        // The number of dropped values is not known for random input, so only what was kept is
        // examined.
        dhcp_lease_from_env(l);
        std::string kept;
        if (l.has_interface) {
            EXPECT_TRUE(valid_ifname(l.interface.c_str())) << l.interface;
        }
        if (l.has_ip) {
            EXPECT_TRUE(valid_ipv4(l.ip.c_str())) << l.ip;
        }
        if (l.has_subnet) {
            EXPECT_TRUE(dhcp_netmask_ok(l.subnet.c_str())) << l.subnet;
        }
        if (l.has_router) {
            EXPECT_TRUE(valid_ipv4(l.router.c_str())) << l.router;
        }
        if (l.has_dns) {
            // A list that was kept has to pass the same check again with nothing refused.
            EXPECT_EQ(dns_list_check(l.dns.c_str(), kept), 0) << l.dns;
        }
        if (l.has_domain) {
            // An empty domain may be kept, although valid_domain is not asked to accept one.
            EXPECT_TRUE(l.domain.empty() || valid_domain(l.domain.c_str())) << l.domain;
        }
        if (l.has_lease) {
            EXPECT_TRUE(dhcp_lease_time_ok(l.lease.c_str())) << l.lease;
        }
        // One bad round is enough to see the fault; 3000 would bury it in messages.
        if (HasFailure())
            break;
    }
}

TEST(DhcpLease, SingleValueChecks)
{
    EXPECT_TRUE(dhcp_netmask_ok("255.255.255.0"));
    EXPECT_TRUE(dhcp_netmask_ok("255.255.255.255"));
    // A single set bit, a /1, is the shortest mask accepted.
    EXPECT_TRUE(dhcp_netmask_ok("128.0.0.0"));
    EXPECT_FALSE(dhcp_netmask_ok("0.0.0.0")) << "a /0 lease";
    // The set bits have to be contiguous from the left; here a zero byte interrupts them.
    EXPECT_FALSE(dhcp_netmask_ok("255.255.0.255"));
    EXPECT_FALSE(dhcp_netmask_ok("24"));
    EXPECT_TRUE(dhcp_lease_time_ok("0"));
    // This is 2 to the power of 31, one more than a signed 32-bit number holds, so the check must
    // not go through one.
    EXPECT_TRUE(dhcp_lease_time_ok("2147483648"));
    EXPECT_TRUE(dhcp_lease_time_ok("4294967295")) << "infinite";
    EXPECT_FALSE(dhcp_lease_time_ok("4294967296"));
    std::string out;
    EXPECT_EQ(dns_list_check("  10.0.0.1   10.0.0.2 ", out), 0);
    // The output is rebuilt from the entries with single spaces, whatever the spacing of the
    // input.
    EXPECT_EQ(out, "10.0.0.1 10.0.0.2");
    // An empty list is no error, and it has to clear the two addresses left in out by the call
    // before.
    EXPECT_EQ(dns_list_check("", out), 0);
    EXPECT_EQ(out, "");
}

// ---- The whole hook in a throwaway router --------------------------------------------

void router_settings()
{
    nvram_set("wan_proto", "dhcp");
    nvram_set("wan_ifname", "vlan2");
    nvram_set("lan_ifname", "br0");
    nvram_set("lan_ipaddr", "192.168.1.1");
    nvram_set("lan_netmask", "255.255.255.0");
}

// Counts the places where part occurs. The search resumes one character further on, so overlapping
// matches count too.
int count_of(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        n++;
    return n;
}

// The -o option puts each address on one line. The result is empty when the interface has no IPv4
// address, which some tests compare for directly.
std::string ip4_of(const char *ifname) { return run_out({"ip", "-4", "-o", "addr", "show", "dev", ifname}); }
std::string routes() { return run_out({"ip", "-4", "route", "show"}); }

// Files under /tmp that hold one of the markers of the hostile values.
std::string marked_files;
// nftw passes no argument of the caller's to its callback, so the findings are collected in
// marked_files. Returning anything but 0 would end the walk early.
int scan_one(const char *path, const struct stat *st, int type, struct FTW *)
{
    if (type != FTW_F || !S_ISREG(st->st_mode) || std::string(path) == "/tmp/.out")
        return 0;
    std::string text;
    read_file(path, text);
    // Each marker occurs only in parts of the hostile values that have to be dropped, so one found
    // in a file means that unchecked text was written.
    for (const char *m : {"PWNED", "EVIL", "6.6.6.6"})
        if (text.find(m) != std::string::npos)
            marked_files += std::string(path) + " has " + m + "\n";
    return 0;
}
std::string files_with_markers()
{
    // The string is global and would otherwise still hold the findings of the previous walk.
    marked_files.clear();
    // FTW_PHYS keeps the walk from following symbolic links out of /tmp; at most 16 directories
    // are held open at once.
    nftw("/tmp", scan_one, 16, FTW_PHYS);
    return marked_files;
}

TEST(DhcpcHook, BoundConfiguresTheWan)
{
    in_router([] {
        make_veth("vlan2", "isp0");
        router_settings();
        set_lease(Lease());
        // Empties the log, so what is found below was written by this hook call.
        take_log();
        ASSERT_EQ(hook("bound"), 0);

        EXPECT_NE(ip4_of("vlan2").find("inet 10.0.0.5/24"), std::string::npos) << ip4_of("vlan2");
        EXPECT_NE(routes().find("default via 10.0.0.1 dev vlan2"), std::string::npos) << routes();
        EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "10.0.0.5");
        EXPECT_STREQ(nvram_safe_get("wan_netmask"), "255.255.255.0");
        EXPECT_STREQ(nvram_safe_get("wan_gateway"), "10.0.0.1");
        EXPECT_STREQ(nvram_safe_get("wan_get_dns"), "10.0.0.53");
        EXPECT_STREQ(nvram_safe_get("wan_get_domain"), "isp.example");
        EXPECT_STREQ(nvram_safe_get("wan_lease"), "3600");
        EXPECT_STREQ(nvram_safe_get("wanup"), "1");
        EXPECT_STREQ(nvram_safe_get("dhcpc_done"), "1");
        EXPECT_NE(slurp("/tmp/resolv.dnsmasq").find("nameserver 10.0.0.53"), std::string::npos);
        EXPECT_TRUE(f_exists("/tmp/.wanuptime"));
        long expires = std::atol(slurp("/tmp/udhcpc.expires").c_str());
        // Only a lower bound: the file has to hold at least the 3600 seconds of the lease.
        EXPECT_GE(expires, 3600);
        EXPECT_NE(take_log().find("WAN is up. IP: 10.0.0.5"), std::string::npos);

        // A renew with the same lease touches neither firewall nor services.
        nvram_set("wan_lease", "1");
        ASSERT_EQ(hook("renew"), 0);
        std::string log = take_log();
        EXPECT_EQ(log.find("WAN is up"), std::string::npos) << log;
        EXPECT_EQ(log.find("firewall"), std::string::npos) << log;
        EXPECT_STREQ(nvram_safe_get("wan_lease"), "3600");
        // The first bound had set this to 1; after a renew that changes nothing it is gone.
        EXPECT_FALSE(nvram_exists("dhcpc_done"));

        // Released, then a new lease: everything moves to it.
        ASSERT_EQ(hook("deconfig"), 0);
        EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "0.0.0.0");
        EXPECT_STREQ(nvram_safe_get("wan_gateway"), "0.0.0.0");
        EXPECT_STREQ(nvram_safe_get("wan_get_dns"), "");
        EXPECT_STREQ(nvram_safe_get("wan_lease"), "0");
        EXPECT_EQ(ip4_of("vlan2").find("10.0.0.5"), std::string::npos) << ip4_of("vlan2");
        Lease moved;
        // Another network, another prefix length and two DNS servers, so anything left over from
        // the first lease can be told apart from the new one.
        moved.ip = "172.16.9.20";
        moved.subnet = "255.255.0.0";
        moved.router = "172.16.0.1";
        moved.dns = "172.16.0.53 172.16.0.54";
        set_lease(moved);
        ASSERT_EQ(hook("bound"), 0);
        EXPECT_NE(ip4_of("vlan2").find("inet 172.16.9.20/16"), std::string::npos) << ip4_of("vlan2");
        EXPECT_NE(routes().find("default via 172.16.0.1 dev vlan2"), std::string::npos) << routes();
        // The search is for the old gateway's address anywhere in the table, which catches a
        // leftover host route as well as a leftover default route.
        EXPECT_EQ(routes().find("10.0.0.1"), std::string::npos) << routes();
        EXPECT_NE(slurp("/tmp/resolv.dnsmasq").find("nameserver 172.16.0.54"), std::string::npos);
        EXPECT_EQ(slurp("/tmp/resolv.dnsmasq").find("10.0.0.53"), std::string::npos);
    });
}

TEST(DhcpcHook, HostileLeasesRunNothingAndAddNoLine)
{
    in_router([] {
        make_veth("vlan2", "isp0");
        router_settings();
        set_lease(Lease());
        // A good lease first, so that settings and interface hold valid values before the first
        // hostile one arrives.
        ASSERT_EQ(hook("bound"), 0);
        int n = 0;
        for (const Hostile &h : hostile) {
            SCOPED_TRACE(std::string(h.var) + "=" + h.value);
            // A fresh lease each time, so the hook applies it.
            Lease l;
            n++;
            l.ip = "10.0." + std::to_string(n) + ".5";
            l.router = "10.0." + std::to_string(n) + ".1";
            set_lease(l);
            // Has to come after set_lease, which would overwrite the hostile value with the good
            // one.
            setenv(h.var, h.value, 1);
            take_log();
            // Even with a value dropped the hook reports success; the refusal shows only in the
            // log.
            EXPECT_EQ(hook("bound"), 0);
            std::string log = take_log();
            if (h.dropped) {
                EXPECT_NE(log.find(std::string("dropped ") + h.var + " from the DHCP server"), std::string::npos)
                    << log;
            }
            if (h.why) {
                EXPECT_NE(log.find(std::string("(") + h.why + ")"), std::string::npos) << log;
            }
            // Several of the values would create this file if a shell ever ran them.
            EXPECT_FALSE(f_exists("/tmp/PWNED"));
            EXPECT_EQ(files_with_markers(), "");
            // Each setting holds a checked value.
            EXPECT_TRUE(valid_ipv4(nvram_safe_get("wan_ipaddr")));
            EXPECT_TRUE(dhcp_netmask_ok(nvram_safe_get("wan_netmask")));
            EXPECT_TRUE(valid_ipv4(nvram_safe_get("wan_gateway")));
            EXPECT_TRUE(dhcp_lease_time_ok(nvram_safe_get("wan_lease")));
            std::string dns = nvram_safe_get("wan_get_dns"), kept;
            EXPECT_EQ(dns_list_check(dns.c_str(), kept), 0) << dns;
            const char *domain = nvram_safe_get("wan_get_domain");
            // No domain at all is allowed, as when the lease's domain was refused.
            EXPECT_TRUE(!*domain || valid_domain(domain)) << domain;
            // Resolver file: nameserver lines only.
            std::string w, resolv = slurp("/tmp/resolv.dnsmasq");
            size_t pos = 0;
            while (pos < resolv.size()) {
                size_t end = resolv.find('\n', pos);
                // On a last line without a newline end is npos, and the huge length that results
                // makes substr take the rest.
                std::string line = resolv.substr(pos, end - pos);
                EXPECT_EQ(line.compare(0, 11, "nameserver "), 0) << line;
                EXPECT_TRUE(valid_ipv4(line.substr(11).c_str())) << line;
                pos = end == std::string::npos ? resolv.size() : end + 1;
            }
        }
        // The address of the last lease that named a usable one.
        EXPECT_NE(ip4_of("vlan2").find("inet 10.0."), std::string::npos);
    });
}

TEST(DhcpcHook, EventsByName)
{
    in_router([] {
        make_veth("vlan2", "isp0");
        router_settings();
        set_lease(Lease());
        // Both buffers start out zeroed, so the bytes behind the two dumps are equal and the whole
        // 65536 bytes can be compared.
        std::vector<char> before(1 << 16), after(1 << 16);
        ASSERT_EQ(nvram_getall(before.data(), before.size()), 0);
        // The empty name and the upper-case one are refused too: events are matched with regard to
        // case.
        for (const char *ev : {"leasefail", "nak", "", "BOUND"})
            EXPECT_EQ(hook(ev), 22) << ev;
        char name[] = "dhcpc";
        // No event argument at all. Both entry points have to check argc before they look at
        // argv[1].
        char *argv[] = {name, nullptr};
        EXPECT_EQ(dhcpc_main(1, argv), 22);
        EXPECT_EQ(dhcpc_tv_main(1, argv), 22);
        ASSERT_EQ(nvram_getall(after.data(), after.size()), 0);
        EXPECT_EQ(0, memcmp(before.data(), after.data(), before.size())) << "an unknown event changed settings";
        EXPECT_EQ(ip4_of("vlan2"), "");

        // While a configuration change is applied every event is dropped.
        write_file("/tmp/.action", std::to_string(getpid()) + "\n");
        ASSERT_TRUE(check_action());
        // An event dropped for this reason returns -1, distinct from the 22 for an unknown one.
        EXPECT_EQ(hook("bound"), -1);
        EXPECT_EQ(hook("deconfig"), -1);
        EXPECT_FALSE(nvram_exists("dhcpc_done"));
        EXPECT_EQ(ip4_of("vlan2"), "");
        // Has to go before the next event, which would be dropped as well.
        unlink("/tmp/.action");

        // Substring match: "bound" inside a longer event name.
        EXPECT_EQ(hook("rebound"), 0);
        EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "10.0.0.5");
    });
}

// "update" stores what changed and nothing else; "deconfig" of the LAN
// client leaves the WAN settings alone.
TEST(DhcpcHook, UpdateAndLanDeconfig)
{
    in_router([] {
        make_veth("vlan2", "isp0");
        make_veth("br0", "lanhost");
        router_settings();
        set_lease(Lease());
        ASSERT_EQ(hook("bound"), 0);
        // Removed so that finding it again below proves that "update" writes it itself.
        unlink("/tmp/udhcpc.expires");

        Lease l;
        // Only the DNS server and the lease time differ from the bound lease; address, mask and
        // router stay the same.
        l.dns = "10.0.0.54";
        l.lease = "7200";
        set_lease(l);
        take_log();
        EXPECT_EQ(hook("update"), 0);
        EXPECT_STREQ(nvram_safe_get("wan_get_dns"), "10.0.0.54");
        EXPECT_STREQ(nvram_safe_get("wan_lease"), "7200");
        EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "10.0.0.5");
        EXPECT_GE(std::atol(slurp("/tmp/udhcpc.expires").c_str()), 7200);
        // New DNS servers alone must not cost a firewall restart or announce the WAN again.
        std::string log = take_log();
        EXPECT_EQ(log.find("WAN is up"), std::string::npos) << log;
        EXPECT_EQ(log.find("firewall"), std::string::npos) << log;

        // The router's DHCP client on its LAN bridge loses its lease.
        nvram_set("lan_dhcpaddr", "192.168.5.20");
        nvram_set("lan_dhcpgw", "192.168.5.1");
        Lease lan;
        // The interface decides which client the event belongs to: br0 is lan_ifname, so this is
        // the LAN client although the other values are those of the WAN lease.
        lan.interface = "br0";
        set_lease(lan);
        EXPECT_EQ(hook("deconfig"), 0);
        EXPECT_FALSE(nvram_exists("lan_dhcpaddr"));
        EXPECT_FALSE(nvram_exists("lan_dhcpgw"));
        EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "10.0.0.5");
        EXPECT_STREQ(nvram_safe_get("wan_get_dns"), "10.0.0.54");
        // The lease time is the one exception: the release on br0 resets it too, from 7200 to 0.
        EXPECT_STREQ(nvram_safe_get("wan_lease"), "0");
        EXPECT_NE(ip4_of("vlan2").find("inet 10.0.0.5/24"), std::string::npos) << ip4_of("vlan2");
    });
}

TEST(DhcpcHook, LanClientAndUnderlay)
{
    in_router([] {
        make_veth("vlan2", "isp0");
        make_veth("br0", "lanhost");
        router_settings();

        // The router as a DHCP client on its LAN bridge.
        Lease lan;
        // The same hook serves both sides. A lease on lan_ifname goes to the lan_dhcp settings.
        lan.interface = "br0";
        lan.ip = "192.168.5.20";
        lan.router = "192.168.5.1";
        set_lease(lan);
        ASSERT_EQ(hook("bound"), 0);
        EXPECT_STREQ(nvram_safe_get("lan_dhcpaddr"), "192.168.5.20");
        EXPECT_STREQ(nvram_safe_get("lan_dhcpgw"), "192.168.5.1");
        EXPECT_STREQ(nvram_safe_get("lan_dhcpdns"), "10.0.0.53");
        EXPECT_NE(ip4_of("br0").find("192.168.5.20/24"), std::string::npos);
        // Nothing in this test has set a WAN address so far, and the LAN lease must not do so.
        EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "");
        // A marker no lease could deliver. It survives only if "update" on the LAN side stores
        // nothing, although the router value changes in the next line.
        nvram_set("lan_dhcpgw", "keep");
        setenv("router", "192.168.5.99", 1);
        EXPECT_EQ(hook("update"), 0);
        EXPECT_STREQ(nvram_safe_get("lan_dhcpgw"), "keep");

        // PPTP over a DHCP underlay: the lease carries the tunnel only.
        nvram_set("wan_proto", "pptp");
        nvram_set("pptp_use_dhcp", "1");
        // An address in place of a name, so the test needs no working DNS lookup.
        nvram_set("pptp_server_name", "192.0.2.77");
        take_log();
        Lease u;
        // The longest form a dotted IPv4 address can take; a buffer one byte too short would lose
        // the last digit.
        u.ip = "100.100.100.100"; // 15 characters: kept whole
        u.subnet = "255.255.0.0";
        u.router = "100.100.0.1";
        set_lease(u);
        ASSERT_EQ(hook("bound"), 0);
        EXPECT_STREQ(nvram_safe_get("dhcpc_done"), "1");
        // The WAN counts as up only with the tunnel, so the lease reports dhcpc_done but neither
        // sets wanup nor logs the WAN as up.
        EXPECT_FALSE(nvram_matchi("wanup", 1));
        EXPECT_EQ(take_log().find("WAN is up"), std::string::npos);
        EXPECT_NE(ip4_of("vlan2").find("100.100.100.100/16"), std::string::npos) << ip4_of("vlan2");
        EXPECT_STREQ(nvram_safe_get("pptp_server_ip"), "192.0.2.77");
        EXPECT_STREQ(nvram_safe_get("wan_gateway_buf"), "100.100.0.1");
        std::string r = routes();
        EXPECT_NE(r.find("192.0.2.77 via 100.100.0.1 dev vlan2"), std::string::npos) << r;
        EXPECT_NE(r.find("10.0.0.53 via 100.100.0.1 dev vlan2"), std::string::npos) << r;
    });
}

TEST(DhcpcHook, L2tpUnderlay)
{
    in_router([] {
        make_veth("vlan2", "isp0");
        router_settings();
        nvram_set("wan_proto", "l2tp");
        nvram_set("l2tp_use_dhcp", "1");
        nvram_set("l2tp_server_name", "192.0.2.88");
        take_log();
        Lease l;
        l.dns = "10.0.0.53 192.168.1.7"; // the second one on the LAN
        set_lease(l);
        ASSERT_EQ(hook("bound"), 0);
        EXPECT_STREQ(nvram_safe_get("dhcpc_done"), "1");
        EXPECT_STREQ(nvram_safe_get("l2tp_server_ip"), "192.0.2.88");
        std::string r = routes(), log = take_log();
        EXPECT_NE(r.find("192.0.2.88 via 10.0.0.1 dev vlan2"), std::string::npos) << r;
        EXPECT_NE(r.find("10.0.0.53 via 10.0.0.1 dev vlan2"), std::string::npos) << r;
        // The second server must be missing from the table, and the log line checked next has to
        // say why.
        EXPECT_EQ(r.find("192.168.1.7"), std::string::npos) << r;
        EXPECT_NE(log.find("no host route to the DNS server 192.168.1.7 via the WAN: it overlaps the LAN"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("l2tp"), std::string::npos) << "the L2TP link is started\n" << log;
        EXPECT_EQ(log.find("WAN is up"), std::string::npos) << log;
    });
}

// The tunnel server's name answered by the ISP's DNS server with a LAN
// host's address: no host route via the WAN takes that host's packets.
TEST(DhcpcHook, TunnelServerOnTheLanGetsNoWanRoute)
{
    // For each protocol the settings that select it and the words the log uses for its server.
    const struct {
        const char *proto, *use_dhcp, *name, *what;
    } rows[] = {
        {"pptp", "pptp_use_dhcp", "pptp_server_name", "the PPTP server"},
        {"l2tp", "l2tp_use_dhcp", "l2tp_server_name", "the L2TP server"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.proto);
        in_router([&] {
            make_veth("vlan2", "isp0");
            router_settings();
            nvram_set("wan_proto", row.proto);
            nvram_set(row.use_dhcp, "1");
            nvram_set(row.name, "192.168.1.10");
            take_log();
            set_lease(Lease());
            ASSERT_EQ(hook("bound"), 0);
            // A refused server route does not fail the lease; the event is still completed.
            EXPECT_STREQ(nvram_safe_get("dhcpc_done"), "1");
            std::string r = routes(), log = take_log();
            EXPECT_EQ(r.find("192.168.1.10"), std::string::npos) << r;
            // Only the offending route is left out. The one to the DNS server is still added.
            EXPECT_NE(r.find("10.0.0.53 via 10.0.0.1 dev vlan2"), std::string::npos) << r;
            // Exactly one line: the refusal must be neither silent nor repeated.
            EXPECT_EQ(count_of(log, std::string("no host route to ") + row.what +
                                        " 192.168.1.10 via the WAN: it overlaps the LAN 192.168.1.0/24"),
                      1)
                << log;
        });
    }
}

TEST(DhcpcHook, TelevisionClient)
{
    in_router([] {
        make_veth("tv8", "isp8");
        router_settings();
        Lease tv;
        // Neither lan_ifname nor wan_ifname. The television client has an entry point of its own
        // and stores its address in tvnicaddr.
        tv.interface = "tv8";
        tv.ip = "10.8.0.33";
        tv.subnet = "255.255.0.0";
        set_lease(tv);
        char name[] = "dhcpc_tv", bound[] = "bound", deconfig[] = "deconfig";
        char *argv[] = {name, bound, nullptr};
        EXPECT_EQ(dhcpc_tv_main(2, argv), 0);
        EXPECT_STREQ(nvram_safe_get("tvnicaddr"), "10.8.0.33");
        EXPECT_NE(ip4_of("tv8").find("inet 10.8.0.33/16 brd 10.8.255.255"), std::string::npos) << ip4_of("tv8");
        EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "") << "the WAN is not touched";
        argv[1] = deconfig;
        // The release is accepted and does nothing: the address stays until another lease replaces
        // it.
        EXPECT_EQ(dhcpc_tv_main(2, argv), 0);
        EXPECT_NE(ip4_of("tv8").find("10.8.0.33"), std::string::npos) << "nothing undone";
        // A television lease inside the LAN would take its upper half.
        tv.ip = "192.168.1.200";
        tv.subnet = "255.255.255.128";
        set_lease(tv);
        argv[1] = bound;
        EXPECT_EQ(dhcpc_tv_main(2, argv), 0);
        // The refused lease leaves both the setting and the interface as they were, and the call
        // still returns 0.
        EXPECT_STREQ(nvram_safe_get("tvnicaddr"), "10.8.0.33");
        EXPECT_EQ(ip4_of("tv8").find("192.168.1."), std::string::npos) << ip4_of("tv8");
    });
}

// The classless static routes of a lease against the router's own subnets:
// the LAN, a second bridge, and the WAN's own lease.
TEST(DhcpRoutes, RefusedWhereTheyWouldTakeALocalAddress)
{
    // Builds one entry of the router's own networks from text. parse_cidr4 delivers network byte
    // order while net is kept in host order, hence the ntohl. The wan flag selects the milder rule
    // for the WAN's own subnet.
    auto net = [](const char *cidr, bool wan, const char *name) {
        struct in_addr a;
        int bits = 0;
        EXPECT_EQ(parse_cidr4(cidr, 0, &a, &bits), 0);
        wan_local_net n;
        n.net = ntohl(a.s_addr);
        n.bits = bits;
        n.wan = wan;
        n.name = name;
        return n;
    };
    // One network for each case: the LAN, a further bridge that is reported by its name, and the
    // subnet of the lease itself.
    const std::vector<wan_local_net> local = {net("192.168.1.0/24", false, "the LAN"),
                                              net("10.10.0.0/24", false, "br1"),
                                              net("100.64.0.0/22", true, "the WAN's own subnet")};
    // why: part of the reason ("" usable).
    const struct {
        const char *text, *why;
    } rows[] = {
        {"192.168.1.128/25 100.64.0.1", "overlaps the LAN 192.168.1.0/24"},
        {"192.168.1.7/32 100.64.0.1", "overlaps the LAN"},
        {"192.168.0.0/16 100.64.0.1", "overlaps the LAN"},
        {"192.168.2.0/24 100.64.0.1", ""},
        {"10.10.0.64/26 100.64.0.1", "overlaps br1 10.10.0.0/24"},
        {"10.0.0.0/8 100.64.0.1", "overlaps br1"},
        {"127.0.0.0/8 100.64.0.1", "overlaps loopback 127.0.0.0/8"},
        {"127.0.0.53/32 100.64.0.1", "loopback"},
        {"224.0.0.0/4 100.64.0.1", "overlaps multicast 224.0.0.0/4"},
        {"239.255.0.0/16 100.64.0.1", "multicast"},
        {"128.0.0.0/1 100.64.0.1", "multicast"},
        {"240.0.0.0/4 100.64.0.1", "overlaps class E 240.0.0.0/4"},
        {"255.255.255.255/32 100.64.0.1", "class E"},
        {"100.64.1.0/24 100.64.0.1", "lies inside the WAN's own subnet 100.64.0.0/22"},
        {"100.64.0.0/22 100.64.0.1", "lies inside the WAN's own subnet"},
        {"100.64.0.0/10 100.64.0.1", ""},
        {"198.51.100.0/24 100.64.0.1", ""},
        {"198.51.100.77/24 100.64.0.1", ""},
        {"203.0.113.0/24 0.0.0.0", ""},
        {"203.0.113.0/24 100.64.1.1", ""},
        {"203.0.113.0/24 192.168.1.50", "the gateway overlaps the LAN"},
        {"203.0.113.0/24 10.10.0.9", "the gateway overlaps br1"},
        {"203.0.113.0/24 127.0.0.1", "the gateway overlaps loopback"},
        {"203.0.113.0/24 224.0.0.9", "the gateway overlaps multicast"},
        {"10.30.0.0/33 100.64.0.1", "not a route"},
        {"EVIL 100.64.0.1", "not a route"},
        {"198.51.100.0/24 100.64.0.1;reboot", "not a route"},
        {"198.51.100.0/24", "no gateway"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        std::vector<dhcp_route> out;
        // Preset, so the check below shows that an ordinary route does not touch the gateway.
        std::string gw = "unchanged";
        dhcp_classless_routes(row.text, local, out, gw);
        // Refused entries stay in the list, with the reason in why. A caller has to skip those
        // with a reason and can log them.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(gw, "unchanged");
        if (!*row.why) {
            EXPECT_EQ(out[0].why, "");
        } else {
            EXPECT_NE(out[0].why.find(row.why), std::string::npos) << out[0].why;
        }
    }
    // Host bits are cleared; the default entry is the gateway, not a route.
    std::vector<dhcp_route> out;
    std::string gw;
    // Three pairs: a route with host bits set, the default entry, and a route into the LAN. The
    // default entry goes to gw, which leaves two in the list.
    dhcp_classless_routes("198.51.100.77/24 100.64.0.1 0.0.0.0/0 100.64.0.254 192.168.1.0/25 100.64.0.1", local, out,
                          gw);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].dst, 0xc6336400u);
    EXPECT_EQ(out[0].bits, 24);
    EXPECT_EQ(gw, "100.64.0.254");
    EXPECT_NE(out[1].why, "");
    gw = "unchanged";
    dhcp_classless_routes("0.0.0.0/0 0.0.0.0", local, out, gw);
    EXPECT_EQ(gw, "unchanged") << "an on-link default names no gateway";
    // The two entries of the previous call are gone, so the function clears the list before it
    // fills it.
    EXPECT_TRUE(out.empty());
}

// The hook with a second bridge up and a lease whose classless routes mix
// usable and harmful entries: only the usable ones reach the kernel, the
// 0.0.0.0/0 entry is the gateway, every refusal is one log line.
TEST(DhcpcHook, ClasslessStaticRoutes)
{
    in_router([] {
        make_veth("vlan2", "isp0");
        make_veth("br1", "lan1");
        // The bridge appears in no setting of router_settings, so the hook can learn of its subnet
        // only from the interface.
        ASSERT_EQ(ifconfig("br1", IFUP, "10.10.0.1", "255.255.255.0"), 0);
        router_settings();
        set_lease(Lease());
        setenv("staticroutes",
               "10.20.0.0/16 10.0.0.254 192.168.1.128/25 10.0.0.1 127.0.0.0/8 10.0.0.1 10.10.0.0/16 10.0.0.1 "
               "0.0.0.0/0 10.0.0.9 10.30.0.0/33 10.0.0.254 EVIL 10.0.0.9",
               1);
        // The second variable is not used when the first one is present, so 10.40. must not appear
        // in the table.
        setenv("msstaticroutes", "10.40.0.0/16 10.0.0.254", 1);
        take_log();
        ASSERT_EQ(hook("bound"), 0);
        std::string r = routes(), log = take_log();
        EXPECT_NE(r.find("10.20.0.0/16 via 10.0.0.254 dev vlan2"), std::string::npos) << r;
        EXPECT_NE(r.find("default via 10.0.0.9 dev vlan2"), std::string::npos) << r;
        // The trailing space ends the address, so longer ones that begin the same way do not
        // match. The gateway from the route list replaces the router option altogether.
        EXPECT_EQ(r.find("10.0.0.1 "), std::string::npos) << "the router option is ignored\n" << r;
        EXPECT_STREQ(nvram_safe_get("wan_gateway"), "10.0.0.9");
        for (const char *gone : {"192.168.1.128", "127.0.0.0", "10.10.0.0/16", "10.30.", "10.40."})
            EXPECT_EQ(r.find(gone), std::string::npos) << gone << "\n" << r;
        EXPECT_EQ(count_of(log, "refused route "), 5) << log;
        EXPECT_NE(log.find("refused route 192.168.1.128/25 10.0.0.1 from the DHCP server (staticroutes): overlaps "
                           "the LAN 192.168.1.0/24"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("overlaps br1 10.10.0.0/24"), std::string::npos) << log;
        // Refused routes do not keep the WAN from coming up.
        EXPECT_STREQ(nvram_safe_get("wanup"), "1");
    });
}

// Gateways the kernel would not take as they come: a /32 lease, a router
// outside the lease's subnet. The gateway is made reachable on the WAN link
// first; one that would take a LAN address is refused with a log line.
TEST(DhcpcHook, GatewayMadeReachable)
{
    const struct {
        // Rows with a default_route expect success and have no log text; rows with a null there
        // expect the refusal given in log.
        const char *ip, *subnet, *router, *default_route, *log;
    } rows[] = {
        {"100.64.7.9", "255.255.255.255", "100.64.7.1", "default via 100.64.7.1 dev vlan2", nullptr},
        {"100.64.7.9", "255.255.255.0", "198.51.100.1", "default via 198.51.100.1 dev vlan2", nullptr},
        {"100.64.7.9", "255.255.255.255", "192.168.1.50", nullptr,
         "refused gateway 192.168.1.50 from the DHCP server: the gateway overlaps the LAN 192.168.1.0/24"},
        {"100.64.7.9", "255.255.255.0", "127.0.0.1", nullptr, "refused gateway 127.0.0.1 from the DHCP server: the "
                                                               "gateway overlaps loopback"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.subnet) + " via " + row.router);
        in_router([&] {
            make_veth("vlan2", "isp0");
            make_veth("br0", "lanhost");
            // The LAN bridge is really configured here, so a gateway in its subnet would be
            // reachable, only on the wrong side.
            ASSERT_EQ(ifconfig("br0", IFUP, "192.168.1.1", "255.255.255.0"), 0);
            router_settings();
            Lease l;
            l.ip = row.ip;
            l.subnet = row.subnet;
            l.router = row.router;
            set_lease(l);
            take_log();
            ASSERT_EQ(hook("bound"), 0);
            std::string r = routes(), log = take_log();
            if (row.default_route) {
                EXPECT_NE(r.find(row.default_route), std::string::npos) << r;
                EXPECT_NE(r.find(std::string(row.router) + " dev vlan2 scope link"), std::string::npos) << r;
                EXPECT_EQ(log.find("not added"), std::string::npos) << log;
                // Released: the host route goes with the lease.
                ASSERT_EQ(hook("deconfig"), 0);
                EXPECT_EQ(routes().find(row.router), std::string::npos) << routes();
            } else {
                // No default route at all is better than one through the LAN or loopback, and the
                // refused router gets no host route either.
                EXPECT_EQ(r.find("default"), std::string::npos) << r;
                EXPECT_EQ(r.find(row.router), std::string::npos) << r;
                EXPECT_NE(log.find(row.log), std::string::npos) << log;
                // The setting holds the neutral address, so code that reads it later does not pick
                // up the refused gateway.
                EXPECT_STREQ(nvram_safe_get("wan_gateway"), "0.0.0.0");
            }
        });
    }
}

// Whatever the caller, a default route that cannot be added is one log
// line, and a gateway on the LAN never becomes the WAN's default route.
TEST(DefaultRoute, FailuresAreLogged)
{
    in_router([] {
        make_veth("vlan2", "isp0");
        make_veth("br0", "lanhost");
        ASSERT_EQ(ifconfig("br0", IFUP, "192.168.1.1", "255.255.255.0"), 0);
        ASSERT_EQ(ifconfig("vlan2", IFUP, "100.64.7.9", "255.255.255.0"), 0);
        router_settings();
        take_log();
        // The interface is up and has an address, so the refusal comes from the check against the
        // LAN and not from the state of the link.
        EXPECT_EQ(wan_default_route("vlan2", "192.168.1.50", 1), -1);
        EXPECT_NE(take_log().find("default route via 192.168.1.50 on vlan2 not added: the gateway overlaps the LAN"),
                  std::string::npos);
        // Without IFUP the link goes down, so an otherwise acceptable gateway cannot be installed.
        ASSERT_EQ(ifconfig("vlan2", 0, nullptr, nullptr), 0);
        EXPECT_EQ(wan_default_route("vlan2", "100.64.7.1", 1), -1);
        // The text stops at the colon because the reason that follows is not the point here; only
        // the line itself is required.
        EXPECT_NE(take_log().find("default route via 100.64.7.1 on vlan2 not added: "), std::string::npos);
        EXPECT_EQ(routes().find("default"), std::string::npos) << routes();
        ASSERT_EQ(ifconfig("vlan2", IFUP, "100.64.7.9", "255.255.255.0"), 0);
        // The same call as the failed one, now with the link up. Its success shows that the state
        // of the link was the only obstacle.
        EXPECT_EQ(wan_default_route("vlan2", "100.64.7.1", 1), 0);
        EXPECT_NE(routes().find("default via 100.64.7.1 dev vlan2"), std::string::npos) << routes();
    });
}

TEST(DhcpcHook, StopDhcpcKillsOnlyTheClient)
{
    in_router([] {
        // A process that is no DHCP client but whose pid stands in the pid file, as happens when a
        // client has died and its number was given out again.
        pid_t other = fork();
        if (other == 0) {
            pause();
            // _exit ends the child here; it must never return into the test and run the rest a
            // second time.
            _exit(0);
        }
        write_file("/var/run/udhcpc.pid", std::to_string(other) + "\n");
        stop_dhcpc();
        // stop_dhcpc therefore has to check what the process is before it sends a signal, not just
        // trust the number in the file.
        EXPECT_EQ(kill(other, 0), 0) << "a process that is no DHCP client was killed";
        // The same with pid 1. Nothing is asserted after this call; the test only has to get past
        // it.
        write_file("/var/run/udhcpc.pid", "1\n");
        stop_dhcpc();
        // The child would otherwise sleep in pause for good, and without the waitpid it would
        // remain as a zombie.
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
    });
}

} // namespace
