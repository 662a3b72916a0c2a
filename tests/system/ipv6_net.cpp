// IPv6 with the real daemons over veth: Debian's wide-dhcpv6 server in an
// ISP namespace delegates a /56 to the router's dhcp6c (only to the DUID
// the product wrote), the event script /sbin/dhcp6c-state numbers the LAN
// and restarts radvd and dhcp6s, and a LAN host takes its address from
// them by SLAAC and, in managed mode, by DHCPv6.
//
// Debian's dhcp6c lacks the firmware's -n (no release) and -T (DUID type)
// and reads its DUID from /var/lib/dhcpv6: the sandbox's dhcp6c takes the
// product's arguments without those two and reads the product's files.
// The ISP's server and the LAN host's client run under names of their
// own, so that the router's stop routines (by process name) leave them be,
// each with a private /var/lib/dhcpv6.
#include "isp_helpers.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>

using sandbox::describe;
using sandbox::Sandbox;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

int count(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        n++;
    return n;
}

std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

std::string slurp(const std::string &host_path)
{
    std::string out;
    if (FILE *f = fopen(host_path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
    }
    return out;
}

std::string pid_of(Sandbox &sb, const std::string &name) { return trim(sb.run("pidof " + name).out); }

const sandbox::Env router = {{"wan_proto", "dhcp"},      {"wan_ifname", "vlan2"},
                             {"lan_ifname", "br0"},      {"ipv6_enable", "1"},
                             {"ipv6_typ", "ipv6pd"},     {"ipv6_pf_len", "56"},
                             {"radvd_enable", "1"},      {"dhcp6s_enable", "1"},
                             {"dnsmasq_enable", "0"},    {"et0macaddr_safe", "02:00:00:00:00:01"},
                             {"lan_hwaddr", "02:00:00:00:00:10"}};

// The LAN bridge with one port towards the namespace "pc".
void lan(Sandbox &sb)
{
    sb.add_netns("pc");
    sb.sh("ip link add br0 type bridge && ip link set br0 up");
    sb.veth("vlan1", "pc", "eth0");
    sb.sh("ip link set vlan1 master br0 && ip link set lo up");
}

void wide_dhcpv6(Sandbox &sb)
{
    sb.sh("mkdir -p /usr/local/libexec/v6 /var/lib/dhcpv6 && ln -s /usr/sbin/dhcp6s /usr/local/libexec/v6/isp6s && "
          "ln -s /usr/sbin/dhcp6c /usr/local/libexec/v6/pc6c && "
          "ln -sf /var/dhcp6c_duid /var/lib/dhcpv6/dhcp6c_duid && ln -sf /var/dhcp6s_duid /var/lib/dhcpv6/dhcp6s_duid");
    sb.write("/usr/local/sbin/dhcp6c",
             "#!/bin/sh\nfor a; do shift; case $a in -n|-T|LL) ;; *) set -- \"$@\" \"$a\";; esac; done\n"
             "exec /usr/sbin/dhcp6c \"$@\"\n",
             0755);
}

// Global addresses of the host's eth0.
std::string pc_addrs(Sandbox &sb) { return sb.run_in("pc", "ip -6 -o addr show dev eth0 scope global").out; }

const char ISP_CONF[] = "option domain-name-servers 2001:db8::53;\n"
                        "option domain-name \"isp.example\";\n"
                        "host router { duid 00:03:00:01:02:00:00:00:00:01; prefix 2001:db8:1200::/56 infinity; };\n";

} // namespace

TEST(Ipv6Net, PrefixDelegationNumbersTheLanForItsHosts)
{
    Sandbox sb;
    wide_dhcpv6(sb);
    lan(sb);
    isp_test::isp_net(sb);
    sb.run_in("isp", "ip link set lo up");
    sb.write("/tmp/isp6s.conf", ISP_CONF);
    std::string isp_log = sb.spawn_in(
        "isp", "mount -t tmpfs tmpfs /var/lib/dhcpv6 && exec /usr/local/libexec/v6/isp6s -f -D -p /tmp/isp6s.pid "
               "-c /tmp/isp6s.conf eth0");
    sb.nvram_set(router);
    ASSERT_TRUE(sb.run("service ipv6 start").ok());
    EXPECT_EQ(sb.sh("cat /proc/sys/net/ipv6/conf/vlan2/accept_ra"), "2\n");
    // An advertising radvd before the prefix exists: the event script
    // must restart it.
    ASSERT_TRUE(sb.run("service radvd start").ok());
    ASSERT_TRUE(sb.wait_until("pidof radvd >/dev/null")) << sb.syslog();
    std::string radvd_before = pid_of(sb, "radvd");

    // The filter stands, as the WAN start builds it before the client
    // starts: the ISP's server answers from a port of its own.
    ASSERT_TRUE(sb.run("service firewall start").ok());
    auto r = sb.run("service dhcp6c start");
    ASSERT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(sb.wait_until("[ \"$(nvram get ipv6_prefix)\" = 2001:db8:1200:: ] && pidof dhcp6s >/dev/null"))
        << sb.read("/tmp/dhcp6c.conf") << slurp(isp_log) << sb.syslog() << sb.iptables_save("filter", true);

    // The identity: DUID-LL of the WAN MAC, length 10 in the machine's order.
    EXPECT_EQ(sb.sh("od -An -tx1 /var/dhcp6c_duid"), " 0a 00 00 03 00 01 02 00 00 00 00 01\n");
    // The ISP delegates only to the DUID of its host entry.
    EXPECT_TRUE(has(slurp(isp_log), "add a new binding [IA: duid=00:03:00:01:02:00:00:00:00:01, type=PD"))
        << slurp(isp_log);
    // br0 numbered from the /56 (sla-id 0), and the settings stored.
    std::string br0 = sb.run("ip -6 -o addr show dev br0 scope global").out;
    EXPECT_TRUE(std::regex_search(br0, std::regex("inet6 2001:db8:1200:0:[0-9a-f:]+/64"))) << br0;
    EXPECT_TRUE(has(br0, sb.nvram_get("ipv6_rtr_addr") + "/64")) << br0;
    EXPECT_EQ(sb.nvram_get("ipv6_get_dns"), "2001:db8::53");
    EXPECT_EQ(sb.nvram_get("ipv6_get_domain"), "isp.example.");
    EXPECT_TRUE(has(sb.read("/tmp/resolv.conf"), "nameserver 2001:db8::53\n"));
    EXPECT_NE(pid_of(sb, "radvd"), radvd_before);
    std::string ra = sb.read("/tmp/radvd.conf");
    EXPECT_TRUE(has(ra, " prefix 2001:db8:1200::/64 \n")) << ra;
    EXPECT_TRUE(has(ra, " RDNSS 2001:db8::53{};\n")) << ra;

    // SLAAC on the LAN host, with the short lifetimes.
    ASSERT_TRUE(sb.wait_until("ip netns exec pc ip -6 -o addr show dev eth0 scope global | grep -q 2001:db8:1200:0:"))
        << sb.syslog();
    std::smatch m;
    std::string addrs = pc_addrs(sb);
    ASSERT_TRUE(std::regex_search(addrs, m, std::regex("2001:db8:1200:0:[0-9a-f:]+/64 .*valid_lft (\\d+)sec"))) << addrs;
    EXPECT_LE(std::stoi(m[1]), 30) << addrs;

    // Managed mode: the adverts say so and the server hands out addresses
    // from prefix::1000-prefix::ffff with the DNS server learned upstream.
    sb.nvram_set("dhcp6s_seq_ips", "1");
    ASSERT_TRUE(sb.run("service radvd restart").ok());
    std::string server_before = pid_of(sb, "dhcp6s");
    ASSERT_TRUE(sb.run("service dhcp6s start").ok());
    EXPECT_TRUE(has(sb.read("/tmp/radvd.conf"), " AdvManagedFlag on;\n"));
    ASSERT_TRUE(sb.wait_until("pidof dhcp6s >/dev/null"));
    // The start replaced the running server: one, with a new pid.
    std::string server = pid_of(sb, "dhcp6s");
    EXPECT_NE(server, server_before);
    EXPECT_FALSE(has(server, " ")) << server;
    sb.write("/tmp/pc6c.conf", "interface eth0 { send ia-na 0; request domain-name-servers; script \"/tmp/pc-script\"; };\n"
                               "id-assoc na 0 { };\n");
    sb.write("/tmp/pc-script", "#!/bin/sh\nenv > /tmp/pc-env.tmp && mv /tmp/pc-env.tmp /tmp/pc-env\n", 0755);
    std::string pc_log = sb.spawn_in("pc", "mount -t tmpfs tmpfs /var/lib/dhcpv6 && exec /usr/local/libexec/v6/pc6c -f -D -p /tmp/pc6c.pid "
                      "-c /tmp/pc6c.conf eth0");
    ASSERT_TRUE(sb.wait_until("[ -s /tmp/pc-env ]")) << sb.read("/tmp/dhcp6s.conf") << sb.syslog();
    addrs = pc_addrs(sb);
    ASSERT_TRUE(std::regex_search(addrs, m, std::regex("inet6 2001:db8:1200::([0-9a-f]{1,4})/128"))) << addrs;
    unsigned host = std::stoul(m[1], nullptr, 16);
    EXPECT_GE(host, 0x1000u) << addrs;
    EXPECT_LE(host, 0xffffu) << addrs;
    EXPECT_TRUE(has(sb.read("/tmp/pc-env"), "new_domain_name_servers=2001:db8::53")) << sb.read("/tmp/pc-env");
    // The LAN server's identity is the one the product wrote from lan_hwaddr.
    EXPECT_TRUE(has(slurp(pc_log), "server (ID: 00:03:00:01:02:00:00:00:00:10)")) << slurp(pc_log);
}

TEST(Ipv6Net, RadvdReloadsOnASecondStart)
{
    Sandbox sb;
    lan(sb);
    sb.nvram_set(router);
    sb.nvram_set("ipv6_prefix", "2001:db8:7::");
    ASSERT_TRUE(sb.run("service radvd start").ok());
    ASSERT_TRUE(sb.wait_until("pidof radvd >/dev/null && grep -q 'radvd.*started' /var/log/messages"));
    std::string pid = pid_of(sb, "radvd");
    EXPECT_EQ(sb.sh("cat /proc/sys/net/ipv6/conf/all/forwarding"), "1\n");
    sb.nvram_set("ipv6_prefix", "2001:db8:8::");
    ASSERT_TRUE(sb.run("service radvd start").ok());
    ASSERT_TRUE(sb.wait_until("grep -q 'attempting to reread config file' /var/log/messages")) << sb.syslog();
    EXPECT_EQ(pid_of(sb, "radvd"), pid);
    std::string log = sb.syslog();
    EXPECT_EQ(count(log, "radvd: config reloaded"), 1) << log;
    EXPECT_EQ(count(log, "attempting to reread config file"), 1) << log;
    EXPECT_EQ(count(log, "radvd: radvd -C /tmp/radvd.conf"), 1) << log;
    // The host sees the new prefix.
    EXPECT_TRUE(sb.wait_until("ip netns exec pc ip -6 -o addr show dev eth0 | grep -q 2001:db8:8:0:")) << log;

    // Switched off: the running daemon goes, its pid file too.
    sb.nvram_set("radvd_enable", "0");
    ASSERT_TRUE(sb.run("service radvd start").ok());
    EXPECT_EQ(pid_of(sb, "radvd"), "");
    EXPECT_FALSE(sb.exists("/var/run/radvd.pid"));
}

// A file the start cannot write (a full /tmp): the start fails with one
// line, and no file of an earlier start is left for the daemon.
TEST(Ipv6Net, AFileThatCannotBeWrittenFailsTheStartAndLeavesNoOldOne)
{
    Sandbox sb;
    lan(sb);
    sb.nvram_set(router);
    sb.nvram_set("ipv6_prefix", "2001:db8:7::");
    const struct {
        const char *service, *file;
    } rows[] = {{"radvd", "/tmp/radvd.conf"}, {"dhcp6s", "/tmp/dhcp6s.conf"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.service);
        ASSERT_TRUE(sb.run(std::string("service ") + row.service + " start").ok());
        ASSERT_TRUE(sb.exists(row.file));
        auto r = sb.run(std::string("trap '' XFSZ; ulimit -f 0; exec service ") + row.service + " start");
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_FALSE(sb.exists(row.file));
        EXPECT_TRUE(has(sb.syslog(), std::string(row.service) + ": cannot write " + row.file + ": File too large"))
            << sb.syslog();
    }
}

// radvd sends no advert on a link whose MTU is below the one its file
// gives: an MTU the LAN link cannot carry (a jumbo WAN, a typo) is left out
// with one line naming its setting, and the LAN hosts still number
// themselves.
TEST(Ipv6Net, AnMtuAboveTheLanLinksIsLeftOut)
{
    struct Row {
        const char *name;
        sandbox::Env env;
        const char *setting;
    } rows[] = {
        {"IPv6 MTU", {{"ipv6_mtu", "9000"}}, "ipv6_mtu"},
        {"jumbo WAN", {{"ipv6_mtu", ""}, {"wan_mtu", "9000"}, {"ipv6_typ", "ipv6native"}}, "wan_mtu"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Sandbox sb;
        lan(sb);
        sb.nvram_set(router);
        sb.nvram_set("ipv6_prefix", "2001:db8:9::");
        sb.nvram_set(row.env);
        ASSERT_TRUE(sb.run("service radvd start").ok());
        EXPECT_TRUE(has(sb.read("/tmp/radvd.conf"), " AdvLinkMTU 0;\n")) << sb.read("/tmp/radvd.conf");
        EXPECT_TRUE(sb.wait_until("ip netns exec pc ip -6 -o addr show dev eth0 | grep -q 2001:db8:9:0:"))
            << sb.syslog();
        std::string log = sb.syslog();
        EXPECT_EQ(count(log, std::string("radvd: ") + row.setting + " gives an MTU of 9000, above the 1500 of br0"), 1)
            << log;
    }
}

TEST(Ipv6Net, EventScriptRestartsOnlyOnChange)
{
    Sandbox sb;
    lan(sb);
    sb.nvram_set(router);
    // The IPv4 server learned on the WAN has no place in the DHCPv6
    // server's file (dhcp6s refuses the whole file for it).
    sb.nvram_set({{"ipv6_pf_len", "64"}, {"wan_get_dns", "192.0.2.53"}});
    sb.sh("ip addr add 2001:db8:5::1/64 dev br0 nodad");
    struct Row {
        const char *name;
        sandbox::Env env;
        bool restart;
        const char *prefix; // ipv6_prefix afterwards ("" unset)
    } rows[] = {
        {"first event", {{"new_domain_name_servers", "2001:db8::53"}, {"new_domain_name", "example.org"}}, true,
         "2001:db8:5::"},
        {"same values", {{"new_domain_name_servers", "2001:db8::53"}, {"new_domain_name", "example.org"}}, false,
         "2001:db8:5::"},
        {"a server that is no IPv6 address",
         {{"new_domain_name_servers", "2001:db8::53 10.0.0.1 $(reboot)"}, {"new_domain_name", "example.org"}}, false,
         "2001:db8:5::"},
        {"DNS server changed", {{"new_domain_name_servers", "2001:db8::54"}, {"new_domain_name", "example.org"}},
         true, "2001:db8:5::"},
        {"hostile domain",
         {{"new_domain_name_servers", "2001:db8::54"},
          {"new_domain_name", "x.org\";\noption\tntp-servers\t2001:db8::666;\n#"}},
         true, "2001:db8:5::"},
        {"SIP servers", {{"new_domain_name_servers", "2001:db8::54"}, {"new_sip_servers", "2001:db8::5060"}}, true,
         "2001:db8:5::"},
    };
    ASSERT_TRUE(sb.run("service radvd start").ok());
    ASSERT_TRUE(sb.wait_until("pidof radvd >/dev/null"));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string before = pid_of(sb, "radvd"), server_before = pid_of(sb, "dhcp6s");
        auto r = sb.exec({"/sbin/dhcp6c-state"}, row.env);
        ASSERT_EQ(r.status, 0) << describe(r);
        ASSERT_TRUE(sb.wait_until("pidof radvd >/dev/null && pidof dhcp6s >/dev/null"))
            << sb.read("/tmp/dhcp6s.conf") << sb.syslog();
        if (row.restart) {
            EXPECT_NE(pid_of(sb, "radvd"), before);
        } else {
            EXPECT_EQ(pid_of(sb, "radvd"), before);
            EXPECT_EQ(pid_of(sb, "dhcp6s"), server_before);
        }
        EXPECT_EQ(sb.nvram_get("ipv6_prefix"), row.prefix);
        // Whatever the server sent, the DHCPv6 server's file holds only
        // the statements the product writes.
        std::string conf = sb.read("/tmp/dhcp6s.conf");
        EXPECT_FALSE(has(conf, "666")) << conf;
        EXPECT_EQ(count(conf, "option "), 2 + count(conf, "option domain-name \"")) << conf;
    }
    EXPECT_EQ(sb.sh("stat -c %a /tmp/dhcp6s.conf"), "600\n");
    EXPECT_EQ(sb.nvram_get("ipv6_rtr_addr"), "2001:db8:5::1");
    EXPECT_EQ(sb.nvram_get("ipv6_get_sip_servers"), "2001:db8::5060");
    EXPECT_TRUE(has(sb.syslog(), "malformed entry of new_domain_name_servers skipped")) << sb.syslog();

    // The LAN lost its address: the prefix goes with it and is advertised
    // no more. A pool is asked for, but with no prefix to number it from
    // the server runs without one and the adverts do not say "managed".
    // The upstream server sent no DNS server either: the option is empty.
    sb.nvram_set("dhcp6s_seq_ips", "1");
    sb.sh("ip addr del 2001:db8:5::1/64 dev br0");
    auto r = sb.exec({"/sbin/dhcp6c-state"}, {{"new_sip_servers", "2001:db8::5060"}});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(sb.nvram_get("ipv6_prefix"), "");
    EXPECT_EQ(sb.nvram_get("ipv6_rtr_addr"), "");
    std::string ra = sb.read("/tmp/radvd.conf");
    EXPECT_FALSE(has(ra, "2001:db8:5::")) << ra;
    EXPECT_TRUE(has(ra, " AdvManagedFlag off;\n")) << ra;
    std::string conf = sb.read("/tmp/dhcp6s.conf");
    EXPECT_FALSE(has(conf, "pool")) << conf;
    EXPECT_TRUE(has(conf, "\noption domain-name-servers;\n")) << conf;
    ASSERT_TRUE(sb.wait_until("pidof radvd >/dev/null && pidof dhcp6s >/dev/null")) << sb.syslog();
}

TEST(Ipv6Net, StackSwitch)
{
    Sandbox sb;
    sb.sh("ip link add br0 type bridge");
    sb.nvram_set({{"ipv6_enable", "0"}, {"wan_proto", "disabled"}, {"lan_ifname", "br0"}});
    ASSERT_TRUE(sb.run("service ipv6 start").ok());
    EXPECT_EQ(sb.sh("cat /proc/sys/net/ipv6/conf/all/disable_ipv6"), "1\n");
    EXPECT_TRUE(sb.calls().empty()) << sb.calls().size();

    sb.nvram_set("ipv6_enable", "1");
    sb.sh("echo 0 > /proc/sys/net/ipv6/conf/br0/accept_ra");
    ASSERT_TRUE(sb.run("service ipv6 start").ok());
    EXPECT_EQ(sb.sh("cat /proc/sys/net/ipv6/conf/all/disable_ipv6"), "0\n");
    // No WAN: the LAN interface faces upstream.
    EXPECT_EQ(sb.sh("cat /proc/sys/net/ipv6/conf/br0/accept_ra"), "2\n");
    auto calls = sb.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "insmod ipv6");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "insmod ipcomp6"), calls.end());
    EXPECT_TRUE(has(sb.syslog(), "ipv6: successfully started"));

    sb.clear_calls();
    ASSERT_TRUE(sb.run("service ipv6 stop").ok());
    EXPECT_EQ(sb.sh("cat /proc/sys/net/ipv6/conf/br0/accept_ra"), "1\n");
    EXPECT_EQ(sb.sh("cat /proc/sys/net/ipv6/conf/all/disable_ipv6"), "1\n");
    calls = sb.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "rmmod ipcomp6");
    EXPECT_EQ(calls.back(), "rmmod ipv6");

    // A name that is no interface name never becomes a /proc path.
    sb.nvram_set("lan_ifname", "../conf/all");
    sb.sh("echo 0 > /proc/sys/net/ipv6/conf/all/accept_ra");
    ASSERT_TRUE(sb.run("service ipv6 start").ok());
    EXPECT_EQ(sb.sh("cat /proc/sys/net/ipv6/conf/all/accept_ra"), "0\n");
    EXPECT_TRUE(has(sb.syslog(), "no usable upstream interface")) << sb.syslog();
}

TEST(Ipv6Net, ClientStartCommandAndFile)
{
    Sandbox::Options o;
    o.shims = {"dhcp6c"};
    Sandbox sb(o);
    sb.nvram_set(router);
    sb.nvram_set({{"ipv6_typ", "ipv6native"}, {"ipv6_prefix", "2001:db8:1::"}});
    ASSERT_TRUE(sb.run("service dhcp6c start").ok());
    EXPECT_TRUE(sb.calls().empty());
    EXPECT_EQ(sb.nvram_get("ipv6_prefix"), "2001:db8:1::");

    sb.nvram_set({{"ipv6_typ", "ipv6pd"}, {"ipv6_rtr_addr", "2001:db8:1::1"}, {"ipv6_get_dns", "2001:db8::53"},
                  {"wan_proto", "dhcp_auth"}, {"dhcp6c_authentication", "00112233aabbccdd"}});
    ASSERT_TRUE(sb.run("service dhcp6c start").ok());
    EXPECT_EQ(sb.calls(), std::vector<std::string>{"dhcp6c -c /tmp/dhcp6c.conf -T LL vlan2"});
    // A new start forgets what the last client learned.
    for (const char *k : {"ipv6_prefix", "ipv6_rtr_addr", "ipv6_get_dns"})
        EXPECT_EQ(sb.nvram_get(k), "") << k;
    // The key is in the file: only root reads it.
    EXPECT_TRUE(has(sb.read("/tmp/dhcp6c.conf"), "send raw-option 11 00:11:22:33:aa:bb:cc:dd;\n"));
    EXPECT_EQ(sb.sh("stat -c %a /tmp/dhcp6c.conf"), "600\n");
    EXPECT_EQ(sb.sh("od -An -tx1 /var/dhcp6c_duid"), " 0a 00 00 03 00 01 02 00 00 00 00 01\n");

    sb.clear_calls();
    sb.nvram_set({{"dhcp6c_norelease", "1"}, {"dhcp6c_custom", "1"}, {"dhcp6c_conf", "interface vlan2 { };\n"},
                  {"et0macaddr_safe", "not-a-mac"}});
    ASSERT_TRUE(sb.run("service dhcp6c start").ok());
    EXPECT_EQ(sb.calls(), std::vector<std::string>{"dhcp6c -n -c /tmp/dhcp6c.conf -T LL vlan2"});
    EXPECT_EQ(sb.read("/tmp/dhcp6c.conf"), "interface vlan2 { };\n");
    // No MAC address, no identity file: the client makes its own.
    EXPECT_FALSE(sb.exists("/var/dhcp6c_duid"));

    // A WAN name that is no interface name starts nothing.
    sb.clear_calls();
    sb.nvram_set("wan_ifname", "vlan2 -c /etc/passwd");
    ASSERT_TRUE(sb.run("service dhcp6c start").ok());
    EXPECT_TRUE(sb.calls().empty());
}
