// WAN start by protocol, completion and teardown, in a throwaway router.
#include "nvram.h"
#include "service.h"
#include "utils.h"
#include "wan.h"
#include "wan_testns.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

using namespace wantest;

namespace {

// The vector as the program gets it: the log's secret marker is dropped.
std::string joined(const std::vector<std::string> &v)
{
    // Joining with blanks loses the word limits: the single argument "MSFT 5.0" reads like two.
    // Tests that depend on the limits look at the running client's command line with another
    // separator.
    std::string out;
    for (const std::string &a : v)
        if (a != EVAL_SECRET)
            out += (out.empty() ? "" : " ") + a;
    return out;
}

std::string fixture(const char *name)
{
    std::string s;
    // The last path component is cut off, so tests/unit/wan_start.cpp leads to
    // tests/unit/../fixtures/wan/ and the name.
    std::string here = __FILE__;
    read_file((here.substr(0, here.rfind('/')) + "/../fixtures/wan/" + name).c_str(), s);
    return s;
}

// Read before any test enters its private /tmp: the checkout may live there.
const std::string fixture_persist = fixture("options.pppoe.persist");
const std::string fixture_demand = fixture("options.pppoe.demand");

// Writes the pairs in the order given, so a key named twice keeps its later value. Keys not named
// keep what earlier steps stored, which several tests build on.
void set_all(std::initializer_list<std::pair<const char *, const char *>> kv)
{
    for (const auto &p : kv)
        nvram_set(p.first, p.second);
}

// One router serves all the steps, so options set early show up again later: the vendor class and
// the requested address of the second block are still in the dhcp_auth line.
TEST(DhcpClient, ArgumentVector)
{
    in_router([] {
        set_all({{"wan_proto", "dhcp"}, {"lan_ifname", "br0"}});
        const char *base = "udhcpc -i vlan2 -p /var/run/udhcpc.pid -s /tmp/dhcpc -O routes";
        // These two requests follow dhcpc_121: they are there while it is unset and gone when it
        // is "0".
        const char *cl = " -O msstaticroutes -O staticroutes";
        EXPECT_EQ(joined(dhcp_client_argv("vlan2", nullptr, nullptr)), std::string(base) + cl);
        nvram_set("dhcpc_121", "0");
        EXPECT_EQ(joined(dhcp_client_argv("vlan2", nullptr, nullptr)), base);
        // The interface equals lan_ifname here, which adds -B ahead of the route requests.
        EXPECT_EQ(joined(dhcp_client_argv("br0", nullptr, nullptr)),
                  "udhcpc -i br0 -p /var/run/udhcpc.pid -s /tmp/dhcpc -B -O routes");
        // Removed rather than emptied, to return to the unset state in which the extra route
        // requests are made.
        nvram_unset("dhcpc_121");

        // 200 characters go in and 127 come out, so the host name is cut, not dropped.
        std::string longname(200, 'h');
        set_all({{"dhcpc_vendorclass", "MSFT 5.0"}, {"dhcpc_requestip", "10.0.0.9"}, {"wan_hostname", longname.c_str()}});
        EXPECT_EQ(joined(dhcp_client_argv("vlan2", nullptr, nullptr)),
                  std::string(base) + cl + " -V MSFT 5.0 -r 10.0.0.9 -x hostname:" + std::string(127, 'h'));
        // The television client gets none of the main client's options.
        EXPECT_EQ(joined(dhcp_client_argv("eth2.0008", "/var/run/udhcpc_tv.pid", "/tmp/dhcpc_tv")),
                  "udhcpc -i eth2.0008 -p /var/run/udhcpc_tv.pid -s /tmp/dhcpc_tv -O routes" + std::string(cl));

        // The user class is passed as the hex of its characters: "Ab1" becomes 41 62 31. The
        // authentication and the client identifier are already hex and go through as stored.
        set_all({{"wan_proto", "dhcp_auth"}, {"dhcp_authentication", "00aabb"}, {"dhcp_clientid", "01020304"},
                 {"dhcp_userclass", "Ab1"}, {"wan_hostname", "gw"}});
        EXPECT_EQ(joined(dhcp_client_argv("vlan2", nullptr, nullptr)),
                  std::string(base) + cl +
                      " -x 0x5a:00aabb -x 0x3d:01020304 -V MSFT 5.0 -x 0x4d:416231 -r 10.0.0.9 -x hostname:gw");
        // The DHCP authentication is a credential: the logged line hides it.
        std::vector<std::string> v = dhcp_client_argv("vlan2", nullptr, nullptr);
        // The pointers borrow from v, so v must stay alive and unchanged until the line is made.
        // The null at the end is how an argument vector is closed.
        std::vector<const char *> argv;
        for (const std::string &a : v)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        // This vector still holds the EVAL_SECRET marker that joined leaves out, and the marker is
        // what lets the log line be masked.
        std::string line = eval_logline(argv.data());
        EXPECT_EQ(line.find("00aabb"), std::string::npos) << line;
        // The -x stays and just its value turns into ***; the client identifier after it remains
        // readable.
        EXPECT_NE(line.find("-x *** -x 0x3d:01020304"), std::string::npos) << line;
    });
}

// Values udhcpc would refuse to start with (and the WAN with it) are left
// out; the forms it reads stay.
TEST(DhcpClient, UnreadableValuesLeftOut)
{
    // A DHCP option stores its length in one byte, so 256 characters cannot fit in a single one.
    // The string is named because the row below keeps a pointer into it.
    const std::string long_class(256, 'u');
    // A row names either text that must appear or text that must not; the null side is not
    // checked. Client identifiers may be plain hex or pairs split by colons, and keep their case;
    // a blank or a colon at the end rules them out.
    const struct {
        const char *key, *value, *kept, *absent;
    } rows[] = {
        {"dhcpc_requestip", "junk", nullptr, " -r "},
        {"dhcpc_requestip", "10.0.0.9 -q", nullptr, " -r "},
        {"dhcp_clientid", "client-7", nullptr, "0x3d:"},
        {"dhcp_clientid", "01 02", nullptr, "0x3d:"},
        {"dhcp_clientid", "01:02:", nullptr, "0x3d:"},
        {"dhcp_clientid", "01:0a:FF", " -x 0x3d:01:0a:FF", nullptr},
        {"dhcp_clientid", "010aff", " -x 0x3d:010aff", nullptr},
        {"dhcp_authentication", "zz", nullptr, "0x5a:"},
        {"dhcp_userclass", long_class.c_str(), nullptr, "0x4d:"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.key) + "=" + row.value);
        // A new router for each row, so a value set by one row cannot be present in the next.
        in_router([&] {
            set_all({{"wan_proto", "dhcp_auth"}, {"lan_ifname", "br0"}, {row.key, row.value}});
            std::string line = joined(dhcp_client_argv("vlan2", nullptr, nullptr));
            if (row.kept) {
                EXPECT_NE(line.find(row.kept), std::string::npos) << line;
            }
            if (row.absent) {
                EXPECT_EQ(line.find(row.absent), std::string::npos) << line;
            }
        });
    }
}

// PPPoE is capped at 1492, the 1500 bytes of Ethernet less 8 of PPPoE and PPP header, and has the
// manual MTU switched on. A manual value below the floor is raised: 500 to 576 for pppoe, 1000 to
// 1200 for pptp. With the switch off, dhcp gives 1500 whatever is stored and l2tp gives 1460.
TEST(WanStart, MtuCorrection)
{
    struct Case {
        const char *proto, *enable, *mtu, *enable_after;
        int result;
    } cases[] = {
        {"pppoe", "0", "1500", "1", 1492}, {"pppoe", "1", "1600", "1", 1492}, {"pppoe", "1", "500", "1", 576},
        {"pppoe_dual", "1", "1400", "1", 1400}, {"pptp", "1", "1000", "1", 1200}, {"l2tp", "0", "1500", "0", 1460},
        {"dhcp", "0", "1400", "0", 1500}, {"static", "1", "400", "1", 576}, {"dhcp", "1", "1400", "1", 1400},
    };
    in_router([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.proto) + " " + c.enable + " " + c.mtu);
            // wan_mtu_fix writes both settings back, so each case has to set both again.
            set_all({{"mtu_enable", c.enable}, {"wan_mtu", c.mtu}});
            EXPECT_EQ(wan_mtu_fix(c.proto), c.result);
            // The returned value and the stored one must agree, since later readers take the MTU
            // from the setting.
            EXPECT_EQ(nvram_geti("wan_mtu"), c.result);
            EXPECT_STREQ(nvram_safe_get("mtu_enable"), c.enable_after);
        }
    });
}

TEST(PppOptions, PppoeFiles)
{
    in_router([] {
        // Persistent link, factory-like settings.
        set_all({{"ppp_username", "user@isp"}, {"ppp_passwd", "secret"}, {"ppp_idletime", "5"}, {"mtu_enable", "1"},
                 {"wan_mtu", "1492"}});
        // The whole text is compared, so a change in the order or spacing of the options needs the
        // fixture changed with it.
        EXPECT_EQ(pppoe_options_text("vlan2"), fixture_persist);

        // Dial on demand with every option: idle 5 minutes gives idle 300
        // and an echo interval of 600.
        set_all({{"ppp_demand", "1"}, {"pppoe_service", "fast"}, {"pppoe_host_uniq", "0a0b"}, {"ppp_compression", "1"},
                 {"ppp_mppe", "mppe required,stateless"}, {"ppp_mlppp", "1"}, {"ppp_asyncmap", "1"}, {"mtu_enable", "0"},
                 {"pppoe_ppp_mtu", "1480"}, {"pppoe_ppp_mru", "0"}, {"ppp_debug", "1"}, {"ipv6_enable", "1"}});
        // The user name, password and idle time still come from the first block; the list above
        // adds to them and overrides mtu_enable.
        EXPECT_EQ(pppoe_options_text("eth2.0007"), fixture_demand);
    });
}

TEST(PppOptions, ValuesStayInTheirWord)
{
    // Each value is wrapped in double quotes with inner ones escaped, so a blank or a quote cannot
    // end the field early.
    EXPECT_EQ(ppp_secrets_text("u\"1", "p w"), "\"u\\\"1\" * \"p w\" *\n");

    // Both spellings of the option pass, but each word has to be a known one: "mppe" with nothing
    // after it is refused, and so is a list with a line break or a foreign option in it.
    EXPECT_TRUE(ppp_mppe_ok("mppe required,stateless"));
    EXPECT_TRUE(ppp_mppe_ok("require-mppe-128 nomppe-stateful"));
    EXPECT_FALSE(ppp_mppe_ok("mppe required plugin /tmp/x.so"));
    EXPECT_FALSE(ppp_mppe_ok("connect /bin/sh"));
    EXPECT_FALSE(ppp_mppe_ok("mppe"));
    EXPECT_FALSE(ppp_mppe_ok("require-mppe\nplugin"));

    in_router([] {
        // Each of these values would start an option of its own if it were written out unchanged.
        set_all({{"ppp_username", "u'\nplugin /tmp/evil.so"}, {"ppp_passwd", "p\\'\n"},
                 {"pppoe_service", "s\nconnect /bin/sh"}, {"ppp_mppe", "mppe required,stateless plugin x.so"},
                 {"pppoe_ppp_mtu", "1400 plugin"}});
        std::string text = pppoe_options_text("vlan2");
        int lines = 0;
        for (char c : text)
            lines += c == '\n';
        // The same settings with harmless values give the reference count. The empty MPPE and MTU
        // settings match because a refused MPPE list ends as nomppe and a refused MTU as no line,
        // just as unset ones do.
        set_all({{"ppp_username", "u"}, {"ppp_passwd", "p"}, {"pppoe_service", "s"}, {"ppp_mppe", ""},
                 {"pppoe_ppp_mtu", ""}});
        int plain = 0;
        // The loop keeps the returned string alive until it ends, so it needs no name.
        for (char c : pppoe_options_text("vlan2"))
            plain += c == '\n';
        EXPECT_EQ(lines, plain) << text;
        // A line break is written as the two characters \n and a quote gets a backslash, all
        // inside single quotes, so the value stays on its line. In the password the backslash is
        // doubled as well: p\' and a line break become p\\\'\n.
        EXPECT_NE(text.find("user 'u\\'\\nplugin /tmp/evil.so'\n"), std::string::npos) << text;
        EXPECT_NE(text.find("password 'p\\\\\\'\\n'\n"), std::string::npos) << text;
        EXPECT_NE(text.find(" rp_pppoe_service 's\\nconnect /bin/sh'\n"), std::string::npos) << text;
        EXPECT_NE(text.find("nomppe\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("\nmtu "), std::string::npos) << "a malformed MTU is left out\n" << text;
        EXPECT_EQ(text.find("plugin x.so"), std::string::npos) << text;

        ASSERT_EQ(write_ppp_secrets("user", "pa\"ss"), 0);
        // PAP and CHAP read separate files, and both must hold the same line. They contain the
        // password, hence read and write for the owner alone.
        for (const char *f : {"/tmp/ppp/pap-secrets", "/tmp/ppp/chap-secrets"}) {
            struct stat st;
            ASSERT_EQ(stat(f, &st), 0) << f;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
            EXPECT_EQ(slurp(f), "\"user\" * \"pa\\\"ss\" *\n");
        }
    });
}

void wan_port(void)
{
    make_veth("vlan2", "isp0");
    set_all({{"wan_ifname", "vlan2"}, {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"},
             {"lan_netmask", "255.255.255.0"}, {"wan_mtu", "1500"}, {"mtu_enable", "0"}});
}

// IPv4 routes of the main table; the IPv6 default route is looked up separately where it matters.
std::string routes() { return run_out({"ip", "-4", "route", "show"}); }

// The argument vector of the DHCP client once it runs, arguments separated by
// sep; "" when none starts within a second.
std::string udhcpc_cmdline(char sep)
{
    pid_t pid = -1;
    // 50 tries 20 ms apart make the one second. The pause is in the loop's step, so a client that
    // is already running is found without waiting.
    for (int i = 0; i < 50 && pid < 1; i++, usleep(20000))
        pid = pidof("udhcpc");
    std::string cmdline;
    if (pid > 0)
        read_file(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), cmdline);
    // The kernel ends each argument with a zero byte, the last one too, so the result ends in sep.
    // Expected texts have to carry that trailing separator.
    for (char &c : cmdline)
        if (!c)
            c = sep;
    return cmdline;
}
// With -o each address takes one line, so an interface's addresses can be searched as plain text.
std::string addr(const char *ifname) { return run_out({"ip", "-o", "addr", "show", "dev", ifname}); }

TEST(WanStart, StaticAddress)
{
    in_router([] {
        wan_port();
        // The clone address has to reach two places: the link itself and wan_hwaddr.
        set_all({{"wan_proto", "static"}, {"wan_ipaddr", "198.51.100.10"}, {"wan_netmask", "255.255.255.0"},
                 {"wan_gateway", "198.51.100.1"}, {"wan_get_dns", "198.51.100.53"}, {"mac_clone_enable", "1"},
                 {"def_hwaddr", "02:11:22:33:44:55"}});
        mkdir("/sys/module/n_hdlc", 0755); // left loaded by an earlier PPP link
        take_log();
        // A static address has no client to wait for, so the completion has already run when this
        // returns and its results can be checked at once.
        ASSERT_EQ(start_wan_boot(), 0);
        EXPECT_NE(addr("vlan2").find("inet 198.51.100.10/24"), std::string::npos) << addr("vlan2");
        EXPECT_NE(run_out({"ip", "link", "show", "vlan2"}).find("02:11:22:33:44:55"), std::string::npos);
        EXPECT_NE(routes().find("default via 198.51.100.1 dev vlan2"), std::string::npos) << routes();
        EXPECT_STREQ(nvram_safe_get("wanup"), "1");
        EXPECT_STREQ(nvram_safe_get("wan_hwaddr"), "02:11:22:33:44:55");
        EXPECT_STREQ(nvram_safe_get("wan_iface"), "vlan2");
        EXPECT_TRUE(f_exists("/tmp/.wanuptime"));
        EXPECT_NE(slurp("/tmp/resolv.dnsmasq").find("nameserver 198.51.100.53"), std::string::npos);
        std::string calls = slurp("/tmp/calls");
        EXPECT_NE(calls.find("rmmod n_hdlc"), std::string::npos) << calls;
        EXPECT_NE(calls.find("gratarp vlan2"), std::string::npos) << calls;
        EXPECT_EQ(calls.find("ledtool"), std::string::npos) << "no subnet clash here";
        EXPECT_NE(take_log().find("WAN is up. IP: 198.51.100.10"), std::string::npos);

        // Teardown, twice.
        ASSERT_EQ(stop_wan(), 0);
        EXPECT_STREQ(nvram_safe_get("wanup"), "0");
        EXPECT_FALSE(f_exists("/tmp/.wanuptime"));
        EXPECT_EQ(routes().find("default"), std::string::npos) << routes();
        // The comma matters: it matches the UP flag in the list between the angle brackets but not
        // LOWER_UP or "state UP".
        EXPECT_EQ(run_out({"ip", "link", "show", "vlan2"}).find(",UP"), std::string::npos);
        // Stopping a WAN that is already down must succeed and leave the state at 0.
        ASSERT_EQ(stop_wan(), 0);
        EXPECT_STREQ(nvram_safe_get("wanup"), "0");
    });
}

TEST(WanDone, ClashTestmodeAndDisabled)
{
    in_router([] {
        wan_port();
        set_all({{"wan_proto", "static"}, {"wan_ipaddr", "192.168.1.20"}, {"wan_netmask", "255.255.255.0"},
                 {"wan_gateway", "192.168.1.254"}});
        // wan_done is called directly here, so the address that a start would have put on the port
        // is set by hand.
        ifconfig("vlan2", IFUP, "192.168.1.20", "255.255.255.0");
        wan_done("vlan2");
        EXPECT_NE(slurp("/tmp/calls").find("ledtool 5"), std::string::npos);

        // Test mode: nothing at all.
        unlink("/tmp/calls");
        // The first wan_done has set this to 1. Back at 0, it shows whether the test-mode call
        // touches it.
        nvram_set("wanup", "0");
        nvram_set("wan_testmode", "1");
        wan_done("vlan2");
        EXPECT_STREQ(nvram_safe_get("wanup"), "0");
        // The file was removed above and the first recorded command would create it again, so its
        // absence means no command ran.
        EXPECT_EQ(slurp("/tmp/calls"), "<missing>");
        nvram_set("wan_testmode", "0");

        // No WAN: no default route, no "WAN is up", but the services restart
        // and the state says up.
        eval_va("ip", "route", "flush", "dev", "vlan2", nullptr);
        nvram_set("wan_proto", "disabled");
        nvram_set("dnsmasq_enable", "1");
        take_log();
        wan_done("br0");
        EXPECT_EQ(routes().find("default"), std::string::npos) << routes();
        std::string log = take_log();
        EXPECT_EQ(log.find("WAN is up"), std::string::npos) << log;
        EXPECT_NE(log.find("dnsmasq"), std::string::npos) << log;
        EXPECT_STREQ(nvram_safe_get("wanup"), "1");
    });
}

// Positions of the parts in text, in the order given; -1 for a missing one.
std::vector<long> positions(const std::string &text, std::initializer_list<const char *> parts)
{
    // Signed positions make a missing part -1, which is below all real ones; npos would be the
    // largest and could pass as the last step.
    std::vector<long> out;
    for (const char *p : parts) {
        size_t at = text.find(p);
        out.push_back(at == std::string::npos ? -1 : static_cast<long>(at));
    }
    return out;
}

// The completion's steps run in their order: IPv6 and the routing daemons,
// the clash warning, the "up" report, the WAN-dependent restarts.
TEST(WanDone, StepsInOrder)
{
    in_router([] {
        wan_port();
        // The clashing address is deliberate: without it the LED command, the third step looked
        // for, would not run.
        set_all({{"wan_proto", "static"}, {"wan_ipaddr", "192.168.1.20"}, {"wan_netmask", "255.255.255.0"},
                 {"wan_gateway", "192.168.1.254"}, {"ipv6_enable", "1"}, {"ipv6_typ", "ipv6pd"},
                 {"dnsmasq_enable", "1"}});
        ifconfig("vlan2", IFUP, "192.168.1.20", "255.255.255.0");
        take_log();
        wan_done("vlan2");
        std::string calls = slurp("/tmp/calls"), log = take_log();
        // The order is checked within the recorded commands and within the log, each by itself;
        // the two texts share no common clock. A first position of at least 0 and a rising chain
        // also prove that no part is missing.
        std::vector<long> c = positions(calls, {"startservice dhcp6c -f", "startservice dhcp6s -f", "ledtool 5"});
        EXPECT_TRUE(c[0] >= 0 && c[0] < c[1] && c[1] < c[2]) << calls;
        std::vector<long> l = positions(log, {"upnpd -f", "WAN is up. IP: 192.168.1.20", "dnsmasq -u root"});
        EXPECT_TRUE(l[0] >= 0 && l[0] < l[1] && l[1] < l[2]) << log;
        EXPECT_STREQ(nvram_safe_get("wanup"), "1");
    });
}

TEST(WanDone, NativeIpv6)
{
    in_router([] {
        wan_port();
        make_veth("br0", "lanhost");
        // A prefix length of 0 is taken as 64, and the LAN gets the first address of the prefix:
        // 2001:db8:7:1:: becomes 2001:db8:7:1::1/64.
        set_all({{"wan_proto", "dhcp"}, {"wan_gateway", "10.0.0.1"}, {"ipv6_enable", "1"}, {"ipv6_typ", "ipv6native"},
                 {"ipv6_prefix", "2001:db8:7:1::"}, {"ipv6_pf_len", "0"}});
        ifconfig("vlan2", IFUP, "10.0.0.5", "255.255.255.0");
        wan_done("vlan2");
        // The value 2 makes Linux accept router advertisements even with forwarding on; with 1 a
        // forwarding router would ignore them.
        EXPECT_EQ(slurp("/proc/sys/net/ipv6/conf/vlan2/accept_ra"), "2\n");
        std::string a = run_out({"ip", "-6", "-o", "addr", "show", "dev", "br0"});
        EXPECT_NE(a.find("inet6 2001:db8:7:1::1/64"), std::string::npos) << a;
        std::string r = run_out({"ip", "-6", "route", "show", "default"});
        EXPECT_NE(r.find("default dev vlan2 metric 2048"), std::string::npos) << r;
        std::string calls = slurp("/tmp/calls");
        // Searched as one text, so the stop has to come directly before the start.
        EXPECT_NE(calls.find("stopservice dhcp6s -f\nstartservice dhcp6s -f"), std::string::npos) << calls;

        // A prefix that is no address puts nothing on the LAN.
        eval_va("ip", "-6", "addr", "flush", "dev", "br0", "scope", "global", nullptr);
        nvram_set("ipv6_prefix", "2001:db8::/64 dev lo");
        wan_done("vlan2");
        // Limited to global scope because a link-local address may remain on br0 and is no result
        // of the prefix.
        a = run_out({"ip", "-6", "-o", "addr", "show", "dev", "br0", "scope", "global"});
        EXPECT_EQ(a, "") << a;

        // The tunnel broker's update address is wget's operand, never an option.
        nvram_set("ipv6_typ", "ipv6in4");
        for (const char *url : {"-O/etc/passwd", "--post-file=/etc/nvram/image.0", "https://tb.example/up?h=1"}) {
            // A fresh record for each address, so a wget line from an earlier round cannot be
            // found again.
            unlink("/tmp/calls");
            nvram_set("ipv6_tun_upd_url", url);
            wan_done("vlan2");
            std::string wget = slurp("/tmp/calls");
            // Cuts the record after the wget line. When there is none, both searches give npos and
            // the whole text is kept, which is what the first check then looks through.
            wget = wget.substr(0, wget.find('\n', wget.find("wget ")));
            // An address that starts with a dash leads to no wget call at all; a normal one comes
            // first, ahead of the -O option.
            if (url[0] == '-')
                EXPECT_EQ(wget.find("wget "), std::string::npos) << wget;
            else
                EXPECT_NE(wget.find(std::string("wget ") + url + " -O /tmp/tunnelstat"), std::string::npos) << wget;
        }
    });
}

TEST(WanStart, DhcpLaunchesTheClient)
{
    in_router([] {
        wan_port();
        // Stands for the address of an old lease; the start must empty it before the client
        // reports a new one.
        set_all({{"wan_proto", "dhcp"}, {"wan_ipaddr", "1.2.3.4"}});
        ASSERT_EQ(start_wan_boot(), 0);
        char target[64] = {};
        // readlink writes no ending zero. The array starts out zeroed and one byte is held back,
        // so the target is always a closed string.
        ASSERT_GT(readlink("/tmp/dhcpc", target, sizeof(target) - 1), 0);
        EXPECT_STREQ(target, "/sbin/rc");
        EXPECT_STREQ(nvram_safe_get("wan_ipaddr"), "");
        std::string cmdline = udhcpc_cmdline(' ');
        ASSERT_FALSE(cmdline.empty()) << "no DHCP client";
        // The blank at the end comes from the zero byte that closes the last argument.
        EXPECT_EQ(cmdline, "udhcpc -i vlan2 -p /var/run/udhcpc.pid -s /tmp/dhcpc -O routes -O msstaticroutes -O "
                           "staticroutes ");
        EXPECT_NE(run_out({"ip", "link", "show", "vlan2"}).find(",UP"), std::string::npos);
    });
}

// The DHCP and DHCPv6 clients mark what leaves by the WAN VLAN for the
// provider's priority. Each start runs the marking again: the real
// iptables (the router's legacy ones) must end with one copy of each rule.
TEST(WanStart, PriorityMarkingTwiceKeepsOneCopyOfEachRule)
{
    in_router([] {
        // The links put the legacy tools first in PATH under their plain names, so the rules land
        // in the tables that the legacy save tools read back.
        mkdir("/tmp/legacy", 0755);
        symlink("/usr/sbin/iptables-legacy", "/tmp/legacy/iptables");
        symlink("/usr/sbin/ip6tables-legacy", "/tmp/legacy/ip6tables");
        setenv("PATH", (std::string("/tmp/legacy:") + getenv("PATH")).c_str(), 1);
        set_all({{"ipv6_enable", "1"}});
        wan_priority_marking("vlan2");
        wan_priority_marking("vlan2");
        // Written the way the save tools print them, mask included. All that leaves by vlan2 is
        // marked, and the mark sets its priority to 1.
        const char *marks[] = {"-A PREROUTING -i vlan2 -j MARK --set-xmark 0x100000/0xffffffff",
                               "-A POSTROUTING -o vlan2 -j MARK --set-xmark 0x100000/0xffffffff",
                               "-A POSTROUTING -m mark --mark 0x100000 -j CLASSIFY --set-class 0000:0001"};
        // IPv6 has this extra rule, last in its chain. CLASSIFY lets a packet go on to the next
        // rule, so requests to port 547 first get priority 1 and then 0 again, and keep the VLAN
        // priority meant for them.
        const char *dhcpv6 = "-A POSTROUTING -o vlan2 -p udp -m udp --dport 547 -j CLASSIFY --set-class 0000:0000";
        for (const char *tool : {"iptables-legacy-save", "ip6tables-legacy-save"}) {
            SCOPED_TRACE(tool);
            std::string save = run_out({tool, "-t", "mangle"}), rules;
            // Keeps the lines that begin with "-A ", which are the rules, and leaves out the table
            // name, the chain policies and COMMIT. Each round moves at past the line break just
            // found.
            for (size_t at = 0, end; (end = save.find('\n', at)) != std::string::npos; at = end + 1)
                if (!save.compare(at, 3, "-A "))
                    rules += save.substr(at, end + 1 - at);
            std::string want;
            for (const char *m : marks)
                want += std::string(m) + "\n";
            if (std::string(tool) == "ip6tables-legacy-save")
                want += std::string(dhcpv6) + "\n";
            // Comparing the full text, not searching it, is what catches a second copy of a rule
            // or a changed order.
            EXPECT_EQ(rules, want);
        }
        std::string calls = slurp("/tmp/calls");
        // These map packet priority to VLAN priority: 0 goes out as 6 and 1 as 0. Together with
        // the rules above, ordinary traffic leaves with 0 and the DHCPv6 requests with 6.
        EXPECT_NE(calls.find("vconfig set_egress_map vlan2 0 6\nvconfig set_egress_map vlan2 1 0\n"),
                  std::string::npos)
            << calls;
    });
}

TEST(WanStart, LanTakesItsAddressByDhcp)
{
    in_router([] {
        wan_port();
        make_veth("br0", "lanhost");
        set_all({{"wan_proto", "dhcp"}, {"lan_dhcp", "1"}});
        ASSERT_EQ(start_wan_boot(), 0);
        // Arguments are split by line breaks here, so "-i\nbr0\n" matches two complete words and
        // not the start of a longer name.
        std::string cmdline = udhcpc_cmdline('\n');
        ASSERT_FALSE(cmdline.empty()) << "no DHCP client";
        EXPECT_NE(cmdline.find("-i\nbr0\n"), std::string::npos) << cmdline;
        EXPECT_NE(cmdline.find("-B\n"), std::string::npos) << cmdline;
        // An unset setting reads as "". The WAN completion would have left 1 here.
        EXPECT_STREQ(nvram_safe_get("wanup"), "") << "nothing else started";
    });
}

TEST(WanStart, PptpRedialKeepsTheSecrets)
{
    in_router([] {
        wan_port();
        set_all({{"wan_proto", "pptp"}, {"pptp_use_dhcp", "0"}, {"ppp_username", "u"}, {"ppp_passwd", "p"},
                 {"wan_ipaddr", "10.5.0.2"}, {"wan_netmask", "255.255.255.0"}, {"pptp_wan_gateway", "10.5.0.1"},
                 {"pptp_server_name", "10.5.0.9"}});
        // The redial comes first, with no boot before it: the missing secrets file shows that a
        // redial does not write it, while the pppd command shows that it still dials. The boot
        // that follows writes the file.
        ASSERT_EQ(start_wan_redial(), 0);
        EXPECT_FALSE(f_exists("/tmp/ppp/pap-secrets"));
        EXPECT_NE(slurp("/tmp/calls").find("pppd file /tmp/ppp/options.pptp"), std::string::npos);
        ASSERT_EQ(start_wan_boot(), 0);
        struct stat st;
        ASSERT_EQ(stat("/tmp/ppp/chap-secrets", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_STREQ(nvram_safe_get("pptp_server_ip"), "10.5.0.9");
        EXPECT_STREQ(nvram_safe_get("pptp_ifname"), "vlan2");
        // The tunnel's own packets need a route to the server outside the tunnel: a host route by
        // the underlay's gateway 10.5.0.1.
        EXPECT_NE(run_out({"ip", "-4", "route"}).find("10.5.0.9 via 10.5.0.1 dev vlan2"), std::string::npos)
            << run_out({"ip", "-4", "route"});
        EXPECT_EQ(slurp("/proc/sys/net/ipv4/ip_forward"), "1\n");

        // A server name answered with a LAN host's address gets no route
        // that would send the router's packets for that host to the ISP.
        set_all({{"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
                 {"pptp_server_name", "192.168.1.10"}});
        ASSERT_EQ(start_wan_boot(), 0);
        EXPECT_EQ(run_out({"ip", "-4", "route"}).find("192.168.1.10"), std::string::npos)
            << run_out({"ip", "-4", "route"});
    });
}

// The L2TP server over a static underlay: a host route to it via the
// gateway, none when its address is a LAN host's.
TEST(WanStart, L2tpStaticUnderlayRoutesOnlyAServerOffTheLan)
{
    in_router([] {
        wan_port();
        // l2tp_use_dhcp at 0 selects the static underlay, so the address, mask and gateway come
        // from the settings.
        set_all({{"wan_proto", "l2tp"}, {"l2tp_use_dhcp", "0"}, {"ppp_username", "u"}, {"ppp_passwd", "p"},
                 {"wan_ipaddr", "10.5.0.2"}, {"wan_netmask", "255.255.255.0"}, {"l2tp_wan_gateway", "10.5.0.1"},
                 {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}, {"l2tp_server_name", "10.5.0.9"}});
        ASSERT_EQ(start_wan_boot(), 0);
        EXPECT_NE(run_out({"ip", "-4", "route"}).find("10.5.0.9 via 10.5.0.1 dev vlan2"), std::string::npos)
            << run_out({"ip", "-4", "route"});
        // Ends the first connection, so the second start is judged without what the first one set
        // up.
        stop_wan();
        set_all({{"l2tp_server_name", "192.168.1.10"}});
        ASSERT_EQ(start_wan_boot(), 0);
        EXPECT_EQ(run_out({"ip", "-4", "route"}).find("192.168.1.10"), std::string::npos)
            << run_out({"ip", "-4", "route"});
    });
}

TEST(WanStart, PppoeWritesItsFiles)
{
    in_router([] {
        wan_port();
        // wan_port has stored an MTU of 1500. The start must run the MTU correction, so 1492 and
        // the switch at 1 are expected afterwards.
        set_all({{"wan_proto", "pppoe"}, {"ppp_username", "u"}, {"ppp_passwd", "p"}, {"mtu_enable", "0"}});
        ASSERT_EQ(start_wan_boot(), 0);
        EXPECT_STREQ(nvram_safe_get("mtu_enable"), "1");
        EXPECT_STREQ(nvram_safe_get("wan_mtu"), "1492");
        struct stat st;
        ASSERT_EQ(stat("/tmp/ppp/options.pppoe", &st), 0);
        // The options text contains the password, so the file is for its owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(slurp("/tmp/ppp/options.pppoe").find("nic-vlan2\n"), std::string::npos);
        // pppd runs these two when the link comes up and goes down; both lead to the one rc
        // program.
        for (const char *l : {"/tmp/ppp/ip-up", "/tmp/ppp/ip-down"}) {
            char target[64] = {};
            ASSERT_GT(readlink(l, target, sizeof(target) - 1), 0) << l;
            EXPECT_STREQ(target, "/sbin/rc");
        }
    });
}

// VDSL tagging on a kernel without 802.1Q: the vconfig shim makes no
// device; each missing VLAN is one log line.
TEST(WanStart, PppoeVlansThatNeverAppearAreLogged)
{
    in_router([] {
        wan_port();
        // This combination asks for both VLANs, 7 and 8, on eth2.
        set_all({{"wan_proto", "pppoe"}, {"wan_vdsl", "1"}, {"dtag_vlan8", "1"}, {"dtag_bng", "0"}});
        take_log();
        ASSERT_EQ(start_wan_boot(), 0);
        std::string log = take_log();
        for (const char *dev : {"eth2.0008", "eth2.0007"}) {
            std::string line = std::string("VLAN device ") + dev + " does not exist after vconfig add eth2";
            size_t first = log.find(line);
            EXPECT_NE(first, std::string::npos) << log;
            // The search resumes one character after the first hit, so a second message for the
            // same device would be found.
            EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
        }
    });
}

// Idle times that would overflow the seconds or the echo interval are
// clamped; a value that is no number (or none a long holds) is the
// factory default.
TEST(PppOptions, IdleTimeClamped)
{
    // Minutes become seconds, and the echo interval is twice that. The cap is the last full minute
    // whose double fits a signed 32-bit number: 17895697 minutes are 1073741820 seconds, doubled
    // 2147483640. One minute more would give 2147483760, above the limit of 2147483647. Zero is a
    // valid value and stays 0; a negative one falls back to 5 minutes.
    const struct {
        const char *minutes, *idle, *echo;
    } rows[] = {
        {"5", "idle 300\n", "lcp-echo-interval 600\n"},
        {"0", "idle 0\n", "lcp-echo-interval 0\n"},
        {"99999999", "idle 1073741820\n", "lcp-echo-interval 2147483640\n"},
        {"2147483647", "idle 1073741820\n", "lcp-echo-interval 2147483640\n"},
        {"99999999999999999999", "idle 300\n", "lcp-echo-interval 600\n"},
        {"-3", "idle 300\n", "lcp-echo-interval 600\n"},
        {"5x", "idle 300\n", "lcp-echo-interval 600\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.minutes);
        // Each row starts from a fresh router, so no idle time is left from the row before.
        in_router([&] {
            set_all({{"ppp_demand", "1"}, {"ppp_idletime", row.minutes}});
            std::string text = pppoe_options_text("vlan2");
            // The line break in the expected text closes the number, so "idle 300" cannot match
            // the start of a longer one.
            EXPECT_NE(text.find(row.idle), std::string::npos) << text;
            EXPECT_NE(text.find(row.echo), std::string::npos) << text;
        });
    }
}

} // namespace
