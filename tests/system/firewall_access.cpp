// Access restrictions and the IPv6 filter with real traffic: two LAN hosts
// and an ISP host around the router, the rules built by the firewall, the
// links moved by "filter" and by the real scheduler; the IPv6 filter probed
// from the WAN; the first build's hooks behind the closed filter.
#include "firewall_net.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Tries each "host,port" once (1 s, 3 s over IPv6); prints one word per target: "open",
// "refused" or "silent".
const char *const probe_py = R"(import socket,sys
out=[]
for t in sys.argv[1:]:
    h,p=t.rsplit(',',1)
    fam=socket.AF_INET6 if ':' in h else socket.AF_INET
    # a refusal over IPv6 may wait for neighbour discovery of the sender
    s=socket.socket(fam); s.settimeout(3 if fam==socket.AF_INET6 else 1)
    try:
        ai=socket.getaddrinfo(h,int(p),fam,socket.SOCK_STREAM)[0][4]
        s.connect(ai); out.append('open')
    except ConnectionRefusedError: out.append('refused')
    except socket.timeout: out.append('silent')
    except OSError as e: out.append('refused' if e.errno in (13,101,113,1) else 'silent')
    s.close()
print(' '.join(out))
)";

std::string probe(Sandbox &sb, const std::string &ns, const std::string &targets)
{
    std::string out = sb.run_in(ns, "python3 /var/tmp/probe.py " + targets).out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The router of firewall_net.h with a second LAN host (192.168.1.11, MAC
// 02:00:00:00:00:0b, namespace "lan2") and ISP servers on TCP 80 and 8080.
void two_hosts(Sandbox &sb, const sandbox::Env &extra = {})
{
    router(sb, extra);
    sb.add_netns("lan2");
    sb.veth("vlan3", "lan2", "eth0");
    sb.sh("ip link set vlan3 master br0");
    ASSERT_TRUE(sb.run_in("lan2", "ip link set eth0 down && ip link set eth0 address 02:00:00:00:00:0b && "
                                  "ip link set eth0 up && ip addr add 192.168.1.11/24 dev eth0 && "
                                  "ip route add default via 192.168.1.1")
                    .ok());
    sb.write("/var/tmp/servers.py", dual_servers_py);
    sb.write("/var/tmp/probe.py", probe_py);
    sb.spawn_in("isp", "python3 /var/tmp/servers.py tcp:80 tcp:8080");
    ASSERT_TRUE(sb.wait_until("[ -e /var/tmp/up-80 ]"));
}

std::vector<std::string> jumps(Sandbox &sb)
{
    std::vector<std::string> out;
    std::string s = sb.sh("iptables -S lan2wan");
    size_t pos = 0;
    while ((pos = s.find("-A lan2wan -j ", pos)) != std::string::npos) {
        size_t end = s.find('\n', pos);
        out.push_back(s.substr(pos + 14, end - pos - 14));
        pos = end;
    }
    return out;
}

TEST(AccessNet, GroupsBlockExactlyTheirHostAndPort)
{
    Sandbox sb;
    two_hosts(sb, {{"filter_rule1", "$STAT:1$NAME:kids$"}});
    const std::string both = "10.0.0.1,80 10.0.0.1,8080";
    struct {
        const char *key, *value;
        const char *lan, *lan2; // what each host sees of ports 80 and 8080
    } phases[] = {
        {"filter_mac_grp1", "02:00:00:00:00:0B", "open open", "silent silent"},
        {"filter_ip_grp1", "11-12", "open open", "silent silent"},
        {"filter_dport_grp1", "tcp:8080:8080", "open silent", "open silent"},
    };
    for (auto &p : phases) {
        SCOPED_TRACE(p.key);
        sb.nvram_set({{"filter_mac_grp1", ""}, {"filter_ip_grp1", ""}, {"filter_dport_grp1", ""}, {p.key, p.value}});
        ASSERT_TRUE(sb.run("service firewall start").ok());
        EXPECT_EQ(probe(sb, "lan", both), p.lan) << sb.iptables_save("filter");
        EXPECT_EQ(probe(sb, "lan2", both), p.lan2);
    }
    EXPECT_EQ(sb.read("/tmp/.rule"), "1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,");
    // unlinked and linked again with exactly one jump
    ASSERT_TRUE(sb.run("filter del 1").ok());
    EXPECT_TRUE(jumps(sb).empty());
    EXPECT_EQ(probe(sb, "lan", both), "open open");
    ASSERT_TRUE(sb.run("filter add 1 && filter add 1").ok());
    EXPECT_EQ(jumps(sb), std::vector<std::string>{"grp_1"});
    EXPECT_EQ(probe(sb, "lan", both), "open silent");
    EXPECT_EQ(sb.read("/tmp/.rule"), "1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,");
    for (const char *bad : {"filter add 21", "filter add 0", "filter del -1", "filter add 1x"})
        EXPECT_FALSE(sb.run(bad).ok()) << bad;
    EXPECT_EQ(jumps(sb), std::vector<std::string>{"grp_1"});
}

// Twenty runs of "filter" at once, each adding and removing its rule: the
// chain and the state file agree, one jump at most per rule, in order.
TEST(AccessNet, ConcurrentFilterRunsStayConsistent)
{
    Sandbox sb;
    sandbox::Env env;
    for (int n = 1; n <= 20; n++) {
        env.emplace_back("filter_rule" + std::to_string(n), "$STAT:1$");
        env.emplace_back("filter_ip_grp" + std::to_string(n), std::to_string(100 + n));
    }
    router(sb, env);
    ASSERT_TRUE(sb.run("service firewall start").ok());
    ASSERT_EQ(jumps(sb).size(), 20u);
    auto r = sb.run("for i in $(seq 1 20); do (filter del $i; filter add $i; [ $((i % 3)) = 0 ] && filter del $i) & "
                    "done; wait");
    std::vector<std::string> want;
    std::string state;
    for (int n = 1; n <= 20; n++) {
        if (n % 3)
            want.push_back("grp_" + std::to_string(n));
        state += n % 3 ? "1," : "0,";
    }
    std::vector<std::string> got = jumps(sb);
    std::vector<std::string> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted, want);
    EXPECT_EQ(sb.read("/tmp/.rule"), state);
    // numeric order among the linked rules
    std::vector<int> nums;
    for (const std::string &g : got)
        nums.push_back(std::stoi(g.substr(4)));
    EXPECT_TRUE(std::is_sorted(nums.begin(), nums.end())) << ::testing::PrintToString(got);
}

// The real scheduler (Debian's cron, reading /etc/cron.d, which is
// /tmp/cron.d on the router) links a scheduled rule at its start minute;
// filtersync repairs a link removed behind its back, unlinks a rule whose
// window is shut, and leaves a rule without a schedule alone.
TEST(AccessNet, TheSchedulerLinksAtTheStartMinute)
{
    SANDBOX_NEEDS_FULL_ID_MAP(); // cron changes to root's groups for its jobs
    Sandbox sb;
    router(sb);
    sb.sh("rm -f /usr/local/sbin/cron && ln -s /usr/sbin/cron /usr/local/sbin/cron && rm -rf /etc/cron.d && "
          "ln -s /tmp/cron.d /etc/cron.d");
    // start one or two minutes ahead, never in the minute that is ending
    std::string when = sb.sh("s=$(date +%s); a=$((s + 60 + (s % 60 > 40) * 60)); e=$((a + 600)); "
                             "date -d @$a '+%-H:%-M '; date -d @$e '+%-H:%-M '; date -d @$a +%w");
    for (char &ch : when)
        if (ch == '\n')
            ch = ' ';
    when.erase(when.find_last_not_of(' ') + 1);
    while (when.find("  ") != std::string::npos)
        when.erase(when.find("  "), 1);
    sb.nvram_set({{"filter_rule1", "$STAT:1$"}, {"filter_tod1", when}, {"filter_rule2", "$STAT:1$"}});
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_EQ(jumps(sb), std::vector<std::string>{"grp_2"}) << when;
    EXPECT_EQ(sb.read("/tmp/cron.d/access_schedule"), sb.read("/tmp/crontab"));
    ASSERT_TRUE(sb.run("cron").ok());
    EXPECT_TRUE(sb.wait_until("iptables -S lan2wan | grep -q 'grp_1$'", 150)) << when << "\n"
                                                                                << sb.read("/tmp/crontab") << sb.syslog();
    EXPECT_EQ(jumps(sb), (std::vector<std::string>{"grp_1", "grp_2"}));
    EXPECT_EQ(sb.read("/tmp/.rule").substr(0, 4), "1,1,");
    // the window is open: filtersync puts back what went missing, and
    // never unlinks the rule without a schedule
    ASSERT_TRUE(sb.run("iptables -D lan2wan -j grp_1 && filter del 1").ok());
    ASSERT_TRUE(sb.run("filtersync").ok());
    EXPECT_EQ(jumps(sb), (std::vector<std::string>{"grp_1", "grp_2"}));
    EXPECT_EQ(sb.nvram_get("tod1_enabled"), "1");
    // moved to another day: the window is shut, filtersync unlinks
    std::string other = when.substr(0, when.rfind(' ') + 1) + std::to_string((when.back() - '0' + 3) % 7);
    sb.nvram_set("filter_tod1", other);
    ASSERT_TRUE(sb.run("filtersync").ok());
    EXPECT_EQ(jumps(sb), std::vector<std::string>{"grp_2"}) << other;
    EXPECT_EQ(sb.read("/tmp/.rule").substr(0, 4), "0,1,");
    EXPECT_EQ(sb.nvram_get("tod1_enabled"), "");
}

// The first build: the hooks before the rules run behind the closed filter.
TEST(AccessNet, FirstBuildHooksRunBehindTheClosedFilter)
{
    Sandbox sb;
    router(sb);
    sb.write("/var/tmp/servers.py", dual_servers_py);
    sb.write("/var/tmp/probe.py", probe_py);
    sb.spawn("python3 /var/tmp/servers.py tcp:2323");
    ASSERT_TRUE(sb.wait_until("[ -e /var/tmp/up-2323 ]"));
    sb.sh("mkdir -p /tmp/etc/config");
    sb.write("/tmp/etc/config/probe.prewall",
             "#!/bin/sh\niptables -S INPUT > /var/tmp/prewall-input\n"
             "ip netns exec isp python3 /var/tmp/probe.py 10.0.0.2,2323 > /var/tmp/prewall-wan\n"
             "ip netns exec lan python3 /var/tmp/probe.py 192.168.1.1,2323 > /var/tmp/prewall-lan\n",
             0755);
    EXPECT_EQ(probe(sb, "isp", "10.0.0.2,2323"), "open"); // nothing loaded yet
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_TRUE(has(sb.read("/var/tmp/prewall-input"), "-P INPUT DROP")) << sb.read("/var/tmp/prewall-input");
    EXPECT_EQ(sb.read("/var/tmp/prewall-wan"), "silent\n");
    EXPECT_EQ(sb.read("/var/tmp/prewall-lan"), "open\n");
    EXPECT_EQ(probe(sb, "isp", "10.0.0.2,2323"), "silent");
}

// IPv6 from the WAN side: ping and neighbour discovery work, a closed port
// is refused, a DHCPv6 reply comes in, the router's link-local services do
// not answer the WAN.
TEST(Firewall6Net, WanProbes)
{
    Sandbox sb;
    router(sb, {{"ipv6_enable", "1"}});
    sb.sh("ip -6 addr add 2001:db8:1::2/64 dev vlan2 nodad && ip -6 addr add 2001:db8:2::1/64 dev br0 nodad");
    ASSERT_TRUE(sb.run_in("isp", "ip -6 addr add 2001:db8:1::1/64 dev eth0 nodad").ok());
    ASSERT_TRUE(sb.run_in("lan", "ip -6 addr add 2001:db8:2::10/64 dev eth0 nodad").ok());
    ASSERT_TRUE(sb.wait_until("ip -6 addr show dev vlan2 scope link | grep fe80 | grep -vq tentative"));
    std::string ll = sb.sh("ip -6 -o addr show dev vlan2 scope link | sed 's/.*inet6 \\(fe80[^/]*\\).*/\\1/'");
    ll.erase(ll.find_last_not_of("\n ") + 1);
    ASSERT_FALSE(ll.empty());
    sb.write("/var/tmp/servers.py", dual_servers_py);
    sb.write("/var/tmp/probe.py", probe_py);
    sb.spawn("python3 /var/tmp/servers.py tcp:22 tcp:2323 udp:546:/var/tmp/dhcp6");
    ASSERT_TRUE(sb.wait_until("[ -e /var/tmp/up-22 ]"));
    ASSERT_TRUE(sb.run("service firewall start").ok());
    std::string save = sb.iptables_save("filter", true);
    ASSERT_TRUE(has(save, ":INPUT DROP")) << save << sb.syslog();

    EXPECT_TRUE(sb.run_in("isp", "busybox ping6 -c 1 -W 2 2001:db8:1::2").ok());
    EXPECT_TRUE(has(sb.run_in("isp", "ip -6 neigh show 2001:db8:1::2").out, "lladdr"));
    EXPECT_EQ(probe(sb, "isp", "2001:db8:1::2,2323"), "refused");
    EXPECT_EQ(probe(sb, "isp", ll + "%eth0,22"), "refused");
    EXPECT_EQ(probe(sb, "lan", "2001:db8:2::1,22"), "open"); // the service is there
    // a DHCPv6 reply passes, from port 547 or from the other port a
    // server may answer from (wide-dhcpv6's dhcp6s does)
    auto send = [&](int port) {
        sb.run_in("isp", "python3 -c \"import socket\ns=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)\n"
                         "s.bind(('::'," + std::to_string(port) + "))\ns.sendto(b'x',('" + ll + "%eth0',546))\"");
    };
    send(4000);
    send(547);
    EXPECT_TRUE(sb.wait_until("grep -q ' 547$' /var/tmp/dhcp6 && grep -q ' 4000$' /var/tmp/dhcp6"))
        << sb.read("/var/tmp/dhcp6");

    // a 6in4 tunnel: its end point is one IPv4 address or nothing is opened
    for (const char *end : {"10.0.0.0/8", "0.0.0.0 -j ACCEPT", "192.0.2.9"}) {
        SCOPED_TRACE(end);
        sb.nvram_set({{"ipv6_typ", "ipv6in4"}, {"ipv6_tun_end_ipv4", end}});
        ASSERT_TRUE(sb.run("service firewall start").ok());
        std::string in = sb.sh("iptables -S INPUT");
        EXPECT_TRUE(has(in, "-A INPUT -p ipv6 -j ACCEPT")) << in;
        EXPECT_EQ(has(in, "-p icmp -j ACCEPT"), !strcmp(end, "192.0.2.9")) << in;
        EXPECT_FALSE(has(in, "-s 10.0.0.0/8")) << in;
    }
    EXPECT_TRUE(has(sb.sh("iptables -S INPUT"), "-A INPUT -s 192.0.2.9/32 -p icmp -j ACCEPT"));
}

} // namespace
