// Radio bring-up in the sandbox with two radios described by text files
// (radio 0 on phy1, radio 1 on phy0): the order of the commands, the
// hostapd command line, the files it gets (read by the real hostapd and
// wpa_supplicant), transmit power to each radio's own phy, and a station
// that steers an access point of its radio starting after hostapd. Then
// the supervision services against pid files of every kind, with
// "exec -a hostapd" stand-ins: only a live hostapd is ever signalled.
#include "sandbox.h"
#include "../unit/wireless_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using sandbox::describe;
using sandbox::Sandbox;

const char RADIO_DIR[] = "/etc/wifi-radios";
// Goes with each run of a service or applet below, so that the radios are read from the text
// files.
const sandbox::Env RADIOS = {{"WIFI_RADIO_DIR", RADIO_DIR}};

// Both daemons are replaced by recording shims, so the tests see command lines and no daemon stays
// behind. Whether the files are valid is asked separately, through hostapd_errors and
// supplicant_errors.
Sandbox::Options daemon_shims()
{
    Sandbox::Options o;
    o.shims = {"hostapd", "wpa_supplicant"};
    return o;
}

// The calls of the radio tools and daemons, in order.
std::vector<std::string> radio_calls(const Sandbox &sb)
{
    std::vector<std::string> out;
    // The space at the end of each prefix is part of the match: "iw " leaves out iwpriv, and the
    // lengths 3, 8 and 15 include it. Tests that look for iwpriv or wlanconfig must therefore go
    // through sb.calls() itself.
    for (const std::string &c : sb.calls())
        if (!c.compare(0, 3, "iw ") || !c.compare(0, 8, "hostapd ") || !c.compare(0, 15, "wpa_supplicant "))
            out.push_back(c);
    return out;
}

// Position of the first call equal to `call` as a whole, or -1. Since -1 is smaller than any
// position, a "comes before" check passes for a call that was never made; test for 0 or more
// first.
long index_of(const std::vector<std::string> &calls, const std::string &call)
{
    auto it = std::find(calls.begin(), calls.end(), call);
    return it == calls.end() ? -1 : (long)(it - calls.begin());
}

// One call per line, for failure messages and for searches that must hold over all calls at once.
std::string joined(const std::vector<std::string> &calls)
{
    std::string s;
    for (const std::string &c : calls)
        s += c + "\n";
    return s;
}

void two_radios(Sandbox &sb)
{
    sb.sh(std::string("mkdir -p ") + RADIO_DIR);
    // The number in the file name is the radio's, the phy line inside is the kernel's. They are
    // crossed on purpose: wlan0 must be driven through phy1 and wlan1 through phy0, so code that
    // takes one number for the other gives visibly wrong commands.
    sb.write(std::string(RADIO_DIR) + "/phy0", std::string("phy=1\n") + wifitest::TWO_G);
    sb.write(std::string(RADIO_DIR) + "/phy1", std::string("phy=0\n") + wifitest::DUAL_BAND);
    sb.nvram_set({{"lan_ifname", "br0"},
                  {"lan_ipaddr", "192.168.1.1"},
                  {"lan_netmask", "255.255.255.0"},
                  {"wlan0_regdomain", "GERMANY"}});
}

// The real daemons read copies in the harness directory.
std::string hostapd_errors(const Sandbox &sb, const std::string &text)
{
    const std::string &dir = sb.dir();
    std::string out = wifitest::hostapd_parse(text, dir);
    // Hands back the parser's whole output on failure, so that a comparison with "" prints the
    // complaint.
    return wifitest::parse_clean(out) ? "" : out;
}

// Gives "" if the real wpa_supplicant accepts the text, else all it printed. The verdict rests on
// its messages, not on an exit status. Both file names are fixed, so each call overwrites the
// files of the one before.
std::string supplicant_errors(const Sandbox &sb, const std::string &text)
{
    const std::string &dir = sb.dir();
    std::string path = dir + "/sys_sta.conf", out = dir + "/sys_sta.out";
    write_file(path.c_str(), wifitest::strip_firmware_keys(text), 0600);
    std::string s = wifitest::run_isolated({"/usr/sbin/wpa_supplicant", "-c", path.c_str(), "-i", "wlan0", "-D",
                                            "nl80211"},
                                           out);
    // A daemon that could not be started counts as a failure too; otherwise a host without it
    // would pass every file.
    bool bad = s.find("Failed to read or parse") != std::string::npos || s.find("Line ") != std::string::npos ||
               s.find("could not be run") != std::string::npos;
    return bad ? s : "";
}

// Three runs on one sandbox: a full start with both radios, a second start in which one access
// point writes no file, and the tear-down. Later runs build on the settings and files of the
// earlier ones.
TEST(WirelessRadios, TwoAccessPointsOnSwappedPhys)
{
    Sandbox sb(daemon_shims());
    two_radios(sb);
    // The powers are in dBm and iw takes hundredths of that, so 17 must arrive as 1700 and 20 as
    // 2000. A distance of 0 on radio 1 turns into "auto", while radio 0, with none set, gets 2000.
    sb.nvram_set({{"wlan0_mode", "ap"}, {"wlan0_akm", "psk2"}, {"wlan0_ccmp", "1"}, {"wlan0_ssid", "zero"},
                  {"wlan0_wpa_psk", "correct horse"}, {"wlan0_channel", "2437"}, {"wlan0_txpwrdbm", "17"},
                  {"wlan1_mode", "ap"}, {"wlan1_akm", "psk2"}, {"wlan1_ccmp", "1"}, {"wlan1_ssid", "one"},
                  {"wlan1_wpa_psk", "horse battery"}, {"wlan1_channel", "5180"}, {"wlan1_txpwrdbm", "20"},
                  {"wlan1_distance", "0"}});
    auto r = sb.run("service configurewifi start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    std::vector<std::string> calls = radio_calls(sb);
    std::string all = joined(calls);

    // Radio 1 (phy0) before radio 0 (phy1); one hostapd for both, its files
    // in the order of configuration; the power of each radio goes to its
    // own phy (never the phy of the radio's index).
    const std::vector<std::string> want = {
        "iw reg set PA",
        "iw reg set DE",
        "iw phy0 interface add wlan1 type managed",
        "iw phy phy0 set distance auto",
        "iw dev wlan1 set power_save off",
        "iw dev wlan1 set compr off",
        "iw phy phy0 set txpower fixed 2000",
        "iw phy1 interface add wlan0 type managed",
        "iw phy phy1 set distance 2000",
        "iw dev wlan0 set power_save off",
        "iw dev wlan0 set compr off",
        "iw phy phy1 set txpower fixed 1700",
        "hostapd -B -P /var/run/global_hostapd.pid /tmp/wlan1_hostap.conf /tmp/wlan0_hostap.conf",
        "iw reg set PA",
        "iw reg set DE",
        "iw phy phy1 set txpower fixed 1700",
        "iw phy phy0 set txpower fixed 2000",
        "iw dev wlan0 set txpower fixed 1700",
        "iw dev wlan1 set txpower fixed 2000",
    };
    // The whole list is compared, so an extra, missing or moved command fails as well. Note that
    // the country and the powers are expected twice, before hostapd and again after it.
    EXPECT_EQ(calls, want) << all;

    for (const char *f : {"/tmp/wlan0_hostap.conf", "/tmp/wlan1_hostap.conf"}) {
        std::string text = sb.read(f);
        ASSERT_FALSE(text.empty()) << f;
        EXPECT_EQ(hostapd_errors(sb, text), "") << f << "\n" << text;
    }
    // A file with the wrong channel would still parse, so the frequency is checked on its own.
    EXPECT_TRUE(wifitest::has_line(sb.read("/tmp/wlan1_hostap.conf"), "frequency=5180"));
    EXPECT_TRUE(sb.exists("/tmp/wlan0_configured"));
    EXPECT_TRUE(sb.exists("/tmp/wlan1_configured"));

    // An access point that writes no file (802.1X left to another
    // daemon) is not handed to hostapd: the other radio still starts.
    sb.nvram_set({{"wlan1_akm", "8021X"}, {"wpa_debug", "3"}});
    // The first run's hostapd call has to go, or it would mix with the calls of this one. A debug
    // level of 3 becomes -ddd together with a log file.
    sb.clear_calls();
    r = sb.run("service configurewifi start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    calls = radio_calls(sb);
    EXPECT_GE(index_of(calls, "hostapd -B -P /var/run/global_hostapd.pid -ddd -f /tmp/global_hostapd_debug "
                              "/tmp/wlan0_hostap.conf"),
              0)
        << joined(calls);
    // The first start wrote /tmp/wlan1_hostap.conf, so the command expected above also shows that
    // a file left from an earlier start is not handed over.
    EXPECT_NE(sb.syslog().find("wlan1: no access-point configuration written, left out of hostapd"),
              std::string::npos);

    // Tear-down: files and markers go.
    r = sb.run("service deconfigurewifi start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_FALSE(sb.exists("/tmp/wlan0_configured"));
    EXPECT_FALSE(sb.exists("/tmp/wlan0_hostap.conf"));
}

TEST(WirelessRadios, StationSteeringItsAccessPointStartsAfterHostapd)
{
    Sandbox sb(daemon_shims());
    two_radios(sb);
    // Radio 0 is a station with an access point on a virtual interface, radio 1 a station alone.
    // The passphrase holds a double quote and a hash, both with a meaning in wpa_supplicant's
    // file, and the list of virtual interfaces has one entry that is no interface name.
    sb.nvram_set({{"wlan0_mode", "sta"}, {"wlan0_akm", "psk2"}, {"wlan0_ccmp", "1"}, {"wlan0_ssid", "uplink"},
                  {"wlan0_wpa_psk", "pass\"word #1"}, {"wlan0_vifs", "wlan0.1 bad/name"},
                  {"wlan0.1_mode", "ap"}, {"wlan0.1_akm", "psk2"}, {"wlan0.1_ccmp", "1"},
                  {"wlan0.1_ssid", "guest"}, {"wlan0.1_wpa_psk", "guest pass"},
                  {"wlan1_mode", "sta"}, {"wlan1_akm", "disabled"}, {"wlan1_ssid", "cafe"}, {"wlan1_wpa_debug", "2"}});
    auto r = sb.run("service configurewifi start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    std::vector<std::string> calls = radio_calls(sb);
    std::string all = joined(calls);

    long sta1 = index_of(calls, "wpa_supplicant -P /var/run/wlan1_wpa_supplicant.pid -Bdds -Dnl80211 -iwlan1 -c "
                                "/tmp/wlan1_wpa_supplicant.conf");
    long vif = index_of(calls, "iw phy1 interface add wlan0.1 type managed");
    long hap = index_of(calls, "hostapd -B -P /var/run/global_hostapd.pid /tmp/wlan0_hostap.conf");
    // The -H argument names the control socket of wlan0.1, which exists only once hostapd runs;
    // hence the order checked below.
    long sta0 = index_of(calls, "wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -B -Dnl80211 -iwlan0 -H "
                                "/var/run/hostapd/wlan0.1 -c /tmp/wlan0_wpa_supplicant.conf");
    // All four must be found before their order means anything: a missing call has index -1 and
    // would satisfy the "less than" checks.
    ASSERT_GE(sta1, 0) << all;
    ASSERT_GE(vif, 0) << all;
    ASSERT_GE(hap, 0) << all;
    ASSERT_GE(sta0, 0) << all;
    EXPECT_LT(sta1, hap) << "a station without access points starts at once\n" << all;
    EXPECT_LT(vif, hap) << all;
    EXPECT_GT(sta0, hap) << "the steering station needs hostapd's socket\n" << all;
    EXPECT_EQ(all.find("bad/name"), std::string::npos) << all;
    EXPECT_NE(sb.syslog().find("malformed entry of wlan0_vifs skipped"), std::string::npos);

    // The access point follows the station: its own header, interface wlan0.1.
    std::string ap = sb.read("/tmp/wlan0_hostap.conf");
    EXPECT_TRUE(wifitest::has_line(ap, "interface=wlan0.1")) << ap;
    EXPECT_EQ(hostapd_errors(sb, ap), "") << ap;
    for (const char *f : {"/tmp/wlan0_wpa_supplicant.conf", "/tmp/wlan1_wpa_supplicant.conf"}) {
        std::string text = sb.read(f);
        ASSERT_FALSE(text.empty()) << f;
        EXPECT_EQ(supplicant_errors(sb, text), "") << f << "\n" << text;
    }
    // The passphrase must not stand in the file as typed. The parse above has already shown that
    // the form written instead is readable.
    EXPECT_EQ(sb.read("/tmp/wlan0_wpa_supplicant.conf").find("#1"), std::string::npos);
}

// ---- Supervision -------------------------------------------------------------------------

struct Row {
    // "hostapd" is a live process of that name, "other" a live one of another name, as when a pid
    // has been reused, "dead" the pid of a process that has ended, and "init" is pid 1.
    const char *state;  // pid file: missing, empty, hostapd, other, dead, init
    const char *service;
    bool launched;      // hostapd started for wlan0
    const char *log;    // "died", "forced" or "" (nothing logged)
    // Looked at only for hostapd, other and init; in the remaining states there is no process to
    // ask about, and the value has no effect.
    bool standin_lives; // the process of the pid file is still there
};

// Runs each of the six pid file states through each of the three services, and compares the
// launch, the log and the fate of the process with the row.
TEST(WirelessSupervision, PidFilesOfEveryKindAndTheThreeServices)
{
    Sandbox sb(daemon_shims());
    sb.sh(std::string("mkdir -p ") + RADIO_DIR);
    sb.write(std::string(RADIO_DIR) + "/phy0", "mac80211=0\ndriver=ath5k\nbands=2g\nchannel=2412\n");
    sb.write(std::string(RADIO_DIR) + "/phy1", std::string("phy=1\n") + wifitest::TWO_G);
    sb.nvram_set({{"wlan0_mode", "ap"}, {"wlan0_net_mode", "mixed"}, {"wlan1_mode", "ap"}});

    // The pattern behind the rows: checkhostapd leaves a missing or empty file alone,
    // restarthostapd launches in every state, and restarthostapd_ifneeded launches for a missing
    // file but not for an empty one. A pid that is not a live hostapd counts as died for both
    // checking services.
    const std::vector<Row> rows = {
        {"missing", "checkhostapd", false, "", true},
        {"missing", "restarthostapd", true, "forced", true},
        {"missing", "restarthostapd_ifneeded", true, "forced", true},
        {"empty", "checkhostapd", false, "", true},
        {"empty", "restarthostapd", true, "forced", true},
        {"empty", "restarthostapd_ifneeded", false, "", true},
        {"hostapd", "checkhostapd", false, "", true},
        {"hostapd", "restarthostapd", true, "forced", false},
        {"hostapd", "restarthostapd_ifneeded", false, "", true},
        {"other", "checkhostapd", true, "died", true},
        {"other", "restarthostapd", true, "forced", true},
        {"other", "restarthostapd_ifneeded", true, "died", true},
        {"dead", "checkhostapd", true, "died", false},
        {"dead", "restarthostapd", true, "forced", false},
        {"dead", "restarthostapd_ifneeded", true, "died", false},
        {"init", "checkhostapd", true, "died", true},
        {"init", "restarthostapd", true, "forced", true},
        {"init", "restarthostapd_ifneeded", true, "died", true},
    };
    // A radio of the older interface has a hostapd and pid file of its own, unlike the global one
    // that serves the mac80211 radios together.
    const std::string launch = "hostapd -B -P /var/run/wlan0_hostapd.pid /tmp/wlan0_hostap.conf";
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.state) + " / " + row.service);
        // The old standin.pid must go as well: the wait below would otherwise succeed at once and
        // read the previous row's pid.
        sb.sh("rm -f /var/run/wlan0_hostapd.pid /var/run/wlan1_hostapd.pid /tmp/standin.pid");
        std::string pid;
        std::string st = row.state;
        if (st == "hostapd" || st == "other") {
            const char *cmd = st == "hostapd" ? "exec -a hostapd sleep 1000" : "exec sleep 1000";
            sb.spawn(std::string("exec bash -c 'echo $$ > /tmp/standin.pid; ") + cmd + "'");
            ASSERT_TRUE(sb.wait_until("test -s /tmp/standin.pid"));
            pid = sb.read("/tmp/standin.pid");
            pid.erase(pid.find_last_not_of("\n") + 1);
        } else if (st == "dead") {
            // This shell prints its pid and has ended by the time the output is read.
            pid = sb.sh("sh -c 'echo $$'");
            pid.erase(pid.find_last_not_of("\n") + 1);
        } else if (st == "init") {
            pid = "1";
        }
        if (st != "missing")
            sb.write("/var/run/wlan0_hostapd.pid", pid.empty() ? "" : pid + "\n");
        // The log grows over all rows; only what is added after this point belongs to the current
        // one.
        size_t log_before = sb.syslog().size();
        sb.clear_calls();

        auto r = sb.run(std::string("service ") + row.service + " start", RADIOS);
        ASSERT_EQ(r.status, 0) << describe(r);
        std::vector<std::string> calls = radio_calls(sb);
        // The mac80211 radio is never supervised.
        for (const std::string &c : calls)
            EXPECT_EQ(c.find("wlan1"), std::string::npos) << c;
        EXPECT_EQ(index_of(calls, launch) >= 0, row.launched) << joined(calls);

        std::string log = sb.syslog().substr(log_before);
        // Without a pid in the file, or without a file, the message names pid 0.
        std::string shown = pid.empty() ? "0" : pid;
        std::string died = "daemon on wlan0 with pid " + shown + " died, restarting....";
        std::string forced = "daemon on wlan0 with pid " + shown + " is forced to be restarted....";
        // Both messages are checked for every row, so "died" also rules out "forced", and an empty
        // string rules out both.
        EXPECT_EQ(log.find(died) != std::string::npos, !strcmp(row.log, "died")) << log;
        EXPECT_EQ(log.find(forced) != std::string::npos, !strcmp(row.log, "forced")) << log;

        if (st == "hostapd" || st == "other" || st == "init") {
            auto alive = sb.run("kill -0 " + pid);
            if (row.standin_lives)
                EXPECT_EQ(alive.status, 0) << "pid " << pid << " was signalled";
            else
                EXPECT_TRUE(sb.wait_until("! kill -0 " + pid + " 2>/dev/null", 5)) << "pid " << pid << " lives";
        }
        if (st == "hostapd" || st == "other")
            sb.run("kill -9 " + pid);
    }

    // The interface's debug level: its own log file.
    sb.nvram_set("wlan0_wpa_debug", "2");
    sb.clear_calls();
    auto r = sb.run("service restarthostapd start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    // Comparing the whole list also proves that this was the only radio command. Level 2 gives
    // -dd, and the file is named after the interface, where the general wpa_debug setting led to
    // the global debug file.
    EXPECT_EQ(radio_calls(sb), std::vector<std::string>{"hostapd -B -P /var/run/wlan0_hostapd.pid -dd -f "
                                                        "/tmp/wlan0_debug /tmp/wlan0_hostap.conf"});
}

} // namespace

namespace {

// One radio of the older driver interface, which is why the commands expected below use wlanconfig
// and the wext driver instead of iw and nl80211.
void legacy_radio(Sandbox &sb)
{
    sb.sh(std::string("mkdir -p ") + RADIO_DIR);
    sb.write(std::string(RADIO_DIR) + "/phy0", "mac80211=0\ndriver=ath5k\nbands=2g\nchannel=2412\n");
    sb.nvram_set({{"lan_ifname", "br0"}, {"wlan0_net_mode", "mixed"}});
}

// Checks the same service twice, first with the station's daemon alive, when nothing may happen,
// and then with it killed, when the interface has to be created anew before the daemon starts.
TEST(WirelessSupervision, ADeadStationRedoesTheWholeSetUp)
{
    Sandbox sb(daemon_shims());
    legacy_radio(sb);
    // The WAN start that follows the set-up waits for the station's
    // interface: a veth stands in for it.
    sb.nvram_set("wlan0_mode", "sta");
    sb.sh("ip link add wlan0 type veth peer name wlan0peer");
    sb.spawn("exec bash -c 'echo $$ > /tmp/standin.pid; exec -a wpa_supplicant sleep 1000'");
    ASSERT_TRUE(sb.wait_until("test -s /tmp/standin.pid"));
    std::string pid = sb.read("/tmp/standin.pid");
    pid.erase(pid.find_last_not_of("\n") + 1);
    sb.write("/var/run/wlan0_wpa_supplicant.pid", pid + "\n");
    // A hostapd pid file means nothing for a station.
    sb.write("/var/run/wlan0_hostapd.pid", "1\n");

    auto r = sb.run("service checkhostapd start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    // For an access point, pid 1 in the hostapd file would be logged as died, as the table above
    // shows; silence here means the file was not consulted.
    EXPECT_EQ(sb.syslog().find("daemon on wlan0"), std::string::npos) << sb.syslog();
    EXPECT_EQ(sb.run("kill -0 " + pid).status, 0);

    sb.run("kill -9 " + pid);
    // The pid must be gone before the service looks at it, or the daemon would still pass for
    // alive.
    ASSERT_TRUE(sb.wait_until("! kill -0 " + pid + " 2>/dev/null", 5));
    sb.clear_calls();
    r = sb.run("service checkhostapd start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    std::string log = sb.syslog();
    EXPECT_NE(log.find("wpa_supplicant: daemon on wlan0 with pid " + pid + " died, restarting...."),
              std::string::npos)
        << log;
    // The radio's set-up was run again, its station daemon with it.
    std::vector<std::string> calls = sb.calls();
    // Searched in the full list of calls, since radio_calls drops wlanconfig.
    long made = index_of(calls, "wlanconfig wlan0 create wlandev wifi0 wlanmode sta");
    long sta = index_of(calls, "wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -B -Dwext -iwlan0 -c "
                               "/tmp/wlan0_wpa_supplicant.conf");
    EXPECT_GE(made, 0) << joined(calls);
    // With `made` known to be 0 or more, this also proves that the daemon was started at all.
    EXPECT_GT(sta, made) << joined(calls);
}

TEST(WirelessSupplicant, TheAppletWritesTheFileAndStartsTheDaemon)
{
    Sandbox sb(daemon_shims());
    legacy_radio(sb);
    sb.nvram_set({{"wlan0_mode", "wdssta"}, {"wlan0_bridged", "1"}, {"wlan0_akm", "psk2"}, {"wlan0_ccmp", "1"},
                  {"wlan0_ssid", "set"}, {"wlan0_wpa_psk", "correct horse"}, {"wlan0_wpa_debug", "1"}});
    // The second argument takes the place of the stored name: the file must say "other net", not
    // "set".
    auto r = sb.run("supplicant wlan0 'other net'", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    std::vector<std::string> calls = radio_calls(sb);
    // Bridging adds -b with the LAN bridge, and debug level 1 adds one d, followed by s, to -B.
    EXPECT_EQ(calls, std::vector<std::string>{"wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -b br0 -Bds "
                                              "-Dwext -iwlan0 -c /tmp/wlan0_wpa_supplicant.conf"})
        << joined(calls);
    std::string text = sb.read("/tmp/wlan0_wpa_supplicant.conf");
    EXPECT_TRUE(wifitest::has_line(text, "\tssid=\"other net\"")) << text;
    EXPECT_TRUE(wifitest::has_line(text, "ap_scan=1")) << text;
    EXPECT_EQ(supplicant_errors(sb, text), "") << text;
    EXPECT_EQ(sb.sh("stat -c %a /tmp/wlan0_wpa_supplicant.conf"), "600\n");

    // EAP methods: roaming handed to the driver, the LAN bridge.
    sb.nvram_set({{"wlan0_akm", "peap 802.1x"}, {"wlan0_peap8021xuser", "u"}, {"wlan0_peap8021xpasswd", "p"},
                  {"lan_ifname", "br0"}});
    sb.clear_calls();
    r = sb.run("supplicant wlan0", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    std::vector<std::string> all = sb.calls();
    // iwpriv is not among the calls radio_calls keeps, so the full list is used. The debug level
    // is still set from before, hence -Bds again.
    long roam = index_of(all, "iwpriv wlan0 hostroaming 2");
    long sup = index_of(all, "wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -b br0 -Bds -Dwext -iwlan0 -c "
                             "/tmp/wlan0_wpa_supplicant.conf");
    EXPECT_GE(roam, 0) << joined(all);
    EXPECT_GT(sup, roam) << joined(all);

    r = sb.run("supplicant", RADIOS);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("usage: supplicant <interface> [<ssid>]"), std::string::npos) << describe(r);
    // The interface name becomes part of file names under /tmp and /var/run, so one with a slash
    // must be refused.
    r = sb.run("supplicant '../x'", RADIOS);
    EXPECT_NE(r.status, 0);
}

} // namespace

namespace {

// Covers the modes without an access point first, then switches radio 0 to an access point with
// WDS links on the same sandbox; settings not named again, such as the channel and SSID, carry
// over.
TEST(WirelessRadios, MeshAdHocWdsAntennasAndADisabledRadio)
{
    Sandbox sb(daemon_shims());
    two_radios(sb);
    sb.nvram_set({{"wlan0_mode", "mesh"}, {"wlan0_akm", "psk3"}, {"wlan0_ccmp", "1"}, {"wlan0_ssid", "mesh"},
                  {"wlan0_sae_key", "mesh pass"}, {"wlan0_channel", "2437"}, {"wlan0_bridged", "1"},
                  {"wlan1_mode", "infra"}, {"wlan1_akm", "disabled"}, {"wlan1_ssid", "my \"net\""},
                  {"wlan1_channel", "5180"}, {"wlan1_channelbw", "80"}, {"wlan1_net_mode", "ac-only"},
                  {"wlan1_txantenna", "7"}, {"wlan1_rxantenna", "1"}});
    auto r = sb.run("service configurewifi start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    std::vector<std::string> calls = radio_calls(sb);
    std::string all = joined(calls);
    // Only the presence of these commands is checked, not their order. The 5210 is the centre of
    // the 80 MHz block holding channel 5180: its channels run from 5180 to 5240, and the middle of
    // those is 5210.
    for (const char *c : {"iw phy1 interface add wlan0 type mp", "iw dev wlan0 set freq 2437 HT20",
                          "iw phy0 interface add wlan1 type ibss",
                          "iw dev wlan1 ibss join 'my \"net\"' 5180 80MHz 5210",
                          "wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -b br0 -B -Dnl80211 -iwlan0 -c "
                          "/tmp/wlan0_wpa_supplicant.conf",
                          "wpa_supplicant -P /var/run/wlan1_wpa_supplicant.pid -B -Dnl80211 -iwlan1 -c "
                          "/tmp/wlan1_wpa_supplicant.conf"})
        EXPECT_GE(index_of(calls, c), 0) << c << "\n" << all;
    EXPECT_EQ(all.find("hostapd "), std::string::npos) << "no access point, no hostapd\n" << all;
    // A request beyond the radio's antennas keeps what it has, in the settings too.
    EXPECT_EQ(sb.nvram_get("wlan1_txantenna"), "3");
    // This request is within what the radio has and stays as it was, while the 7 for transmitting
    // came back as 3.
    EXPECT_EQ(sb.nvram_get("wlan1_rxantenna"), "1");
    std::string adhoc = sb.read("/tmp/wlan1_wpa_supplicant.conf");
    // The ad-hoc file needs ap_scan=2, where the station file in the applet test has 1.
    EXPECT_TRUE(wifitest::has_line(adhoc, "ap_scan=2")) << adhoc;
    EXPECT_TRUE(wifitest::has_line(adhoc, "\tvht_center_freq1=5210")) << adhoc;
    for (const char *f : {"/tmp/wlan0_wpa_supplicant.conf", "/tmp/wlan1_wpa_supplicant.conf"}) {
        std::string text = sb.read(f);
        EXPECT_EQ(supplicant_errors(sb, text), "") << f << "\n" << text;
    }

    // Radio 1 switched off in its net mode: configured, with no interface;
    // WDS links of the access point on radio 0, a bad link name left out.
    sb.nvram_set({{"wlan1_net_mode", "disabled"}, {"wlan0_mode", "ap"}, {"wlan0_akm", "psk2"},
                  {"wlan0_wpa_psk", "correct horse"}, {"wlan0_wds1_if", "wds0.1"}, {"wlan0_wds1_enable", "1"},
                  {"wlan0_wds1_hwaddr", "02:00:00:00:00:01"}, {"wlan0_wds2_if", "wds 2"},
                  {"wlan0_wds2_enable", "1"}, {"wlan0_wds2_hwaddr", "02:00:00:00:00:02"},
                  {"wlan0_wds3_if", "wds0.3"}, {"wlan0_wds3_enable", "1"}, {"wlan0_wds3_hwaddr", "nope"}});
    sb.clear_calls();
    r = sb.run("service configurewifi start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    calls = radio_calls(sb);
    all = joined(calls);
    // The marker is still expected for the disabled radio, although no command may name its
    // interface.
    EXPECT_EQ(all.find("wlan1"), std::string::npos) << all;
    EXPECT_TRUE(sb.exists("/tmp/wlan1_configured"));
    EXPECT_GE(index_of(calls, "iw phy1 interface add wds0.1 type wds"), 0) << all;
    EXPECT_GE(index_of(calls, "iw dev wds0.1 set peer 02:00:00:00:00:01"), 0) << all;
    EXPECT_EQ(all.find("wds 2"), std::string::npos) << all;
    // The third link has a good name but no valid peer address, and must be left out altogether
    // rather than created without a peer.
    EXPECT_EQ(all.find("wds0.3"), std::string::npos) << all;
    EXPECT_GE(index_of(calls, "hostapd -B -P /var/run/global_hostapd.pid /tmp/wlan0_hostap.conf"), 0) << all;
}

} // namespace
