// The routing daemons in the sandbox. frr's zebra, ripd, ospfd, ospf6d and
// bgpd stand for the router's routing suite: they run on the files the
// product writes, exchange routes with a peer over veth, and take a change
// made on their console back into the settings. olsrd has no package: its
// file and argument vector are checked from the calls log.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using sandbox::describe;
using sandbox::Sandbox;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The calls of the programs named (a word each), in order.
std::vector<std::string> calls_of(Sandbox &sb, const std::vector<std::string> &programs)
{
    std::vector<std::string> out;
    for (const std::string &c : sb.calls())
        for (const std::string &p : programs)
            if (c == p || c.rfind(p + " ", 0) == 0)
                out.push_back(c);
    return out;
}

const char *const SUITE[] = {"zebra", "ripd", "ospfd", "ospf6d", "bgpd"};

// The router's build of the suite: each daemon reads /tmp/<name>.conf and
// runs as root; here frr's daemon does, logging to the system log. The
// supervisor records its arguments and, as it does for a daemon that is not
// running, starts each one with its restart command.
void real_suite(Sandbox &sb)
{
    sb.sh("mkdir -p /var/run/frr && sed -i 's/^frrvty:x:[0-9]*:.*/&,root/' /etc/group && "
          // each daemon writes its own file on "write memory", as on the router
          "printf 'no service integrated-vtysh-config\\n' > /etc/frr/vtysh.conf");
    for (const char *d : SUITE)
        sb.write(std::string("/usr/local/sbin/") + d,
                 std::string("#!/bin/sh\nexec /usr/lib/frr/") + d + " -f /tmp/" + d +
                     ".conf -u root -g root --log syslog \"$@\"\n",
                 0755);
    sb.write("/usr/local/sbin/watchquagga",
             "#!/bin/sh\nline=watchquagga\nfor a; do case $a in *' '*) line=\"$line '$a'\" ;; *) line=\"$line $a\" ;; "
             "esac; done\nprintf '%s\\n' \"$line\" >> /harness/calls\ncmd=\nwhile getopts dzr: o; do [ $o = r ] && "
             "cmd=$OPTARG; done\nshift $((OPTIND - 1))\nfor d; do sh -c \"$(printf \"$cmd\" \"$d\")\"; done\n",
             0755);
}

// LAN bridge br0 (port vlan1 towards namespace "lan") 192.168.1.1/24, WAN
// vlan2 10.0.0.2/24 towards namespace "peer" (10.0.0.1).
sandbox::Env router_net(Sandbox &sb)
{
    sb.add_netns("lan");
    sb.add_netns("peer");
    sb.veth("vlan1", "lan", "eth0");
    sb.veth("vlan2", "peer", "eth0");
    sb.sh("ip link set lo up && ip link add br0 type bridge && ip link set vlan1 master br0 && ip link set br0 up && "
          "ip addr add 192.168.1.1/24 dev br0 && ip addr add 10.0.0.2/24 dev vlan2");
    EXPECT_TRUE(sb.run_in("peer", "ip link set lo up && ip addr add 10.0.0.1/24 dev eth0").ok());
    return {{"lan_ifname", "br0"},     {"lan_ipaddr", "192.168.1.1"},   {"lan_netmask", "255.255.255.0"},
            {"wan_proto", "dhcp"},     {"wan_ifname", "vlan2"},         {"wan_ipaddr", "10.0.0.2"},
            {"wan_netmask", "255.255.255.0"}};
}

sandbox::Env with(sandbox::Env base, const sandbox::Env &more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// Lines a daemon logs when its file holds a command it refuses.
const char *const CONFIG_ERRORS[] = {"config line", "Unknown command", "can't open configuration file",
                                     "failed to open configuration file"};

// The router speaking RIP version 2 on the WAN only, receiving by wan_rx.
void rip_router(Sandbox &sb, const char *wan_rx)
{
    real_suite(sb);
    sb.nvram_set(with(router_net(sb), {{"wk_mode", "router"},
                                       {"dr_lan_tx", "0"},
                                       {"dr_lan_rx", "0"},
                                       {"dr_wan_tx", "2"},
                                       {"dr_wan_rx", wan_rx}}));
    auto r = sb.run("service zebra start");
    ASSERT_TRUE(r.ok()) << describe(r);
}

// The peer: its own zebra and ripd (pathspace "peer") with a network
// behind it, 172.16.5.0/24 on p1.
void rip_peer(Sandbox &sb)
{
    sb.write("/tmp/peer/zebra.conf", "hostname peer\n", 0600);
    sb.write("/tmp/peer/ripd.conf", "router rip\n version 2\n network eth0\n redistribute connected\n", 0600);
    ASSERT_TRUE(sb.run_in("peer", "ip link add p1 type veth peer name p2 && ip link set p1 up && ip link set p2 up && "
                                  "ip addr add 172.16.5.1/24 dev p1 && mkdir -p /var/run/frr/peer && "
                                  "for d in zebra ripd; do /usr/lib/frr/$d -N peer -d -f /tmp/peer/$d.conf "
                                  "-u root -g root --log syslog || exit 1; done")
                    .ok());
}

} // namespace

// Routes over RIP version 2 between the router and a peer frr, both ways;
// then a network added on the router's console survives the copy into the
// settings and a restart.
TEST(RoutingDaemons, RipRoutesBothWaysAndTheConsoleChangeKept)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    rip_router(sb, "2");
    EXPECT_EQ(sb.calls(), std::vector<std::string>{"watchquagga -dz -r '%s -d' zebra ripd"});
    EXPECT_TRUE(has(sb.syslog(), "zebra: (watchquagga -dz -r '%s -d' zebra ripd) successfully initiated"));
    ASSERT_TRUE(sb.wait_until("vtysh -c 'show ip rip' | grep -q '192.168.1.0/24'")) << sb.syslog();

    rip_peer(sb);
    EXPECT_TRUE(sb.wait_until("ip route show 172.16.5.0/24 | grep -q 'via 10.0.0.1 dev vlan2 proto rip'"))
        << sb.sh("ip route") << sb.syslog();
    EXPECT_TRUE(sb.wait_until("ip -n peer route show 192.168.1.0/24 | grep -q 'via 10.0.0.2 dev eth0 proto rip'"))
        << sb.run_in("peer", "ip route").out << sb.syslog();
    for (const char *bad : CONFIG_ERRORS)
        EXPECT_FALSE(has(sb.syslog(), bad)) << bad << "\n" << sb.syslog();

    // A change on the console, written by the daemons into their own files
    // and copied into the settings.
    auto r =
        sb.run("vtysh -c 'configure terminal' -c 'router rip' -c 'network 10.99.0.0/16' -c 'end' -c 'write memory'");
    ASSERT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(has(sb.read("/tmp/ripd.conf"), "network 10.99.0.0/16")) << sb.read("/tmp/ripd.conf");
    r = sb.run("service quagga_writememory start");
    ASSERT_TRUE(r.ok()) << describe(r);
    std::string stored = sb.nvram_get("ripd_conf");
    EXPECT_EQ(stored, sb.read("/tmp/ripd.conf"));
    EXPECT_EQ(sb.nvram_get("ripd_copt"), "1");
    EXPECT_EQ(sb.nvram_get("zebra_copt"), "1");
    for (const char *absent : {"ospfd", "ospf6d", "bgpd"}) {
        EXPECT_EQ(sb.nvram_get(std::string(absent) + "_copt"), "0") << absent;
        EXPECT_FALSE(has(sb.sh("nvram show 2>/dev/null"), std::string(absent) + "_conf=")) << absent;
    }

    // (The stop finds the daemons by name: the peer's go too.)
    ASSERT_TRUE(sb.run("service zebra stop").ok());
    EXPECT_TRUE(sb.wait_until("! pidof zebra ripd >/dev/null"));
    sb.sh("rm -f /tmp/ripd.conf /tmp/zebra.conf");
    r = sb.run("service zebra start");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(sb.read("/tmp/ripd.conf"), stored) << "the stored text, not a generated one";
    EXPECT_TRUE(sb.wait_until("vtysh -c 'show running-config' | grep -q 'network 10.99.0.0/16'")) << sb.syslog();
    EXPECT_EQ(sb.sh("stat -c %a /tmp/ripd.conf /tmp/zebra.conf"), "600\n600\n");
}

// A receive setting for the WAN that is no RIP version takes no route from
// the WAN side, while the router still tells the peer its own.
TEST(RoutingDaemons, RipTakesNoWanRouteUnlessTheSettingAsks)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    rip_router(sb, "two");
    ASSERT_TRUE(sb.wait_until("vtysh -c 'show ip rip' | grep -q '192.168.1.0/24'")) << sb.syslog();
    rip_peer(sb);
    EXPECT_TRUE(sb.wait_until("ip -n peer route show 192.168.1.0/24 | grep -q 'via 10.0.0.2 dev eth0 proto rip'"))
        << sb.run_in("peer", "ip route").out << sb.syslog();
    // The peer's answer came in the same moment when routes were taken.
    sb.sh("sleep 3");
    EXPECT_EQ(sb.sh("ip route show 172.16.5.0/24"), "") << sb.syslog();
    EXPECT_FALSE(has(sb.sh("vtysh -c 'show ip rip'"), "172.16.5.0/24"));
    EXPECT_TRUE(has(sb.syslog(), "malformed setting dr_wan_rx ignored")) << sb.syslog();
    sb.run("service zebra stop");
}

// Each mode's files, from the product, as frr reads them: vtysh's dry run
// accepts every one, each is private, and the supervisor watches what was
// configured.
TEST(RoutingDaemons, VtyshAcceptsTheFilesOfEveryMode)
{
    Sandbox::Options o;
    o.shims = {"watchquagga"};
    Sandbox sb(o);
    sandbox::Env net = {{"lan_ifname", "br0"},       {"lan_ipaddr", "192.168.1.1"},  {"lan_netmask", "255.255.255.0"},
                        {"wan_proto", "dhcp"},       {"wan_ifname", "vlan2"},        {"wan_ipaddr", "10.0.0.2"},
                        {"wan_netmask", "255.255.255.0"}, {"routing_bgp_as", "65001"},
                        {"routing_bgp_neighbor_ip", "10.0.0.1"}, {"routing_bgp_neighbor_as", "65002"},
                        {"router_name", "tavrel"},   {"zebra_log", "1"},             {"wlan0_mode", "ap"},
                        {"wl_wds1_ospf", "-1"},      {"wl_wds1_if", "wds0.1"}};
    sb.nvram_set(net);
    sb.sh("ip link add br0 type bridge && ip link set br0 up && ip addr add 192.168.1.1/24 dev br0 && "
          "ip link add vlan2 type veth peer name peer0 && ip addr add 10.0.0.2/24 dev vlan2");
    const std::string base = "watchquagga -dz -r '%s -d' zebra";
    struct Case {
        sandbox::Env set;
        std::string command; // "" when nothing starts
    };
    const Case cases[] = {
        {{{"wk_mode", "ospf"}, {"ospfd_default_route", "1"}}, base + " ospfd"},
        {{{"wk_mode", "ospf6"}}, base + " ospf6d"},
        {{{"wk_mode", "bgp"}}, base + " bgpd"},
        {{{"wk_mode", "router"}, {"dr_wan_tx", "1 2"}, {"dr_wan_rx", "2"}}, base + " ripd"},
        {{{"wk_mode", "ospf bgp"}}, base + " ospfd bgpd"},
        {{{"wk_mode", "router ospf6 ospf bgp ospf"}, {"wan_proto", "disabled"}}, base + " ripd ospf6d ospfd bgpd"},
        {{{"wk_mode", "bgp ospf"}, {"zebra_copt", "1"}, {"zebra_conf", "hostname z\npassword zpw\n"}},
         base + " bgpd ospfd"},
        // A zebra file of the user's that vtysh refuses is left out.
        {{{"wk_mode", "ospf"}, {"zebra_copt", "1"}, {"zebra_conf", "x\ninjected=1\n"}}, base + " ospfd"},
        {{{"wk_mode", "gateway"}}, ""},
        {{{"wk_mode", "olsr"}}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        sb.nvram_set(net);
        sb.nvram_set({{"wk_mode", ""}, {"zebra_copt", "0"}, {"zebra_conf", ""}});
        sb.nvram_set(c.set);
        sb.sh("rm -f /tmp/*.conf");
        sb.clear_calls();
        auto r = sb.run("service zebra start");
        ASSERT_TRUE(r.ok()) << describe(r);
        if (c.command.empty()) {
            EXPECT_TRUE(sb.calls().empty());
            EXPECT_EQ(sb.sh("ls /tmp/*.conf 2>/dev/null || true"), "");
            continue;
        }
        EXPECT_EQ(sb.calls(), std::vector<std::string>{c.command});
        auto zebra = sb.run("vtysh -C -f /tmp/zebra.conf");
        EXPECT_TRUE(zebra.ok()) << describe(zebra) << sb.read("/tmp/zebra.conf");
        for (const char *d : SUITE) {
            std::string path = std::string("/tmp/") + d + ".conf";
            if (!has(c.command + " ", std::string(" ") + d + " "))
                continue;
            auto check = sb.run("vtysh -C -f " + path);
            EXPECT_TRUE(check.ok()) << d << "\n" << describe(check) << sb.read(path);
            EXPECT_EQ(sb.sh("stat -c %a " + path), "600\n") << d;
        }
    }
    // The routing words are there but nothing may speak RIP: no file, no
    // supervisor, one word on standard error.
    sb.nvram_set({{"wk_mode", "router"}, {"dr_lan_tx", "0"}, {"dr_lan_rx", "0"}, {"dr_wan_tx", "0"},
                  {"dr_wan_rx", "0"}, {"zebra_copt", "0"}});
    sb.sh("rm -f /tmp/*.conf");
    sb.clear_calls();
    auto r = sb.run("service zebra start");
    EXPECT_EQ(r.err, "zebra disabled.\n") << describe(r);
    EXPECT_TRUE(sb.calls().empty());
    EXPECT_EQ(sb.sh("ls /tmp/*.conf 2>/dev/null || true"), "");
}

// bgpd, ospfd and ospf6d run on the generated files and log no refused
// command; what they run is what the files said.
TEST(RoutingDaemons, BgpdOspfdAndOspf6dRunTheirFiles)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    real_suite(sb);
    sb.nvram_set(with(router_net(sb), {{"wk_mode", "ospf ospf6 bgp"},
                                       {"routing_bgp_as", "65001"},
                                       {"routing_bgp_neighbor_ip", "10.0.0.1"},
                                       {"routing_bgp_neighbor_as", "65002"},
                                       {"router_name", "tavrel"},
                                       {"wl_wds1_ospf", "-1"},
                                       {"wl_wds1_if", "wds0.1"}}));
    auto r = sb.run("service zebra start");
    ASSERT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(sb.wait_until("[ \"$(pidof zebra ospfd ospf6d bgpd | wc -w)\" = 4 ] && "
                              "vtysh -c 'show running-config' | grep -q 'router bgp'"))
        << sb.syslog();
    std::string run = sb.sh("vtysh -c 'show running-config'");
    for (const char *want : {"router ospf\n", " ospf router-id 192.168.1.1\n", " network 192.168.1.0/24 area 0.0.0.0\n",
                             " network 10.0.0.0/24 area 0.0.0.0\n", "router ospf6\n", " ipv6 ospf6 area 0.0.0.0\n",
                             " ipv6 ospf6 passive\n", "router bgp 65001\n", " neighbor 10.0.0.1 remote-as 65002\n",
                             " network 192.168.1.0/24\n", " network 10.0.0.0/24\n"})
        EXPECT_TRUE(has(run, want)) << want << "\n" << run;
    std::string log = sb.syslog();
    for (const char *bad : CONFIG_ERRORS)
        EXPECT_FALSE(has(log, bad)) << bad << "\n" << log;
}

TEST(RoutingDaemons, OlsrdFileAndArguments)
{
    Sandbox::Options o;
    o.shims = {"olsrd"};
    Sandbox sb(o);
    sb.nvram_set({{"wk_mode", "olsr"},
                  {"lan_ipaddr", "10.20.30.1"},
                  {"olsrd_smartgw", "1"},
                  {"olsrd_interfaces", "wlan0>2.0>20.0>5.0>300.0>5.0>300.0>5.0>300.0>1.0"},
                  {"olsrd_conf", "LoadPlugin \"/tmp/evil.so\"\n{\n}\n"}});
    // (A module the kernel has loaded already is not loaded again.)
    std::vector<std::string> started = {"olsrd -f /tmp/olsrd.conf"};
    if (!sb.exists("/sys/module/ipip"))
        started.insert(started.begin(), "insmod ipip");
    auto r = sb.run("service olsrd start");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(calls_of(sb, {"insmod ipip", "olsrd"}), started);
    std::string conf = sb.read("/tmp/olsrd.conf");
    EXPECT_TRUE(has(conf, "MainIp 10.20.30.1\nRtTable auto\n")) << conf;
    EXPECT_TRUE(has(conf, "\tNet\t10.20.30.0 255.255.255.0\n")) << conf;
    EXPECT_TRUE(has(conf, "Interface \"wlan0\"\n{\n\tHelloInterval\t2.0\n")) << conf;
    EXPECT_FALSE(has(conf, "/tmp/evil.so")) << "a plug-in from outside the library directory";
    EXPECT_TRUE(has(sb.syslog(), "malformed setting olsrd_conf ignored")) << sb.syslog();
    EXPECT_EQ(sb.nvram_get("ipv6_enable"), "1") << "the smart gateway keeps IPv6 on";

    // The user's own file as it is; any other mode starts nothing.
    sb.nvram_set("olsrd_conf", "DebugLevel 1\nLoadPlugin \"olsrd_txtinfo.so.1.1\"\n{\n}\n");
    sb.clear_calls();
    ASSERT_TRUE(sb.run("service olsrd start").ok());
    EXPECT_EQ(sb.read("/tmp/olsrd.conf"), "DebugLevel 1\nLoadPlugin \"olsrd_txtinfo.so.1.1\"\n{\n}\n");
    EXPECT_EQ(calls_of(sb, {"olsrd"}), std::vector<std::string>{"olsrd -f /tmp/olsrd.conf"});
    sb.nvram_set("wk_mode", "olsr router");
    sb.clear_calls();
    ASSERT_TRUE(sb.run("service olsrd start").ok());
    EXPECT_TRUE(calls_of(sb, {"insmod", "olsrd"}).empty());
}
