// The harness itself: what every system test relies on.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using sandbox::describe;
using sandbox::Result;
using sandbox::Sandbox;

namespace {
// Plain substring match, case-sensitive; an empty part matches every text.
bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}
} // namespace

TEST(Sandbox, RunsCommandsWithStatusOutputAndEnvironment)
{
    // Set in the test's own process. The empty brackets expected in the output below show that it
    // does not reach commands inside.
    setenv("SANDBOX_HOST_ONLY", "leak", 1);
    Sandbox sb;
    // The value of GREETING mixes both quote kinds and "$d"; it must come out unchanged, neither
    // split nor expanded on the way in.
    auto r = sb.run("echo out; echo err >&2; echo \"$GREETING\"; echo \"[$SANDBOX_HOST_ONLY]\"; exit 3",
                    {{"GREETING", "a b'c\"$d"}});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out\na b'c\"$d\n[]\n");
    EXPECT_EQ(r.err, "err\n");

    // exec() takes an argument vector, with no shell between: "$x" stays literal and the empty
    // argument survives. printf reuses its format for each argument, giving "two words|", "|" and
    // "$x|".
    r = sb.exec({"printf", "%s|", "two words", "", "$x"});
    EXPECT_EQ(r.out, "two words||$x|") << describe(r);

    r = sb.run("tr a-z A-Z", {}, "piped in\n");
    EXPECT_EQ(r.out, "PIPED IN\n");

    // A daemon that keeps its standard output open must not hold up run().
    sb.run("sleep 1000 &");
    EXPECT_EQ(sb.sh("id -u; hostname; pwd"), "0\nsandbox\n/\n");
}

TEST(Sandbox, ProjectIsInstalledAtItsRealPaths)
{
    Sandbox sb;
    EXPECT_TRUE(sb.exists("/sbin/service"));
    EXPECT_TRUE(sb.exists("/usr/sbin/service"));
    EXPECT_TRUE(sb.exists("/sbin/rc"));
    // The link target is relative, so it resolves beside the link, to /sbin/service.
    EXPECT_EQ(sb.run("readlink /sbin/rc").out, "service\n");
    // The host's own programs are still there beside ours.
    EXPECT_TRUE(sb.run("ip -V && busybox true").ok());
    // The version text names the backend in use, "legacy" or "nf_tables".
    EXPECT_TRUE(has(sb.sh("iptables -V"), "legacy"));
    EXPECT_TRUE(has(sb.sh("ip6tables-save -V"), "legacy"));
}

TEST(Sandbox, FilesAreReadAndWrittenInsideTheRoot)
{
    Sandbox sb;
    sb.write("/etc/config/x", "line 1\n\"quoted\" $HOME\n", 0600);
    EXPECT_EQ(sb.read("/etc/config/x"), "line 1\n\"quoted\" $HOME\n");
    EXPECT_EQ(sb.sh("stat -c %a /etc/config/x"), "600\n");
    // /var/run is an absolute link to /run: it must resolve inside.
    sb.sh("echo 42 > /run/probe.pid");
    EXPECT_EQ(sb.read("/var/run/probe.pid"), "42\n");
    EXPECT_FALSE(sb.exists("/tmp/missing"));
    // A missing file reads as empty text, so only exists() tells it from an empty file.
    EXPECT_EQ(sb.read("/tmp/missing"), "");
    // /proc is read from inside, in the sandbox's namespaces.
    sb.sh("echo 1 > /proc/sys/net/ipv4/ip_forward");
    // sysctl() gives the bare value, while read() below keeps the file's line break.
    EXPECT_EQ(sb.sysctl("net.ipv4.ip_forward"), "1");
    EXPECT_EQ(sb.read("/proc/sys/kernel/hostname"), "sandbox\n");
}

TEST(Sandbox, ShimsRecordTheirArguments)
{
    Sandbox sb;
    sb.sh("swconfig dev switch0 set reset 1; insmod ath9k nohwcrypt=1; "
          "/sbin/modprobe -r tun; vconfig add eth0 1; wl -i 'eth 1' ssid ''");
    // Each call is logged under the program's base name, even when started as /sbin/modprobe. Only
    // arguments that need it are quoted: 'eth 1' for its blank, '' because it is empty.
    std::vector<std::string> want = {"swconfig dev switch0 set reset 1", "insmod ath9k nohwcrypt=1",
                                     "modprobe -r tun", "vconfig add eth0 1",
                                     "wl -i 'eth 1' ssid ''"};
    EXPECT_EQ(sb.calls(), want);
    sb.clear_calls();
    EXPECT_TRUE(sb.calls().empty());
    // From here the shim prints this text and exits with 2; the call is still recorded.
    sb.shim_reply("wl", "wl0: 11:22:33:44:55:66\n", 2);
    auto r = sb.run("wl status");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "wl0: 11:22:33:44:55:66\n");
    EXPECT_EQ(sb.calls(), std::vector<std::string>{"wl status"});
}

// The module shims keep /sys/module as a real kernel would, so the product's
// "load only what is missing" sees the truth; a failed load leaves no entry.
TEST(Sandbox, ModuleShimsKeepSysModuleTrue)
{
    Sandbox sb;
    EXPECT_EQ(sb.sh("ls /sys/module"), "");
    // The entry's name follows the kernel's rule: directory and ".ko" are dropped and "-" becomes
    // "_", so shortcut-fe shows as shortcut_fe.
    sb.sh("insmod shortcut-fe; insmod /lib/modules/xt_mark.ko");
    // tr turns each line break into a blank, hence the one at the end.
    EXPECT_EQ(sb.sh("ls /sys/module | tr '\\n' ' '"), "shortcut_fe xt_mark ");
    sb.sh("rmmod shortcut_fe");
    // Every later insmod now fails with 1, so tun must not join xt_mark in the listing.
    sb.shim_reply("insmod", "", 1);
    EXPECT_EQ(sb.run("insmod tun").status, 1);
    EXPECT_EQ(sb.sh("ls /sys/module | tr '\\n' ' '"), "xt_mark ");
}

TEST(Sandbox, ExtraShimsByOption)
{
    Sandbox::Options o;
    // The names go in before construction, since the constructor takes the options.
    o.shims = {"nvram_probe_tool"};
    Sandbox sb(o);
    sb.sh("nvram_probe_tool a b");
    EXPECT_EQ(sb.calls(), std::vector<std::string>{"nvram_probe_tool a b"});
}

TEST(Sandbox, SystemLogHoldsEveryLineLoggedBefore)
{
    Sandbox sb;
    sb.sh("for i in 1 2 3; do logger -t probe \"line $i\"; done");
    // No wait is needed between logging and this call: the lines must already be in what syslog()
    // returns.
    std::string log = sb.syslog();
    EXPECT_TRUE(has(log, "probe: line 1")) << log;
    EXPECT_TRUE(has(log, "probe: line 3")) << log;
    EXPECT_FALSE(has(log, "sandbox-mark")) << log;
    EXPECT_TRUE(has(sb.read("/var/log/messages"), "probe: line 2"));
}

TEST(Sandbox, KernelViewIsPrivate)
{
    Sandbox sb;
    // Only loopback, up; our own sysfs; fake lamps and pins may be made.
    std::string links = sb.ip_json("link show");
    EXPECT_TRUE(has(links, "\"ifname\":\"lo\"")) << links;
    EXPECT_EQ(sb.sh("ls /sys/class/net"), "lo\n");
    EXPECT_TRUE(has(sb.sh("ip -o link show lo"), "UP"));
    sb.sh("mkdir -p /sys/class/leds/power && echo 1 > /sys/class/leds/power/brightness");
    EXPECT_EQ(sb.read("/sys/class/leds/power/brightness"), "1\n");
    EXPECT_TRUE(sb.exists("/sys/class/gpio"));
    // The rest of sysfs is read-only.
    EXPECT_FALSE(sb.run("echo x > /sys/kernel/uevent_helper").ok());
    // A packet filter of our own.
    sb.sh("iptables -N PROBE && iptables -A PROBE -j ACCEPT");
    // A user-made chain has no policy, shown as "-", and its counters are zero because no packet
    // has passed.
    EXPECT_TRUE(has(sb.iptables_save("filter"), ":PROBE - [0:0]"));
    // Our own private /dev.
    EXPECT_TRUE(sb.run("test -c /dev/null && test -c /dev/net/tun && test -S /dev/log").ok());
    EXPECT_FALSE(sb.exists("/dev/vda"));
}

TEST(Sandbox, NetworkNamespacesJoinedByVeth)
{
    Sandbox sb;
    sb.add_netns("isp");
    // The namespace must exist first. vlan2 stays on the router's side and its other end becomes
    // eth0 in "isp"; nothing below sets either link up, so veth() has to.
    sb.veth("vlan2", "isp", "eth0");
    sb.sh("ip addr add 10.0.0.2/24 dev vlan2");
    ASSERT_TRUE(sb.run_in("isp", "ip addr add 10.0.0.1/24 dev eth0").ok());
    Result r;
    EXPECT_TRUE(has(sb.sh("cat /sys/class/net/vlan2/operstate"), "up"));
    EXPECT_EQ(sb.run_in("isp", "ls /sys/class/net").out.find("vlan2"), std::string::npos);
    // Also through "ip netns exec": the namespace's own sysfs, read-only.
    r = sb.run("ip netns exec isp sh -c 'ls /sys/class/net; echo x > /sys/kernel/uevent_helper'");
    // The status is that of the last command, the refused write; the listing before it still lands
    // in r.out.
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has(r.out, "eth0") && !has(r.out, "vlan2")) << describe(r);
    EXPECT_TRUE(has(r.err, "Read-only file system")) << describe(r);
    r = sb.run("busybox ping -c 1 -W 5 10.0.0.1");
    EXPECT_TRUE(r.ok()) << describe(r);

    // A daemon in the ISP namespace, reached from the router's.
    sb.spawn_in("isp", "exec busybox nc -l -p 7000 -e echo hello");
    // Connecting before nc listens would be refused. nsenter changes the network namespace alone,
    // which is the one ss reports on.
    ASSERT_TRUE(sb.wait_until("nsenter --net=/run/netns/isp ss -ltn | grep -q :7000"));
    r = sb.run("busybox nc 10.0.0.1 7000 </dev/null");
    EXPECT_EQ(r.out, "hello\n") << describe(r);
    // A condition that never holds makes wait_until() return false once its limit runs out.
    EXPECT_FALSE(sb.wait_until("false", 1));
}

TEST(Sandbox, SettingsThroughTheInstalledStore)
{
    Sandbox sb;
    sb.nvram_set("lan_ipaddr", "192.168.1.1");
    // The value itself holds "=" and quotes: only the first "=" may part name from value in the
    // store.
    sb.nvram_set({{"wan_proto", "dhcp"}, {"odd", "a=b \"c\""}});
    EXPECT_EQ(sb.nvram_get("lan_ipaddr"), "192.168.1.1");
    EXPECT_EQ(sb.nvram_get("odd"), "a=b \"c\"");
    sb.nvram_unset("wan_proto");
    // A removed setting reads the same as an empty one.
    EXPECT_EQ(sb.nvram_get("wan_proto"), "");
}

TEST(Sandbox, SandboxesDoNotShareState)
{
    // Both are alive at once, so a file or bridge made in one would show in the other if they
    // shared a root or network namespace.
    Sandbox a, b;
    a.sh("echo a > /etc/which; ip link add br7 type bridge");
    EXPECT_FALSE(b.exists("/etc/which"));
    EXPECT_FALSE(b.run("ip link show br7").ok());
    EXPECT_NE(a.dir(), b.dir());
}

TEST(Sandbox, DaemonsMayChangeGroups)
{
    // Inside a user namespace, changing to a group id that is not mapped fails, so group 5 needs
    // more than a single mapped id.
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    EXPECT_EQ(sb.sh("setpriv --regid 5 --clear-groups id -g"), "5\n");
    sb.write("/tmp/dnsmasq.conf", "port=0\n");
    // With port=0 dnsmasq serves no DNS and needs no port 53. It goes to the background by itself,
    // which lets the && chain continue; kill then succeeds only if the pid file was written and
    // the daemon is still running.
    auto r = sb.run("dnsmasq -C /tmp/dnsmasq.conf -u root -g root -x /tmp/dnsmasq.pid "
                    "&& sleep 0.1 && kill $(cat /tmp/dnsmasq.pid)");
    EXPECT_TRUE(r.ok()) << describe(r);
}
