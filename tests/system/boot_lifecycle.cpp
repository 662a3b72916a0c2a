// The router's life from an erased store: boot through the init stand-in,
// reboot, halt, the boot-failure counter over boots that never finish, the
// shutdown paths, hotplug and user scripts, all inside the sandbox.
#include "sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

using sandbox::describe;
using sandbox::Sandbox;

namespace {

int count(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        n++;
    return n;
}

// Poll the system log until `part` was logged `times` times (a bounded
// wait; the boot itself decides how long it takes).
bool wait_log(Sandbox &sb, const std::string &part, int times = 1)
{
    for (int i = 0; i < 1200; i++) {
        if (count(sb.syslog(), part) >= times)
            return true;
        usleep(100 * 1000);
    }
    return false;
}

bool wait_gone(Sandbox &sb, const std::string &prog)
{
    for (int i = 0; i < 600; i++) {
        if (!sb.run("pidof " + prog).ok())
            return true;
        usleep(100 * 1000);
    }
    return false;
}

// The init's own lines, in order: "running <service>" and "step <routine>".
std::vector<std::string> boot_steps(const std::string &log, int boot)
{
    std::vector<std::string> out;
    int seen = 0;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        std::string line = log.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? log.size() : end + 1;
        size_t at = line.find("init: ");
        if (at == std::string::npos)
            continue;
        std::string what = line.substr(at + 6);
        if (what == "boot")
            seen++;
        if (seen == boot && (what.rfind("running ", 0) == 0 || what.rfind("step ", 0) == 0))
            out.push_back(what);
    }
    return out;
}

const char *const expected_boot[] = {
    "running devinit",          "running sysinit",       "running check_bootfails",
    "running post_sysinit",     "running init_start",    "step tune_network",
    "step start_syslog",
    "step start_ipv6",          "step start_resetbutton", "step start_setup_vlans",
    "step start_bridging",      "step start_ubus",       "step start_lan",
    "step start_setup_vlans",   "step start_stabridge",  "step start_vlantagging",
    "step start_bridgesif",     "step start_usteer",     "step startservices",
    "step start_wan_boot",
    "step start_ttraff",        "step start_radio_on",   "step start_radio_timer",
    "step start_chilli",        "step start_wifidog",    "step start_httpd",
    "step stop_resetbutton",    "step start_resetbutton", "step start_reset_bootfails",
    "step startservice_f modules_wait",
};

const char *const expected_stop[] = {
    "running init_stop",     "step killall udhcpc",   "step stopservices",     "step stop_radio_timer",
    "step stop_ttraff",      "step stop_wan",         "step stop_stabridge",   "step stop_bridging",
    "step stop_bridgesif",   "step stop_vlantagging", "step stop_usteer",      "step stop_ubus",
    "step stop_lan",         "step stop_resetbutton", "step stop_ipv6",        "step start_run_rc_shutdown",
};

// Daemons the system starts; none may outlive a shutdown.
const char *const daemons[] = {"dnsmasq", "httpd",   "dropbear", "telnetd", "cron",     "klogd",
                               "udhcpc",  "ttraff",  "resetbutton", "process_monitor", "watchdog",
                               "upnpd",   "inadyn",  "openvpn",  "radvd",   "dhcp6c",   "igmprt",
                               "wland",   "notifier", "hostapd", "wpa_supplicant", "pppd"};

std::string running_daemons(Sandbox &sb)
{
    std::string out;
    for (const char *d : daemons)
        if (sb.run(std::string("pidof ") + d).ok())
            out += std::string(d) + " ";
    return out;
}

} // namespace

TEST(Boot, FromAnErasedStoreThenRebootAndHalt)
{
    Sandbox sb;
    sb.spawn("tavrel-init");
    ASSERT_TRUE(wait_log(sb, "init: boot complete")) << sb.syslog();

    std::string log = sb.syslog();
    std::vector<std::string> want(std::begin(expected_boot), std::end(expected_boot));
    EXPECT_EQ(boot_steps(log, 1), want) << log;
    EXPECT_NE(log.find("no previous bootfails detected! (all ok)"), std::string::npos);

    EXPECT_EQ(sb.nvram_get("sysup"), "1");
    EXPECT_EQ(sb.nvram_get("router_name"), "tavrel");
    EXPECT_EQ(sb.nvram_get("lan_ipaddr"), "192.168.1.1");
    EXPECT_EQ(sb.nvram_get("boot_fails"), "0");
    EXPECT_EQ(sb.nvram_get("nvram_ver"), "13");
    // Committed: a fresh reader with no live part loads the image.
    std::string committed;
    for (int i = 0; i < 100 && committed != "tavrel\n"; i++, usleep(100 * 1000))
        committed = sb.run("NVRAM_LIVE_DIR=/tmp/fresh-live nvram get router_name").out;
    EXPECT_EQ(committed, "tavrel\n");
    EXPECT_EQ(sb.run("NVRAM_LIVE_DIR=/tmp/fresh-live2 nvram get lan_ipaddr").out, "192.168.1.1\n");

    std::string hash = sb.nvram_get("http_passwd");
    EXPECT_EQ(hash.size(), 34u);
    EXPECT_EQ(sb.read("/tmp/etc/passwd"), "root:" + hash + ":0:0:Root User,,,:/tmp/root:/bin/sh\n" +
                                              "reboot:" + hash + ":0:0:Root User,,,:/tmp/root:/sbin/reboot\n" +
                                              "nobody:x:99:99:Nobody:/:/bin/false\n");
    EXPECT_EQ(sb.read("/tmp/etc/group"), "root:x:0:\nnobody:x:99:\n");
    EXPECT_EQ(sb.sh("stat -c %a /tmp/etc/passwd"), "600\n");
    std::string prompt = sb.read("/tmp/loginprompt");
    EXPECT_EQ(prompt.rfind("TAVREL ", 0), 0u) << prompt;
    EXPECT_NE(prompt.find("\nRelease: "), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("\nBoard: "), std::string::npos) << prompt;
    EXPECT_EQ(count(prompt, "\n"), 3) << prompt;
    EXPECT_EQ(sb.sh("hostname"), "tavrel\n");
    EXPECT_EQ(sb.sysctl("net.ipv4.ip_forward"), "1");

    // The board steps met the shims and ran to their end.
    std::string calls;
    for (const std::string &c : sb.calls())
        calls += c + "\n";
    for (const char *c : {"insmod sch_sfq\n", "insmod mt7621_wdt\n", "swconfig dev eth0 set reset 1\n",
                          "swconfig dev eth0 vlan 1 set ports '0 1 2 3 6t'\n", "swconfig dev eth0 set apply\n",
                          "vconfig add eth0 1\n", "vconfig add eth0 2\n"})
        EXPECT_NE(calls.find(c), std::string::npos) << c << calls;
    EXPECT_EQ(sb.nvram_get("sw_wan"), "4");
    EXPECT_EQ(sb.nvram_get("sw_lan1"), "0");
    EXPECT_EQ(sb.nvram_get("wl0_ifname"), "ra0");
    // Directories every user may write to are sticky.
    EXPECT_EQ(sb.sh("stat -L -c %a /tmp /var/run /var/tmp /var/lock /var/log /tmp/nvram"),
              "1777\n1777\n1777\n1777\n1777\n700\n");
    EXPECT_TRUE(sb.exists("/dev/null"));

    // Reboot request: the shutdown sequence runs, then a second boot.
    sb.sh("kill -TERM $(pidof tavrel-init)");
    ASSERT_TRUE(wait_log(sb, "init: boot complete", 2)) << sb.syslog();
    log = sb.syslog();
    size_t req = log.find("init: reboot requested");
    ASSERT_NE(req, std::string::npos);
    EXPECT_NE(log.find("init: running init_stop", req), std::string::npos);
    EXPECT_EQ(boot_steps(log, 2), want);
    // The first boot's lines end with the shutdown sequence of the reboot.
    std::vector<std::string> first_and_stop = want;
    first_and_stop.insert(first_and_stop.end(), std::begin(expected_stop), std::end(expected_stop));
    EXPECT_EQ(boot_steps(log, 1), first_and_stop) << log;
    EXPECT_EQ(sb.nvram_get("router_name"), "tavrel");

    // Halt request: the shutdown sequence runs and init ends.
    sb.sh("kill -USR1 $(pidof tavrel-init)");
    EXPECT_TRUE(wait_gone(sb, "tavrel-init"));
    EXPECT_EQ(running_daemons(sb), "");
}

TEST(Boot, ServiceShutdownLeavesNoDaemon)
{
    Sandbox sb;
    sb.spawn("tavrel-init");
    ASSERT_TRUE(wait_log(sb, "init: boot complete")) << sb.syslog();
    auto r = sb.run("service shutdown");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(running_daemons(sb), "");
    EXPECT_FALSE(sb.run("pidof syslogd").ok());
}

TEST(Boot, InitStopLeavesNoDaemon)
{
    Sandbox sb;
    sb.spawn("tavrel-init");
    ASSERT_TRUE(wait_log(sb, "init: boot complete")) << sb.syslog();
    auto r = sb.run("service init_stop start");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(running_daemons(sb), "");
    EXPECT_FALSE(sb.run("pidof syslogd").ok());
}

TEST(Boot, FailureCounterOverBootsThatNeverFinish)
{
    Sandbox sb;
    // A first complete boot gives a configured router.
    sb.spawn("tavrel-init");
    ASSERT_TRUE(wait_log(sb, "init: boot complete")) << sb.syslog();
    sb.run("kill -KILL $(pidof tavrel-init)"); // the second of the two may be gone already
    ASSERT_TRUE(wait_gone(sb, "tavrel-init"));
    sb.nvram_set({{"boot_fail_keepip", "1"}, {"boot_fail_open", "0"}, {"lan_ipaddr", "10.9.8.1"},
                  {"lan_netmask", "255.255.0.0"}, {"custom_setting", "x"}});
    sb.sh("nvram commit");
    EXPECT_EQ(sb.nvram_get("boot_fails"), "0");

    // Four boots that hang in the post-init step (a user's early script
    // that never ends) and lose power there.
    sb.write("/etc/config/hang.pf", "#!/bin/sh\nlogger -t test hanging\nexec sleep 1000\n", 0755);
    for (int boot = 1; boot <= 4; boot++) {
        sb.spawn("tavrel-init");
        ASSERT_TRUE(wait_log(sb, "test: hanging", boot)) << sb.syslog();
        // Both the outer launcher and the namespace init carry the name; the
        // second may already be gone when its turn comes.
        sb.run("kill -KILL $(pidof tavrel-init)");
        ASSERT_TRUE(wait_gone(sb, "tavrel-init"));
        EXPECT_EQ(sb.nvram_get("boot_fails"), std::to_string(boot));
    }
    std::string log = sb.syslog();
    for (int n = 1; n <= 3; n++)
        EXPECT_NE(log.find("boot failed " + std::to_string(n) + " times, will reset after 5 attempts"),
                  std::string::npos)
            << n;

    // The fifth resets and reboots; the boot after the reset is hopeless
    // for the counter but completes, which clears it.
    sb.sh("rm /etc/config/hang.pf");
    sb.spawn("tavrel-init");
    ASSERT_TRUE(wait_log(sb, "init: boot complete", 2)) << sb.syslog();
    log = sb.syslog();
    EXPECT_NE(log.find("boot failed 4 times, will reset after 5 attempts"), std::string::npos);
    size_t reset = log.find("boot failed 5 times, do reset and reboot");
    ASSERT_NE(reset, std::string::npos) << log;
    size_t reboot = log.find("init: reboot requested", reset);
    ASSERT_NE(reboot, std::string::npos) << log;
    EXPECT_NE(log.find("boot still failed after reset. hopeless. do not alter count anymore", reboot),
              std::string::npos)
        << log;
    EXPECT_EQ(sb.nvram_get("boot_last_fail"), "6");
    EXPECT_EQ(sb.nvram_get("boot_fails"), "0");
    EXPECT_EQ(sb.nvram_get("custom_setting"), "");
    EXPECT_EQ(sb.nvram_get("lan_ipaddr"), "10.9.8.1");   // boot_fail_keepip
    EXPECT_EQ(sb.nvram_get("lan_netmask"), "255.255.0.0");
    EXPECT_EQ(sb.nvram_get("wlan0_net_mode"), "disabled"); // boot_fail_open 0
    EXPECT_EQ(sb.nvram_get("router_name"), "tavrel");
}

TEST(Boot, HotplugOfAStationVeth)
{
    Sandbox sb;
    sb.nvram_set({{"wlan0_bridged", "1"}, {"lan_ifname", "br0"}, {"bridgesif", "br0>wlan0>40"}});
    sb.sh("ip link add br0 type bridge && ip link add wlan0.sta1 type veth peer name peer1");
    auto r = sb.run("service hotplug_net start", {{"INTERFACE", "wlan0.sta1"}, {"ACTION", "add"}});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(sb.sh("basename $(readlink /sys/class/net/wlan0.sta1/master)"), "br0\n");
    EXPECT_EQ(sb.read("/sys/class/net/wlan0.sta1/brport/priority"), "40\n");
    EXPECT_NE(sb.ip_json("link show wlan0.sta1").find("\"UP\""), std::string::npos);
    r = sb.run("service hotplug_net start", {{"INTERFACE", "wlan0.sta1"}, {"ACTION", "remove"}});
    EXPECT_FALSE(sb.exists("/sys/class/net/wlan0.sta1/master"));
    sb.sh("ip link del wlan0.sta1");
}

TEST(Boot, UserScriptsRunAsFilesWithTheirArguments)
{
    Sandbox sb;
    sb.nvram_set({{"rc_usb", "echo \"[$1] [$2]\" > /tmp/usb.out\r\n"},
                  {"usb_reason", "add"},
                  {"usb_dev", "sda1; touch /tmp/pwned"},
                  {"rc_startup", "echo startup >> /tmp/order"}});
    sb.write("/opt/etc/init.d/S10first", "#!/bin/sh\necho S10first >> /tmp/order\n", 0755);
    sb.write("/opt/etc/init.d/S1bad", "#!/bin/sh\necho S1bad >> /tmp/order\n", 0755);
    sb.write("/opt/etc/init.d/S20noexec", "#!/bin/sh\necho S20noexec >> /tmp/order\n", 0644);
    sb.write("/jffs/etc/config/a.startup", "#!/bin/sh\necho jffs >> /tmp/order\n", 0755);
    sb.write("/etc/config/b.startup", "#!/bin/sh\necho etc >> /tmp/order\n", 0755);

    EXPECT_TRUE(sb.run("service run_rc_usb start").ok());
    EXPECT_EQ(sb.read("/tmp/usb.out"), "[add] [sda1; touch /tmp/pwned]\n");
    EXPECT_FALSE(sb.exists("/tmp/pwned"));
    EXPECT_EQ(sb.nvram_get("usb_dev"), "");
    EXPECT_EQ(sb.sh("stat -c %a /tmp/.rc_usb"), "700\n");
    EXPECT_EQ(sb.read("/tmp/.rc_usb"), "#!/bin/sh\necho \"[$1] [$2]\" > /tmp/usb.out\n");

    EXPECT_TRUE(sb.run("service modules_wait start").ok());
    EXPECT_EQ(sb.read("/tmp/order"), "etc\njffs\nstartup\nS10first\n");
}

TEST(Boot, RadioStateAtBootFollowsBothSwitches)
{
    struct {
        const char *button, *boot_off, *step, *not_step;
    } cases[] = {
        {"1", "1", "init: step start_radio_off", "init: step start_radio_on"},
        {"1", "0", "init: step start_radio_on", "init: step start_radio_off"},
    };
    for (const auto &c : cases) {
        Sandbox sb;
        sb.nvram_set({{"radiooff_button", c.button}, {"radiooff_boot_off", c.boot_off}});
        auto r = sb.run("service init_start start");
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_TRUE(wait_log(sb, "init: step startservice_f modules_wait")) << sb.syslog();
        std::string log = sb.syslog();
        EXPECT_NE(log.find(c.step), std::string::npos) << c.boot_off << "\n" << log;
        EXPECT_EQ(log.find(c.not_step), std::string::npos) << c.boot_off << "\n" << log;
        EXPECT_EQ(sb.nvram_get("sysup"), "1");
        sb.run("service shutdown");
    }
}

// While the router boots, a host on the WAN segment that sends to the
// router's LAN address (the kernel takes packets for its addresses on every
// link; the host needs no answer to its ARP request, the port's MAC address
// shows in any frame it sends) reaches nothing: the closed filter stands
// before the LAN, the WAN port and the services come up, until the first
// rule set replaces it.
TEST(Boot, NothingFromTheWanPortReachesTheRouterWhileItBoots)
{
    Sandbox sb;
    sb.add_netns("isp");
    sb.veth("vlan2", "isp", "eth0");
    auto neighbour = [&] {
        std::string mac = sb.read("/sys/class/net/vlan2/address");
        mac = mac.substr(0, mac.find('\n'));
        return sb.run_in("isp", "ip neigh replace 192.168.1.1 lladdr " + mac + " dev eth0 nud permanent").ok();
    };
    ASSERT_TRUE(sb.run_in("isp", "ip addr add 10.0.0.1/24 dev eth0 && ip route add 192.168.1.0/24 dev eth0").ok());
    ASSERT_TRUE(neighbour());
    sb.write("/var/tmp/recv.py", "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                 "s.bind(('',5354)); open('/var/tmp/recv-up','w').close()\n"
                                 "while True:\n  d,a=s.recvfrom(100)\n"
                                 "  with open('/var/tmp/got','a') as f: f.write(d.decode()+'\\n')\n");
    sb.spawn("python3 /var/tmp/recv.py");
    ASSERT_TRUE(sb.wait_until("[ -e /var/tmp/recv-up ]"));
    sb.write("/var/tmp/send.py", "import socket,time,os\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                 "while not os.path.exists('/var/tmp/stop'):\n"
                                 "  try: s.sendto(b'boot',('192.168.1.1',5354))\n"
                                 "  except OSError: pass\n"
                                 "  time.sleep(0.01)\n");
    sb.spawn_in("isp", "python3 /var/tmp/send.py");
    sb.spawn("tavrel-init");
    ASSERT_TRUE(wait_log(sb, "init: boot complete")) << sb.syslog();
    sb.sh("touch /var/tmp/stop");
    EXPECT_EQ(sb.read("/var/tmp/got"), "") << sb.syslog();
    // The path itself carries datagrams once a rule lets them in.
    sb.sh("iptables -I INPUT -i vlan2 -p udp --dport 5354 -j ACCEPT");
    ASSERT_TRUE(neighbour());
    sb.run_in("isp", "python3 -c \"import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                     "for i in range(5): s.sendto(b'open',('192.168.1.1',5354)); time.sleep(0.02)\"");
    EXPECT_TRUE(sb.wait_until("grep -q open /var/tmp/got")) << sb.sh("iptables-save");
    sb.sh("kill -USR1 $(pidof tavrel-init)");
    EXPECT_TRUE(wait_gone(sb, "tavrel-init"));
}
