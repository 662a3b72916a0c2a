// The access-point file of a radio built in-process from a private store and
// a described radio: the lines that each security list, net mode and width
// give, the cases a bad value must not break, and every file parsed by the
// real hostapd.
#include "wireless_support.h"

#include <cstdio>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace wifitest;

namespace {

// Tests load settings into a private store, describe a radio through this shared object, let
// write_ap_config turn both into /tmp/wlan0_hostap.conf, and then check the lines of that file,
// mostly handing it to hostapd as well. The second argument of write_ap_config starts a new file
// with the radio's header, and the third picks the main interface (0) or the n-th virtual one.
// Sections are appended, so the call that starts the file has to come first. A radio description
// lasts until the next env.radio call, which is why the tests set their own before they generate
// anything.
Env env("wireless_ap");

// Reads the file anew on each call, so it also shows sections appended after generate() returned.
// The result of the read is not looked at: a file that is not there shows up as missing lines, and
// a check for absent lines alone would not notice it.
std::string conf(int radio = 0)
{
    std::string s;
    read_file(strprintf("/tmp/wlan%d_hostap.conf", radio).c_str(), s);
    return s;
}

const char PASS[] = "correct horse battery";
// Both values sit just past a limit. G64 has the length of a raw key, but g is no hex digit, and
// it is one character too long for a passphrase. A33 is one byte over the 32 bytes an SSID may
// have.
const std::string G64(64, 'g'), A33(33, 'a');
// hostapd reads 4095 bytes of a line at a time: the rest would be a line.
const std::string SAE_SPLIT = std::string(4095 - strlen("sae_password="), 'a') + "wpa=0";
// 32 bytes as 64 hex digits, the form of a raw WPA key.
const char HEX64[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The file of radio 0 from its base settings and extra ones, parsed by hostapd.
std::string generate(const Settings &extra, bool must_parse = true)
{
    // A WPA2 passphrase network with AES on channel 36 at 20 MHz. A test names just what differs
    // from this, so a change here reaches the expected lines of most tables below.
    Settings s = {{"wlan0_net_mode", "mixed"}, {"wlan0_channel", "5180"}, {"wlan0_channelbw", "20"},
                  {"wlan0_akm", "psk2"},       {"wlan0_wpa_psk", PASS},   {"wlan0_ccmp", "1"},
                  {"wlan0_ssid", "home"}};
    // Extra settings go behind the base ones, and a key given twice counts with its later value:
    // wlan0_channel is 5180 here, and a case that adds 5240 gets channel=48. An empty extra value,
    // as for wlan0_ccmp, switches a base setting off.
    for (const auto &kv : extra)
        s.push_back(kv);
    load(s);
    // Starts the file and writes the main section. Tests with virtual interfaces call
    // write_ap_config(0, 0, n) afterwards to append theirs.
    write_ap_config(0, 1, 0);
    std::string c = conf();
    // Callers that still append sections pass false and parse the finished file themselves. The
    // check is an EXPECT because the ASSERT macros return without a value and cannot be used in a
    // function that returns a string.
    if (must_parse) {
        std::string out = hostapd_parse(c, "/tmp");
        EXPECT_TRUE(parse_clean(out)) << out << "\n" << c;
    }
    return c;
}

// One row of the security table. The texts in lines are compared with their trailing spaces, as in
// "wpa_key_mgmt=SAE ". Those in absent are prefixes, so a line with such a key fails the case
// whatever its value.
struct SecurityCase {
    const char *name;
    Settings settings;
    std::vector<const char *> lines;   // present
    std::vector<const char *> absent;  // line prefixes that must not be there
};

// Each row is laid over the psk2 and AES base of generate(), so a row for another cipher has to
// clear wlan0_ccmp first. hostapd parses the file of each row too, which catches lines that are
// right one by one but do not go together.
TEST(ApSecurity, TokensGiveTheirLinesAndHostapdAcceptsThem)
{
    env.radio(0, DUAL_BAND);
    const Settings radius = {{"wlan0_radius_ipaddr", "192.168.1.10"}, {"wlan0_radius_port", "1812"},
                             {"wlan0_radius_key", "radius secret"}};
    // Appends b to a copy of a, so on a shared key b would win over the row's own value. The rows
    // joined with radius use other keys, such as wlan0_radius2_ipaddr, and keep theirs.
    auto with = [](Settings a, const Settings &b) {
        for (const auto &kv : b)
            a.push_back(kv);
        return a;
    };
    // Some rows are meant to be read in pairs. psk3 alone demands management frame protection
    // (ieee80211w=2), while psk2 with psk3 makes it optional (1) so that WPA2 stations can still
    // join. Where okc is checked, it is 1 for the rows with psk3, wpa3-192 and owe, and 0 for the
    // others. An empty rekey interval leaves its line out and does not write an empty value, yet
    // wpa_strict_rekey=0 is still there.
    const std::vector<SecurityCase> cases = {
        {"psk2 psk3", {{"wlan0_akm", "psk2 psk3"}, {"wlan0_sae_key", "sae password"}},
         {"wpa=2", "ieee80211w=1", "sae_require_mfp=1", "wpa_passphrase=correct horse battery",
          "wpa_key_mgmt=WPA-PSK SAE ", "sae_groups=19 20 21", "wpa_pairwise=CCMP", "group_mgmt_cipher=AES-128-CMAC",
          "okc=1"},
         {"sae_password=", "wpa_psk="}},
        {"psk3", {{"wlan0_akm", "psk3"}, {"wlan0_sae_key", "sae password"}},
         {"wpa=2", "ieee80211w=2", "sae_require_mfp=1", "sae_password=sae password", "sae_groups=19 20 21",
          "wpa_key_mgmt=SAE "},
         {"wpa_passphrase="}},
        {"psk", {{"wlan0_akm", "psk"}, {"wlan0_ccmp", ""}, {"wlan0_tkip", "1"}},
         {"wpa=1", "ieee80211w=0", "wpa_key_mgmt=WPA-PSK ", "wpa_pairwise=TKIP", "okc=0", "disable_pmksa_caching=1"},
         {"sae_require_mfp="}},
        {"wpa3-192", with({{"wlan0_akm", "wpa3-192"}, {"wlan0_ccmp", ""}}, radius),
         {"wpa=2", "ieee80211w=2", "wpa_key_mgmt=WPA-EAP-SUITE-B-192 ", "wpa_pairwise=GCMP-256",
          "group_mgmt_cipher=BIP-GMAC-256", "okc=1", "ieee8021x=1", "auth_server_addr=192.168.1.10",
          "auth_server_port=1812", "auth_server_shared_secret=radius secret", "own_ip_addr=10.0.0.2", "eap_server=0"},
         {"wpa_passphrase="}},
        {"wpa2 with FT",
         with({{"wlan0_akm", "wpa2"}, {"wlan0_ft", "1"}, {"wlan0_nas", "ap1.example"}, {"wlan0_domain", "a1b2"}},
              radius),
         {"wpa=2", "ieee80211w=0", "wpa_key_mgmt=WPA-EAP FT-EAP ", "nas_identifier=ap1.example",
          "mobility_domain=a1b2", "ft_over_ds=0", "ft_psk_generate_local=1", "pmk_r1_push=1",
          "reassociation_deadline=1000", "ieee8021x=1", "wpa_pairwise=CCMP", "okc=0"},
         {}},
        {"owe", {{"wlan0_akm", "owe"}},
         {"wpa=2", "ieee80211w=2", "sae_require_mfp=1", "wpa_key_mgmt=OWE ", "owe_groups=19 20 21",
          "group_mgmt_cipher=AES-128-CMAC", "okc=1"},
         {"wpa_passphrase=", "sae_password=", "owe_transition_ifname="}},
        {"tkip+aes", {{"wlan0_ccmp", ""}, {"wlan0_crypto", "tkip+aes"}},
         {"wpa=2", "wpa_pairwise=TKIP CCMP", "okc=0", "disable_pmksa_caching=1"},
         {}},
        {"802.1X", with({{"wlan0_akm", "wpa2"}, {"wlan0_acct", "1"}, {"wlan0_acct_ipaddr", "192.168.1.11"},
                         {"wlan0_acct_port", "1813"}, {"wlan0_acct_key", "acct#key"},
                         {"wlan0_radius2_ipaddr", "192.168.1.12"}, {"wlan0_radius2_port", "1645"},
                         {"wlan0_radius2_key", "second"}}, radius),
         {"wpa=2", "ieee8021x=1", "wpa_key_mgmt=WPA-EAP ", "radius_retry_primary_interval=600",
          "auth_server_addr=192.168.1.12", "auth_server_port=1645", "auth_server_shared_secret=second",
          "acct_server_addr=192.168.1.11", "acct_server_port=1813", "acct_server_shared_secret=acct#key"},
         {"wpa_passphrase="}},
        {"radius without WPA", with({{"wlan0_akm", "radius"}, {"wlan0_local_ip", "192.168.1.1"}}, radius),
         {"ieee8021x=1", "radius_client_addr=192.168.1.1", "own_ip_addr=192.168.1.1", "auth_algs=1"},
         {"wpa=", "wpa_key_mgmt="}},
        {"mfp optional", {{"wlan0_mfp", "-1"}},
         {"ieee80211w=1", "group_mgmt_cipher=AES-128-CMAC", "okc=0"}, {"sae_require_mfp="}},
        {"rekey", {{"wlan0_wpa_gtk_rekey", "3600"}, {"wlan0_wpa_strict_rekey", "1"}},
         {"wpa_group_rekey=3600", "wpa_strict_rekey=1"}, {}},
        {"no rekey value", {{"wlan0_wpa_gtk_rekey", ""}}, {"wpa_strict_rekey=0"}, {"wpa_group_rekey="}},
        {"open", {{"wlan0_akm", "disabled"}}, {"ssid=home"}, {"wpa=", "ieee8021x=", "logger_syslog="}},
    };
    in_private_tmp([&] {
        for (const SecurityCase &c : cases) {
            SCOPED_TRACE(c.name);
            std::string text = generate(c.settings);
            for (const char *l : c.lines)
                EXPECT_TRUE(has_line(text, l)) << "missing " << l << "\n" << text;
            for (const char *p : c.absent)
                EXPECT_EQ(count_prefix(text, p), 0) << p << "\n" << text;
        }
        // The 64-character key is a raw key; 63 characters a passphrase.
        std::string text = generate({{"wlan0_wpa_psk", HEX64}});
        EXPECT_TRUE(has_line(text, std::string("wpa_psk=") + HEX64));
        // The string has a name so that the pointer from c_str() stays valid while generate() uses
        // it.
        std::string p63(63, 'x');
        text = generate({{"wlan0_wpa_psk", p63.c_str()}});
        EXPECT_TRUE(has_line(text, "wpa_passphrase=" + p63));
        // The modes in use are flagged in the store.
        generate({{"wlan0_akm", "psk2 psk3"}, {"wlan0_sae_key", "sae password"}});
        // The settings passed in name the modes in wlan0_akm alone, so these flags can come from
        // nothing but the writing of the file.
        EXPECT_STREQ(nvram_safe_get("wlan0_psk2"), "1");
        EXPECT_STREQ(nvram_safe_get("wlan0_psk3"), "1");
        generate({{"wlan0_ccmp", ""}, {"wlan0_crypto", "tkip+aes"}});
        // wlan0_ccmp was loaded empty. It comes back as 1 because tkip+aes in wlan0_crypto is
        // split into the two separate cipher flags.
        EXPECT_STREQ(nvram_safe_get("wlan0_ccmp"), "1");
        EXPECT_STREQ(nvram_safe_get("wlan0_tkip"), "1");
    });
}

// Like SecurityCase but without a name: the test builds its trace from the settings.
struct ModeCase {
    Settings settings;
    std::vector<const char *> lines;
    std::vector<const char *> absent;
};

// Frequencies are in MHz. On 5 GHz the channel is (f - 5000) / 5, so 5180 is 36. On 2.4 GHz it is
// (f - 2407) / 5, so 2437 is 6. The segment centre is the middle of the whole block, not of the
// primary channel: the 80 MHz block 5180 to 5240 has its centre at 5210 whichever of its four
// channels is the primary one.
TEST(ApHeader, NetModeAndWidthGiveChannelAndCapabilityLines)
{
    env.radio(0, DUAL_BAND);
    // More centres: 5200 at 40 MHz is the upper half of the pair 5180/5200, which gives 5190, and
    // 160 MHz from 5180 gives 5180 + 70 = 5250. vht_oper_chwidth is 0 up to 40 MHz, 1 for 80, 2
    // for 160 and 3 for 80+80. Rates are in units of 100 kbit/s, so 55 is 5.5 Mbit/s. A higher
    // cell density drops the slow rates: 2 starts at 12 Mbit/s, 3 at 24.
    const std::vector<ModeCase> cases = {
        {{{"wlan0_channelbw", "80"}},
         {"hw_mode=a", "channel=36", "frequency=5180", "vht_oper_chwidth=1", "vht_oper_centr_freq_seg0_idx_freq=5210",
          "ieee80211ac=1", "ieee80211d=1", "ieee80211h=1", "no_country_ie=1", "noscan=1", "dynamic_ht40=0"},
         {"require_ht="}},
        // An upper channel of the block: the centre lies below it.
        {{{"wlan0_channelbw", "80"}, {"wlan0_channel", "5240"}},
         {"channel=48", "vht_oper_centr_freq_seg0_idx_freq=5210"}, {}},
        {{{"wlan0_channelbw", "40"}, {"wlan0_channel", "5200"}},
         {"vht_oper_chwidth=0", "vht_oper_centr_freq_seg0_idx_freq=5190"}, {}},
        {{{"wlan0_channelbw", "160"}, {"wlan0_net_mode", "ac-only"}},
         {"vht_oper_chwidth=2", "vht_oper_centr_freq_seg0_idx_freq=5250", "require_vht=1", "ieee80211ac=1",
          "require_ht=1"},
         {}},
        {{{"wlan0_channelbw", "80+80"}, {"wlan0_channel2", "5775"}},
         {"vht_oper_chwidth=3", "vht_oper_centr_freq_seg0_idx_freq=5210", "vht_oper_centr_freq_seg1_idx_freq=5775"},
         {}},
        {{{"wlan0_net_mode", "acn-mixed"}, {"wlan0_channelbw", "80"}},
         {"require_ht=1", "ieee80211ac=1", "vht_oper_chwidth=1"}, {}},
        {{{"wlan0_net_mode", "n5-only"}}, {"require_ht=1", "ieee80211n=1", "ieee80211ac=0",
                                           "tx_queue_data2_burst=0", "wmm_ac_be_txop_limit=64"}, {"vht_capab="}},
        {{{"wlan0_net_mode", "na-only"}}, {"ieee80211n=1"}, {"require_ht=", "vht_oper_chwidth="}},
        {{{"wlan0_net_mode", "ng-only"}, {"wlan0_channel", "2412"}, {"wlan0_channelbw", "40"}},
         {"hw_mode=g", "channel=1", "ieee80211n=1", "supported_rates=10 20 55 60 90 110 120 180 240 360 480 540",
          "basic_rates=55 60 110 120 240"},
         {"require_ht=", "vht_oper_chwidth=", "vht_capab="}},
        {{{"wlan0_net_mode", "ng-only"}, {"wlan0_channel", "2437"}, {"wlan0_channelbw", "2040"},
          {"wlan0_nctrlsb", "upper"}},
         {"dynamic_ht40=1", "channel=6"}, {"noscan="}},
        {{{"wlan0_net_mode", "b-only"}, {"wlan0_channel", "2412"}},
         {"hw_mode=b", "supported_rates=55 110", "basic_rates=55 110", "ieee80211ac=0"}, {"ieee80211n="}},
        {{{"wlan0_net_mode", "g-only"}, {"wlan0_channel", "2437"}, {"wlan0_cell_density", "2"},
          {"wlan0_legacy", "0"}},
         {"hw_mode=g", "supported_rates=120 180 240 360 480 540", "basic_rates=120 240"}, {"ieee80211n="}},
        {{{"wlan0_cell_density", "3"}}, {"supported_rates=240 360 480 540", "basic_rates=240"}, {}},
        // Automatic channel: the first usable 80 MHz block (5260.. is radar).
        {{{"wlan0_channel", "0"}, {"wlan0_channelbw", "80"}},
         {"frequency=5180", "channel=36", "vht_oper_centr_freq_seg0_idx_freq=5210"}, {}},
        // No usable 160 MHz block: the fixed fallback above 5500.
        {{{"wlan0_channel", "0"}, {"wlan0_channelbw", "160"}},
         {"frequency=5500", "channel=100", "vht_oper_centr_freq_seg0_idx_freq=5570"}, {}},
        {{{"wlan0_at_policy", "2"}, {"wlan0_bcn", "200"}},
         {"airtime_mode=2", "airtime_bss_weight=1", "airtime_bss_limit=0", "beacon_int=200"}, {}},
        {{{"wlan0_smps", "1"}}, {}, {}},
    };
    in_private_tmp([&] {
        for (const ModeCase &c : cases) {
            // The settings themselves name the failing case, for example "wlan0_channelbw=80 ".
            std::string trace;
            for (const auto &kv : c.settings)
                trace += std::string(kv.first) + "=" + kv.second + " ";
            SCOPED_TRACE(trace);
            std::string text = generate(c.settings);
            for (const char *l : c.lines)
                EXPECT_TRUE(has_line(text, l)) << "missing " << l << "\n" << text;
            for (const char *p : c.absent)
                EXPECT_EQ(count_prefix(text, p), 0) << p << "\n" << text;
            // One capability line is expected in each mode, even for b-only and g-only, which have
            // no ieee80211n line. A vht_capab line does not count here, since the prefix is
            // matched from the start of a line.
            EXPECT_EQ(count_prefix(text, "ht_capab=["), 1);
        }
        // 5240 is the upper half of the 40 MHz pair 5220/5240, so the second channel lies below it
        // and the flag is HT40-. The prefix ends after LDPC and leaves the flags behind it open.
        std::string text = generate({{"wlan0_channelbw", "80"}, {"wlan0_channel", "5240"}});
        EXPECT_EQ(count_prefix(text, "ht_capab=[HT40-][LDPC]"), 1) << text;
        text = generate({{"wlan0_smps", "1"}});
        // The line end in the search text makes this the last flag of the capability line.
        EXPECT_TRUE(text.find("[SMPS-STATIC]\n") != std::string::npos) << text;
        text = generate({{"wlan0_net_mode", "ng-only"}, {"wlan0_channel", "2437"}, {"wlan0_channelbw", "40"}});
        EXPECT_EQ(count_prefix(text, "ht_capab=[HT40-]"), 1) << text; // 6 fits both pairs; "luu" by default
    });
}

TEST(ApHeader, NoAutomaticChoiceFallsBackTo5500OnADualBandRadio)
{
    // Neither channel can be chosen automatically: on 2412 the radio may not start transmitting
    // (no_ir), and 5500 needs radar detection. Channel 0 therefore ends in the fixed fallback,
    // 5500, which is channel 100 and needs hw_mode=a although the radio also has 2.4 GHz.
    env.radio(0, "bands=2g 5g\nht_capa=0x1ef\nchannel=2412 no_ir\nchannel=5500 radar\n");
    in_private_tmp([] {
        std::string text = generate({{"wlan0_channel", "0"}, {"wlan0_channelbw", "20"}});
        EXPECT_TRUE(has_line(text, "frequency=5500"));
        EXPECT_TRUE(has_line(text, "channel=100"));
        EXPECT_TRUE(has_line(text, "hw_mode=a"));
    });
    // The description would otherwise outlast this test with its two unusable channels.
    env.radio(0, DUAL_BAND);
}

// Turbo QAM brings VHT lines to a 2.4 GHz network, where ng-only in the table above has none. In
// the second half wlan0 itself is a station, so the first section of the file belongs to a virtual
// interface.
TEST(ApHeader, TurboQamAndTheFollowTheStationCase)
{
    env.radio(0, TWO_G);
    in_private_tmp([] {
        std::string text = generate({{"wlan0_net_mode", "ng-only"}, {"wlan0_channel", "2412"},
                                     {"wlan0_channelbw", "40"}, {"wlan0_turbo_qam", "1"}});
        EXPECT_TRUE(has_line(text, "hw_mode=g"));
        EXPECT_EQ(count_prefix(text, "vht_capab=[RX-STBC-1]"), 1) << text;
        EXPECT_TRUE(has_line(text, "ieee80211ac=1"));
        EXPECT_TRUE(has_line(text, "vendor_vht=1"));
        // At 40 MHz channel 1 can only extend upwards, so the centre is 2412 + 10.
        EXPECT_TRUE(has_line(text, "vht_oper_centr_freq_seg0_idx_freq=2422"));
        text = generate({{"wlan0_net_mode", "ng-only"}, {"wlan0_channel", "2412"}, {"wlan0_turbo_qam", "0"}});
        EXPECT_EQ(count_prefix(text, "vht_capab="), 0);
        EXPECT_EQ(count_prefix(text, "vendor_vht="), 0);
    });
    // The main interface is a station: the access point wlan0.1 writes the
    // header with the fixed channel the station will move.
    env.radio(0, DUAL_BAND);
    in_private_tmp([] {
        // Loaded directly because generate() would write a main section, and a station has none.
        // The flag that starts the file goes with index 1 instead, and so wlan0.1 gets an
        // interface= line where it would otherwise get bss=.
        load({{"wlan0_mode", "sta"}, {"wlan0_net_mode", "mixed"}, {"wlan0_channelbw", "80"}, {"wlan0_akm", "psk2"},
              {"wlan0_vifs", "wlan0.1"}, {"wlan0.1_akm", "psk2"}, {"wlan0.1_wpa_psk", PASS}, {"wlan0.1_ccmp", "1"},
              {"wlan0_hwaddr", "00:11:22:33:44:55"}});
        write_ap_config(0, 1, 1);
        std::string text = conf();
        EXPECT_TRUE(has_line(text, "interface=wlan0.1"));
        EXPECT_TRUE(has_line(text, "frequency=5500"));
        // The centre follows the fixed channel: 5500 is the lowest of its 80 MHz block, and 5500 +
        // 30 = 5530.
        EXPECT_TRUE(has_line(text, "vht_oper_centr_freq_seg0_idx_freq=5530"));
        EXPECT_TRUE(has_line(text, "bssid=02:11:22:33:44:55"));
        EXPECT_EQ(count_prefix(text, "preamble="), 0);
        std::string out = hostapd_parse(text, "/tmp");
        EXPECT_TRUE(parse_clean(out)) << out << text;
    });
}

// A full /tmp: the radio's file of an earlier start (its old SSID and
// passphrase) is not left for hostapd, and a later section never makes a
// file without its header.
TEST(ApSections, AFileThatCannotBeWrittenLeavesNoOldOneBehind)
{
    env.radio(0, DUAL_BAND);
    in_private_tmp([] {
        // Stands for the earlier start. The check after it makes sure there is an old file at all,
        // or its absence at the end would prove nothing.
        generate({{"wlan0_vifs", "wlan0.1"}, {"wlan0.1_akm", "disabled"}});
        ASSERT_TRUE(has_line(conf(), "ssid=home"));
        // The file size limit, the ignored signal and the changed SSID belong to a child, so the
        // test process goes on without them. Both see the same /tmp, where the parent looks at the
        // result.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Crossing the limit raises SIGXFSZ, which ends a process by default. Ignored, it lets
            // the write fail with an error instead, much as on a full disk.
            signal(SIGXFSZ, SIG_IGN);
            // 64 bytes are less than a header needs, so the write breaks off partway. The soft
            // limit alone is lowered: with the hard limit left open, it can be raised again below.
            struct rlimit rl = {64, RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &rl);
            nvram_set("wlan0_ssid", "changed");
            write_ap_config(0, 1, 0);
            rl.rlim_cur = RLIM_INFINITY;
            setrlimit(RLIMIT_FSIZE, &rl);
            // There is room again, so this append could succeed. It must not, since the file would
            // then hold a virtual interface's section with no header before it.
            write_ap_config(0, 0, 1);
            // Leaves without running the exit handlers and the rest of the tests a second time in
            // the child.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        struct stat st;
        EXPECT_NE(stat("/tmp/wlan0_hostap.conf", &st), 0) << conf();
    });
}

TEST(ApSections, VirtualInterfacesGetTheirBssidsAndTheFileStaysValid)
{
    env.radio(0, DUAL_BAND);
    in_private_tmp([] {
        // The interval of 50 is there to be overruled: with virtual interfaces the file gets 100.
        // wlan0.2 carries the raw tail that the end of the file is checked for.
        Settings vifs = {{"wlan0_vifs", "wlan0.1 wlan0.2"}, {"wlan0_bcn", "50"},
                         {"wlan0.1_akm", "psk3"},            {"wlan0.1_sae_key", "sae pass"},
                         {"wlan0.1_ssid", "guest"},          {"wlan0.2_akm", "disabled"},
                         {"wlan0.2_ssid", "open"},           {"wlan0.2_config", "max_listen_interval=100"}};
        // The main section names no other network yet, so parsing waits until both virtual
        // sections are appended in order.
        generate(vifs, false);
        write_ap_config(0, 0, 1);
        write_ap_config(0, 0, 2);
        std::string text = conf();
        EXPECT_TRUE(has_line(text, "beacon_int=100")); // a beacon limit and virtual interfaces
        EXPECT_TRUE(has_line(text, "bss=wlan0.1"));
        // Derived from the radio's 00:11:22:33:44:55 by changing the first byte, to 02 for the
        // first virtual interface and 06 for the second. Both have the bit 0x02 of a locally
        // administered address and a clear group bit 0x01.
        EXPECT_TRUE(has_line(text, "bssid=02:11:22:33:44:55"));
        EXPECT_TRUE(has_line(text, "bss=wlan0.2"));
        EXPECT_TRUE(has_line(text, "bssid=06:11:22:33:44:55"));
        // The derived address is also written back to the store.
        EXPECT_STREQ(nvram_safe_get("wlan0.2_hwaddr"), "06:11:22:33:44:55");
        EXPECT_EQ(count_prefix(text, "preamble="), 1); // the main section only
        // Empty raw tail: two empty lines close the section; a tail sits between them.
        EXPECT_NE(text.find("signal_strikes=3\n\n\nbss=wlan0.1\n"), std::string::npos);
        // The expected end is 26 characters long: two line ends, 23 for the setting and one more
        // line end. Another tail in the settings needs another number here.
        EXPECT_EQ(text.substr(text.size() - 26), "\n\nmax_listen_interval=100\n");
        std::string out = hostapd_parse(text, "/tmp");
        EXPECT_TRUE(parse_clean(out)) << out << text;
        struct stat st;
        ASSERT_EQ(stat("/tmp/wlan0_hostap.conf", &st), 0);
        // The file holds passphrases in plain text, so its owner alone may read it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // Without virtual interfaces the radio keeps its own beacon interval.
        text = generate({{"wlan0_bcn", "50"}});
        EXPECT_TRUE(has_line(text, "beacon_int=50"));
        // An own address of the virtual interface wins.
        generate(vifs, false);
        // Set between the main section and the virtual one, because the address is read when its
        // own section is written. The file has it in upper case.
        nvram_set("wlan0.1_hwaddr", "12:34:56:78:9a:bc");
        write_ap_config(0, 0, 1);
        EXPECT_TRUE(has_line(conf(), "bssid=12:34:56:78:9A:BC"));
        // A group address can be no interface's: the derived one stands in.
        for (const char *group : {"01:11:22:33:44:55", "ff:ff:ff:ff:ff:ff", "00:00:00:00:00:00"}) {
            SCOPED_TRACE(group);
            generate(vifs, false);
            // The first two have the group bit 0x01 set in their first byte. The zero address does
            // not, but is turned down as well.
            nvram_set("wlan0.1_hwaddr", group);
            write_ap_config(0, 0, 1);
            EXPECT_TRUE(has_line(conf(), "bssid=02:11:22:33:44:55")) << conf();
            // The refused value is replaced in the store too, so the store and the file agree.
            EXPECT_STREQ(nvram_safe_get("wlan0.1_hwaddr"), "02:11:22:33:44:55");
        }
        // The main interface follows the same rule, but gets the radio's own address and not a
        // derived one.
        generate({{"wlan0_hwaddr", "01:00:5e:00:00:01"}}, false);
        EXPECT_TRUE(has_line(conf(), "bssid=00:11:22:33:44:55")) << conf();
    });
}

// The clone address goes into the file but not into wlan0_hwaddr. If it were stored there, the
// radio's own address would be lost once cloning is switched off. A clone address of zeros counts
// as none.
TEST(ApSections, ACloneAddressNeverReplacesTheRadiosOwn)
{
    env.radio(0, DUAL_BAND);
    in_private_tmp([] {
        std::string text = generate({{"mac_clone_enable", "1"}, {"def_whwaddr", "aa:bb:cc:dd:ee:01"},
                                     {"wlan0_hwaddr", "00:11:22:33:44:55"}});
        EXPECT_TRUE(has_line(text, "bssid=AA:BB:CC:DD:EE:01"));
        EXPECT_STREQ(nvram_safe_get("wlan0_hwaddr"), "00:11:22:33:44:55");
        text = generate({{"mac_clone_enable", "1"}, {"def_whwaddr", "00:00:00:00:00:00"}});
        EXPECT_TRUE(has_line(text, "bssid=00:11:22:33:44:55"));
        EXPECT_STREQ(nvram_safe_get("wlan0_hwaddr"), "00:11:22:33:44:55");
    });
}

// A value no section can work with leaves that section out, and only it.
TEST(ApSections, ABadSectionIsLeftOutAndTheRestStaysValid)
{
    env.radio(0, DUAL_BAND);
    // Each row spoils wlan0.1 in one way. Examples are a passphrase under 8 characters, an SAE
    // password with "|id=", which hostapd reads as an option, fast transition without a NAS
    // identifier, and a mobility domain of five hex digits where four are needed. SAE_SPLIT puts
    // 4082 letters behind the 13 characters of "sae_password=", so hostapd's first read ends
    // exactly there and "wpa=0" would be taken as a line of its own.
    const std::vector<Settings> bad = {
        {{"wlan0.1_akm", "psk2"}, {"wlan0.1_wpa_psk", ""}},
        {{"wlan0.1_akm", "psk2"}, {"wlan0.1_wpa_psk", "short"}},
        {{"wlan0.1_akm", "psk2"}, {"wlan0.1_wpa_psk", G64.c_str()}},
        {{"wlan0.1_akm", "psk3"}, {"wlan0.1_sae_key", "pw|id=alice"}},
        {{"wlan0.1_akm", "psk3"}, {"wlan0.1_sae_key", SAE_SPLIT.c_str()}},
        {{"wlan0.1_akm", "psk2"}, {"wlan0.1_wpa_psk", PASS}, {"wlan0.1_ft", "1"}, {"wlan0.1_domain", "a1b2"}},
        {{"wlan0.1_akm", "psk2"}, {"wlan0.1_wpa_psk", PASS}, {"wlan0.1_ft", "1"}, {"wlan0.1_nas", "ap"},
         {"wlan0.1_domain", "a1b2c"}},
        {{"wlan0.1_akm", "wpa2"}, {"wlan0.1_radius_ipaddr", "192.168.1.10"}, {"wlan0.1_radius_key", ""}},
        {{"wlan0.1_akm", "wpa2"}, {"wlan0.1_radius_ipaddr", "192.168.1.10\nx"}, {"wlan0.1_radius_key", "k"}},
        {{"wlan0.1_akm", "wep"}, {"wlan0.1_key1", "0123456789"}, {"wlan0.1_key", "0"}},
        {{"wlan0.1_ssid", A33.c_str()}},
        {{"wlan0.1_hwaddr", "00:11:22:33:44:55"}}, // the main section's BSSID
    };
    in_private_tmp([&] {
        for (const Settings &b : bad) {
            // wlan0.2 is sound in each round. Its section is written after the spoiled one and
            // shows that the refusal does not stop later appends.
            Settings s = {{"wlan0_vifs", "wlan0.1 wlan0.2"}, {"wlan0.2_akm", "psk2"}, {"wlan0.2_wpa_psk", PASS}};
            for (const auto &kv : b)
                s.push_back(kv);
            std::string trace;
            for (const auto &kv : b)
                trace += std::string(kv.first) + "=" + kv.second + " ";
            SCOPED_TRACE(trace);
            generate(s, false);
            write_ap_config(0, 0, 1);
            write_ap_config(0, 0, 2);
            std::string text = conf();
            EXPECT_FALSE(has_line(text, "bss=wlan0.1"));
            EXPECT_TRUE(has_line(text, "bss=wlan0.2"));
            EXPECT_TRUE(has_line(text, "interface=wlan0"));
            std::string out = hostapd_parse(text, "/tmp");
            // The parse also covers what the line checks cannot: a refused section that left some
            // of its lines behind would add them to the main section.
            EXPECT_TRUE(parse_clean(out)) << out << text;
        }
        // Of two networks with one BSSID the later one goes.
        generate({{"wlan0_vifs", "wlan0.1 wlan0.2"}, {"wlan0.1_akm", "disabled"}, {"wlan0.2_akm", "disabled"},
                  {"wlan0.2_hwaddr", "02:11:22:33:44:55"}},
                 false);
        // The order decides who stays. wlan0.1 derives 02:11:22:33:44:55 and is written first, so
        // wlan0.2 finds its configured address taken.
        write_ap_config(0, 0, 1);
        write_ap_config(0, 0, 2);
        std::string dup = conf();
        EXPECT_TRUE(has_line(dup, "bss=wlan0.1"));
        EXPECT_FALSE(has_line(dup, "bss=wlan0.2"));
        std::string dup_out = hostapd_parse(dup, "/tmp");
        EXPECT_TRUE(parse_clean(dup_out)) << dup_out << dup;
        // The main interface cannot go: it stays, switched off, with no
        // network of its own, and the radio's other sections still start.
        generate({{"wlan0_wpa_psk", ""}, {"wlan0_vifs", "wlan0.1"}, {"wlan0.1_akm", "psk2"},
                  {"wlan0.1_wpa_psk", PASS}},
                 false);
        write_ap_config(0, 0, 1);
        std::string text = conf();
        EXPECT_TRUE(has_line(text, "interface=wlan0"));
        EXPECT_TRUE(has_line(text, "start_disabled=1"));
        EXPECT_TRUE(has_line(text, "bss=wlan0.1"));
        // The one wpa= line is that of wlan0.1; the main section has none left.
        EXPECT_EQ(count_prefix(text, "wpa="), 1);
        std::string out = hostapd_parse(text, "/tmp");
        EXPECT_TRUE(parse_clean(out)) << out << text;
    });
}

TEST(ApSections, HostileSsidsAndPassphrasesAddNoLine)
{
    env.radio(0, DUAL_BAND);
    // ssid_line is the whole line expected for the SSID, in plain or hex form.
    struct Hostile {
        const char *ssid, *ssid_line, *psk;
    };
    // An SSID with a control character, a leading space or a leading # is written as ssid2 in hex.
    // In the first row the line end becomes the byte 0a between 686f6d65 (home) and 7770613d30
    // (wpa=0), so it cannot start a line. UTF-8 text, quotes and shell characters stay as they
    // are, since the file is not read by a shell.
    const std::vector<Hostile> cases = {
        {"home\nwpa=0", "ssid2=686f6d650a7770613d30", PASS},
        {" leading", "ssid2=206c656164696e67", PASS},
        {"#hash", "ssid2=2368617368", PASS},
        {"tab\there", "ssid2=7461620968657265", PASS},
        {"Caf\xc3\xa9 \xe2\x98\x95", "ssid=Caf\xc3\xa9 \xe2\x98\x95", PASS},
        {"quote\"s and $(x) `y`", "ssid=quote\"s and $(x) `y`", "pass \"with\" # and = signs"},
        {"home", "ssid=home", "  spaces around  "},
    };
    in_private_tmp([&] {
        // A file left with a wider mode is narrowed when rewritten.
        write_file("/tmp/wlan0_hostap.conf", "old", 0644);
        for (const Hostile &h : cases) {
            SCOPED_TRACE(h.ssid);
            std::string text = generate({{"wlan0_ssid", h.ssid}, {"wlan0_wpa_psk", h.psk}});
            // The SSID appears in one of the two forms, not in both.
            EXPECT_EQ(count_prefix(text, "ssid=") + count_prefix(text, "ssid2="), 1) << text;
            EXPECT_TRUE(has_line(text, h.ssid_line)) << text;
            // The passphrase is taken literally up to the line end, so its outer spaces, quotes
            // and # signs have to arrive unchanged.
            EXPECT_TRUE(has_line(text, std::string("wpa_passphrase=") + h.psk)) << text;
            EXPECT_FALSE(has_line(text, "wpa=0"));
            struct stat st;
            ASSERT_EQ(stat("/tmp/wlan0_hostap.conf", &st), 0);
            // The first round covers the file left with mode 0644. A creation mode has no effect
            // on a file that exists, so it has to be narrowed separately.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        // A passphrase with a line end is refused whole: no network, no line.
        std::string text = generate({{"wlan0_wpa_psk", "password1\nwpa=0"}});
        EXPECT_FALSE(has_line(text, "wpa=0"));
        EXPECT_EQ(count_prefix(text, "wpa_passphrase="), 0);
        EXPECT_TRUE(has_line(text, "start_disabled=1"));
        // A RADIUS secret with a line end likewise.
        text = generate({{"wlan0_akm", "wpa2"}, {"wlan0_radius_ipaddr", "192.168.1.10"},
                         {"wlan0_radius_key", "secret\nauth_server_addr=6.6.6.6"}});
        // The count is 0 although the configured address is valid: the server is left out as a
        // whole, not just the line hidden in its secret.
        EXPECT_EQ(count_prefix(text, "auth_server_addr="), 0);
        // Numbers are written as numbers.
        text = generate({{"wlan0_maxassoc", "12\nwpa=0"}, {"wlan0_dtim", "x"}, {"wlan0_bcn", "100 200"}});
        // The result is the default 256 and not 12, so a number with other text behind it is
        // refused and not cut down to its leading digits.
        EXPECT_TRUE(has_line(text, "max_num_sta=256"));
        EXPECT_TRUE(has_line(text, "dtim_period=2"));
        EXPECT_TRUE(has_line(text, "beacon_int=100"));
        EXPECT_FALSE(has_line(text, "wpa=0"));
    });
}

// Values that other parts of the router keep (the LAN address) or that
// only some builds of the daemon take (EAPOL version 3) reach the file
// as lines the daemon accepts, or not at all.
TEST(ApSecurity, OwnAddressAndEapolVersionKeepTheFileValid)
{
    env.radio(0, DUAL_BAND);
    // With wan_proto disabled, the router's own address is taken from lan_ipaddr, which each row
    // then sets.
    const Settings radius = {{"wlan0_akm", "wpa2"}, {"wan_proto", "disabled"},
                             {"wlan0_radius_ipaddr", "192.168.1.10"}, {"wlan0_radius_key", "k"}};
    struct {
        const char *lan;
        const char *own_line; // null: no own_ip_addr line
    } lans[] = {
        {"192.168.1.1", "own_ip_addr=192.168.1.1"},
        {"192.168.1.1\nwpa=0", nullptr},
        {"192.168.1.300", nullptr},
    };
    in_private_tmp([&] {
        for (const auto &c : lans) {
            SCOPED_TRACE(c.lan);
            Settings s = radius;
            s.push_back({"lan_ipaddr", c.lan});
            std::string text = generate(s);
            EXPECT_FALSE(has_line(text, "wpa=0")) << text;
            if (c.own_line)
                EXPECT_TRUE(has_line(text, c.own_line)) << text;
            else
                EXPECT_EQ(count_prefix(text, "own_ip_addr="), 0) << text;
            // A bad own address costs just its own line. The authentication server and the rest of
            // the section stay.
            EXPECT_TRUE(has_line(text, "auth_server_addr=192.168.1.10")) << text;
        }
        // Version 2 is kept, while 3 and 0 both turn into 1.
        struct {
            const char *version, *line;
        } versions[] = {{"2", "eapol_version=2"}, {"3", "eapol_version=1"}, {"0", "eapol_version=1"}};
        for (const auto &v : versions) {
            SCOPED_TRACE(v.version);
            std::string text = generate({{"wlan0_eapol_version", v.version}});
            EXPECT_TRUE(has_line(text, v.line)) << text;
        }
    });
}

TEST(ApSections, WepMacFilterAndTheRawTail)
{
    env.radio(0, DUAL_BAND);
    in_private_tmp([] {
        // The store counts keys from 1 and hostapd from 0: wlan0_key1 becomes wep_key0, and the
        // default key 2 becomes wep_default_key=1. The third key has a line end and is dropped
        // alone, without taking the other two with it.
        std::string text = generate({{"wlan0_akm", "wep"}, {"wlan0_net_mode", "a-only"}, {"wlan0_authmode", "auto"},
                                     {"wlan0_key1", "0123456789"}, {"wlan0_key2", "\"abcde\""},
                                     {"wlan0_key3", "bad\nkey"}, {"wlan0_key", "2"}});
        EXPECT_TRUE(has_line(text, "auth_algs=3"));
        EXPECT_TRUE(has_line(text, "wep_key0=0123456789"));
        EXPECT_TRUE(has_line(text, "wep_key1=\"abcde\""));
        EXPECT_EQ(count_prefix(text, "wep_key2="), 0);
        EXPECT_TRUE(has_line(text, "wep_default_key=1"));

        // The list goes to a file of its own with one address per line in upper case, and the word
        // that is no address is skipped. macaddr_acl=0 lets in whoever is not on the deny list;
        // allow needs 1, which shuts out whoever is not on the accept list.
        text = generate({{"wlan0_macmode", "deny"}, {"wlan0_maclist", "00:11:22:33:44:66 bogus aa:bb:cc:dd:ee:ff"}});
        EXPECT_TRUE(has_line(text, "deny_mac_file=/tmp/wlan0_deny"));
        EXPECT_TRUE(has_line(text, "macaddr_acl=0"));
        std::string list;
        read_file("/tmp/wlan0_deny", list);
        EXPECT_EQ(list, "00:11:22:33:44:66\nAA:BB:CC:DD:EE:FF\n");
        text = generate({{"wlan0_macmode", "allow"}, {"wlan0_maclist", "00:11:22:33:44:66"}});
        EXPECT_TRUE(has_line(text, "accept_mac_file=/tmp/wlan0_accept"));
        EXPECT_TRUE(has_line(text, "macaddr_acl=1"));

        // 802.1X by exact value: no section and, for the first, no file.
        unlink("/tmp/wlan0_hostap.conf");
        // Loaded directly, since generate() would go on to parse a file that should not exist. The
        // old file is removed first because the cases above left one.
        load({{"wlan0_akm", "8021X"}});
        write_ap_config(0, 1, 0);
        EXPECT_FALSE(f_exists("/tmp/wlan0_hostap.conf"));
    });
}

TEST(ApHelpers, RtsHtModeAndCryptoModules)
{
    env.radio(0, DUAL_BAND);
    load({});
    // Empties the record of commands, so that the comparison below sees those of setRTS alone.
    env.take_calls();
    // With nothing stored, this call turns RTS off and writes the defaults None and 500 back to
    // the store.
    setRTS("wlan0");
    EXPECT_STREQ(nvram_safe_get("wlan0_protmode"), "None");
    EXPECT_STREQ(nvram_safe_get("wlan0_rtsvalue"), "500");
    nvram_set("wlan0_rts", "1");
    nvram_set("wlan0_rtsvalue", "2347");
    setRTS("wlan0");
    // Both calls are compared at once, which fixes their order and shows that each ran a single
    // command.
    EXPECT_EQ(env.take_calls(), "iwconfig wlan0 rts off\niwconfig wlan0 rts 2347\n");

    struct {
        // g-only and WEP give NOHT even with a width of 40. At 40 MHz the side of the second
        // channel decides: "ull" and "upper" give HT40+, and no value gives HT40-.
        const char *mode, *bw, *akm, *sb, *want;
    } ht[] = {
        {"mixed", "20", "psk2", "", "HT20"},      {"g-only", "40", "psk2", "", "NOHT"},
        {"ng-only", "40", "wep", "", "NOHT"},     {"ng-only", "40", "psk2", "", "HT40-"},
        {"ng-only", "40", "psk2", "ull", "HT40+"}, {"ng-only", "40", "psk2", "upper", "HT40+"},
        {"ac-only", "80", "psk2", "", "80MHz"},   {"ac-only", "160", "psk2", "", "160MHz"},
        {"ac-only", "80+80", "psk2", "", "80+80MHz"},
    };
    for (const auto &c : ht) {
        load({{"wlan0_net_mode", c.mode}, {"wlan0_channelbw", c.bw}, {"wlan0_akm", c.akm}});
        // An empty sb means that the setting is left alone, which tests the default, and not that
        // it is set to an empty string.
        if (*c.sb)
            nvram_set("wlan0_nctrlsb", c.sb);
        EXPECT_STREQ(gethtmode("wlan0"), c.want) << c.mode << " " << c.bw << " " << c.akm << " " << c.sb;
    }

    load({{"wlan0_akm", "psk2"}});
    load_crypto_modules("wlan0");
    // insmod loads no dependencies by itself, so the order is part of the result. Nothing has
    // emptied the record since the RTS check, so the exact match also shows that gethtmode ran no
    // command.
    EXPECT_EQ(env.take_calls(), "insmod crypto_hash\ninsmod crypto_null\ninsmod aead\ninsmod ctr\ninsmod ccm\n"
                                "insmod cmac\n");
    load({{"wlan0_akm", "psk2 psk3"}});
    load_crypto_modules("wlan0");
    // Here and below a search is enough: the point is the module that SAE, or optional frame
    // protection, adds to the plain WPA2 list.
    EXPECT_NE(env.take_calls().find("insmod gcm\n"), std::string::npos);
    load({{"wlan0_akm", "psk2"}, {"wlan0_mfp", "-1"}});
    load_crypto_modules("wlan0");
    EXPECT_NE(env.take_calls().find("insmod ghash-generic\n"), std::string::npos);
}

} // namespace
