// Addresses, DNS files, board facts, lamps, pins, the change marker, the
// system log and crash reports. Tests that write fixed paths (/tmp, /dev,
// /sys/class) run in a forked child with a private mount namespace.
#include "nvram.h"
#include "settings.h"
#include "utils.h"
#include "support/private_store.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Tests small helpers by comparing their results, the files they write and the lines they log with
// literal values. Tests that need the store or fixed paths hand a lambda to isolated(), which runs
// it in a forked child over fresh tmpfs mounts; the child's exit status carries failures back.
// There set_all() changes settings, a helper runs, and slurp() reads back its file, or drain()
// collects what reached the socket that fake_syslog() bound. Steps within one child share its
// store and files, so many rely on what earlier steps left behind.
std::string slurp(const std::string &path)
{
    std::string s;
    // The marker keeps a file that cannot be read apart from an empty one; the resolver test
    // expects an existing but empty /tmp/resolv.dnsmasq.
    if (read_file(path.c_str(), s) < 0)
        return "<missing>";
    return s;
}

// body runs in a child with tmpfs over /tmp and over each extra directory;
// the settings store lives in that /tmp too.
void isolated(const std::vector<const char *> &tmpfs_dirs, const std::function<void()> &body)
{
    with_private_tmp(
        [&] {
            // Set in the child, so the test program's own environment stays as it was, and after
            // the mounts, so both paths lie on the new tmpfs.
            setenv("NVRAM_LIVE_DIR", "/tmp/nvram", 1);
            setenv("NVRAM_PERSIST_DIR", "/tmp/nvram_persist", 1);
            body();
        },
        tmpfs_dirs);
}

void set_all(const std::vector<std::pair<const char *, const char *>> &kv)
{
    for (const auto &p : kv) {
        // A null value removes the setting, while "" stores an empty one; the tables below use
        // both.
        if (p.second)
            nvram_set(p.first, p.second);
        else
            nvram_unset(p.first);
    }
}

TEST(Addresses, ParsersAndFormats)
{
    struct {
        const char *mask;
        int len;
    } masks[] = {{"255.255.255.0", 24}, {"255.255.255.255", 32}, {"0.0.0.0", 0}, {"255.128.0.0", 9},
                 {"255.0.255.0", -1}, {"255.255.255.1", -1}, {"junk", -1}, {"", -1}};
    for (const auto &m : masks)
        EXPECT_EQ(getmask(m.mask), m.len) << m.mask;

    struct {
        const char *text;
        int ok;
        const char *addr, *mask;
    } cidrs[] = {
        {"192.168.1.7/24", 0, "192.168.1.7", "255.255.255.0"},
        {"10.0.0.1/255.0.0.0", 0, "10.0.0.1", "255.0.0.0"},
        {"10.0.0.1", 0, "10.0.0.1", "255.255.255.255"},
        {"10.0.0.1/0", 0, "10.0.0.1", "0.0.0.0"},
        {"10.0.0.1/33", -1, nullptr, nullptr},
        {"10.0.0.1/", -1, nullptr, nullptr},
        {"10.0.0.1/2x", -1, nullptr, nullptr},
        {"10.0.0/8", -1, nullptr, nullptr},
        {"", -1, nullptr, nullptr},
    };
    for (const auto &c : cidrs) {
        struct in_addr a = {0x01010101}, m = {0x02020202};
        EXPECT_EQ(inet_cidr_to_addr(c.text, &a, &m), c.ok) << c.text;
        char at[INET_ADDRSTRLEN], mt[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, at, sizeof at);
        inet_ntop(AF_INET, &m, mt, sizeof mt);
        EXPECT_STREQ(at, c.addr ? c.addr : "1.1.1.1") << c.text;
        EXPECT_STREQ(mt, c.mask ? c.mask : "2.2.2.2") << c.text;
    }
    struct in_addr a, m;
    ASSERT_EQ(inet_cidr_to_addr("192.168.5.77/26", &a, &m), 0);
    EXPECT_EQ(inet_addr_to_cidr(inet_netaddr_of(a, m), m), "192.168.5.64/26");
    struct in_addr b = inet_bcastaddr_of(inet_netaddr_of(a, m), m);
    EXPECT_STREQ(inet_ntoa(b), "192.168.5.127");
    std::string bc;
    EXPECT_EQ(get_broadcast("192.168.1.1", "255.255.255.0", bc), 0);
    EXPECT_EQ(bc, "192.168.1.255");
    EXPECT_EQ(get_broadcast("192.168.1.1", "bad", bc), -1);

    struct {
        const char *text;
        int v4, v6, host, domain;
    } names[] = {
        {"192.168.1.1", 1, 0, 0, 1},      {"1.2.3", 0, 0, 0, 1},          {"::1", 0, 1, 0, 0},
        {"2001:db8::1", 0, 1, 0, 0},      {"router", 0, 0, 1, 1},         {"my-router1", 0, 0, 1, 1},
        {"-router", 0, 0, 0, 0},          {"router-", 0, 0, 0, 0},        {"a.b", 0, 0, 0, 1},
        {"example.org.", 0, 0, 0, 1},     {"a..b", 0, 0, 0, 0},           {".a", 0, 0, 0, 0},
        {"x y", 0, 0, 0, 0},              {"a;b", 0, 0, 0, 0},            {"", 0, 0, 0, 0},
        {"under_score", 0, 0, 0, 0},      {"1.2.3.4\n", 0, 0, 0, 0},
    };
    for (const auto &n : names) {
        EXPECT_EQ(valid_ipv4(n.text), n.v4) << n.text;
        EXPECT_EQ(valid_ipv6(n.text), n.v6) << n.text;
        EXPECT_EQ(valid_hostname(n.text), n.host) << n.text;
        EXPECT_EQ(valid_domain(n.text), n.domain) << n.text;
    }
    std::string label63(63, 'a'), label64(64, 'a');
    EXPECT_TRUE(valid_hostname(label63.c_str()));
    EXPECT_FALSE(valid_hostname(label64.c_str()));
    std::string long_domain;
    for (int i = 0; i < 4; i++)
        long_domain += label63 + ".";
    // Four labels of 63 with their dots make 256, less the last dot 255. Cut to 253, the text is 3
    // * 64 + 61 characters, so every label stays within 63 and only the total length decides the
    // two results.
    long_domain.pop_back(); // 255 characters
    EXPECT_FALSE(valid_domain(long_domain.c_str()));
    EXPECT_TRUE(valid_domain(long_domain.substr(0, 253).c_str()));

    struct {
        const char *text;
        int ok;
    } macs[] = {{"00:11:22:aa:BB:cc", 1}, {"00:11:22:aa:bb", 0}, {"00:11:22:aa:bb:cc:dd", 0},
                {"00-11-22-aa-bb-cc", 0}, {"0:11:22:aa:bb:cc", 0}, {"00:11:22:aa:bb:cg", 0}, {"", 0}};
    for (const auto &c : macs) {
        // This parser returns 1 for success, unlike inet_cidr_to_addr() with its 0. The nines show
        // that a rejected text leaves the buffer alone: one that starts with a good "00" would
        // otherwise have put 0 in the first byte.
        unsigned char bytes[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(ether_atoe(c.text, bytes), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(ether_etoa(bytes), "00:11:22:AA:BB:CC");
        else
            EXPECT_EQ(bytes[0], 9) << "bytes changed for " << c.text;
    }
    // Adding one carries through two full bytes, 33:FF:FF to 34:00:00, and subtracting one borrows
    // back the same way. Text that is no MAC address is left as it was.
    std::string mac = "00:11:22:33:FF:FF";
    EXPECT_EQ(MAC_ADD(mac), 0);
    EXPECT_EQ(mac, "00:11:22:34:00:00");
    EXPECT_EQ(MAC_SUB(mac), 0);
    EXPECT_EQ(mac, "00:11:22:33:FF:FF");
    mac = "nomac";
    EXPECT_EQ(MAC_ADD(mac), -1);
    EXPECT_EQ(mac, "nomac");

    // The second argument replaces the last octet; 300 does not fit in one, so the first address
    // comes back unchanged.
    EXPECT_EQ(get_complete_ip("192.168.1.10", "20"), "192.168.1.20");
    EXPECT_EQ(get_complete_ip("192.168.1.10", "300"), "192.168.1.10");
    EXPECT_EQ(get_single_ip("10.20.30.40", 3), 40);
    EXPECT_EQ(get_single_ip("10.20.30.40", 0), 10);
    // Octet 0 is there, yet the result is -1: the whole address has to be valid before a part of
    // it is given out.
    EXPECT_EQ(get_single_ip("10.20.30", 0), -1);
    std::string buf;
    // The value runs from the end of the marker to the next $ or, as in the second case, to the
    // end of the text. The last argument is the answer when the marker is absent.
    EXPECT_STREQ(find_match_pattern(buf, "$NAME:web$STAT:1$IF:br0 eth1$", "$IF:", ""), "br0 eth1");
    EXPECT_STREQ(find_match_pattern(buf, "$NAME:web$STAT:2", "$STAT:", ""), "2");
    EXPECT_STREQ(find_match_pattern(buf, "$NAME:web", "$IF:", "Any"), "Any");

    // Linux keeps interface names in 16 bytes including the final null, so the 15-letter name
    // passes and the 16-letter one fails.
    struct {
        const char *name;
        int ok;
    } ifnames[] = {{"eth0", 1}, {"wlan0.1", 1}, {"br0:1", 1}, {"abcdefghijklmno", 1}, {"abcdefghijklmnop", 0},
                   {"", 0},     {"a/b", 0},     {"a b", 0},   {"a\nb", 0},            {".", 0}, {"..", 0}};
    for (const auto &c : ifnames)
        EXPECT_EQ(valid_ifname(c.name), c.ok) << c.name;
    EXPECT_TRUE(strhas("a bb c", "bb"));
    EXPECT_FALSE(strhas("a bb c", "b"));
    std::string list;
    strspcattach(list, "x");
    strspcattach(list, "y");
    EXPECT_EQ(list, "x y");
}

TEST(Addresses, WanFaceAndRouterAddresses)
{
    isolated({}, [] {
        struct Case {
            std::vector<std::pair<const char *, const char *>> settings;
            const char *face, *wan_ip;
            int active, gateway;
        } cases[] = {
            {{{"wan_proto", "dhcp"}, {"wan_ifname", "vlan2"}, {"wan_ipaddr", "198.51.100.7"}}, "vlan2", "198.51.100.7", 1, 1},
            {{{"wan_proto", "static"}, {"wan_ifname", "eth1"}, {"wan_ipaddr", "0.0.0.0"}}, "eth1", "0.0.0.0", 0, 1},
            {{{"wan_proto", "dhcp"}, {"wan_ifname", "vlan2"}, {"wan_ipaddr", nullptr}, {"wlan0_mode", "sta"}}, "wlan0", "0.0.0.0", 0, 1},
            {{{"wan_proto", "pppoe"}, {"wlan0_mode", "ap"}, {"pppd_pppifname", ""}, {"pppoe_ifname", ""}}, "ppp0", "0.0.0.0", 0, 1},
            {{{"wan_proto", "pppoe"}, {"pppoe_ifname", "ppp1"}, {"wan_ipaddr", "203.0.113.9"}}, "ppp1", "203.0.113.9", 1, 1},
            {{{"wan_proto", "pptp"}, {"pppd_pppifname", "ppp3"}, {"pptp_get_ip", "10.8.0.2"}}, "ppp3", "10.8.0.2", 1, 1},
            {{{"wan_proto", "l2tp"}, {"pppd_pppifname", "bad name"}, {"l2tp_get_ip", ""}}, "ppp0", "0.0.0.0", 0, 1},
            {{{"wan_proto", "disabled"}, {"wan_ipaddr", "198.51.100.7"}}, "br0", "0.0.0.0", 0, 0},
            {{{"wan_proto", "dhcp"}, {"wan_ifname", "vlan2"}, {"wan_ipaddr", "198.51.100.7"}, {"wk_mode", "router"}}, "vlan2", "198.51.100.7", 1, 0},
        };
        for (const auto &c : cases) {
            set_all({{"wlan0_mode", nullptr}, {"pppd_pppifname", nullptr}, {"pppoe_ifname", nullptr}, {"wk_mode", nullptr}});
            set_all(c.settings);
            std::string buf;
            SCOPED_TRACE(nvram_safe_get("wan_proto"));
            EXPECT_STREQ(safe_get_wan_face(buf), c.face);
            EXPECT_STREQ(get_wan_ipaddr(), c.wan_ip);
            EXPECT_EQ(wanactive(get_wan_ipaddr()), c.active);
            EXPECT_EQ(has_gateway(), c.gateway);
        }
        set_all({{"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}, {"lan_dhcpaddr", nullptr}});
        EXPECT_STREQ(get_lan_ipaddr(), "192.168.1.1");
        EXPECT_STREQ(get_lan_netmask(), "255.255.255.0");
        // The leased address and mask take the place of the static pair. It is lan_dhcpaddr that
        // decides: once it is unset, lan_netmask counts again below, although lan_dhcpmask still
        // holds 255.0.0.0.
        set_all({{"lan_dhcpaddr", "10.0.0.5"}, {"lan_dhcpmask", "255.0.0.0"}});
        EXPECT_STREQ(get_lan_ipaddr(), "10.0.0.5");
        EXPECT_STREQ(get_lan_netmask(), "255.0.0.0");
        set_all({{"lan_dhcpaddr", nullptr}, {"lan_ipaddr", nullptr}});
        EXPECT_STREQ(get_lan_ipaddr(), "0.0.0.0");
        set_all({{"lan_netmask", "255.0.255.0"}});
        EXPECT_STREQ(get_lan_netmask(), "255.255.255.0") << "a mask with holes: the factory mask";
        set_all({{"lan_ipaddr", "192.168.1.1\nplugin /tmp/x.so"}});
        EXPECT_STREQ(get_lan_ipaddr(), "0.0.0.0") << "no address: nothing of it reaches a file";

        // wlan1 is set to sta, but its net mode is disabled, so getSTA() finds no station and
        // returns null until the net mode changes.
        set_all({{"wlan0_mode", "wet"}, {"wlan1_mode", "sta"}, {"wlan1_net_mode", "disabled"}});
        EXPECT_STREQ(getWET(), "wlan0");
        EXPECT_EQ(getSTA(), nullptr);
        set_all({{"wlan1_net_mode", "mixed"}});
        EXPECT_STREQ(getSTA(), "wlan1");
    });
}

TEST(Dns, ResolverFilesAndLists)
{
    isolated({}, [] {
        set_all({{"wan_dns", "9.9.9.9 bad.name 1.1.1.1"},
                 // Addresses of no single server: the queries would go to every host of the WAN link.
                 {"wan_get_dns", "198.51.100.53 1.1.1.1\nnameserver 6.6.6.6 8.8.8.8;reboot 2001:db8::53 224.0.0.1 "
                                 "239.1.2.3 255.255.255.255 0.0.0.0"},
                 {"lan_dhcpdns", ""},
                 {"ipv6_enable", "1"},
                 {"ipv6_get_dns", "2001:db8::1 fe80::1%eth0 ff02::1 ::"},
                 {"wan_domain", ""},
                 {"wan_get_domain", "isp.example"},
                 {"openvpn_get_dns", nullptr}});
        ASSERT_EQ(dns_to_resolv(), 0);
        const char *servers = "nameserver 9.9.9.9\nnameserver 1.1.1.1\nnameserver 198.51.100.53\n"
                              "nameserver 6.6.6.6\nnameserver 2001:db8::53\nnameserver 2001:db8::1\n";
        EXPECT_EQ(slurp("/tmp/resolv.conf"), std::string("search isp.example\n") + servers);
        EXPECT_EQ(slurp("/tmp/resolv.dnsmasq"), servers);

        // Selector 0 gives the IPv4 servers, 2 the IPv6 ones and 1 both, each in the order of the
        // file.
        struct {
            int selector;
            std::vector<std::string> ips;
        } sel[] = {
            {0, {"9.9.9.9", "1.1.1.1", "198.51.100.53", "6.6.6.6"}},
            {1, {"9.9.9.9", "1.1.1.1", "198.51.100.53", "6.6.6.6", "2001:db8::53", "2001:db8::1"}},
            {2, {"2001:db8::53", "2001:db8::1"}},
        };
        for (const auto &s : sel) {
            // The caller owns the returned list and hands it to free_dns_list(), also when the
            // list is empty.
            dns_lists *l = get_dns_list(s.selector);
            ASSERT_NE(l, nullptr);
            std::vector<std::string> got;
            for (int i = 0; i < l->num_servers; i++) {
                got.push_back(l->dns_server[i].ip);
                EXPECT_EQ(l->dns_server[i].port, 53);
                EXPECT_EQ(l->dns_server[i].ipv6, l->dns_server[i].ip.find(':') != std::string::npos);
            }
            EXPECT_EQ(got, s.ips) << "selector " << s.selector;
            free_dns_list(l);
        }
        // The call is itself the check: a crash on null would end the child by a signal, which
        // in_child() reports as a failure.
        free_dns_list(nullptr);

        // Only the user's servers; a VPN's pushed servers feed the DNS
        // server while the router itself keeps the ISP's.
        set_all({{"ignore_wan_dns", "1"}, {"ipv6_enable", "0"}, {"openvpn_get_dns", "10.8.0.1"},
                 {"wan_domain", "bad domain\nnameserver 6.6.6.6"}, {"wan_get_domain", ""}});
        // wan_dns still holds its value from the first step, hence the same two servers. The
        // broken wan_domain and the empty wan_get_domain leave no search line at all.
        ASSERT_EQ(dns_to_resolv(), 0);
        EXPECT_EQ(slurp("/tmp/resolv.conf"), "nameserver 9.9.9.9\nnameserver 1.1.1.1\n");
        EXPECT_EQ(slurp("/tmp/resolv.dnsmasq"), "nameserver 10.8.0.1\n");

        // Nothing known: the router asks its own DNS server; dnsmasq gets no
        // upstream line (never itself).
        set_all({{"wan_dns", ""}, {"openvpn_get_dns", ""}, {"wan_domain", ""}});
        ASSERT_EQ(dns_to_resolv(), 0);
        EXPECT_EQ(slurp("/tmp/resolv.conf"), "nameserver 127.0.0.1\n");
        EXPECT_EQ(slurp("/tmp/resolv.dnsmasq"), "");
        // The loopback fallback is written to the file only; the list itself stays empty, though
        // not null.
        dns_lists *l = get_dns_list(1);
        EXPECT_EQ(l->num_servers, 0);
        free_dns_list(l);
    });
}

TEST(Board, BrandTimezoneConfigAndAction)
{
    isolated({}, [] {
        set_all({{"router_brand_override", nullptr}, {"router_brand", nullptr}});
        EXPECT_EQ(getRouterBrand(), ROUTER_BOARD_GENERIC);
        nvram_set("router_brand", "58391");
        EXPECT_EQ(getRouterBrand(), 58391);
        nvram_set("router_brand_override", "1093900");
        EXPECT_EQ(getRouterBrand(), 1093900);
        // The override wins only as a whole number. "12abc" is not read as 12 but ignored, and
        // router_brand counts again.
        nvram_set("router_brand_override", "12abc");
        EXPECT_EQ(getRouterBrand(), 58391);

        struct {
            const char *setting, *rule;
        } zones[] = {
            {"CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3"},
            {"", "UTC0"},
            {"EST5EDT\nrm -rf /", "UTC0"},
            {"../../../etc/passwd/x", "UTC0"},
            {"No/Such_Zone", "UTC0"},
        };
        // A bad zone is no error: the call still returns 0 and falls back to UTC0. The file and
        // the TZ variable have to agree, though only the file ends in a line break.
        for (const auto &z : zones) {
            nvram_set("time_zone", z.setting);
            EXPECT_EQ(update_timezone(), 0);
            EXPECT_EQ(slurp("/tmp/TZ"), std::string(z.rule) + "\n") << z.setting;
            EXPECT_STREQ(getenv("TZ"), z.rule);
        }
        // Checked only where the host has the zone database, which stays visible because just /tmp
        // is covered here. The zone name has to come out as its POSIX rule.
        if (f_exists("/usr/share/zoneinfo/Europe/Berlin")) {
            nvram_set("time_zone", "Europe/Berlin");
            update_timezone();
            EXPECT_EQ(slurp("/tmp/TZ"), "CET-1CEST,M3.5.0,M10.5.0/3\n");
        }

        std::string buf;
        EXPECT_STREQ(getdefaultconfig("dnsmasq", buf, "dnsmasq.conf"), "/tmp/dnsmasq.conf");
        // The directory part of the name is dropped, so the result stays directly under /tmp.
        EXPECT_STREQ(getdefaultconfig("snmp", buf, "../snmpd.conf"), "/tmp/snmpd.conf");

        EXPECT_EQ(check_action(), 0);
        EXPECT_EQ(set_action(), 0);
        EXPECT_EQ(check_action(), 1);
        EXPECT_EQ(clear_action(), 0);
        EXPECT_EQ(check_action(), 0);
        // A holder that died leaves a stale mark: it counts as none.
        pid_t dead = fork();
        if (dead == 0)
            _exit(0);
        // The child has to be reaped before the check: until then it is a zombie and its pid still
        // belongs to a process.
        waitpid(dead, nullptr, 0);
        write_file(ACTION_FILE, std::to_string(dead) + "\n");
        EXPECT_EQ(check_action(), 0);
        write_file(ACTION_FILE, "garbage\n");
        EXPECT_EQ(check_action(), 0);
        // A live other holder is not ours to clear.
        write_file(ACTION_FILE, std::to_string(getppid()) + "\n");
        // The parent is the test program, which is waiting for this child in in_child(), so its
        // pid is sure to be alive.
        EXPECT_EQ(check_action(), 1);
        EXPECT_EQ(clear_action(), -1);
        EXPECT_TRUE(f_exists(ACTION_FILE));
    });
}

TEST(Board, LampsAndPins)
{
    isolated({"/sys/class"}, [] {
        mkdir("/sys/class/leds", 0755);
        mkdir("/sys/class/gpio", 0755);
        // Plain files play the sysfs attributes, so slurp() shows exactly what was last written.
        // The lamp called power gets no max_brightness file; "on" must then write 1, whereas wan
        // gets its maximum of 255.
        auto lamp = [](const char *name, const char *max) {
            std::string dir = std::string("/sys/class/leds/") + name;
            mkdir(dir.c_str(), 0755);
            write_file((dir + "/brightness").c_str(), "0\n");
            if (max)
                write_file((dir + "/max_brightness").c_str(), max);
        };
        lamp("wan", "255\n");
        lamp("power", nullptr);
        lamp("white:wlan2g", "1\n");
        nvram_unset("router_brand_override");
        nvram_unset("router_brand");
        EXPECT_EQ(led_control(LED_CONNECTED, LED_ON), 0);
        EXPECT_EQ(slurp("/sys/class/leds/wan/brightness"), "255");
        EXPECT_EQ(led_control(LED_CONNECTED, LED_OFF), 0);
        EXPECT_EQ(slurp("/sys/class/leds/wan/brightness"), "0");
        EXPECT_EQ(led_control(LED_POWER, LED_ON), 0);
        EXPECT_EQ(slurp("/sys/class/leds/power/brightness"), "1");
        EXPECT_EQ(led_control(LED_DIAG, LED_ON), -1) << "absent lamp";
        EXPECT_EQ(led_control(7, LED_ON), -1) << "unmapped lamp";
        nvram_set("router_brand_override", "1093900");
        EXPECT_EQ(led_control(LED_WLAN0, LED_ON), 0);
        EXPECT_EQ(slurp("/sys/class/leds/white:wlan2g/brightness"), "1");
        // The wan directory still exists, so the -1 comes from this board's own lamp table and not
        // from a missing file.
        EXPECT_EQ(led_control(LED_CONNECTED, LED_ON), -1) << "switch-driven on this board";
        nvram_unset("router_brand_override");

        mkdir("/sys/class/gpio/gpio5", 0755);
        write_file("/sys/class/gpio/gpio5/value", "0\n");
        write_file("/sys/class/gpio/gpio5/direction", "in\n");
        EXPECT_EQ(get_gpio(5), 0);
        EXPECT_EQ(set_gpio(5, 1), 0);
        // For an input pin, the word "high" written to direction makes it an output and sets its
        // level in one step, so it never drives the wrong level in between. A pin that is already
        // an output has its value file written instead.
        EXPECT_EQ(slurp("/sys/class/gpio/gpio5/direction"), "high");
        write_file("/sys/class/gpio/gpio5/direction", "out\n");
        EXPECT_EQ(set_gpio(5, 0), 0);
        // The file held "0" with a line break before; its absence now shows that the value was
        // really written.
        EXPECT_EQ(slurp("/sys/class/gpio/gpio5/value"), "0");
        write_file("/sys/class/gpio/gpio5/value", "1\n");
        EXPECT_EQ(get_gpio(5), 1);
        // A missing pin is exported first.
        write_file("/sys/class/gpio/export", "");
        // The export file is a plain one here, so no gpio9 directory appears and the read still
        // fails. What counts is that the pin number was written.
        EXPECT_EQ(get_gpio(9), -1);
        EXPECT_EQ(slurp("/sys/class/gpio/export"), "9");
    });
}

// A datagram socket at /dev/log (on a private /dev) standing for syslogd.
int fake_syslog(void)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, "/dev/log");
    // bind() creates the name /dev/log and fails if it is taken, so this needs the empty /dev that
    // isolated({"/dev"}) mounts. It also has to run before the first line is logged, or that line
    // has no receiver.
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0)
        return -1;
    return fd;
}

std::string drain(int fd)
{
    std::string all;
    char buf[2048];
    ssize_t n;
    // Each recv() takes one datagram, that is one log line, and MSG_DONTWAIT ends the loop once
    // the queue is empty instead of blocking. Lines read are gone, so a second call returns only
    // newer ones.
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        all.append(buf, (size_t)n);
        all += '\n';
    }
    return all;
}

// One line per bad value, and a value holding line breaks cannot pass for
// the report of another setting and silence it.
TEST(Log, BadSettingReportedOnceAndNeverHiddenByAnother)
{
    isolated({"/dev"}, [] {
        int fd = fake_syslog();
        ASSERT_GE(fd, 0);
        setting_log_reset();
        // The tail of this value spells the name and the value of the next setting. If past
        // reports were remembered as joined lines, t_b with "bad" would seem to have been reported
        // already.
        nvram_set("t_a", "1\nv\nt_b\nbad");
        nvram_set("t_b", "bad");
        EXPECT_EQ(setting_port("t_a", 7), 7);
        EXPECT_EQ(setting_port("t_b", 7), 7);
        EXPECT_EQ(setting_port("t_b", 7), 7);
        std::string log = drain(fd);
        auto count = [&](const std::string &what) {
            size_t n = 0;
            for (size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1))
                n++;
            return n;
        };
        EXPECT_EQ(count("malformed setting t_a ignored"), 1u) << log;
        EXPECT_EQ(count("malformed setting t_b ignored"), 1u) << log;
        // another bad value of the same setting is reported again
        nvram_set("t_b", "worse");
        // What is remembered is the setting together with its value, so a new bad value brings
        // exactly one more line.
        EXPECT_EQ(setting_port("t_b", 7), 7);
        log = drain(fd);
        EXPECT_EQ(count("malformed setting t_b ignored"), 1u) << log;
    });
}

TEST(Log, LinesCarryTagAndDebugClasses)
{
    isolated({"/dev"}, [] {
        int fd = fake_syslog();
        ASSERT_GE(fd, 0);
        yl_loginfo("dnsmasq", "daemon %s", "started");
        yl_logstart("ddns", 0);
        yl_logstart("ddns", 3);
        // The setting is a bit mask: 4 is 1 << 2, so class 2 is logged and class 1 is not.
        nvram_set("debug_classes", "4");
        yl_debug(2, "trace %d\n", 2);
        yl_debug(1, "hidden\n");
        // The word after --password has to be logged as ***, while the command and the option name
        // stay readable.
        const char *argv[] = {"true", "--password", "hunter2", nullptr};
        _log_evalpid(argv, nullptr, 0, nullptr);
        std::string log = drain(fd);
        // The number is facility * 8 + severity: daemon is 3 and info 6, so 3 * 8 + 6 = 30; debug
        // is 7 and gives 31.
        EXPECT_NE(log.find("<30>"), std::string::npos) << log; // daemon.info
        EXPECT_NE(log.find("dnsmasq: daemon started"), std::string::npos) << log;
        EXPECT_NE(log.find("ddns: daemon successfully started"), std::string::npos) << log;
        EXPECT_NE(log.find("ddns: daemon failed to start (status 3)"), std::string::npos) << log;
        EXPECT_NE(log.find("<31>"), std::string::npos) << log; // daemon.debug
        EXPECT_NE(log.find("service: trace 2"), std::string::npos) << log;
        EXPECT_EQ(log.find("hidden"), std::string::npos) << log;
        EXPECT_NE(log.find("true: true --password ***"), std::string::npos) << log;
        EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;

        // A syslogd that does not read fills its socket: logging goes on
        // (lines are dropped, nothing hangs) and recovers once it reads.
        for (int i = 0; i < 40; i++)
            yl_loginfo("flood", "line %d", i);
        log = drain(fd);
        EXPECT_NE(log.find("flood: line 0"), std::string::npos) << log;
        EXPECT_EQ(log.find("flood: line 39"), std::string::npos) << log;
        yl_loginfo("flood", "after");
        EXPECT_NE(drain(fd).find("flood: after"), std::string::npos);
    });
}

// A real fault, also under the sanitizers (which would report it first).
// The compiler must not see that the pointer is null: at -O2 a store
// through a known null pointer becomes a trap instruction (SIGILL), so the
// pointer goes through an empty asm that it cannot look into.
__attribute__((noinline, no_sanitize("undefined", "address"))) void store_to_null(void)
{
    int *nowhere = nullptr;
    asm volatile("" : "+r"(nowhere));
    *(volatile int *)nowhere = 1;
}

TEST(Crash, FatalSignalLogsStepAndBacktrace)
{
    if (TAVREL_EMULATED)
        GTEST_SKIP() << "qemu-user delivers faults of emulated code its own way and cannot unwind them";
    isolated({"/dev"}, [] {
        int fd = fake_syslog();
        ASSERT_GE(fd, 0);
        // The crash happens in a further child, so that this process survives it and can read the
        // log from the socket.
        pid_t pid = fork();
        if (pid == 0) {
            char name[] = "/sbin/dhcpc";
            char *argv[] = {name, nullptr};
            airbag_init(1, argv, environ);
            // The longer text goes first on purpose: its last word is "replaced", so any tail left
            // behind by the shorter step would show up in the log and fail the last check of this
            // part.
            airbag_setpostinfo("a much longer step text that is replaced");
            airbag_setpostinfo("dhcpc bound");
            store_to_null();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Reporting must not swallow the fault: the process still has to die of SIGSEGV, so that
        // its parent sees a crash. Had the store gone through, _exit(0) would fail this check.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "must die of the signal";
        std::string log = drain(fd);
        // The tag is the last part of the program's path, so /sbin/dhcpc becomes dhcpc. Signal 11
        // is SIGSEGV, and the address is that of the null pointer.
        std::string head = "dhcpc[" + std::to_string(pid) + "]: crashed with signal 11 at address 0x0, step: dhcpc bound";
        EXPECT_NE(log.find(head), std::string::npos) << log;
        EXPECT_NE(log.find("backtrace #0: "), std::string::npos) << log;
        // Frame 2 shows that the backtrace goes at least three frames deep and does not stop at
        // the first.
        EXPECT_NE(log.find("backtrace #2: "), std::string::npos) << log;
        EXPECT_EQ(log.find("replaced"), std::string::npos) << log;

        // A fatal signal sent by another process names the sender.
        pid = fork();
        if (pid == 0) {
            char name[] = "service";
            char *argv[] = {name, nullptr};
            airbag_init(1, argv, environ);
            airbag_setpostinfo("");
            raise(SIGABRT);
            _exit(0);
        }
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
        log = drain(fd);
        // raise() sends the signal from the process itself, so the sender named is its own pid.
        // Signal 6 is SIGABRT, and the empty step text is shown as "(none)".
        head = "service[" + std::to_string(pid) + "]: crashed with signal 6 sent by pid " + std::to_string(pid) + ", step: (none)";
        EXPECT_NE(log.find(head), std::string::npos) << log;
    });
}

} // namespace
