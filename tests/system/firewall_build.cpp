// `service firewall start|stop` in the sandbox: the rule set loads into the
// sandbox's kernel with the real iptables-legacy-restore, traffic passes the
// router as the rules say, the lock serialises concurrent builds.
#include "../unit/firewall_cases.h"
#include "firewall_net.h"

#include <gtest/gtest.h>

#include <string>

using sandbox::describe;
using sandbox::Sandbox;


TEST(FirewallSandbox, FactoryDefaultsLoadAndMasquerade)
{
    Sandbox sb;
    router(sb);
    auto r = sb.run("service firewall start");
    ASSERT_EQ(r.status, 0) << describe(r);
    std::string nat = sb.iptables_save("nat");
    EXPECT_TRUE(has(nat, "-A POSTROUTING -s 192.168.1.0/24 -o vlan2 -j SNAT --to-source 10.0.0.2")) << nat;
    std::string log = sb.syslog();
    EXPECT_FALSE(has(log, "iptables-restore failed")) << log;
    EXPECT_TRUE(has(log, "iptables extension TRIGGER is not available")) << log;
    EXPECT_EQ(sb.sysctl("net.ipv4.ip_forward"), "1");
    EXPECT_EQ(sb.read("/tmp/.ipt").rfind("*mangle\n", 0), 0u);
    EXPECT_FALSE(sb.exists("/tmp/.fw_lock"));

    // The ISP has no route to the LAN: an answer means the source was translated.
    sb.spawn_in("isp", server(80));
    EXPECT_EQ(client(sb, "lan", "10.0.0.1", 80), "10.0.0.2\n");
}

TEST(FirewallSandbox, PortForwardCarriesTrafficAndClosedPortsDoNot)
{
    Sandbox sb;
    router(sb, {{"forward_spec", "web:on:tcp:8080>192.168.1.10:80 old:off:tcp:2121>192.168.1.10:21"}});
    ASSERT_TRUE(sb.run("service firewall start").ok());
    sb.spawn_in("lan", server(80));
    EXPECT_EQ(client(sb, "isp", "10.0.0.2", 8080), "10.0.0.1\n");
    std::string filter = sb.iptables_save("filter");
    EXPECT_TRUE(has(filter, "-A FORWARD -d 192.168.1.10/32 -i vlan2 -p tcp -m tcp --dport 80 -m conntrack --ctstate DNAT "
                            "-j ACCEPT"))
        << filter;
    EXPECT_TRUE(has(filter, "-A FORWARD -d 192.168.1.10/32 -i vlan2 -p tcp -m tcp --dport 21 -j tarpit")) << filter;
    // nothing else of the LAN is reachable from outside
    auto r = sb.run_in("isp", "python3 -c \"import socket\ntry:\n  socket.create_connection(('192.168.1.10',80),timeout=1)\n"
                              "  print('open')\nexcept OSError:\n  print('closed')\"");
    EXPECT_EQ(r.out, "closed\n");
}

TEST(FirewallSandbox, HostileEntriesAreSkippedAndTheRestLoads)
{
    Sandbox sb;
    router(sb, {
                   {"forward_spec", "a:on:tcp:70000>192.168.1.10:80 b:on:tcp:81>192.168.1.300:80 "
                                    "c:on:icmp:82>192.168.1.10:80 good:on:tcp:83>192.168.1.10:80"},
                   {"forward_port", "r:on:tcp:900:800:192.168.1.10 ok:on:udp:5000:5001:192.168.1.11"},
                   {"port_trigger", "t:on:tcp:10:5:1:2 short:on:tcp:10:20"},
                   {"forward_ip", "long:on:10.0.0.9:192.168.1.9:" + std::string(260, 'x')},
                   {"http_wanport", "8080\n-A INPUT -j ACCEPT"},
                   {"remote_management", "1"},
                   {"tcp_maxhit", "5 -j ACCEPT"},
                   {"net.ipv4.tcp_fin_timeout", "-1"},
                   {"no_firewall_if", "eth\"0 vlan9"},
               });
    auto r = sb.run("service firewall start");
    ASSERT_EQ(r.status, 0) << describe(r);
    std::string log = sb.syslog();
    EXPECT_FALSE(has(log, "iptables-restore failed")) << log;
    for (const char *what : {"malformed entry of forward_spec skipped: \"a:on:tcp:70000",
                             "malformed entry of forward_spec skipped: \"b:on",
                             "malformed entry of forward_spec skipped: \"c:on",
                             "malformed entry of forward_port skipped: \"r:on",
                             "malformed entry of port_trigger skipped: \"t:on",
                             "malformed entry of port_trigger skipped: \"short:on",
                             "malformed entry of forward_ip skipped: \"long:on",
                             "malformed setting http_wanport ignored", "malformed setting tcp_maxhit ignored",
                             "malformed setting net.ipv4.tcp_fin_timeout ignored",
                             "malformed entry of no_firewall_if skipped"})
        EXPECT_TRUE(has(log, what)) << what << "\n" << log;
    std::string all = sb.iptables_save();
    EXPECT_TRUE(has(all, "--dport 83 -j DNAT --to-destination 192.168.1.10:80")) << all;
    EXPECT_TRUE(has(all, "--dport 5000:5001 -j DNAT --to-destination 192.168.1.11")) << all;
    EXPECT_TRUE(has(all, "-A INPUT -i vlan9 -m state --state NEW -j ACCEPT")) << all;
    EXPECT_TRUE(has(all, "--hitcount 100")) << all;
    EXPECT_FALSE(has(all, "70000")) << all;
    EXPECT_FALSE(has(all, "-A INPUT -j ACCEPT")) << all;
    EXPECT_FALSE(has(all, "--dport 8080")) << all;
}

// The teardown leaves the closed filter (never ACCEPT policies with nothing
// in the chains), empties nat and mangle, and unloads what it unloads.
TEST(FirewallSandbox, StopClosesTheFilterAndUnloadsAsSpecified)
{
    Sandbox sb;
    router(sb, {{"sfe", "2"}, {"apd_enable", "1"}, {"forward_ip", "srv:on:10.0.0.5:192.168.1.50"}});
    ASSERT_TRUE(sb.run("service firewall start").ok());
    // the one-to-one NAT address is an alias of the WAN interface
    EXPECT_TRUE(has(sb.sh("ip -4 addr show dev vlan2"), "inet 10.0.0.5/32 brd 10.0.0.5 scope global vlan2:0"))
        << sb.sh("ip -4 addr show dev vlan2");
    // a router where every module the stop removes is loaded
    sb.sh("cd /sys/module && mkdir -p fast_classifier shortcut_fe_ipv6 shortcut_fe ipt_webstr ipt_layer7 "
          "xt_layer7 ipt_ipp2p xt_ipp2p ipt_mark xt_mark ipt_mac xt_mac");
    sb.clear_calls();
    auto r = sb.run("service firewall stop");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(strip(sb.iptables_save("filter")),
              "*filter\n:INPUT DROP\n:FORWARD DROP\n:OUTPUT ACCEPT\n"
              "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n-A INPUT -i lo -j ACCEPT\n"
              "-A INPUT -i br0 -j ACCEPT\n-A FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
              "-A FORWARD -i br0 -j ACCEPT\nCOMMIT\n");
    EXPECT_FALSE(has(sb.iptables_save("nat"), "-A ")) << sb.iptables_save("nat");
    EXPECT_FALSE(has(sb.iptables_save("mangle"), "-A ")) << sb.iptables_save("mangle");
    EXPECT_FALSE(has(sb.sh("ip -4 addr show dev vlan2"), "10.0.0.5")) << sb.sh("ip -4 addr show dev vlan2");
    EXPECT_TRUE(has(sb.sh("ip -4 addr show dev vlan2"), "10.0.0.2/24"));
    std::vector<std::string> calls = sb.calls();
    std::string joined;
    for (auto &c : calls)
        joined += c + "\n";
    // the engine is unloaded first; start_sfe for sfe 2 finds it gone
    const char *expected[] = {"rmmod fast-classifier", "rmmod shortcut-fe-ipv6", "rmmod shortcut-fe",
                              "rmmod ipt_webstr",      "rmmod ipt_layer7",       "rmmod xt_layer7",
                              "rmmod ipt_ipp2p",       "rmmod xt_ipp2p",         "rmmod ipt_mark",
                              "rmmod xt_mark",         "rmmod ipt_mac",          "rmmod xt_mac",
                              "wrtbwmon setup /tmp/bw.db"};
    size_t pos = 0;
    for (const char *e : expected) {
        size_t at = joined.find(std::string(e) + "\n", pos);
        EXPECT_NE(at, std::string::npos) << e << " (in order)\n" << joined;
        if (at != std::string::npos)
            pos = at + 1;
    }
    std::string log = sb.syslog();
    EXPECT_TRUE(has(log, "shortcut forwarding engine successfully stopped")) << log;
    EXPECT_TRUE(has(log, "fast path (CTF) forwarding successfully started")) << log;
}

TEST(FirewallSandbox, ConcurrentBuildsFinishOneAfterTheOtherAndAKilledOneDoesNotStall)
{
    Sandbox sb;
    router(sb, {{"forward_spec", "web:on:tcp:8080>192.168.1.10:80"}});
    ASSERT_TRUE(sb.run("service firewall start").ok());
    std::string once = sb.iptables_save();

    // Two at once: both finish, the result is one full build.
    auto r = sb.run("service firewall start & service firewall start & wait");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(strip(sb.iptables_save()), strip(once));

    // One killed halfway, while it holds the lock (in its user script): the
    // lock file stays behind, the next build takes the lock at once and
    // finishes with the same rules.
    sb.write("/tmp/.rc_firewall", "touch /tmp/halfway\nexec sleep 1000\n", 0700);
    sb.spawn("service firewall start");
    sb.sh("while [ ! -e /tmp/halfway ]; do sleep 0.05; done; kill -9 $(pidof service)");
    EXPECT_TRUE(sb.exists("/tmp/.fw_lock"));
    sb.sh("rm /tmp/.rc_firewall");
    r = sb.run("service firewall start");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(strip(sb.iptables_save()), strip(once));
    EXPECT_FALSE(sb.exists("/tmp/.fw_lock"));
    EXPECT_FALSE(has(sb.syslog(), "lock taken over")) << sb.syslog();
}

TEST(FirewallSandbox, FailedLoadIsLoggedAndThePreviousRuleSetStays)
{
    Sandbox sb;
    router(sb);
    ASSERT_TRUE(sb.run("service firewall start").ok());
    std::string before = strip(sb.iptables_save());
    // A loader that gets one filter rule the kernel refuses when the filter
    // table is committed, after the mangle and nat tables already were.
    sb.write("/usr/local/sbin/iptables-restore",
             "#!/bin/sh\n"
             "if grep -q 'dport 8080' \"$1\"; then\n"
             "  sed 's/^-A FORWARD -j upnp$/-A FORWARD -j DNAT --to-destination 192.0.2.1/' \"$1\" > /var/tmp/broken.ipt\n"
             "  exec /usr/sbin/iptables-legacy-restore /var/tmp/broken.ipt\n"
             "fi\n"
             "exec /usr/sbin/iptables-legacy-restore \"$@\"\n",
             0755);
    sb.nvram_set("forward_spec", "web:on:tcp:8080>192.168.1.10:80");
    // The caller learns that the settings' rules are not in.
    auto r = sb.run("service firewall start");
    EXPECT_EQ(r.status, 1) << describe(r);
    std::string log = sb.syslog();
    EXPECT_TRUE(has(log, "iptables-restore failed (status ")) << log;
    EXPECT_TRUE(has(log, "failed; rule: COMMIT (table filter)")) << log;
    EXPECT_TRUE(has(log, "previous rule set kept")) << log;
    EXPECT_EQ(strip(sb.iptables_save()), before);
    // the build went on with its other steps
    EXPECT_EQ(sb.sysctl("net.ipv4.ip_forward"), "1");
    EXPECT_FALSE(sb.exists("/tmp/.fw_lock"));
}

TEST(FirewallSandbox, FastPathEngineByItsSetting)
{
    Sandbox sb;
    struct {
        const char *sfe;
        std::vector<std::string> calls;
        const char *log;
    } rows[] = {
        {"1", {"modprobe ipv6", "insmod shortcut-fe", "insmod shortcut-fe-ipv6", "insmod fast-classifier"},
         "sfe: shortcut (SFE) forwarding engine successfully started"},
        {"2", {"rmmod fast-classifier", "rmmod shortcut-fe-ipv6", "rmmod shortcut-fe"},
         "ctf: fast path (CTF) forwarding successfully started"},
        // the engine is gone now: nothing left to remove
        {"3", {}, "ecm-nss: Enhanced Connection Manager (ECM) forwarding engine successfully started"},
        {"4", {}, "ecm-nss: shortcut (NSS-SFE) forwarding engine successfully started"},
        {"5", {}, "ecm-nss: Enhanced Connection Manager (ECM+NSS-SFE) forwarding engine successfully started"},
        {"0", {}, nullptr},
        {"1", {"modprobe ipv6", "insmod shortcut-fe", "insmod shortcut-fe-ipv6", "insmod fast-classifier"},
         "sfe: shortcut (SFE) forwarding engine successfully started"},
        {"1", {"modprobe ipv6"}, "sfe: shortcut (SFE) forwarding engine successfully started"},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.sfe);
        sb.nvram_set("sfe", row.sfe);
        sb.clear_calls();
        std::string before = sb.syslog();
        ASSERT_TRUE(sb.run("service sfe start").ok());
        EXPECT_EQ(sb.calls(), row.calls);
        std::string log = sb.syslog().substr(before.size());
        if (row.log)
            EXPECT_TRUE(has(log, row.log)) << log;
        else
            EXPECT_FALSE(has(log, "forwarding")) << log;
    }
    sb.clear_calls();
    ASSERT_TRUE(sb.run("service sfe stop").ok());
    EXPECT_EQ(sb.calls(), (std::vector<std::string>{"rmmod fast-classifier", "rmmod shortcut-fe-ipv6", "rmmod shortcut-fe"}));
    EXPECT_TRUE(has(sb.syslog(), "sfe: shortcut forwarding engine successfully stopped"));
}

TEST(FirewallSandbox, WithoutAWanAddressTrackingIsOffAndOnlyDnsIsRedirected)
{
    Sandbox sb;
    router(sb, {{"wan_ipaddr", "0.0.0.0"}, {"dns_redirect", "1"}, {"forward_spec", "web:on:tcp:8080>192.168.1.10:80"}});
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_TRUE(has(sb.iptables_save("raw"), "-A PREROUTING -j NOTRACK")) << sb.iptables_save("raw");
    std::string nat = sb.iptables_save("nat");
    EXPECT_TRUE(has(nat, "-A PREROUTING -i br0 -p udp -m udp --dport 53 -j DNAT --to-destination 192.168.1.1")) << nat;
    EXPECT_FALSE(has(nat, "8080")) << nat;
    EXPECT_FALSE(has(nat, "POSTROUTING -")) << nat;

    // the address arrives: tracking on again, the forward in place
    sb.nvram_set("wan_ipaddr", "10.0.0.2");
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_FALSE(has(sb.iptables_save("raw"), "NOTRACK")) << sb.iptables_save("raw");
    EXPECT_TRUE(has(sb.iptables_save("nat"), "--dport 8080 -j DNAT")) << sb.iptables_save("nat");

    // the fast path engines that need tracking keep it
    sb.nvram_set({{"wan_ipaddr", "0.0.0.0"}, {"sfe", "1"}});
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_FALSE(has(sb.iptables_save("raw"), "NOTRACK")) << sb.iptables_save("raw");
}

TEST(FirewallSandbox, ExtraBridgesAreBroughtUpAndAccepted)
{
    Sandbox sb;
    router(sb, {{"bridges", "br2>On>32768>1500 br3>Off>32768>1500"}, {"br2_ipaddr", "192.168.3.1"},
                {"br2_netmask", "255.255.255.0"}});
    sb.sh("ip link add br2 type bridge"); // br3 does not exist: skipped
    ASSERT_TRUE(sb.run("service firewall start").ok());
    std::string a = sb.sh("ip -4 addr show dev br2");
    EXPECT_TRUE(has(a, "inet 192.168.3.1/24")) << a;
    EXPECT_TRUE(has(a, "UP")) << a;
    std::string f = sb.iptables_save("filter");
    for (const char *rule : {"-A INPUT -i br2 -j ACCEPT", "-A OUTPUT -o br2 -j ACCEPT", "-A FORWARD -i br2 -o vlan2 -j ACCEPT"})
        EXPECT_TRUE(has(f, rule)) << rule << "\n" << f;
    EXPECT_FALSE(has(f, "br3")) << f;
}

// Each settings combination through `service firewall start`: the rule set
// loads into the sandbox's kernel and iptables-save shows its rules.
TEST(FirewallSandbox, SettingsCombinationsLoadIntoTheKernel)
{
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Sandbox sb;
        sandbox::Env env;
        for (auto &kv : k.settings)
            env.emplace_back(kv.first, kv.second);
        router(sb, env);
        sb.sh("ip link add br1 type bridge && ip addr add 192.168.2.1/24 dev br1 && ip link set br1 up");
        auto r = sb.run("service firewall start");
        EXPECT_EQ(r.status, 0) << describe(r);
        std::string log = sb.syslog();
        EXPECT_FALSE(has(log, "iptables-restore failed")) << log;
        std::string save = sb.iptables_save();
        for (const char *line : k.in_save)
            EXPECT_TRUE(has(save, line)) << line << "\n" << save;
        for (const char *line : k.not_in_save)
            EXPECT_FALSE(has(save, line)) << line << "\n" << save;
    }
}

// The one-to-one NAT addresses follow their entries: an entry turned off or
// deleted loses its address on the next build, the teardown removes all.
TEST(FirewallSandbox, OneToOneAddressesFollowTheirEntries)
{
    Sandbox sb;
    router(sb, {{"forward_ip", "a:on:10.0.0.5:192.168.1.50 b:on:10.0.0.6:192.168.1.51"}});
    auto addrs = [&] { return sb.sh("ip -4 -o addr show dev vlan2 | awk '{print $4}' | tr '\\n' ' '"); };
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_EQ(addrs(), "10.0.0.2/24 10.0.0.5/32 10.0.0.6/32 ");
    sb.nvram_set("forward_ip", "a:off:10.0.0.5:192.168.1.50 b:on:10.0.0.6:192.168.1.51");
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_EQ(addrs(), "10.0.0.2/24 10.0.0.6/32 ");
    sb.nvram_set("forward_ip", "b:on:10.0.0.6:192.168.1.51");
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_EQ(addrs(), "10.0.0.2/24 10.0.0.6/32 ");
    sb.nvram_set("forward_ip", "c:on:10.0.0.7:192.168.1.52");
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_EQ(addrs(), "10.0.0.2/24 10.0.0.7/32 ");
    sb.nvram_set("forward_ip", "");
    ASSERT_TRUE(sb.run("service firewall stop").ok());
    EXPECT_EQ(addrs(), "10.0.0.2/24 ");
}

// A build with /tmp full cannot record a new one-to-one address: it is not
// set then, or the build after the entry is deleted would not know to take
// it away, and the router would go on answering for it.
TEST(FirewallSandbox, AOneToOneAddressThatCannotBeRecordedIsNotSet)
{
    Sandbox sb;
    router(sb, {{"forward_ip", "a:on:10.0.0.5:192.168.1.50"}});
    auto addrs = [&] { return sb.sh("ip -4 -o addr show dev vlan2 | awk '{print $4}' | tr '\\n' ' '"); };
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_EQ(addrs(), "10.0.0.2/24 10.0.0.5/32 ");
    // a small /tmp with the store's files in it, then filled up
    sb.sh("mkdir -p /var/tmp/tmpcopy && cp -a /tmp/. /var/tmp/tmpcopy/ && mount -t tmpfs -o size=2m tmpfs /tmp && "
          "cp -a /var/tmp/tmpcopy/. /tmp/");
    sb.nvram_set("forward_ip", "a:on:10.0.0.5:192.168.1.50 b:on:10.0.0.6:192.168.1.51");
    sb.sh("dd if=/dev/zero of=/tmp/fill bs=4k 2>/dev/null; true");
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_EQ(addrs(), "10.0.0.2/24 10.0.0.5/32 ");
    EXPECT_TRUE(has(sb.syslog(), "cannot write /tmp/.fw_aliases: No space left on device; one-to-one NAT address "
                                 "10.0.0.6 left out"))
        << sb.syslog();

    // the entry deleted once there is room again: its address is not left
    sb.sh("rm /tmp/fill");
    sb.nvram_set("forward_ip", "a:on:10.0.0.5:192.168.1.50");
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_EQ(addrs(), "10.0.0.2/24 10.0.0.5/32 ");
    sb.nvram_set("forward_ip", "a:on:10.0.0.5:192.168.1.50 b:on:10.0.0.6:192.168.1.51");
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_EQ(addrs(), "10.0.0.2/24 10.0.0.5/32 10.0.0.6/32 ");
}

// A second build with nothing changed spawns only what a build is for: no
// reload of the PPTP helpers (only a change of their setting reloads them)
// and no delete of a raw rule that is not there.
TEST(FirewallSandbox, RepeatedStartSpawnsOnlyWhatChanged)
{
    Sandbox sb;
    router(sb, {{"pptp_pass", "1"}});
    sb.write("/usr/local/sbin/iptables", "#!/bin/sh\necho \"iptables $*\" >> /harness/cmds\nexec /usr/sbin/iptables \"$@\"\n",
             0755);
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_TRUE(sb.exists("/sys/module/nf_nat_pptp"));
    auto spawned = [&] {
        std::string s;
        for (auto &c : sb.calls())
            s += c + "\n";
        s += sb.run("cat /harness/cmds 2>/dev/null; : > /harness/cmds").out;
        sb.clear_calls();
        return s;
    };
    spawned();
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_EQ(spawned(), "wrtbwmon setup /tmp/bw.db\n");

    sb.nvram_set("pptp_pass", "0");
    ASSERT_TRUE(sb.run("service firewall start").ok());
    std::string s = spawned();
    EXPECT_TRUE(has(s, "rmmod nf_nat_pptp\n")) << s;
    EXPECT_FALSE(has(s, "insmod")) << s;
    EXPECT_FALSE(sb.exists("/sys/module/nf_nat_pptp"));
    sb.nvram_set("pptp_pass", "1");
    ASSERT_TRUE(sb.run("service firewall start").ok());
    s = spawned();
    EXPECT_TRUE(has(s, "insmod nf_nat_pptp\n")) << s;
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_EQ(spawned(), "wrtbwmon setup /tmp/bw.db\n");

    // a stop forgets the setting: the next build loads the helpers again
    ASSERT_TRUE(sb.run("service firewall stop").ok());
    ASSERT_TRUE(sb.run("service vpn_modules stop && service firewall start").ok());
    EXPECT_TRUE(has(spawned(), "insmod nf_nat_pptp\n"));
}
