// Access restrictions: the time table of schedules at chosen instants, a
// week of the scheduler table replayed minute by minute, and the rule text
// of hostile settings loaded with the real iptables-legacy-restore in a
// private network namespace. The IPv6 filter's golden files likewise.
#include "defaults.h"
#include "firewall.h"
#include "nvram.h"
#include "qos.h"
#include "utils.h"
#include "support/private_store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Defined ahead of xtables_lock_set, whose initializer uses the root. Objects at this level of one
// file are set up in the order they are written.
PrivateStore store_dirs("firewall_access");
// An initializer, so that the variable is set before a test starts and the iptables programs
// inherit it. The lock is then a private file, not the one the whole machine shares.
const bool xtables_lock_set = setenv("XTABLES_LOCKFILE", (store_dirs.root + "/xtables.lock").c_str(), 1) == 0;

using Settings = std::vector<std::pair<std::string, std::string>>;

bool has(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

// Later settings win: the defaults come first, then a fixed router with its LAN on br0 and its WAN
// on vlan2, then the test's own values. The store is cleared first, so no rule of an earlier test
// remains.
void factory(const Settings &extra)
{
    nvram_clear();
    // The table ends at the entry whose name is null.
    for (const nvram_default *d = firewall_defaults; d->name; d++)
        nvram_set(d->name, d->value);
    const Settings base = {
        {"lan_ifname", "br0"},   {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
        {"wan_proto", "dhcp"},   {"wan_ifname", "vlan2"},       {"wan_ipaddr", "10.0.0.2"},
        {"wan_netmask", "255.255.255.0"}, {"wan_gateway", "10.0.0.1"}, {"vlan1_bridged", "1"},
        {"vlan2_bridged", "1"},
    };
    for (auto &kv : base)
        nvram_set(kv.first.c_str(), kv.second.c_str());
    for (auto &kv : extra)
        nvram_set(kv.first.c_str(), kv.second.c_str());
}

std::string build(const Settings &extra)
{
    factory(extra);
    fw_context c;
    fw_context_fill(c);
    // Set after the fill, so the rules are built for these interfaces and not for those of the
    // machine that runs the test.
    c.iflist = "lo br0 vlan1 vlan2";
    firewall_build_rules(c);
    // The same build also leaves crontab, rule_state and schedule_made in the global fwbuf. Tests
    // read them from there, before the next build.
    return fwbuf.text;
}

// The lines of text that begin with prefix.
std::vector<std::string> lines_with(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> out;
    size_t pos = 0;
    // An empty prefix matches each line, so the callers that pass "" also get blank lines and skip
    // them themselves. A last line without a line break is still returned.
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.compare(0, prefix.size(), prefix))
            out.push_back(line);
        pos = end + 1;
    }
    return out;
}

// The rest of a test needs the kernel's tables, which it shows to root only.
#define NEEDS_ROOT_TABLES()                                                                 \
    do {                                                                                    \
        if (geteuid() != 0)                                                                 \
            GTEST_SKIP() << "iptables-legacy needs root: the kernel shows its tables to root only"; \
    } while (0)

// What came of loading one text: the exit status of the restore program, the tables as the kernel
// lists them, and the error output.
struct Load {
    int status = -1;
    std::string save, err;
};

// Loads the text (after the extension filter) in a new network namespace.
Load load(const std::string &text, bool v6 = false)
{
    Load r;
    std::string in = store_dirs.root + "/rules", out = store_dirs.root + "/save", err = store_dirs.root + "/err";
    // Output still in the buffer would be copied into the child and could then appear twice.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // Only the child enters the new namespace, which vanishes with it, so the rules never
        // touch the machine's own tables. Status 200 marks a namespace that could not be made.
        if (unshare_as_root(CLONE_NEWNET) < 0)
            _exit(200);
        // Asked inside the namespace: rules that need an extension this kernel does not have are
        // taken out, so the load tests the rest instead of failing on them.
        fw_extensions ext;
        if (v6)
            fw_extensions_probe6(ext);
        else
            fw_extensions_probe(ext);
        write_file(in.c_str(), fw_filter_unsupported(text, ext));
        const char *argv[] = {v6 ? "ip6tables-legacy-restore" : "iptables-legacy-restore", in.c_str(), nullptr};
        int st = _evalpid(argv, (">" + err).c_str(), 20, nullptr);
        const char *sv[] = {v6 ? "ip6tables-legacy-save" : "iptables-legacy-save", nullptr};
        // The tables are listed even after a failed restore, but the status passed on is that of
        // the restore alone.
        _evalpid(sv, (">" + out).c_str(), 20, nullptr);
        _exit(st);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read only after the child has ended, when both files are complete. The paths are the same
    // for every load, so the status tells whether the listing belongs to this text.
    read_file(out.c_str(), r.save);
    read_file(err.c_str(), r.err);
    return r;
}

// ---- Time table ---------------------------------------------------------------------

TEST(AccessSchedule, TimeTable)
{
    // Counted from Sunday as 0, as cron does, so the values match the day digits inside the
    // schedules.
    enum { SUN, MON, TUE, WED, THU, FRI, SAT };
    struct {
        const char *tod;
        // The time is hours times 100 plus minutes: 8:30 is 830, and 1659 is followed by 1700.
        int wday, hhmm;
        int want; // rule_time_state
    } rows[] = {
        {"", WED, 1200, ACL_NONE},
        {"0:0 23:59 0-6", WED, 1200, ACL_ALWAYS},
        {"0:0 23:59 0-0", SAT, 2359, ACL_ALWAYS},
        // weekday window [08:30, 17:00)
        {"8:30 17:00 1-5", WED, 1200, ACL_SCHEDULED},
        {"8:30 17:00 1-5", WED, 829, ACL_NONE},
        {"8:30 17:00 1-5", WED, 830, ACL_SCHEDULED},
        {"8:30 17:00 1-5", WED, 1659, ACL_SCHEDULED},
        {"8:30 17:00 1-5", WED, 1700, ACL_NONE}, // the end minute is outside
        {"8:30 17:00 1-5", SAT, 1200, ACL_NONE},
        // across midnight, Friday and Saturday nights: the morning part
        // belongs to the night before
        {"22:00 6:00 5,6", FRI, 2300, ACL_SCHEDULED},
        {"22:00 6:00 5,6", SAT, 500, ACL_SCHEDULED},
        {"22:00 6:00 5,6", SUN, 500, ACL_SCHEDULED},
        {"22:00 6:00 5,6", SUN, 600, ACL_NONE},
        {"22:00 6:00 5,6", SUN, 2300, ACL_NONE},
        {"22:00 6:00 5,6", FRI, 500, ACL_NONE}, // Thursday night is not in it
        {"22:00 6:00 5,6", FRI, 2159, ACL_NONE},
        {"22:00 6:00 0,6", SAT, 2300, ACL_SCHEDULED},
        {"22:00 6:00 0,6", SUN, 500, ACL_SCHEDULED},
        {"22:00 6:00 0,6", MON, 559, ACL_SCHEDULED},
        {"22:00 6:00 0,6", MON, 2300, ACL_NONE},
        // start equal to end: the whole of each listed day
        {"8:00 8:00 2", TUE, 0, ACL_SCHEDULED},
        {"8:00 8:00 2", TUE, 2359, ACL_SCHEDULED},
        {"8:00 8:00 2", WED, 800, ACL_NONE},
        // a range whose first day is after its last selects nothing
        {"8:00 9:00 5-1", MON, 830, ACL_NONE},
        // malformed: never active
        {"8:30 17:00", WED, 1200, ACL_NONE},
        {"8:30 17:00 1-5 x", WED, 1200, ACL_NONE},
        {"24:00 17:00 1-5", WED, 1200, ACL_NONE},
        {"8:60 17:00 1-5", WED, 1200, ACL_NONE},
        {"8:30 17:00 1-7", WED, 1200, ACL_NONE},
        {"8:30 17:00 5/0", WED, 1200, ACL_NONE},
        {"8:30 17:00 *", WED, 1200, ACL_NONE},
        {"-8:30 17:00 1-5", WED, 1200, ACL_NONE},
        {"8:30 17:00 1,,2", WED, 1200, ACL_NONE},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.tod) + " at " + std::to_string(r.wday) + "/" + std::to_string(r.hhmm));
        // The schedule alone is set, without a filter_rule1: the state of the time window is
        // judged separately from the rule it belongs to.
        nvram_set("filter_tod1", r.tod);
        access_clock_set(r.wday, r.hhmm);
        EXPECT_EQ(rule_time_state(1), r.want);
    }
    // Done with the fixed instants, so that a later test does not inherit the one of the last row.
    access_clock_set(-1, 0);
    // With a null result the text is only judged. In the last one a valid schedule is followed by
    // a line break and a cron entry, which would reach the scheduler's table if the tail were
    // ignored.
    for (const char *bad : {"8:30 17:00", "24:00 17:00 1-5", "8:30 17:00 5/0", "8:30 17:00 1-5\n* * * * * root x"})
        EXPECT_EQ(parse_schedule(bad, nullptr), -1) << bad;
}

TEST(AccessSchedule, SchedulerLines)
{
    acl_schedule s;
    ASSERT_EQ(parse_schedule("8:30 17:00 1-5", &s), 0);
    // Minutes are padded with a zero and hours with a space, hence "30  8" but "00 17".
    EXPECT_EQ(schedule_cron_lines(s, 3),
              "30  8 * * 1-5 root /sbin/filter add 3\n00 17 * * 1-5 root /sbin/filter del 3\n");
    // the end of a night comes the morning after
    ASSERT_EQ(parse_schedule("22:00 6:00 5", &s), 0);
    EXPECT_EQ(schedule_cron_lines(s, 7), "00 22 * * 5 root /sbin/filter add 7\n00  6 * * 6 root /sbin/filter del 7\n");
    ASSERT_EQ(parse_schedule("22:15 6:05 0,6", &s), 0);
    // The closing job runs one day later than the opening one. Saturday, 6, wraps round to 0 and
    // Sunday, 0, becomes 1, so 0,6 turns into 0-1.
    EXPECT_EQ(schedule_cron_lines(s, 20), "15 22 * * 0,6 root /sbin/filter add 20\n05  6 * * 0-1 root /sbin/filter del 20\n");
    // the days are printed from their parsed value
    ASSERT_EQ(parse_schedule("7:00 8:00 3,1,2", &s), 0);
    // The list 3,1,2 comes out as the range 1-3, so the text of the setting itself never reaches
    // the table.
    EXPECT_EQ(schedule_cron_lines(s, 1), "00  7 * * 1-3 root /sbin/filter add 1\n00  8 * * 1-3 root /sbin/filter del 1\n");
    ASSERT_EQ(parse_schedule("0:0 23:59 0-6", &s), 0);
    // A schedule that is always open has nothing to switch and gets no jobs.
    EXPECT_EQ(schedule_cron_lines(s, 1), "");
}

// The scheduler's view: the minute, hour and day-of-week fields of a line.
struct CronLine {
    int minute, hour;
    // One bit per weekday with Sunday as bit 0: 1-5 sets bits 1 to 5, which is 62.
    unsigned days;
    bool add;
    int rule;
};

std::vector<CronLine> parse_cron(const std::string &table)
{
    std::vector<CronLine> out;
    for (const std::string &line : lines_with(table, "")) {
        if (line.empty())
            continue;
        char dow[64], verb[8];
        int m, h, n;
        // The widths 63 and 7 leave room for the closing zero in buffers of 64 and 8 bytes. All
        // five conversions must succeed, so a line of another shape fails here and is not replayed
        // wrongly.
        EXPECT_EQ(sscanf(line.c_str(), "%d %d * * %63s root /sbin/filter %7s %d", &m, &h, dow, verb, &n), 5) << line;
        unsigned mask = 0;
        // The days are read back with the program's own parser, so the replay takes a printed
        // range as a schedule would.
        EXPECT_EQ(parse_days(dow, &mask), 0) << line;
        out.push_back(CronLine{m, h, mask, !strcmp(verb, "add"), n});
    }
    return out;
}

// A week and a day from a build at Sunday 00:00, every schedule a rule of
// its own: after the jobs of every minute of the build's table have run,
// each rule is linked exactly when its window is open.
TEST(AccessSchedule, AWeekOfTheTableReplayed)
{
    // Chosen for the edges: windows of a single minute, windows across midnight and across the end
    // of the week, equal start and end, adjoining days, and one that stays closed for only a
    // minute.
    const char *const schedules[] = {"8:30 17:00 1-5", "22:00 6:00 0,6", "22:00 6:00 5", "23:59 0:00 0-6",
                                     "0:00 0:01 3",    "8:00 8:00 2",    "8:00 8:00 1-3", "8:00 8:00 0-6",
                                     "12:00 11:59 4,6", "6:00 22:00 0-6", "0:0 23:59 2-4", "0:0 0:0 6,0",
                                     "23:30 0:30 6"};
    const int count = sizeof(schedules) / sizeof(*schedules);
    Settings s;
    for (int n = 1; n <= count; n++) {
        s.emplace_back("filter_rule" + std::to_string(n), "$STAT:1$");
        s.emplace_back("filter_tod" + std::to_string(n), schedules[n - 1]);
    }
    // The build links the rules that are open at this instant, so the clock has to be fixed first
    // and has to agree with minute 0 of the replay.
    access_clock_set(0, 0);
    std::string t = build(s);
    std::vector<CronLine> table = parse_cron(fwbuf.crontab);
    // Thirteen schedules with an add and a del each would make 26 lines; one of them needs no del,
    // which leaves 25.
    ASSERT_EQ(table.size(), size_t(2 * count - 1)) << fwbuf.crontab; // every day of "8:00 8:00 0-6": no del
    // Indexed by rule number, with slot 0 unused.
    bool linked[21] = {false};
    // The prefix is 18 characters long, so what follows is the rule number: "-A lan2wan -j grp_12"
    // gives 12. These links are the state from which the jobs carry on.
    for (const std::string &l : lines_with(t, "-A lan2wan -j grp_"))
        linked[std::stoi(l.substr(18))] = true;
    int mismatches = 0;
    // The eighth day is a second Sunday. On it, a window opened on Saturday night must be closed
    // by the table itself, not by the state of the build.
    for (int minute = 0; minute < 8 * 1440; minute++) {
        // Minute 2000 is day 1; 560 minutes into that day is 9:20, so hhmm becomes 9 * 100 + 20 =
        // 920.
        acl_clock now{(minute / 1440) % 7, (minute % 1440) / 60 * 100 + minute % 60};
        int adds[21] = {0}, dels[21] = {0};
        for (const CronLine &l : table) {
            if (l.minute == minute % 60 && l.hour == (minute % 1440) / 60 && (l.days & (1u << now.wday))) {
                // Checked before the number is used as an index into the arrays. An assertion that
                // fails also ends the test at once.
                ASSERT_TRUE(l.rule >= 1 && l.rule <= count);
                (l.add ? adds : dels)[l.rule]++;
                // The state carries over from minute to minute, so a missing job shows in each
                // minute until another one sets it right.
                linked[l.rule] = l.add;
            }
        }
        // The clock moves only after the minute's jobs have run, because a window opens or closes
        // within its own first minute.
        access_clock_set(now.wday, now.hhmm);
        for (int n = 1; n <= count; n++) {
            // Cron promises no order among jobs of the same minute, so an add and a del together
            // could leave the rule in either state.
            EXPECT_FALSE(adds[n] && dels[n]) << schedules[n - 1] << ": add and del in minute " << minute;
            // The count goes up only on a mismatch, as && stops before it otherwise. After five
            // reports the rest stay silent, so one wrong job does not flood the log.
            if (linked[n] != (rule_time_state(n) != ACL_NONE) && mismatches++ < 5)
                ADD_FAILURE() << schedules[n - 1] << ": minute " << minute << " (day " << now.wday << " "
                              << now.hhmm << ") linked " << linked[n];
        }
    }
    access_clock_set(-1, 0);
}

// ---- The build pass ----------------------------------------------------------------

TEST(AccessRules, LinksStateAndTableOfABuild)
{
    access_clock_set(3, 1200); // Wednesday noon
    // Rule 1 has no schedule and is linked. Rule 4 is closed at noon, rule 5 names a day 9 that
    // does not exist, and the window of rule 6 ends at the very minute of the build.
    std::string t = build({{"filter_rule1", "$STAT:1$NAME:plain$"},
                           {"filter_rule2", "$STAT:1$NAME:always$"}, {"filter_tod2", "0:0 23:59 0-6"},
                           {"filter_rule3", "$STAT:1$NAME:office$"}, {"filter_tod3", "8:30 17:00 1-5"},
                           {"filter_rule4", "$STAT:1$NAME:night$"},  {"filter_tod4", "22:00 6:00 0,6"},
                           {"filter_rule5", "$STAT:1$NAME:bad$"},    {"filter_tod5", "8:30 17:00 1-9"},
                           {"filter_rule6", "$STAT:1$NAME:endmin$"}, {"filter_tod6", "9:00 12:00 3"},
                           {"filter_tod7", "8:00 18:00 1-5"}}); // no rule 7: nothing
    access_clock_set(-1, 0);
    EXPECT_EQ(lines_with(t, "-A lan2wan"),
              (std::vector<std::string>{"-A lan2wan -j grp_1", "-A lan2wan -j grp_2", "-A lan2wan -j grp_3"}));
    EXPECT_TRUE(fwbuf.schedule_made);
    // One entry per rule slot, each closed by a comma. Rules 4 and 6 stand at 0 now, but their
    // jobs are in the table below, so they can be switched later.
    EXPECT_EQ(fwbuf.rule_state, "1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,");
    // Rules 1 and 2 never change and rule 5 has no valid window, so none of them gets a job.
    EXPECT_EQ(fwbuf.crontab, "30  8 * * 1-5 root /sbin/filter add 3\n00 17 * * 1-5 root /sbin/filter del 3\n"
                             "00 22 * * 0,6 root /sbin/filter add 4\n00  6 * * 0-1 root /sbin/filter del 4\n"
                             "00  9 * * 3 root /sbin/filter add 6\n00 12 * * 3 root /sbin/filter del 6\n");
    // established traffic passes the restrictions only after them
    EXPECT_LT(t.find("-A FORWARD -j lan2wan"), t.find("-A FORWARD -m state --state RELATED,ESTABLISHED"));
}

TEST(AccessRules, GroupsOfARule)
{
    std::string t = build({{"filter_rule1", "$STAT:1$NAME:kids$$IF:br0$"},
                           {"filter_mac_grp1", "00:11:22:aa:bb:cc"},
                           {"filter_ip_grp1", "10-20 50 0-0"},
                           {"filter_dport_grp1", "tcp:8080:8080 both:5000:5010 disable:1:2"},
                           {"filter_rule2", "$STAT:2$NAME:filtered$"},
                           {"filter_port_grp2", "ftp<&nbsp;>dns<&nbsp;>nosuch<&nbsp;>"},
                           // the last host without its closing separator
                           {"filter_web_host2", "example.com<&nbsp;>https://secure.example"},
                           {"filter_rule3", "$STAT:3$NAME:other$"}, {"filter_ip_grp3", "10"}});
    // The range 10-20 is covered by aligned blocks: 10/31 holds 10 and 11, 12/30 holds 12 to 15,
    // 16/30 holds 16 to 19, and 20/32 the last. The single host 50 is printed without a prefix,
    // 0-0 gives no rule, and neither does the port entry marked disable. An entry marked both
    // gives one rule for tcp and one for udp.
    EXPECT_EQ(lines_with(t, "-A grp_1"),
              (std::vector<std::string>{
                  "-A grp_1 -i br0 -m mac --mac-source 00:11:22:AA:BB:CC -j DROP",
                  "-A grp_1 -i br0 -s 192.168.1.10/31 -j DROP", "-A grp_1 -i br0 -d 192.168.1.10/31 -j DROP",
                  "-A grp_1 -i br0 -s 192.168.1.12/30 -j DROP", "-A grp_1 -i br0 -d 192.168.1.12/30 -j DROP",
                  "-A grp_1 -i br0 -s 192.168.1.16/30 -j DROP", "-A grp_1 -i br0 -d 192.168.1.16/30 -j DROP",
                  "-A grp_1 -i br0 -s 192.168.1.20/32 -j DROP", "-A grp_1 -i br0 -d 192.168.1.20/32 -j DROP",
                  "-A grp_1 -i br0 -s 192.168.1.50 -j DROP",    "-A grp_1 -i br0 -d 192.168.1.50 -j DROP",
                  "-A grp_1 -i br0 -p tcp --dport 8080:8080 -j DROP",
                  "-A grp_1 -i br0 -p tcp --dport 5000:5010 -j DROP",
                  "-A grp_1 -i br0 -p udp --dport 5000:5010 -j DROP"}));
    EXPECT_EQ(lines_with(t, "-A advgrp_2"),
              (std::vector<std::string>{
                  "-A advgrp_2 -p tcp --dport 20:21 -j REJECT --reject-with tcp-reset",
                  "-A advgrp_2 -p tcp --dport 53:53 -j REJECT --reject-with tcp-reset",
                  "-A advgrp_2 -p udp --dport 53:53 -j REJECT",
                  "-A advgrp_2 -p tcp -m webstr --host \"example.com<&nbsp;>secure.example<&nbsp;>\" -j REJECT "
                  "--reject-with tcp-reset",
                  "-A advgrp_2 -p tcp -m string --string \"example.com\" --algo bm --from 1 --to 600 -j REJECT "
                  "--reject-with tcp-reset",
                  "-A advgrp_2 -p tcp -m string --string \"secure.example\" --algo bm --from 1 --to 600 -j REJECT "
                  "--reject-with tcp-reset"}));
    EXPECT_TRUE(lines_with(t, "-A grp_3").empty()); // $STAT:3 has no verdict
    EXPECT_TRUE(has(t, "-A lan2wan -j grp_3\n"));   // yet it is linked, as its schedule says
    EXPECT_EQ(lines_with(t, "-A grp_2").size(), 0u);
    // The macro returns from the test when it does not run as root. It stands here so that the
    // checks of the text above run for every user.
    NEEDS_ROOT_TABLES();
    Load l = load(t);
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_TRUE(has(l.save, "-A advgrp_2 -p tcp -m string --string \"secure.example\" --algo bm --from 1 --to 600"))
        << l.save;
}

TEST(AccessRules, TelemetryAndPeerToPeer)
{
    std::string t = build({{"filter_rule1", "$STAT:2$"},
                           {"filter_port_grp1", "windows-telemetry<&nbsp;>ubnt-telemetry<&nbsp;>bittorrent"},
                           {"filter_rule2", "$STAT:2$"}, {"filter_p2p_grp2", "1"}});
    // A build does more than write rule text: it stores which telemetry lists the rules ask for,
    // under these names.
    EXPECT_EQ(nvram_safe_get("dnsmasq_ms_telemetry"), std::string("1"));
    EXPECT_EQ(nvram_safe_get("dnsmasq_ubnt_telemetry"), std::string("1"));
    EXPECT_EQ(nvram_safe_get("dnsmasq_telemetry"), std::string("0"));
    // The rule names no protocol, so it cannot ask for tcp-reset; the tcp rule of advgrp_2 below
    // does.
    EXPECT_TRUE(has(t, "-A advgrp_1 -d 204.79.197.200/32 -j REJECT\n"));
    EXPECT_TRUE(has(t, "-A advgrp_1 -m ipp2p --bit -j REJECT\n"));
    EXPECT_TRUE(has(t, "-A advgrp_2 -p tcp -m layer7 --l7proto ares -j REJECT --reject-with tcp-reset\n"));
    // this kernel has neither ipp2p nor layer7: left out, the rest loads
    NEEDS_ROOT_TABLES();
    Load l = load(t);
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_TRUE(has(l.save, "-A advgrp_1 -d 204.79.197.200/32 -j REJECT")) << l.save;
    // Once no rule asks for it, a build must leave the setting at 0 and not at the value of the
    // build before.
    build({});
    EXPECT_EQ(nvram_safe_get("dnsmasq_ms_telemetry"), std::string("0"));
}

// Hostile values in every group: the set loads and holds only the rules of
// the values that parse, printed from their parsed form.
TEST(AccessRules, HostileValues)
{
    // Starts with a line break, so a value copied unchanged into the text would open a line of its
    // own that accepts all forwarded traffic.
    const std::string inject = "\n-I FORWARD -j ACCEPT";
    const std::string long_piece(200, 'a');
    // Good and bad pieces stand side by side in each group, so the test also shows that a bad
    // piece is dropped without taking its good neighbours along.
    std::string t = build({
        {"filter_rule1", "$STAT:1$IF:br0 " + std::string(40, 'x') + "$"},
        {"filter_mac_grp1", "00:11:22:33:44:55" + inject + " 00:11:22:33:44 zz:11:22:33:44:55 02:00:00:00:00:0b"},
        {"filter_ip_grp1", "5/0 300 7" + inject + " 1.2.3.9-1.2.3.1 5-1.2.3.4 0.0.0.0-0.0.0.0 11 \"12\" 13-13"},
        {"filter_dport_grp1", "tcp:80:80" + inject + " udp:5:1 both:x:y tcp:0:10 tcp:22:22"},
        {"filter_rule2", "$STAT:2$IF:" + std::string(40, 'y') + "$"}, // no valid interface: left out
        {"filter_ip_grp2", "10"},
        {"filter_rule3", "$STAT:2$"},
        {"filter_web_host3", "a\"b<&nbsp;>x" + inject + "<&nbsp;><&nbsp;>" + long_piece +
                                 "<&nbsp;>good.example<&nbsp;>sp ace<&nbsp;>last"},
        {"filter_web_url3", "\"<&nbsp;>/path?q=1<&nbsp;>"},
        {"filter_port_grp3", "ftp\n-I FORWARD -j ACCEPT<&nbsp;>"},
    });
    EXPECT_FALSE(has(t, "\n-I FORWARD")) << t;
    // The interface br0 is kept and the name of 40 letters dropped. The first MAC, the 7 and port
    // 80 look valid, but a line break clings to each, so they go as a whole. 13-13 is read as a
    // range and printed with /32, while the plain 11 has no prefix.
    EXPECT_EQ(lines_with(t, "-A grp_1"),
              (std::vector<std::string>{"-A grp_1 -i br0 -m mac --mac-source 02:00:00:00:00:0B -j DROP",
                                        "-A grp_1 -i br0 -s 192.168.1.11 -j DROP",
                                        "-A grp_1 -i br0 -d 192.168.1.11 -j DROP",
                                        "-A grp_1 -i br0 -s 192.168.1.13/32 -j DROP",
                                        "-A grp_1 -i br0 -d 192.168.1.13/32 -j DROP",
                                        "-A grp_1 -i br0 -p tcp --dport 22:22 -j DROP"}));
    EXPECT_TRUE(lines_with(t, "-A grp_2").empty());
    const char *RT = "-j REJECT --reject-with tcp-reset";
    // A quote or a space cannot stand in a quoted pattern, so the string match gets it in hex: a,
    // quote, b is 61 22 62. Such pieces are left out of the webstr lists, which keep good.example
    // and last. Empty pieces, the one with a line break and the one of 200 letters appear in
    // neither.
    EXPECT_EQ(lines_with(t, "-A advgrp_3"),
              (std::vector<std::string>{
                  std::string("-A advgrp_3 -p tcp -m webstr --host \"good.example<&nbsp;>last<&nbsp;>\" ") + RT,
                  std::string("-A advgrp_3 -p tcp -m string --hex-string \"|612262|\" --algo bm --from 1 --to 600 ") + RT,
                  std::string("-A advgrp_3 -p tcp -m string --string \"good.example\" --algo bm --from 1 --to 600 ") + RT,
                  std::string("-A advgrp_3 -p tcp -m string --hex-string \"|737020616365|\" --algo bm --from 1 --to 600 ") + RT,
                  std::string("-A advgrp_3 -p tcp -m string --string \"last\" --algo bm --from 1 --to 600 ") + RT,
                  std::string("-A advgrp_3 -p tcp -m webstr --url \"/path?q=1<&nbsp;>\" ") + RT,
                  std::string("-A advgrp_3 -p tcp -m string --hex-string \"|22|\" --algo bm --from 1 --to 600 ") + RT,
                  std::string("-A advgrp_3 -p tcp -m string --string \"/path?q=1\" --algo bm --from 1 --to 600 ") + RT}));
    NEEDS_ROOT_TABLES();
    Load l = load(t);
    // The restore program refuses a text with a line it cannot parse, so status 0 shows that each
    // remaining line is well formed.
    ASSERT_EQ(l.status, 0) << l.err << "\n" << t;
    EXPECT_FALSE(has(l.save, "-A FORWARD -j ACCEPT")) << l.save;
    // the kernel holds the bytes as given; iptables-save shows them quoted
    EXPECT_TRUE(has(l.save, "-A advgrp_3 -p tcp -m string --string \"a\\\"b\" --algo bm --from 1 --to 600"))
        << l.save;
    std::string grp;
    for (const std::string &line : lines_with(l.save, "-A grp_"))
        grp += line + "\n";
    // The same six rules in the kernel's wording: the MAC in lower case, the address ahead of the
    // interface, a full /32 on single hosts, and 22:22 shortened to 22.
    EXPECT_EQ(grp, "-A grp_1 -i br0 -m mac --mac-source 02:00:00:00:00:0b -j DROP\n"
                   "-A grp_1 -s 192.168.1.11/32 -i br0 -j DROP\n-A grp_1 -d 192.168.1.11/32 -i br0 -j DROP\n"
                   "-A grp_1 -s 192.168.1.13/32 -i br0 -j DROP\n-A grp_1 -d 192.168.1.13/32 -i br0 -j DROP\n"
                   "-A grp_1 -i br0 -p tcp -m tcp --dport 22 -j DROP\n");
}

namespace {

// The body's exit status in a child with a /tmp of its own (the files of
// the state and the scheduler live there).
int in_own_tmp(int (*body)(void))
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // Mounts are made private before the tmpfs goes on /tmp. Where mounts are shared, the new
        // one would otherwise spread to the rest of the machine. Status 200 marks a failed setup.
        if (unshare_as_root(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) < 0)
            _exit(200);
        // The body works on a copy of the parent's memory, so its changes to globals and limits
        // end with the child. Only the low eight bits of its result come back, which bounds the
        // sums a body may return.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(AccessRules, RuleStateFile)
{
    EXPECT_EQ(in_own_tmp([] {
        // The child reports through its exit status alone, so each check adds a power of two: a
        // result of 5 means that the checks worth 1 and 4 failed. All six add up to 63.
        int fails = 0;
        write_file("/tmp/.rule", "1,0,1,1,");
        // Entry 3 is 1 already, so setting it again returns 1 and must leave the file as it was.
        fails += rule_state_set(1, 3) != 1;
        std::string s;
        read_file("/tmp/.rule", s);
        fails += (s != "1,0,1,1,") * 2;
        // Rule numbers count from 1 to 20. Both 21 and 0 are refused with -1.
        fails += (rule_state_set(1, 21) != -1) * 4;
        fails += (rule_state_set(0, 0) != -1) * 8;
        write_file("/tmp/.rule", "1,x,1,");
        // The second entry is neither 0 nor 1, so just the first is kept. It is then set to 0, and
        // the file holds "0," alone.
        fails += (rule_state_set(0, 1) != 0) * 16;
        read_file("/tmp/.rule", s);
        fails += (s != "0,") * 32;
        return fails;
    }),
              0);
}

// A scheduler table that cannot be written (a full /tmp) leaves no table of
// an earlier build behind to switch rules at its old times.
TEST(AccessRules, ATableThatCannotBeWrittenLeavesNoOldOne)
{
    EXPECT_EQ(in_own_tmp([] {
        mkdir(ACCESS_CRON_DIR, 0700);
        // The table of the earlier build is written before the limit is lowered. The directory has
        // to be made first, as this /tmp starts out empty.
        write_file(ACCESS_CRON_FILE, "0 8 * * * root filter add 1\n");
        fwbuf.schedule_made = true;
        // The new table is 201 bytes long and the limit is 100, so it cannot be written whole.
        // With the signal ignored, the write reports an error and the code under test can react to
        // it.
        fwbuf.crontab = std::string(200, '#') + "\n";
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {100, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &rl);
        access_write_state();
        struct stat st;
        // Any file at that path counts as a failure, be it the old table or a new one cut short.
        return stat(ACCESS_CRON_FILE, &st) == 0 ? 1 : 0;
    }),
              0);
}

TEST(AccessRules, Catalogue)
{
    char *text = get_filter_services(1);
    ASSERT_NE(text, nullptr);
    // The number ahead of each value is its length: ftp and tcp have 3 characters, and 20:21 has
    // 5.
    EXPECT_TRUE(has(text, "$NAME:003:ftp$PROT:003:tcp$PORT:005:20:21<&nbsp;>"));
    free(text);
    qos_filter *list = get_filters_list();
    ASSERT_NE(list, nullptr);
    int n = 0;
    bool dns = false;
    // The list ends at the entry whose name is null. It belongs to the caller and goes back
    // through free_filters, whereas the text above goes to free.
    for (qos_filter *f = list; f->name; f++, n++)
        dns = dns || (!strcmp(f->name, "dns") && f->portstart == 53 && f->proto == 3);
    EXPECT_TRUE(dns);
    EXPECT_GT(n, 30);
    free_filters(list);
}

// ---- IPv6 ---------------------------------------------------------------------------------

std::string fixture6(const std::string &name)
{
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/unit/")) + "/fixtures/firewall/" + name + ".save6";
}

// ip6tables-save without comments and counters.
std::string strip(const std::string &s)
{
    std::string out;
    for (std::string line : lines_with(s, "")) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == ':')
            line = line.substr(0, line.find(" ["));
        out += line + "\n";
    }
    return out;
}

TEST(Firewall6, GoldenSavesOfTheLogLevels)
{
    NEEDS_ROOT_TABLES();
    // With this variable set, the golden file is rewritten from the current result before it is
    // read, so the comparison then passes by itself. The new files have to be read by a person.
    bool update = getenv("FIREWALL_GOLDEN_UPDATE") != nullptr;
    const Settings common = {{"ipv6_enable", "1"}, {"block_syncflood", "1"}, {"block_udpflood", "1"},
                             {"udp_maxhit", ""},   {"block_pod", "1"},       {"block_portscan", "1"},
                             {"filter_invalid", "1"}, {"log_accepted", "1"}, {"log_dropped", "1"},
                             {"log_rejected", "1"}, {"br1_bridged", "0"},    {"vlan1_bridged", "1"}};
    for (int level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        Settings s = common;
        // Level 0 goes with logging switched off; levels 1 and 2 need the switch on as well.
        s.emplace_back("log_enable", level ? "1" : "0");
        s.emplace_back("log_level", std::to_string(level));
        factory(s);
        fw_context c;
        fw_context_fill(c);
        c.iflist = "lo br0 br1 vlan1 vlan2";
        // This path does not go through build(), so the targets for the log level are set here,
        // before the rules that are made with them.
        fw_set_targets(c.log_level);
        std::string t = firewall6_rules(c);
        Load l = load(t, true);
        ASSERT_EQ(l.status, 0) << l.err << "\n" << t;
        std::string got = strip(l.save);
        std::string name = "ipv6_level" + std::to_string(level);
        if (update)
            write_file(fixture6(name).c_str(), got);
        std::string want;
        // A golden file that cannot be read stops the test here, with its path, instead of being
        // compared as an empty text.
        ASSERT_GE(read_file(fixture6(name).c_str(), want), 0) << fixture6(name);
        EXPECT_EQ(got, want);
        // an empty limit takes the default, never "drop all UDP"
        EXPECT_TRUE(has(got, "-A SECURITY -i vlan2 -p udp -m limit --limit 5/sec")) << got;
        EXPECT_TRUE(has(got, "-A INPUT -s fe80::/10 ! -i vlan2 -j")) << got;
        // The logging chain may exist only when logging is on. Its line in the listing is what
        // shows that it was made.
        EXPECT_EQ(has(got, ":logdrop"), level > 0);
    }
}

TEST(Firewall6, FilterOffAndTheTunnelEnd)
{
    NEEDS_ROOT_TABLES();
    factory({{"filter", "off"}, {"ipv6_enable", "1"}, {"block_udpflood", "1"}});
    fw_context c;
    fw_context_fill(c);
    // Log level 0, so the verdicts checked below are plain ACCEPT and DROP.
    fw_set_targets(0);
    std::string t = firewall6_rules(c);
    Load l = load(t, true);
    ASSERT_EQ(l.status, 0) << l.err;
    std::vector<std::string> in = lines_with(strip(l.save), "-A INPUT");
    // Guards in[0], which must not be read when the list is empty.
    ASSERT_FALSE(in.empty());
    // With the filter off, the first rule accepts all input, so no later rule of the chain can
    // take effect.
    EXPECT_EQ(in[0], "-A INPUT -j ACCEPT");
    // Flood protection is a setting of its own and keeps its final drop even when the filter is
    // off.
    EXPECT_TRUE(has(l.save, "-A SECURITY -i vlan2 -p udp -j DROP"));
    // a closed fallback that loads
    Load closed = load(closed_filter6_rules("br0"), true);
    EXPECT_EQ(closed.status, 0) << closed.err;
    EXPECT_TRUE(has(closed.save, ":INPUT DROP"));
}

} // namespace
