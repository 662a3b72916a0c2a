// Board set-up and kernel tuning in the sandbox: the board steps meet the
// recording shims and the namespace's own /proc/sys/net.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <string>

using sandbox::describe;
using sandbox::Sandbox;

namespace {

// Ends each call with a newline, so a pattern can insist on the end of a line: "insmod mt76\n"
// does not match a call that loads mt76x2e.
std::string all_calls(Sandbox &sb)
{
    std::string out;
    for (const std::string &c : sb.calls())
        out += c + "\n";
    return out;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

} // namespace

// Takes a fresh sandbox for each row, since settings and recorded calls of one board would
// otherwise carry over to the next.
TEST(Sysinit, SwitchLayoutAndDriversByBoard)
{
    // module is matched up to the end of its line, whereas absent_module is matched as written:
    // "insmod mt76\n" excludes that module alone, "insmod rt2x00lib" anything starting so. The
    // first two rows share a board and differ in no_mt76, which changes the expected module.
    struct {
        const char *board, *no_mt76;
        const char *vlan1; // nullptr: no switch set-up
        const char *sw_wan, *sw_lan1, *sw_lan4;
        const char *module, *absent_module;
    } cases[] = {
        {"1093900", "0", "'0 1 2 3 6t'", "4", "3", "0", "insmod mt7615e", nullptr},
        {"1093900", "1", "'0 1 2 3 6t'", "4", "3", "0", "insmod mac80211", "insmod mt76\n"},
        {"58391", "0", "'1 2 3 4 6t'", "0", "1", "4", "insmod mt76x2e", "insmod rt2x00lib"},
        {"57105", "0", nullptr, "", "", "", "insmod rt2800soc", "insmod mt76\n"},
        {"58129", "0", nullptr, "", "", "", "insmod mt76x0e", nullptr},
        {"12345", "0", "'0 1 2 3 6t'", "4", "0", "3", "insmod rt2800pci", nullptr},
    };
    for (const auto &c : cases) {
        Sandbox sb;
        sb.nvram_set({{"router_brand_override", c.board}, {"no_mt76", c.no_mt76}});
        auto r = sb.run("service sysinit start");
        EXPECT_EQ(r.status, 0) << describe(r);
        std::string calls = all_calls(sb);
        if (c.vlan1) {
            EXPECT_TRUE(has(calls, std::string("swconfig dev eth0 vlan 1 set ports ") + c.vlan1 + "\n"))
                << c.board << "\n" << calls;
            EXPECT_EQ(sb.nvram_get("sw_cpuport"), "6") << c.board;
        } else {
            // A board without switch set-up must not touch swconfig at all; its port settings are
            // then expected to be empty.
            EXPECT_FALSE(has(calls, "swconfig")) << c.board << "\n" << calls;
        }
        EXPECT_EQ(sb.nvram_get("sw_wan"), c.sw_wan) << c.board;
        EXPECT_EQ(sb.nvram_get("sw_lan1"), c.sw_lan1) << c.board;
        EXPECT_EQ(sb.nvram_get("sw_lan4"), c.sw_lan4) << c.board;
        EXPECT_TRUE(has(calls, std::string(c.module) + "\n")) << c.board << "\n" << calls;
        if (c.absent_module)
            EXPECT_FALSE(has(calls, std::string(c.absent_module))) << c.board << "\n" << calls;
        // One pattern over two lines: both interfaces must be added in this order with no other
        // recorded call in between.
        EXPECT_TRUE(has(calls, "vconfig add eth0 1\nvconfig add eth0 2\n")) << c.board;
        EXPECT_EQ(sb.nvram_get("port5vlans"), "1 2 16000");
    }
}

TEST(Devinit, QueueDisciplineAndCrashLog)
{
    Sandbox sb;
    // The mtdoops_dev value holds both a blank, which could add a module parameter, and a shell
    // command, whose file is looked for below.
    sb.nvram_set({{"svqos_aqd", "pie"}, {"tcp_congestion_control", "bbr"}, {"mtdoops", "1"},
                  {"mtdoops_dev", "3 x; touch /tmp/pwned"}});
    auto r = sb.run("service devinit start");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(has(r.err, "starting hotplug\n")) << r.err;
    EXPECT_TRUE(has(r.err, "done\n")) << r.err;
    std::string calls = all_calls(sb);
    EXPECT_TRUE(has(calls, "insmod sch_pie\n")) << calls;
    // A blank would add module parameters: the value is left out.
    EXPECT_TRUE(has(calls, "insmod mtdoops mtddev=\n")) << calls;
    EXPECT_TRUE(has(sb.syslog(), "malformed setting mtdoops_dev ignored")) << sb.syslog();
    // The file would exist if the setting had reached a shell as code.
    EXPECT_FALSE(sb.exists("/tmp/pwned"));
    sb.clear_calls();
    // The other settings still hold from the first start, so mtdoops is loaded again, now with a
    // well-formed device.
    sb.nvram_set("mtdoops_dev", "mtd3");
    EXPECT_TRUE(sb.run("service devinit start").ok());
    EXPECT_TRUE(has(all_calls(sb), "insmod mtdoops mtddev=mtd3\n")) << all_calls(sb);
    // The sandbox's mounts stay as they were: /dev still has its nodes.
    EXPECT_TRUE(sb.run("test -c /dev/null && test -c /dev/urandom").ok());

    // Needed for the last check: the earlier "insmod mtdoops" calls would otherwise still be in
    // the list.
    sb.clear_calls();
    sb.nvram_set({{"svqos_aqd", "fq_codel"}, {"mtdoops", "0"}});
    EXPECT_TRUE(sb.run("service devinit start").ok());
    calls = all_calls(sb);
    EXPECT_TRUE(has(calls, "insmod sch_fq_codel\n")) << calls;
    EXPECT_FALSE(has(calls, "mtdoops")) << calls;
}

// The remote log host reaches syslogd as one checked target, never as an
// option or a second word.
TEST(Syslog, RemoteTargetTable)
{
    Sandbox sb;
    const struct {
        const char *value, *call; // call: nullptr = no -R at all
    } rows[] = {
        {"10.0.0.1", "syslogd -t -Z -L -R 10.0.0.1\n"},
        {"10.0.0.1:5514", "syslogd -t -Z -L -R 10.0.0.1:5514\n"},
        {"logs.example.net", "syslogd -t -Z -L -R logs.example.net\n"},
        {"-O/etc/passwd", nullptr},
        {"10.0.0.1 -O /etc/passwd", nullptr},
        {"10.0.0.1:0", nullptr},
        {"10.0.0.1:99999", nullptr},
        {"host:", nullptr},
    };
    sb.nvram_set({{"syslogd_enable", "1"}, {"klogd_enable", "0"}});
    for (const auto &row : rows) {
        // The sandbox is shared by the rows, so a call recorded for an earlier row could satisfy
        // this one.
        sb.clear_calls();
        sb.nvram_set("syslogd_rem_ip", row.value);
        std::string before = sb.syslog();
        auto r = sb.run("service syslog start");
        EXPECT_EQ(r.status, 0) << row.value << describe(r);
        // syslog() leaves out its own marks, so the text before the start is a prefix of the later
        // one, and cutting it off leaves this row's messages. Otherwise the warning of an earlier
        // refused value would count.
        std::string calls = all_calls(sb), log = sb.syslog().substr(before.size());
        if (row.call) {
            EXPECT_TRUE(has(calls, row.call)) << row.value << "\n" << calls;
        } else {
            // The newline right after -L proves that the daemon was started without a remote
            // target, not left out.
            EXPECT_TRUE(has(calls, "syslogd -t -Z -L\n")) << row.value << "\n" << calls;
            EXPECT_TRUE(has(log, "malformed setting syslogd_rem_ip ignored")) << row.value << "\n" << log;
        }
    }
}

TEST(KernelTuning, NamespaceSysctls)
{
    Sandbox sb;
    // 33 differs from the kernel's usual TTL of 64, so reading it back shows that the setting was
    // really written.
    sb.nvram_set({{"router_name", "r1"},
                  {"tcp_congestion_control", "reno"},
                  {"net.ipv4.ip_default_ttl", "33"},
                  {"net.ipv4.tcp_syncookies", ""}});
    EXPECT_TRUE(sb.run("service sysctl_config start").ok());
    EXPECT_EQ(sb.sysctl("net.ipv4.ip_default_ttl"), "33");
    EXPECT_TRUE(sb.run("service sysctl_cleanup start").ok());
    // The cleanup removes the stored setting, while the value already in the kernel stays in
    // force.
    EXPECT_EQ(sb.nvram_get("net.ipv4.ip_default_ttl"), "");
    EXPECT_EQ(sb.sysctl("net.ipv4.ip_default_ttl"), "33");

    // The boot's tuning step runs inside post_sysinit; here through its
    // service entry for the connection tracking part and the congestion
    // control through post_sysinit's own call.
    sb.nvram_set({{"ip_conntrack_tcp_timeouts", "2222"}, {"ip_conntrack_udp_timeouts", "99"}});
    // The closing "true" keeps sh() from reporting a failure where the module cannot be loaded;
    // the timeouts are then checked only if the kernel offers them.
    sb.sh("modprobe nf_conntrack 2>/dev/null; true");
    EXPECT_TRUE(sb.run("service conntrack start").ok());
    if (sb.exists("/proc/sys/net/netfilter/nf_conntrack_tcp_timeout_established")) {
        EXPECT_EQ(sb.sysctl("net.netfilter.nf_conntrack_tcp_timeout_established"), "2222");
        EXPECT_EQ(sb.sysctl("net.netfilter.nf_conntrack_udp_timeout"), "99");
    }
    EXPECT_TRUE(sb.run("service post_sysinit start").ok());
    EXPECT_EQ(sb.sysctl("net.ipv4.tcp_congestion_control"), "reno");
    EXPECT_EQ(sb.sysctl("net.ipv4.ip_forward"), "1");
}

TEST(Credentials, SetUserPasswdHashesAndRewritesTheUserDatabase)
{
    Sandbox sb;
    EXPECT_TRUE(sb.run("service post_sysinit start").ok());
    // The second argument is missing. Standard error is compared as a whole, so nothing but the
    // usage line may appear there.
    auto r = sb.run("setuserpasswd admin");
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.err, "usage: setuserpasswd [username] [password]\n");
    // The quotes keep the blank inside one argument for the shell; the perl call below goes
    // through exec() and needs none.
    r = sb.run("setuserpasswd admin 's3cret pass'");
    EXPECT_EQ(r.status, 0) << describe(r);
    std::string hash = sb.nvram_get("http_passwd");
    // "$6$" is the crypt(3) prefix for SHA-512. The user name is stored hashed in the same form.
    EXPECT_EQ(hash.substr(0, 3), "$6$");
    EXPECT_EQ(sb.nvram_get("http_username").substr(0, 3), "$6$");
    // The entry is root's, with uid and gid 0, although the command was given another name, and it
    // carries the very hash that is stored in the settings.
    EXPECT_TRUE(has(sb.read("/tmp/etc/passwd"), "root:" + hash + ":0:0:"));
    // The login's own crypt(3) accepts it.
    // The C library's crypt(3), as a login uses it, accepts the password.
    r = sb.exec({"perl", "-e", "print crypt($ARGV[0], $ARGV[1]) eq $ARGV[1] ? qq(yes) : qq(no)", "s3cret pass", hash});
    EXPECT_EQ(r.out, "yes") << describe(r);
    EXPECT_EQ(sb.nvram_get("unblock"), ""); // set for the factory password, used by mkfiles at once
}

TEST(RestoreDefaults, WebStyleFallsBackToAnInstalledOne)
{
    Sandbox sb;
    // This is the one style the test has installed so far, so the first start has just the
    // excluded name to choose from.
    sb.write("/www/style/pwc/style.css", "x");
    sb.nvram_set({{"router_name", "r1"}, {"router_style", "gone"}, {"cpu_rating", "1"}});
    EXPECT_TRUE(sb.run("service restore_defaults start").ok());
    EXPECT_EQ(sb.nvram_get("router_style"), "gone"); // "pwc" is never the fallback

    sb.write("/www/style/blue/style.css", "x");
    // Now a second style exists beside the excluded one, and the missing "gone" is replaced by it.
    EXPECT_TRUE(sb.run("service restore_defaults start").ok());
    EXPECT_EQ(sb.nvram_get("router_style"), "blue");
    // Another start must leave a style that is installed as it is.
    EXPECT_TRUE(sb.run("service restore_defaults start").ok());
    EXPECT_EQ(sb.nvram_get("router_style"), "blue");
}
