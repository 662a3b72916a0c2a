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
