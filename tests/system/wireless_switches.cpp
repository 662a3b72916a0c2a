// Band steering and the small wireless services in the sandbox: the bus
// and steering daemons with the configuration as one argument, radio
// switches on veth stand-ins for the radios' interfaces, the radio timer
// and wland, virtual interfaces up and down, mesh parameters, the VHT
// capability text and the security lamps.
#include "sandbox.h"
#include "../unit/wireless_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using sandbox::describe;
using sandbox::Sandbox;

// Shared by two_radios, which fills the directory, and by RADIOS, which points the programs at it.
// The two must name the same path, or the runs would not find the radios the tests describe.
const char RADIO_DIR[] = "/etc/wifi-radios";
const sandbox::Env RADIOS = {{"WIFI_RADIO_DIR", RADIO_DIR}};

Sandbox::Options shims()
{
    Sandbox::Options o;
    o.shims = {"ubus", "ubusd", "usteerd", "radio_timer", "wland"};
    return o;
}

// Call this before the first run in a sandbox. It sets lan_ifname to br0 but creates no bridge, so
// a test that expects interfaces to join br0 has to add the device itself.
void two_radios(Sandbox &sb)
{
    sb.sh(std::string("mkdir -p ") + RADIO_DIR);
    sb.write(std::string(RADIO_DIR) + "/phy0", wifitest::DUAL_BAND);
    sb.write(std::string(RADIO_DIR) + "/phy1", wifitest::TWO_G);
    sb.nvram_set({{"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}});
}

std::vector<std::string> calls_of(const Sandbox &sb, const char *prog)
{
    std::vector<std::string> out;
    // The trailing space makes the match cover the whole program name: "ubus " takes "ubus call
    // usteer" but not "ubusd". A call without arguments, such as "wland", has no space and is
    // caught by the equality test instead.
    std::string p = std::string(prog) + " ";
    for (const std::string &c : sb.calls())
        if (c.compare(0, p.size(), p) == 0 || c == prog)
            out.push_back(c);
    return out;
}

// Ends each call with a newline, so one string comparison checks the number, the order and the
// text of the calls together.
std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &c : v)
        s += c + "\n";
    return s;
}

// The flags file holds a hexadecimal word that shell arithmetic reads directly. Bit 0 is IFF_UP,
// so 0x1003 & 1 gives 1. This is the administrative state: a veth whose peer is down still counts
// as up.
bool link_up(Sandbox &sb, const char *ifname)
{
    return sb.sh(std::string("echo $(( $(cat /sys/class/net/") + ifname + "/flags) & 1 ))") == "1\n";
}

// An interface outside a bridge has no master link. readlink then prints nothing and basename
// turns the empty name into a blank line, so "no master" is "\n" and not an empty string.
std::string master_of(Sandbox &sb, const char *ifname)
{
    return sb.sh(std::string("basename \"$(readlink /sys/class/net/") + ifname + "/master)\" 2>/dev/null || true");
}

// Lamps start dark, so a "1" read later must have been written by the service. The maximum
// brightness is 1, which is why lit lamps are compared with "1".
void lamps(Sandbox &sb, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        sb.sh(std::string("mkdir -p /sys/class/leds/") + n + " && echo 1 > /sys/class/leds/" + n +
              "/max_brightness && echo 0 > /sys/class/leds/" + n + "/brightness");
}

std::string lamp(Sandbox &sb, const char *name)
{
    return sb.read(std::string("/sys/class/leds/") + name + "/brightness");
}

TEST(WirelessSteering, OnlySteeringAccessPointsAndTheConfigurationAsOneWord)
{
    Sandbox sb(shims());
    two_radios(sb);
    // Double quotes, a percent sign and a backslash: characters that would spoil the result if the
    // name went unescaped into JSON or were used as a printf format.
    const char *ssid = "say \"hi\" 100% \\o/";
    // Just wlan0 and wlan0.1 qualify. wlan0.2 fails on 802.11v alone, and wlan1.1 has every switch
    // on but falls with its radio.
    sb.nvram_set({{"wlan0_80211k", "1"}, {"wlan0_80211v", "1"}, {"wlan0_usteer", "1"}, {"wlan0_ssid", ssid},
                  {"wlan0_vifs", "wlan0.1 wlan0.2"},
                  // The same SSID again: one entry.
                  {"wlan0.1_80211k", "1"}, {"wlan0.1_80211v", "1"}, {"wlan0.1_usteer", "1"}, {"wlan0.1_ssid", ssid},
                  {"wlan0.2_80211k", "1"}, {"wlan0.2_80211v", "0"}, {"wlan0.2_usteer", "1"}, {"wlan0.2_ssid", "no v"},
                  // No 802.11v on the radio: it and its interfaces stay out.
                  {"wlan1_80211k", "1"}, {"wlan1_usteer", "1"}, {"wlan1_ssid", "radio one"},
                  {"wlan1_vifs", "wlan1.1"}, {"wlan1.1_80211k", "1"}, {"wlan1.1_80211v", "1"},
                  {"wlan1.1_usteer", "1"}, {"wlan1.1_ssid", "one vif"},
                  {"usteer_debug", "1"}});

    // No hostapd: nothing to steer.
    auto r = sb.run("service usteer start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(sb.calls().empty()) << joined(sb.calls());

    // exec keeps the process number, so the number the shell writes first stays valid for the
    // sleep that then runs under the name hostapd.
    sb.spawn("exec bash -c 'echo $$ > /tmp/standin.pid; exec -a hostapd sleep 1000'");
    ASSERT_TRUE(sb.wait_until("test -s /tmp/standin.pid && grep -q hostapd /proc/$(cat /tmp/standin.pid)/cmdline"));
    r = sb.run("service usteer start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    std::string json = sb.read("/tmp/usteer.json");
    ASSERT_FALSE(json.empty());
    // The text read back from the file is placed in the expected call, so the file and the
    // argument must agree byte for byte. The waits come first: both access points, then usteer,
    // and only then the configuration.
    EXPECT_EQ(joined(calls_of(sb, "ubus")), "ubus -t 10 wait_for hostapd.wlan0\n"
                                            "ubus -t 10 wait_for hostapd.wlan0.1\n"
                                            "ubus -t 10 wait_for usteer\n"
                                            "ubus call usteer set_config '" + json + "'\n");
    // Polled, because the daemon may record its call after the service command has returned. The
    // bridge comes from lan_ifname and "-v 1" goes with usteer_debug.
    EXPECT_TRUE(sb.wait_until("grep -qx 'usteerd -i br0 -s -v 1' /harness/calls", 10));
    std::string path = sb.dir() + "/usteer.json", out = sb.dir() + "/jq.out";
    write_file(path.c_str(), json);
    const char *jq[] = {"jq", "-c", ".ssid_list", path.c_str(), nullptr};
    ASSERT_EQ(_evalpid(jq, (">" + out).c_str(), 10, nullptr), 0);
    std::string list;
    read_file(out.c_str(), list);
    // With the C escapes removed this is ["say \"hi\" 100% \\o/"]: the quotes and the backslash
    // are escaped for JSON, the percent sign is untouched, and two access points give one entry.
    EXPECT_EQ(list, "[\"say \\\"hi\\\" 100% \\\\o/\"]\n");

    // No interface steers: no daemon.
    sb.nvram_set({{"wlan0_usteer", "0"}, {"wlan0.1_usteer", "0"}});
    sb.clear_calls();
    r = sb.run("service usteer start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(sb.calls().empty()) << joined(sb.calls());

    r = sb.run("service ubus start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(sb.wait_until("grep -qx ubusd /harness/calls", 10));
}

TEST(WirelessSwitches, RadiosOnAndOffTimerAndWland)
{
    Sandbox sb(shims());
    two_radios(sb);
    lamps(sb, {"wlan0", "wlan1"});
    sb.nvram_set("wlan1_vifs", "wlan1.1");
    int k = 0;
    // veth devices come in pairs, so the counter gives each peer a name of its own. All three
    // start up, otherwise switching off would show nothing.
    for (const char *n : {"wlan0", "wlan1", "wlan1.1"})
        sb.sh(std::string("ip link add ") + n + " type veth peer name peer" + std::to_string(k++) + " && ip link set " +
              n + " up");

    auto r = sb.run("service radio_off_1 start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(link_up(sb, "wlan0"));
    EXPECT_FALSE(link_up(sb, "wlan1"));
    EXPECT_FALSE(link_up(sb, "wlan1.1"));
    EXPECT_EQ(lamp(sb, "wlan1"), "0");
    // Stopping the switch-off service does not switch the radio back on; that takes radio_on.
    r = sb.run("service radio_off_1 stop", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(link_up(sb, "wlan0"));
    EXPECT_FALSE(link_up(sb, "wlan1"));

    r = sb.run("service radio_on start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    for (const char *n : {"wlan0", "wlan1", "wlan1.1"})
        EXPECT_TRUE(link_up(sb, n)) << n;
    EXPECT_EQ(lamp(sb, "wlan0"), "1");
    EXPECT_EQ(lamp(sb, "wlan1"), "1");
    r = sb.run("service radio_off start", RADIOS);
    for (const char *n : {"wlan0", "wlan1", "wlan1.1"})
        EXPECT_FALSE(link_up(sb, n)) << n;
    // A radio switched off in its settings is not switched on.
    sb.nvram_set("wlan1_net_mode", "disabled");
    r = sb.run("service radio_on start", RADIOS);
    EXPECT_TRUE(link_up(sb, "wlan0"));
    EXPECT_FALSE(link_up(sb, "wlan1"));

    // The timer: not when every enable is "0" (unset counts as on), not
    // when every radio is disabled.
    struct Row {
        // A null pointer means the setting is removed, which differs from "0" or "disabled".
        const char *t0, *t1, *t2, *m0, *m1, *m2;
        bool started;
    };
    // The two conditions are judged separately over all three indexes. In the second row the only
    // timer not "0" belongs to radio 0, which is disabled, and the only enabled mode is that of
    // wlan2, yet the timer starts.
    const Row rows[] = {
        {"0", "0", "0", "mixed", "disabled", "mixed", false},
        {nullptr, "0", "0", "disabled", "disabled", "mixed", true},
        {"1", "0", "0", "disabled", "disabled", "disabled", false},
        {"0", "1", "0", "mixed", nullptr, "disabled", true},
    };
    for (const Row &row : rows) {
        const char *t[] = {row.t0, row.t1, row.t2}, *m[] = {row.m0, row.m1, row.m2};
        // Sets or removes all six values for every row, so nothing carries over from the row
        // before or from the "disabled" left on wlan1 above.
        for (int i = 0; i < 3; i++) {
            std::string tk = strprintf("radio%d_timer_enable", i), mk = strprintf("wlan%d_net_mode", i);
            if (t[i])
                sb.nvram_set(tk, t[i]);
            else
                sb.nvram_unset(tk);
            if (m[i])
                sb.nvram_set(mk, m[i]);
            else
                sb.nvram_unset(mk);
        }
        sb.clear_calls();
        r = sb.run("service radio_timer start", RADIOS);
        ASSERT_EQ(r.status, 0) << describe(r);
        // t0 can be null, and streaming a null char pointer is not allowed, hence the "unset"
        // text.
        EXPECT_EQ(calls_of(sb, "radio_timer").size(), row.started ? 1u : 0u)
            << (row.t0 ? row.t0 : "unset") << " " << row.t1 << " " << row.t2 << " / " << row.m0;
    }

    sb.clear_calls();
    r = sb.run("service wland start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(joined(calls_of(sb, "wland")), "wland\n");
}

TEST(WirelessSwitches, VirtualInterfacesMeshParametersCapabilitiesAndLamps)
{
    Sandbox sb(shims());
    two_radios(sb);
    sb.sh("ip link add br0 type bridge && ip link set br0 up");
    int k = 0;
    // Unlike in the test above, these links are left down, so one found up was raised by the
    // service.
    for (const char *n : {"wlan0.1", "wlan0.2", "wlan0.3"})
        sb.sh(std::string("ip link add ") + n + " type veth peer name vp" + std::to_string(k++));
    // One interface for each path: bridged with a MAC list, station, and unbridged with its own
    // address. "bad/name" cannot be an interface name; the service must still succeed and issue no
    // iwpriv call for it.
    sb.nvram_set({{"wlan0_vifs", "wlan0.1 wlan0.2 wlan0.3 bad/name"},
                  {"wlan0.1_macmode", "allow"}, {"wlan0.1_maclist", "02:00:00:00:00:01"},
                  {"wlan0.2_mode", "sta"},
                  {"wlan0.3_bridged", "0"}, {"wlan0.3_ipaddr", "10.7.7.1"}, {"wlan0.3_netmask", "255.255.255.0"}});
    auto r = sb.run("service vifs start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(link_up(sb, "wlan0.1"));
    EXPECT_EQ(master_of(sb, "wlan0.1"), "br0\n");
    // A station is neither bridged nor addressed.
    EXPECT_FALSE(link_up(sb, "wlan0.2"));
    EXPECT_EQ(master_of(sb, "wlan0.2"), "\n");
    EXPECT_NE(sb.sh("ip -4 -o addr show dev wlan0.3").find("10.7.7.1/24"), std::string::npos);
    // Each interface gets "maccmd 3" first; just wlan0.1, which has a macmode, gets a further mode
    // command and then its address.
    EXPECT_EQ(joined(calls_of(sb, "iwpriv")), "iwpriv wlan0.1 maccmd 3\niwpriv wlan0.1 maccmd 1\n"
                                              "iwpriv wlan0.1 addmac 02:00:00:00:00:01\niwpriv wlan0.2 maccmd 3\n"
                                              "iwpriv wlan0.3 maccmd 3\n");
    r = sb.run("service vifs stop", RADIOS);
    for (const char *n : {"wlan0.1", "wlan0.3"})
        EXPECT_FALSE(link_up(sb, n)) << n;

    // Mesh parameters of the mesh interfaces of enabled radios.
    sb.nvram_set({{"wlan0_mode", "mesh"}, {"wlan0_mesh_ttl", "9"}, {"wlan0_mesh_power_mode", "light"},
                  {"wlan0_mesh_fwding", "x"}, {"wlan0.1_mode", "mesh"}, {"wlan1_net_mode", "disabled"}});
    sb.clear_calls();
    r = sb.run("mesh_params", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    std::vector<std::string> iw = calls_of(sb, "iw");
    // Two mesh interfaces with 28 parameters each make 56 calls: indexes 0 to 27 are wlan0, 28 to
    // 55 wlan0.1. The radio wlan1 is disabled and adds none.
    ASSERT_EQ(iw.size(), 56u) << joined(iw);
    // The stored value was "x", which is not a number, so 1 is sent in its place.
    EXPECT_EQ(iw[0], "iw dev wlan0 set mesh_param mesh_fwding 1");
    for (const char *c : {"iw dev wlan0 set mesh_param mesh_ttl 9", "iw dev wlan0 set mesh_param mesh_power_mode light",
                          "iw dev wlan0 set mesh_param mesh_rssi_threshold -80",
                          "iw dev wlan0.1 set mesh_param mesh_power_mode active",
                          "iw dev wlan0.1 set mesh_param mesh_connected_to_as 0"})
        EXPECT_NE(std::find(iw.begin(), iw.end(), c), iw.end()) << c << "\n" << joined(iw);
    EXPECT_EQ(iw[27], "iw dev wlan0 set mesh_param mesh_connected_to_as 0");

    // The VHT capability text of the radio for its width.
    sb.nvram_set("wlan0_channelbw", "80");
    r = sb.run("vhtcaps wlan0", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    // The expected text comes from calling vht_capab_text directly, so this checks the values the
    // command works with for wlan0 and the line around them, not the wording of the text.
    EXPECT_EQ(r.out, "vhtcaps: caps = " + vht_capab_text(0x339071b2, 1, 1, 0, 0, 0, 0) + "\n");
    r = sb.run("vhtcaps", RADIOS);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("usage: vhtcaps <interface>"), std::string::npos);

    // Security lamps: an access point with a key, or a virtual interface
    // with one whatever its mode.
    lamps(sb, {"sec0", "sec1"});
    // wlan1_net_mode goes back to "mixed" after the mesh part disabled it. wlan1 is a station, so
    // its own psk2 does not count and sec1 is lit by wlan1.1.
    sb.nvram_set({{"wlan0_mode", "ap"}, {"wlan0_akm", "psk2"}, {"wlan1_net_mode", "mixed"}, {"wlan1_mode", "sta"},
                  {"wlan1_akm", "psk2"}, {"wlan1_vifs", "wlan1.1"}, {"wlan1.1_mode", "sta"}, {"wlan1.1_akm", "wep"},
                  {"wlan0.1_akm", "disabled"}});
    r = sb.run("service ses_led_control start", RADIOS);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(lamp(sb, "sec0"), "1");
    EXPECT_EQ(lamp(sb, "sec1"), "1");
    sb.nvram_set({{"wlan1.1_akm", "wep psk"}, {"wlan0_akm", "disabled"}});
    r = sb.run("service ses_led_control start", RADIOS);
    EXPECT_EQ(lamp(sb, "sec0"), "0");
    EXPECT_EQ(lamp(sb, "sec1"), "1");
    // "radius" does not count as a key here. wlan1 still has psk2 as a station, so the dark lamp
    // also confirms that a station radio's key is ignored.
    sb.nvram_set("wlan1.1_akm", "radius");
    r = sb.run("service ses_led_control start", RADIOS);
    EXPECT_EQ(lamp(sb, "sec1"), "0");
}

} // namespace
