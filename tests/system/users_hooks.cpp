// User hooks, logins, settings migration and the small tools in the sandbox:
// a hanging WAN hook against a real ISP and LAN host, the credential
// applets, and the tools against a real bridge and a fake GPIO pin.
#include "sandbox.h"
#include "isp_helpers.h"

#include <gtest/gtest.h>

#include <string>

using sandbox::describe;
using sandbox::Sandbox;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A TCP connection from a host (network namespace) within 2 s.
bool port_open(Sandbox &sb, const std::string &ns, const std::string &addr, int port)
{
    std::string line = "timeout 2 bash -c 'exec 3<>/dev/tcp/" + addr + "/" + std::to_string(port) + "'";
    return (ns.empty() ? sb.run(line) : sb.run_in(ns, line)).ok();
}

std::string calls_of(Sandbox &sb)
{
    std::string out;
    for (const std::string &c : sb.calls())
        out += c + "\n";
    return out;
}

} // namespace

// The WAN comes up by DHCP while a .ipup hook hangs: the hook is killed at
// the limit and logged, and while it runs nothing from the ISP side reaches
// the router or the LAN host.
TEST(Hooks, HangingIpupIsKilledAndNeverHoldsTheWanOpen)
{
    SANDBOX_NEEDS_FULL_ID_MAP();
    Sandbox sb;
    isp_test::isp_net(sb);
    isp_test::isp_dhcpd(sb, std::string("--dhcp-authoritative ") + isp_test::ISP_POOL);
    // The LAN host behind br0, with a web server of its own; the router
    // runs one too (a port that must stay closed from the WAN).
    sb.add_netns("lan");
    sb.veth("vlan1", "lan", "eth0");
    sb.sh("ip link add br0 type bridge && ip link set vlan1 master br0 && ip addr add 192.168.1.1/24 dev br0 && "
          "ip link set br0 up");
    sb.run_in("lan", "ip addr add 192.168.1.10/24 dev eth0 && ip route add default via 192.168.1.1");
    sb.sh("mkdir -p /var/tmp/www && echo page > /var/tmp/www/index.html");
    sb.run_in("lan", "busybox httpd -p 80 -h /var/tmp/www");
    sb.sh("busybox httpd -p 8080 -h /var/tmp/www");
    ASSERT_TRUE(port_open(sb, "lan", "192.168.1.1", 8080)) << "the probe itself must work";
    ASSERT_TRUE(port_open(sb, "", "192.168.1.10", 80));

    sb.nvram_set({{"wan_proto", "dhcp"},
                  {"wan_ifname", "vlan2"},
                  {"lan_ifname", "br0"},
                  {"lan_ipaddr", "192.168.1.1"},
                  {"lan_netmask", "255.255.255.0"},
                  {"user_script_timeout", "8"}});
    // The hook waits on a child of its own, which must not outlive it.
    sb.write("/jffs/etc/config/slow.ipup",
             "#!/bin/sh\nsleep 40 &\necho $! > /tmp/hook.child\ntouch /tmp/hook.running\nwait\n", 0755);
    auto r = sb.run("service wan_boot start");
    ASSERT_TRUE(r.ok()) << describe(r);
    ASSERT_TRUE(sb.wait_until("[ -e /tmp/hook.running ]", 30)) << sb.syslog();

    // The hook runs: the filter is in place and the WAN is closed.
    std::string wanip = sb.nvram_get("wan_ipaddr");
    ASSERT_EQ(wanip.compare(0, 9, "10.77.0.1"), 0) << wanip;
    sb.run_in("isp", "ip route replace 192.168.1.0/24 via " + wanip);
    EXPECT_FALSE(port_open(sb, "isp", wanip, 8080)) << sb.iptables_save("filter");
    EXPECT_FALSE(port_open(sb, "isp", "192.168.1.10", 80)) << sb.iptables_save("filter");
    EXPECT_TRUE(has(sb.iptables_save("filter"), ":INPUT DROP") || has(sb.iptables_save("filter"), "-A INPUT"))
        << sb.iptables_save("filter");

    // Killed at the limit, logged, and the WAN completes after it.
    ASSERT_TRUE(sb.wait_until("grep -q 'slow.ipup killed after 8 s' /var/log/messages", 30)) << sb.syslog();
    EXPECT_TRUE(sb.wait_until(
        "p=$(cat /tmp/hook.child) && { [ ! -e /proc/$p ] || grep -q '^State:.Z' /proc/$p/status; }", 5))
        << sb.run("ps").out;
    ASSERT_TRUE(sb.wait_until("[ \"$(nvram get wanup)\" = 1 ]", 30)) << sb.syslog();
    EXPECT_FALSE(port_open(sb, "isp", "192.168.1.10", 80));
    EXPECT_TRUE(port_open(sb, "lan", "192.168.1.1", 8080));
}

TEST(Hooks, ScriptsWithoutShebangRunAndStrangersFilesDoNot)
{
    Sandbox sb;
    sb.write("/jffs/etc/config/plain.startup", "echo plain >> /tmp/ran\n", 0644);
    sb.write("/etc/config/K20noexec", "#!/bin/sh\necho K20 >> /tmp/ran\n", 0644);
    EXPECT_TRUE(sb.run("service modules start").ok());
    EXPECT_EQ(sb.read("/tmp/ran"), "plain\n");
    // A leftover /tmp/.rc_startup of another user, or one others may change.
    sb.write("/tmp/.rc_startup", "#!/bin/sh\necho stranger >> /tmp/ran\n", 0700);
    sb.sh("chown 1000:1000 /tmp/.rc_startup");
    EXPECT_TRUE(sb.run("service run_rc_startup start").ok());
    sb.sh("chown 0:0 /tmp/.rc_startup && chmod 0722 /tmp/.rc_startup");
    EXPECT_TRUE(sb.run("service run_rc_startup start").ok());
    EXPECT_EQ(sb.read("/tmp/ran"), "plain\n");
    sb.sh("chmod 0700 /tmp/.rc_startup");
    EXPECT_TRUE(sb.run("service run_rc_startup start").ok());
    EXPECT_EQ(sb.read("/tmp/ran"), "plain\nstranger\n");
    std::string log = sb.syslog();
    EXPECT_TRUE(has(log, "/tmp/.rc_startup skipped: not a file of root's")) << log;
    EXPECT_TRUE(sb.run("service run_rc_shutdown start").ok());
    EXPECT_TRUE(has(sb.syslog(), "/etc/config/K20noexec skipped: not executable")) << sb.syslog();
}

// A script setting that cannot be written out (/tmp full) runs neither as
// a part nor as the text of an earlier start, and the log says why.
TEST(Hooks, AScriptSettingThatCannotBeWrittenIsLoggedAndNotRun)
{
    Sandbox sb;
    sb.sh("mkdir -p /var/tmp/tmpcopy && cp -a /tmp/. /var/tmp/tmpcopy/ && mount -t tmpfs -o size=1m tmpfs /tmp && "
          "cp -a /var/tmp/tmpcopy/. /tmp/");
    sb.nvram_set("rc_startup", "echo old >> /var/tmp/ran");
    EXPECT_TRUE(sb.run("service run_rc_startup start").ok());
    sb.nvram_set("rc_startup", "echo new >> /var/tmp/ran\n# " + std::string(8000, 'x'));
    sb.sh("dd if=/dev/zero of=/tmp/fill bs=4k 2>/dev/null; true");
    EXPECT_TRUE(sb.run("service run_rc_startup start").ok());
    EXPECT_EQ(sb.read("/var/tmp/ran"), "old\n");
    EXPECT_FALSE(sb.exists("/tmp/.rc_startup"));
    EXPECT_TRUE(has(sb.syslog(), "user_scripts: cannot write /tmp/.rc_startup: No space left on device")) << sb.syslog();
}

// The route and VPN rule scripts that helpers leave in /tmp run as root
// only when they are root's own files that nobody else may change.
TEST(Hooks, PlantedRouteAndVpnScriptsInTmpDoNotRun)
{
    Sandbox sb;
    sb.nvram_set("openvpn_enable", "1");
    const char *const files[] = {"/tmp/tvrouting", "/tmp/udhcpstaticroutes", "/tmp/openvpnsrv_fw.sh"};
    for (const char *f : files) {
        sb.write(f, std::string("#!/bin/sh\necho ") + f + " >> /tmp/ran\n", 0700);
        sb.sh(std::string("chown 1000:1000 ") + f);
    }
    EXPECT_TRUE(sb.run("service set_routes start").ok());
    EXPECT_TRUE(sb.run("service firewall start").ok());
    EXPECT_FALSE(sb.exists("/tmp/ran")) << sb.read("/tmp/ran");
    std::string log = sb.syslog();
    for (const char *f : files)
        EXPECT_TRUE(has(log, std::string(f) + " skipped: not a file of root's")) << f << "\n" << log;
    for (const char *f : files)
        sb.sh(std::string("chown 0:0 ") + f);
    EXPECT_TRUE(sb.run("service set_routes start").ok());
    EXPECT_TRUE(sb.run("service firewall start").ok());
    EXPECT_EQ(sb.read("/tmp/ran"), "/tmp/tvrouting\n/tmp/udhcpstaticroutes\n/tmp/openvpnsrv_fw.sh\n");
}

// A password change whose user database cannot be written (/tmp full), or
// that cannot even be stored, says so: the old password still opens the
// shells, and the old login stays whole.
TEST(Credentials, AChangeThatCannotBeWrittenIsNoSuccess)
{
    Sandbox sb;
    sb.nvram_set("http_passwd", "$1$abcdefgh$0123456789abcdefghijkl");
    ASSERT_TRUE(sb.run("service mkfiles start").ok());
    std::string db = sb.read("/tmp/etc/passwd");
    std::string user = sb.nvram_get("http_username");

    // the store cannot take the new credentials (a file size limit)
    auto r = sb.run("trap '' XFSZ; ulimit -f 1; exec setuserpasswd admin n3wpass");
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, "setuserpasswd: cannot store the credentials: File too large\n");
    EXPECT_EQ(sb.nvram_get("http_passwd"), "$1$abcdefgh$0123456789abcdefghijkl");
    EXPECT_EQ(sb.nvram_get("http_username"), user);

    // the store beside a full /tmp: the database of before stays
    sb.sh("mkdir -p /var/tmp/tmpcopy /var/tmp/nvram && cp -a /tmp/. /var/tmp/tmpcopy/ && "
          "mount -t tmpfs -o size=1m tmpfs /tmp && cp -a /var/tmp/tmpcopy/. /tmp/ && cp -a /tmp/nvram/. /var/tmp/nvram/ && "
          "(dd if=/dev/zero of=/tmp/fill bs=4k 2>/dev/null; true)");
    sandbox::Env beside = {{"NVRAM_LIVE_DIR", "/var/tmp/nvram"}};
    r = sb.run("setuserpasswd admin n3wpass", beside);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(has(r.err, "setuserpasswd: cannot write /tmp/etc/passwd")) << r.err;
    EXPECT_EQ(sb.read("/tmp/etc/passwd"), db);
    EXPECT_EQ(sb.run("service mkfiles start", beside).status, 1);
    sb.sh("rm /tmp/fill");
    EXPECT_EQ(sb.run("setpasswd", beside).status, 0);
    EXPECT_NE(sb.read("/tmp/etc/passwd"), db);
}

TEST(Credentials, EmptyFactoryAndSeparatorPasswords)
{
    Sandbox sb;
    ASSERT_TRUE(sb.run("service post_sysinit start").ok());
    std::string factory = sb.nvram_get("http_passwd");
    ASSERT_EQ(factory.substr(0, 3), "$1$");

    // An empty stored password locks the account.
    sb.nvram_set("http_passwd", "");
    EXPECT_TRUE(sb.run("service mkfiles start").ok());
    EXPECT_EQ(sb.read("/tmp/etc/passwd").substr(0, 7), "root:!:");
    sb.nvram_set("http_passwd", factory);

    // The factory password again, or an empty one: the shells stay held back.
    sb.nvram_set("telnetd_enable", "1");
    sb.clear_calls();
    auto r = sb.run("setuserpasswd root admin");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(sb.nvram_get("http_passwd"), factory);
    r = sb.run("setuserpasswd root ''");
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(sb.nvram_get("http_passwd"), factory);
    EXPECT_EQ(sb.run("service telnetd start").status, 0);
    EXPECT_FALSE(has(calls_of(sb), "telnetd")) << calls_of(sb);

    // A real password with ':' is stored hashed, logs in, and releases them.
    r = sb.run("setuserpasswd 'ad:min' 'pa:ss'");
    EXPECT_EQ(r.status, 0) << describe(r);
    std::string hash = sb.nvram_get("http_passwd");
    EXPECT_TRUE(has(sb.read("/tmp/etc/passwd"), "root:" + hash + ":0:0:"));
    r = sb.exec({"perl", "-e", "print crypt($ARGV[0], $ARGV[1]) eq $ARGV[1] ? qq(yes) : qq(no)", "pa:ss", hash});
    EXPECT_EQ(r.out, "yes") << describe(r);
    EXPECT_TRUE(has(calls_of(sb), "telnetd")) << calls_of(sb);

    // From standard input, as callers should pass it.
    r = sb.run("printf 'in:put\\n' | setuserpasswd root -");
    EXPECT_EQ(r.status, 0) << describe(r);
    hash = sb.nvram_get("http_passwd");
    r = sb.exec({"perl", "-e", "print crypt($ARGV[0], $ARGV[1]) eq $ARGV[1] ? qq(yes) : qq(no)", "in:put", hash});
    EXPECT_EQ(r.out, "yes") << describe(r);
}

// A bridgesif entry migrated with no priority: the hotplugged station port
// keeps the kernel's 32.
TEST(Migration, EmptyPriorityOfAMigratedPortKeepsTheKernels)
{
    Sandbox sb;
    sb.nvram_set({{"nvram_ver", "4"}, {"ath0_bridged", "1"}, {"lan_ifname", "br0"}, {"bridgesif", "br0>ath0"}});
    ASSERT_TRUE(sb.run("service nvram start").ok());
    EXPECT_EQ(sb.nvram_get("bridgesif"), "br0>wlan0>>0>1>100");
    EXPECT_EQ(sb.nvram_get("wlan0_bridged"), "1");
    sb.sh("ip link add br0 type bridge && ip link add wlan0.sta1 type veth peer name peer1");
    auto r = sb.run("service hotplug_net start", {{"INTERFACE", "wlan0.sta1"}, {"ACTION", "add"}});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(sb.read("/sys/class/net/wlan0.sta1/brport/priority"), "32\n");
}

TEST(Tools, BridgeAddressGpioMarksAndDefaults)
{
    Sandbox sb;
    sb.sh("ip link add br7 type bridge && ip link add p0 type veth peer name p1 && ip link set p0 master br7 && "
          "ip addr add 192.168.7.1/24 dev br7 && ip link set br7 up");
    auto r = sb.run("getbridge p0");
    EXPECT_EQ(r.out, "br7\n") << describe(r);
    r = sb.run("getbridge p1"); // in no bridge, and no LAN bridge set
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "\n");
    r = sb.run("getbridge");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "syntax: getbridge [ifname]\n");
    r = sb.run("getipmask br7");
    EXPECT_EQ(r.out, "192.168.7.1/24") << describe(r);
    r = sb.run("getipmask '../br7'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    r = sb.run("getipmask");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "getipmask <ifname>\n");
    r = sb.run("service ipfmt main c 192.168.1.7/24");
    EXPECT_EQ(r.out, "192.168.1.7/24\n") << describe(r);

    // A fake pin that changes while gpio polls it.
    sb.sh("mkdir -p /sys/class/gpio/gpio5 && echo 0 > /sys/class/gpio/gpio5/value && "
          "echo in > /sys/class/gpio/gpio5/direction");
    sb.spawn("exec gpio poll 5 > /tmp/gpio.out");
    EXPECT_TRUE(sb.wait_until("[ \"$(cat /tmp/gpio.out)\" = 00 ]")) << sb.read("/tmp/gpio.out");
    sb.sh("echo 1 > /sys/class/gpio/gpio5/value");
    EXPECT_TRUE(sb.wait_until("[ \"$(tr '\\n' ' ' < /tmp/gpio.out)\" = '00 01 ' ]")) << sb.read("/tmp/gpio.out");
    sb.run("kill $(pidof gpio)");
    EXPECT_EQ(sb.run("gpio enable 5").status, 0);
    EXPECT_EQ(sb.read("/sys/class/gpio/gpio5/direction"), "high");
    r = sb.run("gpio poll ../../5");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "gpio <poll | enable | disable> <pin>\n");

    // The marks load into the kernel as they are.
    r = sb.run("iptables -t mangle -A PREROUTING -m mark --mark $(get_nfmark QOS 0) -j MARK --set-mark "
               "$(get_nfmark QOS 10) && iptables -t mangle -A PREROUTING -j MARK --set-mark $(get_nfmark FORWARD 1)");
    EXPECT_EQ(r.status, 0) << describe(r);

    // defaults: a whole built-in store, committed.
    sb.nvram_set("lan_ipaddr", "10.1.1.1");
    r = sb.run("service defaults start");
    EXPECT_EQ(r.err, "restore nvram to defaults\n") << describe(r);
    EXPECT_EQ(sb.nvram_get("lan_ipaddr"), "192.168.1.1");
}
