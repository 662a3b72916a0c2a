// The dispatcher and the daemon stop routine, run as installed on the router.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

using sandbox::describe;
using sandbox::Sandbox;

namespace {
bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::string fixture(const char *name)
{
    std::ifstream f(std::string(TAVREL_SOURCE_DIR "/tests/fixtures/core/") + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool running(Sandbox &sb, const std::string &name)
{
    return sb.run("pgrep -x " + name + " >/dev/null").ok();
}

// Waits until a process of that name shows up (a background start may lag).
bool appears(Sandbox &sb, const std::string &name)
{
    return sb.run("for i in $(seq 100); do pgrep -x " + name + " >/dev/null && exit 0; sleep 0.02; done; exit 1").ok();
}
// A process the dispatcher can find under a daemon's name.
void fake_daemon(Sandbox &sb, const std::string &name)
{
    sb.sh("cp /bin/sleep /tmp/" + name + " && (/tmp/" + name + " 1000 >/dev/null 2>&1 &)");
    ASSERT_TRUE(appears(sb, name)) << name;
}

} // namespace

TEST(Dispatch, UsageUnknownNamesAndMissingRoutines)
{
    Sandbox sb;
    sb.nvram_set("debug_classes", "4");
    const std::string usage = fixture("usage.txt");

    struct Case {
        const char *line;
        int status;
        std::string out, err, debug;
    } cases[] = {
        {"service", 255, usage, "", ""},
        {"service lan", 255, usage, "", ""},
        {"service nosuch start", 255, "", "method nosuch not found\n", "function start_nosuch not found"},
        {"service lan frobnicate", 255, "", "", "function frobnicate_lan not found"},
        {"service dhcpc start", 255, "", "", "function start_dhcpc not found"},
        {"service getmask main 255.255.255.0", 0, "24", "", "call main for getmask"},
        {"service getmask main", 1, "", "getmask <netmask>\n", ""},
        {"service ipfmt main n 192.168.1.5 255.255.255.0", 0, "192.168.1.0\n", "", "call main for ipfmt"},
        {"getmask 255.255.0.0", 0, "16", "", "call main for getmask"},
        {"ln -sf /sbin/service /tmp/lan && /tmp/lan", 255, "", "cannot find method lan\n", ""},
        {"ln -sf /sbin/service /tmp/nosuch && /tmp/nosuch x", 255, "", "cannot find method nosuch\n", ""},
    };
    for (const Case &c : cases) {
        auto r = sb.run(c.line);
        EXPECT_EQ(r.status, c.status) << c.line << "\n" << describe(r);
        EXPECT_EQ(r.out, c.out) << c.line;
        EXPECT_EQ(r.err, c.err) << c.line;
        if (!c.debug.empty()) {
            EXPECT_TRUE(has(sb.syslog(), c.debug)) << c.line;
        }
    }
    // The full path of argv[0] heads the usage.
    auto r = sb.run("/sbin/service");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "/sbin/service servicename start|stop|restart|shutdown|main args... [-f]");
}

// The change test: a start is skipped only while the settings are unchanged
// and the daemon runs; "-f", a dead daemon, a changed setting and a stop in
// between each make it start. A real start is seen by the stop it runs first:
// it kills whatever runs under the daemon's name.
TEST(Dispatch, ChangeTestDecidesWhetherToStart)
{
    Sandbox sb;
    sb.nvram_set({{"debug_classes", "4"}, {"syslogd_enable", "1"}, {"klogd_enable", "0"}});

    sb.run("service syslog start"); // no states recorded yet: starts and records
    struct Step {
        const char *what, *line;
        bool daemon_before, started;
    } steps[] = {
        {"unchanged and running", "service syslog start", true, false},
        {"forced", "service syslog start -f", true, true},
        {"unchanged again", "service syslog start", true, false},
        {"daemon died", "service syslog start", false, true},
        {"setting changed", "nvram set syslogd_rem_ip=10.9.9.9 && service syslog start", true, true},
        {"stopped in between",
         "service syslog stop; (/tmp/syslogd 1000 >/dev/null 2>&1 &); "
         "for i in $(seq 100); do pgrep -x syslogd >/dev/null && break; sleep 0.02; done; service syslog start",
         true, true},
    };
    for (const Step &s : steps) {
        sb.run("killall -q syslogd; killall -q klogd; true");
        if (s.daemon_before)
            fake_daemon(sb, "syslogd");
        auto r = sb.run(s.line);
        EXPECT_EQ(r.status, 0) << s.what << "\n" << describe(r);
        if (s.daemon_before) {
            EXPECT_EQ(running(sb, "syslogd"), !s.started) << s.what;
        }
    }
    std::string log = sb.syslog();
    EXPECT_TRUE(has(log, "syslog_deps exists, check nvram params syslogd_enable syslogd_rem_ip klogd_enable"));
    EXPECT_TRUE(has(log, "syslog_proc exists, check process"));
    EXPECT_TRUE(has(log, "process died or is not existing, trigger restart"));
}

TEST(Dispatch, RestartIsNativeEmulatedOrCold)
{
    Sandbox sb;
    sb.nvram_set({{"debug_classes", "4"}, {"console_debug", "1"}, {"syslogd_enable", "0"}});
    // syslog has no restart routine: stop, then start (whose stop runs again).
    fake_daemon(sb, "syslogd");
    EXPECT_EQ(sb.run("service syslog restart").status, 0);
    EXPECT_FALSE(running(sb, "syslogd"));
    std::string log = sb.syslog();
    EXPECT_TRUE(has(log, "call restart for syslog"));
    EXPECT_TRUE(has(log, "syslog daemon successfully stopped"));

    // snmp has a restart routine: it reloads the running agent in place;
    // "cold" stops it and starts it again instead.
    sb.nvram_set("snmpd_enable", "1");
    sb.write("/tmp/snmpd", "#!/bin/sh\ntrap '' HUP\nwhile :; do sleep 0.1; done\n", 0755);
    sb.sh("(/tmp/snmpd >/dev/null 2>&1 &)");
    ASSERT_TRUE(appears(sb, "snmpd"));
    const std::string agent = sb.sh("pgrep -x snmpd");
    EXPECT_EQ(sb.run("service snmp restart").status, 0);
    EXPECT_TRUE(sb.run("kill -0 " + agent).ok()) << "native restart kept the agent";
    log = sb.syslog();
    EXPECT_TRUE(has(log, "snmpd: config reloaded"));
    EXPECT_FALSE(has(log, "snmpd: daemon successfully stopped"));
    EXPECT_EQ(sb.run("service snmp restart cold").status, 0);
    EXPECT_FALSE(sb.run("kill -0 " + agent).ok()) << "cold restart stopped the agent";
    EXPECT_TRUE(has(sb.syslog(), "snmpd: daemon successfully stopped"));

    // Services without any routine for the command fall through to not found.
    auto r = sb.run("service dhcpc restart");
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(sb.syslog(), "function restart_dhcpc not found"));
}

TEST(StopDaemon, EscalatesToSigkillAndLogsBothLines)
{
    Sandbox sb;
    // A daemon that ignores SIGTERM.
    sb.write("/tmp/igmprt", "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.1; done\n", 0755);
    sb.sh("(/tmp/igmprt >/dev/null 2>&1 &)");
    ASSERT_TRUE(appears(sb, "igmprt"));
    EXPECT_EQ(sb.run("service igmprt stop").status, 0);
    EXPECT_FALSE(running(sb, "igmprt"));
    std::string log = sb.syslog();
    EXPECT_TRUE(has(log, "multicast daemon hanging, send SIGKILL"));
    EXPECT_TRUE(has(log, "multicast daemon successfully stopped"));

    // Nothing running: nothing logged but the trace of console_debug.
    sb.nvram_set("console_debug", "1");
    EXPECT_EQ(sb.run("service igmprt stop").status, 0);
    log = sb.syslog();
    EXPECT_TRUE(has(log, "multicast daemon trying to stop"));
    EXPECT_EQ(log.find("multicast daemon successfully stopped"), log.rfind("multicast daemon successfully stopped"));
}

TEST(Dispatch, ShutdownStopsEveryDaemon)
{
    Sandbox sb;
    for (const char *d : {"dnsmasq", "cron", "telnetd", "syslogd"})
        fake_daemon(sb, d);
    EXPECT_EQ(sb.run("service shutdown").status, 0);
    for (const char *d : {"dnsmasq", "cron", "telnetd", "syslogd"})
        EXPECT_FALSE(running(sb, d)) << d;
}

// A start whose file cannot be written (/tmp full) is a failed start: the
// agent keeps the file it has, the command says so, and the settings are
// not recorded as applied, so the start once /tmp has room again writes the
// new file and reloads the agent instead of skipping it as needless.
TEST(Dispatch, AStartWhoseFileCannotBeWrittenIsNotRecordedAsDone)
{
    Sandbox sb;
    sb.nvram_set({{"snmpd_enable", "1"}, {"snmpd_rocommunity", "old0ne"}});
    sb.sh("ip link set lo up");
    auto answers = [&](const std::string &community) {
        return sb.run("for i in $(seq 50); do snmpget -v2c -Ovq -t 1 -r 0 -c " + community +
                      " 127.0.0.1 .1.3.6.1.2.1.1.5.0 >/dev/null 2>&1 && exit 0; sleep 0.1; done; exit 1")
            .ok();
    };
    ASSERT_TRUE(sb.run("service snmp start").ok());
    ASSERT_TRUE(answers("old0ne")) << sb.syslog();

    // a small /tmp with the store's files in it, then filled up
    sb.sh("mkdir -p /var/tmp/tmpcopy && cp -a /tmp/. /var/tmp/tmpcopy/ && mount -t tmpfs -o size=1m tmpfs /tmp && "
          "cp -a /var/tmp/tmpcopy/. /tmp/ && (dd if=/dev/zero of=/tmp/fill bs=4k 2>/dev/null; true)");
    ASSERT_FALSE(sb.run("echo x > /tmp/probe-space").ok()) << "/tmp is full";
    std::string before = sb.read("/tmp/snmpd.conf");
    sb.nvram_set("snmpd_rocommunity", "new0ne");
    auto r = sb.run("service snmp start");
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(has(sb.syslog(), "snmpd: cannot write /tmp/snmpd.conf: No space left on device")) << sb.syslog();
    EXPECT_EQ(sb.read("/tmp/snmpd.conf"), before);

    sb.sh("rm /tmp/fill");
    r = sb.run("service snmp start");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(has(sb.read("/tmp/snmpd.conf"), "rocommunity new0ne\n")) << sb.read("/tmp/snmpd.conf");
    EXPECT_TRUE(answers("new0ne")) << sb.syslog();
    EXPECT_EQ(sb.run("pgrep -c -x snmpd").out, "1\n");
}
