// The IPv6 packet filter probed with real IPv6 traffic: an ISP host on the
// WAN segment tries the router's own service over the router's link-local
// and global addresses, and a LAN host behind it; nothing gets through that
// no setting opens.
#include "firewall_net.h"

#include <string>

namespace {

// Tries each "address%scope,port" target once (300 ms); prints the targets
// that connected, blank-separated.
const char *const probe6_py = R"(import socket,sys
out=[]
for t in sys.argv[1:]:
    a,p=t.rsplit(',',1)
    s=socket.socket(socket.AF_INET6); s.settimeout(0.3)
    try:
        s.connect(socket.getaddrinfo(a,int(p),socket.AF_INET6,socket.SOCK_STREAM)[0][4]); out.append(t)
    except OSError: pass
    s.close()
print(' '.join(out))
)";

// The router of firewall_net.h with IPv6: 2001:db8:f::2/64 on vlan2 (the
// ISP 2001:db8:f::1, routing the LAN's 2001:db8:1::/64 through it), the LAN
// 2001:db8:1::1/64 on br0 with the host 2001:db8:1::10; the router's own
// service on TCP 2323, the LAN host's on TCP 80.
void router6(Sandbox &sb, const sandbox::Env &extra = {})
{
    sandbox::Env env = {{"ipv6_enable", "1"}};
    env.insert(env.end(), extra.begin(), extra.end());
    router(sb, env);
    for (const char *ns : {"", "isp", "lan"}) {
        std::string pre = *ns ? std::string("ip netns exec ") + ns + " " : "";
        sb.sh(pre + "sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
    }
    sb.sh("sysctl -qw net.ipv6.conf.all.forwarding=1 && "
          "ip addr add 2001:db8:f::2/64 dev vlan2 nodad && ip addr add 2001:db8:1::1/64 dev br0 nodad");
    ASSERT_TRUE(sb.run_in("isp", "ip addr add 2001:db8:f::1/64 dev eth0 nodad && "
                                 "ip route add 2001:db8:1::/64 via 2001:db8:f::2")
                    .ok());
    ASSERT_TRUE(sb.run_in("lan", "ip addr add 2001:db8:1::10/64 dev eth0 nodad && "
                                 "ip -6 route add default via 2001:db8:1::1")
                    .ok());
    sb.write("/var/tmp/servers.py", dual_servers_py);
    sb.write("/var/tmp/probe6.py", probe6_py);
    sb.spawn("python3 /var/tmp/servers.py tcp:2323");
    sb.spawn_in("lan", "python3 /var/tmp/servers.py tcp:80");
    ASSERT_TRUE(sb.wait_until("[ -e /var/tmp/up-2323 ] && [ -e /var/tmp/up-80 ]"));
    // the link-local addresses the links got before DAD was switched off
    ASSERT_TRUE(sb.wait_until("! ip -6 addr | grep -q tentative && ! ip netns exec isp ip -6 addr | grep -q tentative "
                              "&& ! ip netns exec lan ip -6 addr | grep -q tentative"));
}

std::string link_local(Sandbox &sb, const std::string &dev)
{
    std::string out = sb.sh("ip -6 -o addr show dev " + dev + " scope link | awk '{print $4}' | cut -d/ -f1");
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// What the ISP host reaches: the router's service on its link-local and
// global WAN addresses and on its LAN address, and the LAN host.
std::string probe6(Sandbox &sb)
{
    std::string ll = link_local(sb, "vlan2");
    return sb.run_in("isp", "python3 /var/tmp/probe6.py " + ll + "%eth0,2323 2001:db8:f::2,2323 2001:db8:1::1,2323 "
                                 "2001:db8:1::10,80")
        .out;
}

} // namespace

TEST(Ipv6Filter, NothingFromTheWanReachesTheRouterOrTheLan)
{
    struct Row {
        const char *name;
        sandbox::Env env;
    } rows[] = {
        {"DHCP WAN", {{"wan_proto", "dhcp"}, {"wan_ifname", "vlan2"}}},
        // PPPoE: the face is ppp0, yet the ISP's neighbours still reach the
        // physical port vlan2 directly.
        {"PPPoE physical port", {{"wan_proto", "pppoe"}, {"wan_ifname", "vlan2"}, {"pppoe_ifname", "ppp0"}}},
        // A WAN port the settings cannot name is still the ISP's.
        {"malformed WAN name", {{"wan_proto", "dhcp"}, {"wan_ifname", "vlan2 x"}}},
        {"no WAN name", {{"wan_proto", "dhcp"}, {"wan_ifname", ""}}},
    };
    Sandbox sb;
    router6(sb);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sb.nvram_set(row.env);
        ASSERT_TRUE(sb.run("service firewall start").ok()) << sb.syslog();
        EXPECT_EQ(probe6(sb), "\n") << sb.iptables_save("filter", true);
        // The LAN keeps the router.
        EXPECT_EQ(sb.run_in("lan", "python3 /var/tmp/probe6.py 2001:db8:1::1,2323").out, "2001:db8:1::1,2323\n");
    }
}

// The stack comes up at boot long before the WAN start builds the first
// filter: from then on the WAN reaches nothing, the LAN keeps the router,
// and once a filter was built a new start of the stack leaves it alone.
TEST(Ipv6Filter, TheStackComesUpClosedBeforeTheFirstBuild)
{
    Sandbox sb;
    router6(sb);
    // the kernel's empty tables: the WAN reaches everything
    ASSERT_NE(probe6(sb), "\n");
    ASSERT_TRUE(sb.run("service ipv6 start").ok()) << sb.syslog();
    EXPECT_EQ(probe6(sb), "\n") << sb.iptables_save("filter", true);
    EXPECT_EQ(sb.run_in("lan", "python3 /var/tmp/probe6.py 2001:db8:1::1,2323").out, "2001:db8:1::1,2323\n");

    ASSERT_TRUE(sb.run("service firewall start").ok()) << sb.syslog();
    std::string built = sb.iptables_save("filter", true);
    ASSERT_TRUE(has(built, "--icmpv6-type 147")) << built;
    ASSERT_TRUE(sb.run("service ipv6 start").ok()) << sb.syslog();
    EXPECT_EQ(strip(sb.iptables_save("filter", true)), strip(built));
}

// A built IPv6 rule set the loader refuses: on the first build the closed
// filter stands, after a good build the good set stays; the WAN reaches
// nothing either way and the LAN keeps the router.
TEST(Ipv6Filter, ARefusedRuleSetFailsClosed)
{
    Sandbox sb;
    router6(sb);
    // refuses the sets that hold the word in /var/tmp/refuse
    sb.write("/usr/local/sbin/ip6tables-restore",
             "#!/bin/sh\nif [ -s /var/tmp/refuse ] && grep -qF \"$(cat /var/tmp/refuse)\" \"$1\"; then\n"
             "  echo 'line 9 failed' >&2; exit 1\nfi\nexec /usr/sbin/ip6tables-legacy-restore \"$@\"\n",
             0755);
    sb.write("/var/tmp/refuse", "SECURITY");
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_TRUE(has(sb.syslog(), "closed IPv6 filter loaded")) << sb.syslog();
    EXPECT_EQ(probe6(sb), "\n") << sb.iptables_save("filter", true);
    EXPECT_EQ(sb.run_in("lan", "python3 /var/tmp/probe6.py 2001:db8:1::1,2323").out, "2001:db8:1::1,2323\n");

    sb.write("/var/tmp/refuse", "");
    ASSERT_TRUE(sb.run("service firewall start").ok());
    std::string good = strip(sb.iptables_save("filter", true));
    ASSERT_TRUE(has(good, ":SECURITY")) << good;
    sb.write("/var/tmp/refuse", "ppp0");
    sb.nvram_set({{"wan_proto", "pppoe"}, {"pppoe_ifname", "ppp0"}});
    ASSERT_TRUE(sb.run("service firewall start").ok());
    EXPECT_TRUE(has(sb.syslog(), "previous IPv6 rule set kept")) << sb.syslog();
    EXPECT_EQ(strip(sb.iptables_save("filter", true)), good);
    EXPECT_EQ(probe6(sb), "\n") << sb.iptables_save("filter", true);
}
