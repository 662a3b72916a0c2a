// The small and management daemons that Debian packages, started by the
// product in the sandbox and doing their work for real: the system log sent
// to a remote host, the scheduler running a generated job, the multicast
// proxy reading its generated file, busybox telnetd answering.
//
// The sandbox has recording shims under these names (tests that check the
// calls use them); each test here puts the real program in the shim's place.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <string>

#include "defaults.h"

using sandbox::describe;
using sandbox::Sandbox;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The real program answers to the product's name from now on.
void real(Sandbox &sb, const std::string &name, const std::string &program)
{
    sb.sh("rm -f /usr/local/sbin/" + name + " && ln -s " + program + " /usr/local/sbin/" + name);
}

const char UDP_SINK[] = R"(import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('10.0.0.1', 514))
while True:
    data = s.recv(4096)
    with open('/tmp/remote-log', 'ab') as f:
        f.write(data + b'\n')
)";

} // namespace

TEST(DaemonsReal, SyslogToARemoteHost)
{
    Sandbox sb;
    sb.add_netns("loghost");
    sb.veth("vlan2", "loghost", "eth0");
    sb.sh("ip addr add 10.0.0.2/24 dev vlan2 && ip -n loghost addr add 10.0.0.1/24 dev eth0");
    sb.write("/tmp/udp-sink.py", UDP_SINK);
    sb.spawn_in("loghost", "exec python3 /tmp/udp-sink.py");
    ASSERT_TRUE(sb.wait_until("ip netns exec loghost ss -lun | grep -q 10.0.0.1:514"));
    // Debian's busybox syslogd has no -Z (the firmware's local-time stamps):
    // the sandbox's syslogd takes the product's arguments and leaves that
    // one flag out.
    sb.sh("rm -f /usr/local/sbin/syslogd && mkdir -p /usr/local/libexec/bb && ln -s /bin/busybox "
          "/usr/local/libexec/bb/syslogd");
    sb.write("/usr/local/sbin/syslogd",
             "#!/bin/sh\nfor a; do shift; [ \"$a\" = -Z ] || set -- \"$@\" \"$a\"; done\n"
             "exec /usr/local/libexec/bb/syslogd \"$@\"\n",
             0755);
    sb.nvram_set({{"syslogd_enable", "1"}, {"klogd_enable", "0"}, {"syslogd_rem_ip", "10.0.0.1"}});
    auto r = sb.run("service syslog start");
    ASSERT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(sb.wait_until("pidof syslogd >/dev/null && [ -S /dev/log ]"));
    ASSERT_TRUE(sb.wait_until("logger -t probe remote-check-1 && grep -q remote-check-1 /tmp/remote-log 2>/dev/null"));
    // -L: the local log keeps the line too.
    EXPECT_TRUE(has(sb.read("/var/log/messages"), "remote-check-1"));
}

TEST(DaemonsReal, CronRunsAGeneratedJob)
{
    Sandbox sb;
    real(sb, "cron", "/usr/sbin/cron");
    // On the router the scheduler's directory is /tmp/cron.d.
    sb.sh("rm -rf /etc/cron.d && ln -s /tmp/cron.d /etc/cron.d");
    sb.nvram_set({{"cron_enable", "1"}, {"cron_jobs", "* * * * * root echo ran >> /tmp/cron-ran"}});
    auto r = sb.run("service cron start");
    ASSERT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(sb.wait_until("pidof cron >/dev/null"));
    // A job every minute runs within the next minute.
    EXPECT_TRUE(sb.wait_until("grep -q ran /tmp/cron-ran", 75)) << sb.syslog();
    ASSERT_TRUE(sb.run("service cron stop").ok());
    EXPECT_TRUE(sb.wait_until("! pidof cron >/dev/null"));
}

TEST(DaemonsReal, IgmpproxyReadsTheGeneratedFile)
{
    Sandbox sb;
    real(sb, "igmprt", "/usr/sbin/igmpproxy");
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    sb.sh("ip link add br0 type bridge && ip link set br0 up && ip addr add 192.168.1.1/24 dev br0 && "
          "ip addr add 10.0.0.2/24 dev vlan2");
    sb.nvram_set({{"wan_proto", "dhcp"}, {"wan_ifname", "vlan2"}, {"lan_ifname", "br0"}, {"block_multicast", "0"}});
    auto r = sb.run("service igmprt start");
    ASSERT_TRUE(r.ok()) << describe(r);
    // It reads its whole file first; this kernel has no multicast routing,
    // so it stops right after, at the multicast router socket.
    ASSERT_TRUE(sb.wait_until("grep -q 'MRT_INIT\\|Unable to load config' /var/log/messages"))
        << sb.read("/tmp/igmpproxy.conf") << sb.syslog();
    std::string log = sb.syslog();
    for (const char *bad : {"Unknown token", "Unable to load config", "onfig"})
        EXPECT_FALSE(has(log, bad)) << bad << "\n" << log;

    // The same check catches a file it cannot read.
    sb.sh("printf 'quickleave\\nphyint br0 downstream bogus\\n' > /tmp/bad.conf");
    sb.run("igmprt -d /tmp/bad.conf 2>/tmp/bad.out");
    EXPECT_TRUE(has(sb.read("/tmp/bad.out"), "Unable to load config")) << sb.read("/tmp/bad.out");
}

TEST(DaemonsReal, BusyboxTelnetdAnswers)
{
    Sandbox sb;
    // busybox-static has telnetd; Debian's plain busybox (which it replaces) has not.
    if (!sb.run("busybox telnetd --help 2>&1 | grep -q Usage").ok())
        GTEST_SKIP() << "this busybox has no telnetd: install busybox-static (scripts/deps.sh)";
    real(sb, "telnetd", "/bin/busybox");
    sb.nvram_set({{"telnetd_enable", "1"}, {"http_username", "$6$x$changeduser"}, {"http_passwd", "$6$x$changedpass"}});
    sb.sh("ip link set lo up");
    auto r = sb.run("service telnetd start");
    ASSERT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(sb.wait_until("ss -ltn | grep -q ':23 '"));
    // The login program answers the connection.
    EXPECT_TRUE(sb.wait_until("(sleep 1; echo) | timeout 3 busybox telnet 127.0.0.1 23 2>&1 | grep -qi login", 10));
    ASSERT_TRUE(sb.run("service telnetd stop").ok());
    EXPECT_TRUE(sb.wait_until("! ss -ltn | grep -q ':23 '"));
}

// A router with the product's firewall: LAN bridge br0 (port vlan1, host
// 192.168.1.10 in namespace "lan"), WAN vlan2 5.0.0.2 towards "isp"
// (5.0.0.1; miniupnpd maps nothing behind a private WAN address). The UPnP
// daemon is miniupnpd.
TEST(DaemonsReal, UpnpMappingFromTheLanOpensAndCloses)
{
    Sandbox sb;
    sandbox::Env env;
    for (const nvram_default *d = firewall_defaults; d->name; d++)
        env.emplace_back(d->name, d->value);
    env.insert(env.end(), {{"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
                           {"wan_proto", "dhcp"}, {"wan_ifname", "vlan2"}, {"wan_ipaddr", "5.0.0.2"},
                           {"wan_netmask", "255.255.255.0"}, {"wan_gateway", "5.0.0.1"}, {"upnp_enable", "1"}});
    sb.nvram_set(env);
    sb.add_netns("isp");
    sb.add_netns("lan");
    sb.veth("vlan2", "isp", "eth0");
    sb.veth("vlan1", "lan", "eth0");
    sb.sh("ip addr add 5.0.0.2/24 dev vlan2 && ip link add br0 type bridge && ip link set vlan1 master br0 && "
          "ip addr add 192.168.1.1/24 dev br0 && ip link set br0 up && ip route add default via 5.0.0.1");
    ASSERT_TRUE(sb.run_in("isp", "ip addr add 5.0.0.1/24 dev eth0").ok());
    ASSERT_TRUE(sb.run_in("lan", "ip addr add 192.168.1.10/24 dev eth0 && ip route add default via 192.168.1.1").ok());
    auto r = sb.run("service firewall start");
    ASSERT_TRUE(r.ok()) << describe(r);

    real(sb, "upnpd", "/usr/sbin/miniupnpd");
    r = sb.run("service upnpd start");
    ASSERT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(sb.wait_until("pidof upnpd >/dev/null")) << sb.read("/tmp/upnpd.conf") << sb.syslog();

    // The LAN host asks for a mapping; it lands in the firewall's chains.
    sb.write("/tmp/lan-server.py", "import socket\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                                   "s.bind(('',8080))\ns.listen()\nwhile True:\n  c,a=s.accept()\n"
                                   "  c.sendall(('lan host sees ' + a[0]).encode())\n  c.close()\n");
    sb.spawn_in("lan", "exec python3 /tmp/lan-server.py");
    r = sb.run_in("lan", "upnpc -m eth0 -e test -a 192.168.1.10 8080 18080 TCP");
    ASSERT_TRUE(r.ok() && has(r.out, "external 5.0.0.2:18080 TCP is redirected to internal 192.168.1.10:8080"))
        << describe(r) << sb.syslog();
    // (iptables-save shows the DNAT target of miniupnpd's libiptc as an
    // "unsupported revision"; the kernel runs it, as the ISP sees below.)
    EXPECT_TRUE(has(sb.iptables_save("nat"), "-A upnp -p tcp -m tcp --dport 18080 -j DNAT")) << sb.iptables_save("nat");
    EXPECT_TRUE(has(sb.iptables_save("filter"), "-A upnp -d 192.168.1.10/32 -p tcp -m tcp --dport 8080 -j ACCEPT"))
        << sb.iptables_save("filter");

    // The ISP reaches the LAN host through it.
    const std::string connect = "python3 -c \"import socket\ns=socket.create_connection(('5.0.0.2',18080),timeout=2)\n"
                                "print(s.recv(100).decode())\"";
    r = sb.run_in("isp", connect);
    EXPECT_TRUE(has(r.out, "lan host sees 5.0.0.1")) << describe(r);

    // Removing it closes the port again.
    r = sb.run_in("lan", "upnpc -m eth0 -d 18080 TCP");
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_FALSE(has(sb.iptables_save("nat"), "--dport 18080")) << sb.iptables_save("nat");
    EXPECT_FALSE(has(sb.iptables_save("filter"), "-A upnp -d 192.168.1.10")) << sb.iptables_save("filter");
    r = sb.run_in("isp", connect);
    EXPECT_FALSE(has(r.out, "lan host sees")) << describe(r);

    ASSERT_TRUE(sb.run("service upnpd stop").ok());
    EXPECT_TRUE(sb.wait_until("! pidof upnpd >/dev/null"));
}
