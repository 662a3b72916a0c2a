// Radios of the older driver interface in the sandbox, described by a text
// file (mac80211=0): the whole command sequence of an access point with
// three and with five virtual interfaces against golden files, the
// per-interface hostapd files read by the real hostapd (which lacks the
// madwifi driver: that one error is expected), the tear-down, and the
// site survey on both driver kinds with no wireless stack to ask.
#include "sandbox.h"
#include "../unit/wireless_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sandbox::describe;
using sandbox::Sandbox;

const char RADIO_DIR[] = "/etc/wifi-radios";
const sandbox::Env RADIOS = {{"WIFI_RADIO_DIR", RADIO_DIR}};
// The RADIUS daemon starts in the background: its call is checked apart.
const char WLAN_TOOLS[] = "iwpriv iwconfig wlanconfig hostapd wpa_supplicant iwlist iw insmod";

Sandbox::Options shims()
{
    Sandbox::Options o;
    o.shims = {"hostapd", "wpa_supplicant", "wrt-radauth", "iwlist"};
    return o;
}

void legacy_radio(Sandbox &sb)
{
    sb.sh(std::string("mkdir -p ") + RADIO_DIR);
    sb.write(std::string(RADIO_DIR) + "/phy0",
             "mac80211=0\ndriver=ath_pci\nmacaddr=00:0b:6b:00:00:01\nbands=2g\nfeatures=emp\nchannel=2437\n");
    sb.nvram_set({{"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}});
}

// The calls of the radio tools and daemons, in order.
std::string tool_calls(const Sandbox &sb)
{
    std::string out;
    for (const std::string &c : sb.calls()) {
        std::string prog = c.substr(0, c.find(' '));
        if (std::string(" ") .append(WLAN_TOOLS).append(" ").find(" " + prog + " ") != std::string::npos)
            out += c + "\n";
    }
    return out;
}

std::string fixture(const char *name)
{
    std::ifstream f(std::string(TAVREL_SOURCE_DIR "/tests/fixtures/wireless/") + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Only the driver the Debian daemon lacks may be refused.
std::string hostapd_errors(const Sandbox &sb, const std::string &text)
{
    std::string out = wifitest::hostapd_parse(text, sb.dir());
    std::string rest;
    for (const std::string &l : wifitest::lines_of(out)) {
        if (l.compare(0, 5, "Line ") == 0 && l.find(": invalid/unknown driver 'madwifi'") == std::string::npos)
            rest += l + "\n";
        if (l.find("errors found") != std::string::npos && l.compare(0, 2, "1 ") != 0)
            rest += l + "\n";
        if (l.find("could not be run") != std::string::npos)
            rest += l + "\n";
    }
    return rest;
}

// Settings shared by both access points: the main interface with a MAC
// filter and a WDS link, the first virtual interface isolated, the second
// with WEP, the third open.
void three_vifs(Sandbox &sb)
{
    sb.nvram_set({{"wlan0_mode", "ap"},
                  {"wlan0_net_mode", "ng-only"},
                  {"wlan0_channel", "2437"},
                  {"wlan0_ssid", "legacy net"},
                  {"wlan0_akm", "psk2"},
                  {"wlan0_ccmp", "1"},
                  {"wlan0_wpa_psk", "correct horse"},
                  {"wlan0_txpwrdbm", "18"},
                  {"wlan0_chanshift", "-10"},
                  {"wlan0_minrate", "6"},
                  {"wlan0_maxrate", "54"},
                  {"wlan0_macmode", "deny"},
                  {"wlan0_maclist", "02:00:00:00:00:0a bad 02:00:00:00:00:0b"},
                  {"wlan0_cardtype", "1"},
                  {"wlan0_bridged", "1"},
                  {"wlan0.1_bridged", "1"},
                  {"wlan0.2_bridged", "1"},
                  {"wlan0_wds1_if", "wlan0.wds0"},
                  {"wlan0_wds1_enable", "1"},
                  {"wlan0_wds1_hwaddr", "02:00:00:00:00:99"},
                  {"wlan0_wds2_if", "bad/name"},
                  {"wlan0_wds2_enable", "1"},
                  {"wlan0_wds2_hwaddr", "02:00:00:00:00:98"},
                  {"wlan0_vifs", "wlan0.1 wlan0.2 wlan0.3"},
                  {"wlan0.1_ssid", "guest"},
                  {"wlan0.1_akm", "psk psk2"},
                  {"wlan0.1_tkip", "1"},
                  {"wlan0.1_ccmp", "1"},
                  {"wlan0.1_wpa_psk", "guest passphrase"},
                  {"wlan0.1_ap_isolate", "1"},
                  {"wlan0.1_config", "max_num_sta=8"},
                  {"wlan0.2_ssid", "old \"wep\""},
                  {"wlan0.2_akm", "wep"},
                  {"wlan0.2_key1", "0123456789"},
                  {"wlan0.2_key", "1"},
                  {"wlan0.2_authmode", "shared"},
                  {"wlan0.3_ssid", "open"},
                  {"wlan0.3_akm", "disabled"},
                  {"wlan0.3_bridged", "0"},
                  {"wlan0.3_ipaddr", "10.3.3.1"},
                  {"wlan0.3_netmask", "255.255.255.0"}});
}

// The parent device's tunables: files the driver would offer, on a
// tmpfs of the sandbox's own.
const char *const TUNABLES[] = {"pollingmode", "maxvaps", "distance", "dynack_count", "csma", "intmit",
                                "noise_immunity", "ofdm_weak_det", "powerfix", "diversity", "rxantenna",
                                "txantenna", nullptr};

void offer_tunables(Sandbox &sb)
{
    std::string line = "mount -t tmpfs tmpfs /proc/sys/dev && mkdir /proc/sys/dev/wifi0";
    for (const char *const *t = TUNABLES; *t; t++)
        line += std::string(" && echo x > /proc/sys/dev/wifi0/") + *t;
    sb.sh(line);
}

std::string tunables(Sandbox &sb)
{
    std::string out;
    for (const char *const *t = TUNABLES; *t; t++)
        out += std::string(*t) + "=" + sb.read(std::string("/proc/sys/dev/wifi0/") + *t) + "\n";
    return out;
}

void check_golden(Sandbox &sb, const char *name)
{
    sb.clear_calls();
    auto r = sb.run("service configurewifi start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    std::string calls = tool_calls(sb);
    std::string want = fixture(name);
    ASSERT_FALSE(want.empty()) << name;
    EXPECT_EQ(calls, want) << "golden " << name << ", got:\n" << calls;
    EXPECT_TRUE(sb.exists("/tmp/wlan0_configured"));
}

TEST(WirelessLegacy, AccessPointWithThreeVirtualInterfaces)
{
    Sandbox sb(shims());
    legacy_radio(sb);
    three_vifs(sb);
    offer_tunables(sb);
    check_golden(sb, "legacy_ap3.calls");
    EXPECT_EQ(tunables(sb), "pollingmode=0\nmaxvaps=4\ndistance=2000\ndynack_count=0\ncsma=1\nintmit=-1\n"
                            "noise_immunity=4\nofdm_weak_det=1\npowerfix=7\ndiversity=0\nrxantenna=1\n"
                            "txantenna=1\n");

    // One hostapd file per access point, with keys: mode 0600. The real
    // daemon finds nothing wrong but the driver it was built without.
    for (const char *f : {"/tmp/wlan0_hostap.conf", "/tmp/wlan0.1_hostap.conf", "/tmp/wlan0.2_hostap.conf"}) {
        std::string text = sb.read(f);
        ASSERT_FALSE(text.empty()) << f;
        EXPECT_TRUE(wifitest::has_line(text, "driver=madwifi")) << f << "\n" << text;
        EXPECT_EQ(hostapd_errors(sb, text), "") << f << "\n" << text;
        EXPECT_EQ(sb.sh(std::string("stat -c %a ") + f), "600\n") << f;
    }
    std::string wep = sb.read("/tmp/wlan0.2_hostap.conf");
    EXPECT_EQ(wep, "interface=wlan0.2\nbridge=br0\ndriver=madwifi\nlogger_syslog=-1\nlogger_syslog_level=2\n"
                   "logger_stdout=-1\nlogger_stdout_level=2\ndebug=0\nauth_algs=2\nwep_key0=0123456789\n"
                   "wep_default_key=0\n");
    std::string guest = sb.read("/tmp/wlan0.1_hostap.conf");
    EXPECT_EQ(guest.compare(0, 33, "interface=wlan0.1\ndriver=madwifi\n"), 0) << guest;
    EXPECT_TRUE(wifitest::has_line(guest, "bridge=br0")) << guest;
    // The user's own lines come last, after an empty line.
    EXPECT_EQ(guest.substr(guest.size() - 15), "\n\nmax_num_sta=8") << guest;
    EXPECT_FALSE(sb.exists("/tmp/wlan0.3_hostap.conf"));
    EXPECT_EQ(sb.nvram_get("wlan0.1_hwaddr"), "00:0B:6B:00:00:01");
    std::string log = sb.syslog();
    EXPECT_NE(log.find("malformed entry of wlan0_maclist skipped"), std::string::npos) << log;
    EXPECT_NE(log.find("malformed setting wlan0_wds2_if ignored"), std::string::npos) << log;

    // Tear-down: every candidate interface that exists goes down and is
    // destroyed; here only wlan0.2 exists.
    sb.sh("ip link add wlan0.2 type veth peer name v02");
    sb.clear_calls();
    auto r = sb.run("service deconfigurewifi start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(tool_calls(sb), "wlanconfig wlan0 destroy\nwlanconfig wlan0.2 destroy\n");
    EXPECT_FALSE(sb.exists("/tmp/wlan0_configured"));
}

TEST(WirelessLegacy, AccessPointWithFiveVirtualInterfaces)
{
    Sandbox sb(shims());
    legacy_radio(sb);
    three_vifs(sb);
    // A 10 MHz channel: a minimum rate of 13.5 does not fit and is reset;
    // a shift of 7 MHz is no shift. The fourth interface authenticates MAC
    // addresses against RADIUS, the fifth is a station.
    sb.nvram_set({{"wlan0_channelbw", "10"},
                  {"wlan0_minrate", "13.5"},
                  {"wlan0_chanshift", "7"},
                  {"wlan0_vifs", "wlan0.1 wlan0.2 wlan0.3 wlan0.4 wlan0.5"},
                  {"wlan0.4_ssid", "radius"},
                  {"wlan0.4_akm", "radius"},
                  {"wlan0.4_radmactype", "3"},
                  {"wlan0.4_radius_ipaddr", "192.168.1.5"},
                  {"wlan0.4_radius_port", "1812"},
                  {"wlan0.4_radius_key", "s3cret"},
                  {"wlan0.5_mode", "sta"},
                  {"wlan0.5_ssid", "uplink"},
                  {"wlan0.5_akm", "psk2"},
                  {"wlan0.5_ccmp", "1"},
                  {"wlan0.5_wpa_psk", "uplink passphrase"}});
    sb.nvram_set({{"wlan0_distance", "0"}, {"wlan0_noise_immunity", "-2"}, {"wlan0_cardtype", "0"}});
    offer_tunables(sb);
    check_golden(sb, "legacy_ap5.calls");
    EXPECT_EQ(tunables(sb), "pollingmode=0\nmaxvaps=6\ndistance=100000\ndynack_count=20\ncsma=1\nintmit=-1\n"
                            "noise_immunity=4\nofdm_weak_det=1\npowerfix=x\n\ndiversity=0\nrxantenna=1\n"
                            "txantenna=1\n");
    EXPECT_EQ(sb.nvram_get("wlan0_minrate"), "0");
    for (const char *f : {"/tmp/wlan0_hostap.conf", "/tmp/wlan0.1_hostap.conf"})
        EXPECT_EQ(hostapd_errors(sb, sb.read(f)), "") << f;
    EXPECT_FALSE(sb.exists("/tmp/wlan0.4_hostap.conf"));
    EXPECT_TRUE(sb.exists("/tmp/wlan0.5_wpa_supplicant.conf"));
    // The RADIUS daemon: no option for an unknown type; its secret is an
    // argument, never a log line.
    EXPECT_TRUE(sb.wait_until("grep -qx 'wrt-radauth wlan0.4 192.168.1.5 1812 s3cret 1 1 0' /harness/calls", 10));
    EXPECT_EQ(sb.syslog().find("s3cret"), std::string::npos);
}

TEST(WirelessLegacy, StationBringUpAndADisabledRadio)
{
    Sandbox sb(shims());
    legacy_radio(sb);
    sb.nvram_set({{"wlan0_mode", "sta"}, {"wlan0_ssid", "up"}, {"wlan0_akm", "disabled"}, {"wlan0_bridged", "0"},
                  {"wlan0_ipaddr", "10.5.5.2"}, {"wlan0_netmask", "255.255.255.0"}, {"wlan0_distance", "0"}});
    sb.sh("ip link add wlan0 type veth peer name w0peer");
    auto r = sb.run("service configurewifi start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    std::string calls = tool_calls(sb);
    EXPECT_NE(calls.find("wlanconfig wlan0 create wlandev wifi0 wlanmode sta\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -B -Dwext -iwlan0 -c "
                         "/tmp/wlan0_wpa_supplicant.conf\n"),
              std::string::npos)
        << calls;
    // A station takes no fixed channel and gets its own address.
    EXPECT_EQ(calls.find("iwconfig wlan0 freq"), std::string::npos) << calls;
    EXPECT_NE(sb.sh("ip -4 -o addr show dev wlan0").find("10.5.5.2/24"), std::string::npos);

    sb.nvram_set("wlan0_net_mode", "disabled");
    sb.clear_calls();
    r = sb.run("service configurewifi start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(tool_calls(sb), "wlanconfig wlan0 destroy\n");
    EXPECT_TRUE(sb.exists("/tmp/wlan0_configured"));
}

// ---- Site survey --------------------------------------------------------------------------

TEST(WirelessSurvey, NoWirelessStackGivesAnEmptyRecordFile)
{
    Sandbox sb(shims());
    sb.sh(std::string("mkdir -p ") + RADIO_DIR);
    sb.write(std::string(RADIO_DIR) + "/phy0", wifitest::TWO_G);
    sb.write("/tmp/site_survey", "stale");
    auto r = sb.run("site_survey wlan0", RADIOS);
    EXPECT_NE(r.status, 0) << describe(r);
    // No nl80211 family here (or, where the host has one, no such
    // interface): the web interface still reads 256 empty records.
    EXPECT_TRUE(r.err.find("site_survey: no nl80211 family, no networks") != std::string::npos ||
                r.err.find("site_survey: no scan results from wlan0") != std::string::npos)
        << describe(r);
    EXPECT_EQ(sb.read("/tmp/site_survey"), std::string(63488, '\0'));

    // The interface from the settings; a name that is none is refused.
    sb.nvram_set("wifi_display", "../x");
    sb.clear_calls();
    r = sb.run("site_survey", RADIOS);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("site_survey: no valid interface"), std::string::npos) << describe(r);
    EXPECT_EQ(tool_calls(sb), "");

    // The older driver: its scan tool runs, then the table cannot be read.
    sb.write(std::string(RADIO_DIR) + "/phy0", "mac80211=0\nbands=2g\nchannel=2412\n");
    sb.clear_calls();
    r = sb.run("site_survey wlan0", RADIOS);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("unable to get scan results"), std::string::npos) << describe(r);
    EXPECT_EQ(tool_calls(sb), "iwlist wlan0 scan\n");
    EXPECT_FALSE(sb.exists("/tmp/site_survey"));
}

} // namespace
