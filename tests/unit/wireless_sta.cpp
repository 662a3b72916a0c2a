// Station supplicant files: the three shapes and their lines, each file
// read by the real wpa_supplicant; texts the quoted form cannot carry in
// the hex form; the certificate directory; and a PEAP login over a veth
// pair (hostapd -Dwired as authenticator and EAP server, wpa_supplicant
// -Dwired with our file) whose password holds a quote, '#' and a blank.
#include "wireless_support.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

using namespace wifitest;

namespace {

Env env("wireless_sta");

const char STA_2G[] = "driver=ath9k\nmacaddr=00:11:22:33:44:66\nbands=2g\nht_capa=0x19ef\nfeatures=ap mesh\n"
                      "channel=2412\nchannel=2437\n";

// The text goes through strip_firmware_keys before the daemon reads it, so the verdict covers what
// is left after that step. The string returned is meant for supplicant_clean.
std::string supplicant_parse(const std::string &text)
{
    std::string path = env.store.root + "/sta.conf", out = env.store.root + "/sta.out";
    write_file(path.c_str(), strip_firmware_keys(text), 0600);
    return run_isolated({"/usr/sbin/wpa_supplicant", "-c", path.c_str(), "-i", "wlan0", "-D", "nl80211"}, out);
}

// The verdict rests on the output and not on an exit code: a file passes when none of the three
// texts occurs. "could not be run" is among them so that a failed launch is not taken for a good
// file.
bool supplicant_clean(const std::string &out)
{
    return out.find("Failed to read or parse") == std::string::npos && out.find("Line ") == std::string::npos &&
           out.find("could not be run") == std::string::npos;
}

// The file's text; in a child with a private /tmp, since EAP methods
// make their certificate directory there.
void with_text(const Settings &s, int adhoc, int legacy, const std::function<void(int, const std::string &)> &check)
{
    load(s);
    in_private_tmp([&] {
        std::string out;
        int shape = sta_config_text("wlan0", adhoc, legacy, nullptr, out);
        check(shape, out);
    });
}

// Two fixed pairs pin wpa_psk_hex to the standard; the third is compared with the installed
// wpa_passphrase, and covers a quote, '#' and blanks. Without that tool the test is reported as
// skipped, but the fixed pairs have been checked by then.
TEST(StationKey, PassphraseToKeyAsTheStandardAndTheDaemonComputeIt)
{
    // IEEE 802.11i, annex H.4.
    EXPECT_EQ(wpa_psk_hex("password", "IEEE"), "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91");
    EXPECT_EQ(wpa_psk_hex("ThisIsAPassword", "ThisIsASSID"),
              "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af");
    if (!f_exists("/usr/bin/wpa_passphrase"))
        GTEST_SKIP() << "wpa_passphrase missing";
    std::string out = env.store.root + "/pp.out";
    // wpa_passphrase takes the SSID first and the passphrase second, the reverse of wpa_psk_hex.
    // Swapped, the two would give different keys, since the SSID salts the derivation.
    const char *argv[] = {"wpa_passphrase", "my net", "pa\"ss#wo rd", nullptr};
    ASSERT_EQ(_evalpid(argv, (">" + out).c_str(), 10, nullptr), 0);
    std::string s;
    read_file(out.c_str(), s);
    // The tool also prints the passphrase in clear on a commented "#psk=" line; asking for the
    // whole line with its tab picks out the derived key.
    EXPECT_TRUE(has_line(s, "\tpsk=" + wpa_psk_hex("pa\"ss#wo rd", "my net"))) << s;
}

// Hex has no quotes and no special characters, so the daemon gets back the exact bytes: a"b is 61
// 22 62. A quote, '#', backslash, newline or non-ASCII byte switches the whole string to hex, not
// just the byte in question.
TEST(StationKey, QuotedOnlyWhenTheQuotedFormCarriesTheText)
{
    EXPECT_EQ(wpa_string("plain text"), "\"plain text\"");
    EXPECT_EQ(wpa_string("a\"b"), "612262");
    EXPECT_EQ(wpa_string("a#b"), "612362");
    EXPECT_EQ(wpa_string("a\\b"), "615c62");
    // The conversion goes by bytes, not characters: the accented letter is two bytes in UTF-8 and
    // gives c3a9.
    EXPECT_EQ(wpa_string("caf\xc3\xa9"), "636166c3a9");
    EXPECT_EQ(wpa_string("a\nb"), "610a62");
}

// One row of the table below. adhoc and legacy are handed to sta_config_text, and shape is the
// value it must return: in these rows 1 goes with a pre-shared key or SAE, 2 with the EAP methods,
// 3 with open and WEP. The rows are filled by position, so the order of the fields matters.
struct ShapeCase {
    const char *name;
    Settings settings;
    int adhoc, legacy;
    int shape;
    // Compared as whole lines, so the leading tab and a trailing blank, as in "key_mgmt=WPA-PSK ",
    // count.
    std::vector<std::string> lines;   // lines the file holds
    // A prefix rules out a line whatever its value, and a short one rules out a family:
    // "\tdisable_" covers the HT and the VHT switches alike.
    std::vector<std::string> absent;  // line prefixes it must not hold
};

TEST(StationFile, ShapesAndTheirLinesReadByWpaSupplicant)
{
    // Lines longer than wpa_supplicant reads at once (under 2000 bytes): it
    // takes the rest for a line of its own, and refuses the file.
    const std::string id_split = std::string(1999 - strlen("\tidentity=\""), 'a') + "bssid=02:66:66:66:66:66";
    // id_split has 1988 a's after the 11 characters of the tab, the key and the quote, so a read
    // of 1999 ends just where "bssid=" begins. id_hex is only 1000 characters, but '#' forces the
    // hex form, which doubles it to 2000. The limit thus has to be applied to the line as written,
    // not to the setting.
    const std::string id_hex(1000, '#');
    // The SSID goes into the key, so it must be the same "home" that the row using this key sets.
    const std::string key = wpa_psk_hex("pass\"word #1", "home");
    // The LEAP and TTLS row must stay last, because the check after the loop takes it by
    // cases.back(). Numbers worth knowing when adding rows: WEP keys count from 1 in the settings
    // and from 0 in the file, so wlan0_key3 becomes wep_key2 and wlan0_key 3 becomes
    // wep_tx_keyidx=2. For background scans 30, -45 and 300 are the values used when none are set;
    // a short interval of 20 replaces just the first.
    const std::vector<ShapeCase> cases = {
        {"psk2 on 2.4 GHz, ng-only, 20 MHz",
         {{"wlan0_akm", "psk2"}, {"wlan0_ssid", "home"}, {"wlan0_wpa_psk", "correct horse"},
          {"wlan0_net_mode", "ng-only"}, {"wlan0_channelbw", "20"}, {"wlan0_ccmp", "1"}},
         0, 0, 1,
         {"ap_scan=1", "ctrl_interface=/var/run/wpa_supplicant", "fast_reauth=1", "eapol_version=1", "network={",
          "\tdisable_vht=1", "\tsmps=0", "\tdisable_ht40=1", "\tssid=\"home\"", "\tscan_ssid=1",
          "\tkey_mgmt=WPA-PSK ", "\tpsk=\"correct horse\"", "}"},
         {"\tdisable_ht=", "\tbgscan="}},
        {"background scan with no intervals",
         {{"wlan0_akm", "psk2"}, {"wlan0_ssid", "home"}, {"wlan0_wpa_psk", "correct horse"},
          {"wlan0_bgscan_mode", "simple"}},
         0, 0, 1, {"\tbgscan=\"simple:30:-45:300\""}, {}},
        {"learning background scan",
         {{"wlan0_akm", "psk2"}, {"wlan0_ssid", "home"}, {"wlan0_wpa_psk", "correct horse"},
          {"wlan0_bgscan_mode", "learn"}, {"wlan0_bgscan_short_int", "20"}},
         0, 0, 1, {"\tbgscan=\"learn:20:-45:300:/tmp/wlan0_bgscan.db\""}, {}},
        {"mesh",
         {{"wlan0_akm", "psk3"}, {"wlan0_mode", "mesh"}, {"wlan0_ssid", "m"}, {"wlan0_sae_key", "mesh pass"},
          {"wlan0_channel", "2437"}, {"wlan0_ccmp", "1"}},
         0, 0, 1,
         {"\tmode=5", "\tnoscan=1", "\tfixed_freq=1", "\tfrequency=2437", "\tmesh_fwding=1",
          "\tmesh_basic_rates=55 60 110 120 240", "\thtmode=HT20", "\tgroup=CCMP"},
         {"ap_scan=", "\tscan_ssid="}},
        {"mesh with more tokens than SAE: SAE alone, which a mesh takes",
         {{"wlan0_akm", "psk2 psk3"}, {"wlan0_mode", "mesh"}, {"wlan0_ssid", "m"}, {"wlan0_wpa_psk", "correct horse"},
          {"wlan0_ft", "1"}, {"wlan0_channel", "2437"}, {"wlan0_ccmp", "1"}},
         0, 0, 1, {"\tkey_mgmt=SAE ", "\tmode=5", "\tpsk=\"correct horse\""}, {}},
        {"bssid with blanks",
         {{"wlan0_akm", "psk2"}, {"wlan0_ssid", "home"}, {"wlan0_wpa_psk", "correct horse"},
          {"wlan0_bssid", "00:11: 22:33:44:55"}},
         0, 0, 1, {"\tbssid=00:11:22:33:44:55"}, {}},
        {"zero bssid and a malformed one are not written",
         {{"wlan0_akm", "psk2"}, {"wlan0_ssid", "home"}, {"wlan0_wpa_psk", "correct horse"},
          {"wlan0_bssid", "00:00:00:00:00:00"}},
         0, 0, 1, {}, {"\tbssid="}},
        {"bssid that is no MAC",
         {{"wlan0_akm", "psk2"}, {"wlan0_ssid", "home"}, {"wlan0_wpa_psk", "correct horse"},
          {"wlan0_bssid", "00:11:22:33:44:5\""}},
         0, 0, 1, {}, {"\tbssid="}},
        {"passphrase with a quote and '#': the key",
         {{"wlan0_akm", "psk2"}, {"wlan0_ssid", "home"}, {"wlan0_wpa_psk", "pass\"word #1"}},
         0, 0, 1, {"\tpsk=" + key}, {"\tpsk=\""}},
        {"SSID with a quote and '#': hex",
         {{"wlan0_akm", "psk2"}, {"wlan0_ssid", "my\"net#1"}, {"wlan0_wpa_psk", "correct horse"}},
         0, 0, 1, {"\tssid=6d79226e65742331"}, {}},
        {"SAE: groups and password",
         {{"wlan0_akm", "psk3"}, {"wlan0_ssid", "home"}, {"wlan0_sae_key", "sae#\"pass"},
          {"wlan0_ssid_protection", "1"}},
         0, 0, 1, {"sae_groups=19 20 21", "\tsae_password=736165232270617373", "ssid_protection=1"}, {}},
        {"ad-hoc with a cell id",
         {{"wlan0_akm", "psk2"}, {"wlan0_ssid", "adhoc"}, {"wlan0_wpa_psk", "correct horse"},
          {"wlan0_channel", "2412"}, {"wlan0_cellid", "02:11:22:33:44:55"}},
         1, 0, 1, {"ap_scan=2", "\tmode=1", "\tbssid=02:11:22:33:44:55", "\tfrequency=2412"}, {}},
        {"ad-hoc with a cell id that is no MAC",
         {{"wlan0_akm", "disabled"}, {"wlan0_ssid", "adhoc"}, {"wlan0_channel", "2412"},
          {"wlan0_cellid", "02:11:22:33:44:55\n\tpsk=x"}},
         1, 0, 3, {"\tkey_mgmt=NONE"}, {"\tbssid=", "\tpsk="}},
        {"open",
         {{"wlan0_akm", "disabled"}, {"wlan0_ssid", "cafe"}, {"wlan0_net_mode", "mixed"}, {"wlan0_channelbw", "20"}},
         0, 0, 3, {"\tkey_mgmt=NONE", "\tdisable_ht40=1", "\tssid=\"cafe\""}, {"\tdisable_vht=", "\tauth_alg="}},
        {"WEP, shared",
         {{"wlan0_akm", "wep"}, {"wlan0_ssid", "old"}, {"wlan0_authmode", "shared"}, {"wlan0_key1", "0123456789"},
          {"wlan0_key3", "\"abcde\""}, {"wlan0_key", "3"}},
         0, 0, 3, {"\tauth_alg=SHARED", "\twep_key0=0123456789", "\twep_key2=\"abcde\"", "\twep_tx_keyidx=2"}, {}},
        {"WEP text key with an inner quote: the same bytes in hex",
         {{"wlan0_akm", "wep"}, {"wlan0_ssid", "old"}, {"wlan0_key1", "\"ab\"#c\""}, {"wlan0_key", "1"}},
         0, 0, 3, {"\twep_key0=6162222363", "\twep_tx_keyidx=0"}, {"\twep_key0=\""}},
        {"WEP on the older driver: keys numbered in order",
         {{"wlan0_akm", "wep"}, {"wlan0_ssid", "old"}, {"wlan0_key2", "0123456789"}, {"wlan0_key4", "\"abcde\""},
          {"wlan0_key", "4"}},
         0, 1, 3, {"ap_scan=1", "\twep_key0=0123456789", "\twep_key1=\"abcde\"", "\twep_tx_keyidx=3"},
         {"\tdisable_"}},
        {"older driver, SAE: the groups line, no HT lines",
         {{"wlan0_akm", "psk3"}, {"wlan0_ssid", "home"}, {"wlan0_sae_key", "saepass"}, {"wlan0_net_mode", "ng-only"},
          {"wlan0_ssid_protection", "1"}},
         0, 1, 1, {"ap_scan=1", "\tsae_groups=19 20 21", "\tscan_ssid=1"},
         {"\tsmps=", "\tdisable_", "ssid_protection="}},
        {"EAP methods, PEAP without a CA",
         {{"wlan0_akm", "peap 802.1x"}, {"wlan0_ssid", "corp"}, {"wlan0_peap8021xuser", "alice"},
          {"wlan0_peap8021xpasswd", "pa\"ss #w"}, {"wlan0_M8021xphase2", "auth=MSCHAPV2"}},
         0, 0, 2,
         {"ap_scan=1", "\teap=PEAP", "\tidentity=\"alice\"", "\tpassword=706122737320237" "7",
          "\tphase1=\"peapver=0\"", "\tphase2=\"auth=MSCHAPV2\"", "\tkey_mgmt=IEEE8021X "},
         {"\tca_cert="}},
        {"EAP values too long for a line of the daemon: their blocks left out",
         {{"wlan0_akm", "ttls peap"}, {"wlan0_ssid", "corp"}, {"wlan0_ttls8021xuser", id_split.c_str()},
          {"wlan0_ttls8021xpasswd", "y"}, {"wlan0_peap8021xuser", "a"}, {"wlan0_peap8021xpasswd", id_hex.c_str()}},
         0, 0, 2, {"ap_scan=1"}, {"\teap="}},
        {"PEAP alone: no empty key_mgmt line, which the daemon refuses",
         {{"wlan0_akm", "peap"}, {"wlan0_ssid", "corp"}, {"wlan0_peap8021xuser", "a"}, {"wlan0_peap8021xpasswd", "b"}},
         0, 0, 2, {"\teap=PEAP"}, {"\tkey_mgmt="}},
        {"EAP methods, LEAP and TTLS in order",
         {{"wlan0_akm", "leap ttls 802.1x"}, {"wlan0_ssid", "corp"}, {"wlan0_leap8021xuser", "bob"},
          {"wlan0_leap8021xpasswd", "x"}, {"wlan0_ttls8021xuser", "carol"}, {"wlan0_ttls8021xpasswd", "y"},
          {"wlan0_M8021xaddopt", "fragment_size=1000\n\tpsk=\"x\""}},
         0, 0, 2, {"\teap=TTLS", "\teap=LEAP", "\tauth_alg=LEAP", "\tfragment_size=1000"}, {"\tpsk="}},
    };
    // SCOPED_TRACE adds the name of the row to each failure message, which would otherwise point
    // at the same few lines for the whole table.
    for (const ShapeCase &c : cases) {
        SCOPED_TRACE(c.name);
        with_text(c.settings, c.adhoc, c.legacy, [&](int shape, const std::string &text) {
            EXPECT_EQ(shape, c.shape) << text;
            for (const std::string &l : c.lines)
                EXPECT_TRUE(has_line(text, l)) << "missing: " << l << "\n" << text;
            // Two rows carry a newline followed by a psk line inside a setting, one in the cell id
            // and one in the added EAP option. Copied as they stand they would put a line of their
            // own into the network block; the "\tpsk=" prefix catches that.
            for (const std::string &p : c.absent)
                EXPECT_EQ(count_prefix(text, p), 0) << "unexpected: " << p << "\n" << text;
            // The line checks cannot tell whether the daemon accepts the file as a whole, so each
            // text is also parsed by it, still inside the private /tmp.
            std::string parsed = supplicant_parse(text);
            EXPECT_TRUE(supplicant_clean(parsed)) << text << "\n----\n" << parsed;
        });
    }
    // The order of the methods is fixed: TTLS before LEAP.
    with_text(cases.back().settings, 0, 0, [](int, const std::string &text) {
        // The settings name leap before ttls, so the order in the text cannot come from the
        // tokens. A missing method would make find return npos, but the loop has already required
        // both lines.
        EXPECT_LT(text.find("eap=TTLS"), text.find("eap=LEAP"));
    });
}

// Each row must be refused with -1, and a file left from earlier must be gone afterwards.
TEST(StationFile, NoFileForTokensWithoutAStationFamilyOrAnUnusableKey)
{
    // An SSID holds at most 32 bytes; this is one more. Among the keys below, "short" has 5
    // characters where a passphrase needs at least 8, and the next has a control character in it.
    const std::string S33(33, 's');
    for (const Settings &s : std::vector<Settings>{
             {{"wlan0_akm", "radius"}},
             {{"wlan0_akm", "psk2"}, {"wlan0_ssid", "home"}, {"wlan0_wpa_psk", "short"}},
             {{"wlan0_akm", "psk2"}, {"wlan0_ssid", "home"}, {"wlan0_wpa_psk", "line\nbreak passphrase"}},
             // A name the daemon would refuse the whole file for.
             {{"wlan0_akm", "psk2"}, {"wlan0_ssid", S33.c_str()}, {"wlan0_wpa_psk", "correct horse"}},
             {{"wlan0_akm", "disabled"}, {"wlan0_ssid", S33.c_str()}},
             // A mesh point has no key management but SAE.
             {{"wlan0_akm", "psk2"}, {"wlan0_ssid", "m"}, {"wlan0_wpa_psk", "correct horse"}, {"wlan0_mode", "mesh"}},
         }) {
        load(s);
        // Only a row that sets no mode gets "sta"; the mesh row keeps its own, which is what makes
        // psk2 unusable there.
        if (!nvram_get("wlan0_mode"))
            nvram_set("wlan0_mode", "sta");
        in_private_tmp([] {
            // The old file is put there on purpose: if a refusal left it in place, the daemon
            // could be started with settings that no longer hold.
            write_file("/tmp/wlan0_wpa_supplicant.conf", "stale", 0600);
            EXPECT_EQ(write_sta_config("wlan0", 0), -1);
            EXPECT_FALSE(f_exists("/tmp/wlan0_wpa_supplicant.conf"));
        });
    }
}

// The parts share their settings where they can: the TLS set loaded first serves both the modes
// check and the symlink check, and is replaced only for PEAP. Each in_private_tmp call begins
// without the directory, so what is found there was made by the call under test.
TEST(StationFile, ModesOfTheFileAndTheCertificates)
{
    load({{"wlan0_akm", "tls"}, {"wlan0_ssid", "corp"}, {"wlan0_tls8021xuser", "dave"},
          {"wlan0_tls8021xca", "CA PEM"}, {"wlan0_tls8021xpem", "USER PEM"}, {"wlan0_tls8021xprv", "KEY"},
          {"wlan0_tls8021xpasswd", "k#y\"pass"}});
    in_private_tmp([] {
        ASSERT_EQ(write_sta_config("wlan0", 0), 0);
        struct stat st;
        ASSERT_EQ(stat("/tmp/wlan0_wpa_supplicant.conf", &st), 0);
        // The mask drops the file type bits, which st_mode holds along with the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // lstat does not follow links, so a symlink that leads to a directory would fail the
        // S_ISDIR check.
        ASSERT_EQ(lstat("/tmp/wlan0", &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        for (const char *f : {"/tmp/wlan0/ca.pem", "/tmp/wlan0/user.pem", "/tmp/wlan0/user.prv"}) {
            ASSERT_EQ(stat(f, &st), 0) << f;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
        }
        std::string s;
        read_file("/tmp/wlan0/user.prv", s);
        // The key must arrive byte for byte, with no newline added.
        EXPECT_EQ(s, "KEY");
        read_file("/tmp/wlan0_wpa_supplicant.conf", s);
        EXPECT_TRUE(has_line(s, "\tprivate_key=\"/tmp/wlan0/user.prv\"")) << s;
        // The quote and '#' force the hex form here as well: 6b 23 79 22 is k#y" and the rest is
        // "pass".
        EXPECT_TRUE(has_line(s, "\tprivate_key_passwd=6b23792270617373")) << s;
        EXPECT_TRUE(has_line(s, "\teapol_flags=3")) << s;
    });
    // Someone else's link in place of the directory: nothing is written
    // through it, and the method that needs it is left out.
    in_private_tmp([] {
        mkdir("/tmp/elsewhere", 0755);
        ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/wlan0"), 0);
        // The return value is not looked at. What counts is that no key reached the link's target
        // and that the file, if there is one, has no TLS block pointing at it.
        write_sta_config("wlan0", 0);
        EXPECT_FALSE(f_exists("/tmp/elsewhere/user.prv"));
        std::string s;
        read_file("/tmp/wlan0_wpa_supplicant.conf", s);
        EXPECT_EQ(count_prefix(s, "\teap=TLS"), 0) << s;
    });
    // PEAP without a CA still makes the directory.
    load({{"wlan0_akm", "peap"}, {"wlan0_ssid", "corp"}, {"wlan0_peap8021xuser", "a"},
          {"wlan0_peap8021xpasswd", "b"}});
    in_private_tmp([] {
        ASSERT_EQ(write_sta_config("wlan0", 0), 0);
        struct stat st;
        ASSERT_EQ(lstat("/tmp/wlan0", &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_FALSE(f_exists("/tmp/wlan0/ca.pem"));
    });
    // An interface name that could leave /tmp is no interface.
    load({{"wlan0_akm", "disabled"}});
    // This call is made outside in_private_tmp, so the name has to be refused before any path is
    // built from it and written to.
    EXPECT_EQ(write_sta_config("../etc/x", 0), -1);
}

// Used on both sides of the login: as the station's setting and, through wpa_string, in the
// server's user file.
const char PASSWORD[] = "won\"der#land x";

// The certificate is made first because its text is itself a setting: write_sta_config has to turn
// it back into the ca.pem that the supplicant checks the server against. The child then generates
// the file, runs both daemons on it and reports by exit code: 2 for no namespaces, 1 for a failed
// check, 0 for success.
TEST(StationFile, PeapLoginWithOurFileOverAWiredLink)
{
    if (!f_exists("/usr/bin/openssl") || !f_exists("/usr/sbin/hostapd") || !f_exists("/usr/sbin/wpa_supplicant"))
        GTEST_SKIP() << "openssl, hostapd or wpa_supplicant missing";
    const std::string d = env.store.root;
    std::string key = d + "/server.key", cert = d + "/server.pem";
    ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.c_str(), "-out",
                   cert.c_str(), "-days", "2", "-subj", "/CN=auth.test"}),
              0);
    std::string ca;
    // An empty read must stop the test here, since the CA setting would otherwise be empty and the
    // login would no longer exercise it.
    ASSERT_GT(read_file(cert.c_str(), ca), 0);
    load({{"wlan0_akm", "peap 802.1x"}, {"wlan0_ssid", "corp"}, {"wlan0_peap8021xuser", "alice"},
          {"wlan0_peap8021xpasswd", PASSWORD}, {"wlan0_peap8021xca", ca.c_str()},
          {"wlan0_M8021xphase2", "auth=MSCHAPV2"}});

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // /tmp is covered as well as /run, because write_sta_config uses fixed names there. The
        // test directory must lie outside both, or the new mounts would hide the certificate and
        // key the parent has just made.
        if (unshare_as_root(CLONE_NEWNET | CLONE_NEWNS) < 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, nullptr) < 0 || mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) < 0)
            _exit(2);
        // The empty tmpfs hides the machine's LED entries from what runs in the child. A mount
        // needs an existing directory, hence the stat; a failure here does not end the test.
        if (struct stat st; stat("/sys/class/leds", &st) == 0)
            mount("tmpfs", "/sys/class/leds", "tmpfs", 0, nullptr);
        std::vector<pid_t> daemons;
        // The checks sit in a lambda so that a failed ASSERT_ leaves only the lambda, and the
        // daemons already started are still stopped below.
        auto body = [&]() {
            ASSERT_EQ(write_sta_config("wlan0", 0), 0);
            std::string sta;
            ASSERT_GT(read_file("/tmp/wlan0_wpa_supplicant.conf", sta), 0);
            ASSERT_TRUE(has_line(sta, "\tca_cert=\"/tmp/wlan0/ca.pem\"")) << sta;
            // A piece of the password in clear would mean that it was written in the quoted form
            // and not in hex.
            ASSERT_EQ(sta.find("der#land"), std::string::npos) << sta;
            // A wired port is not scanned for: the daemon wants ap_scan=0 there.
            size_t at = sta.find("ap_scan=1\n");
            ASSERT_NE(at, std::string::npos);
            // 10 is the length of "ap_scan=1" with its newline, and the new text is just as long,
            // so nothing else in the file moves.
            sta.replace(at, 10, "ap_scan=0\n");
            // The copy goes to the test directory, but its ca_cert line still names /tmp/wlan0.
            // That works because the daemons are started from this child and inherit its mount
            // namespace.
            write_file((d + "/sta.conf").c_str(), sta, 0600);

            ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}), 0);
            ASSERT_EQ(run({"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"}), 0);
            ASSERT_EQ(run({"ip", "link", "set", "veth0", "up"}), 0);
            ASSERT_EQ(run({"ip", "link", "set", "veth1", "up"}), 0);
            // The server's user file has no escapes: its hex form.
            write_file((d + "/users").c_str(),
                       "\"alice\" PEAP\n\"alice\" MSCHAPV2 " + wpa_string(PASSWORD) + " [2]\n", 0600);
            // With eap_server=1 hostapd answers the EAP exchange itself, so no RADIUS server is
            // needed. The logger lines send its messages to stdout, where the wait for
            // "authenticated" looks for them.
            write_file((d + "/auth.conf").c_str(),
                       "interface=veth0\ndriver=wired\nlogger_stdout=-1\nlogger_stdout_level=2\nieee8021x=1\n"
                       "eap_server=1\neap_user_file=" + d + "/users\nca_cert=" + cert + "\nserver_cert=" + cert +
                           "\nprivate_key=" + key + "\n",
                       0600);
            daemons.push_back(start({"/usr/sbin/hostapd", (d + "/auth.conf").c_str()}, d + "/auth.out"));
            // The authenticator has to be listening before the supplicant makes its first attempt.
            ASSERT_TRUE(wait_for(d + "/auth.out", "AP-ENABLED", 5000));
            daemons.push_back(start({"/usr/sbin/wpa_supplicant", "-Dwired", "-iveth1", "-c", (d + "/sta.conf").c_str()},
                                    d + "/sta.out"));
            // The inner MSCHAPv2 step checks the password the file carried.
            EXPECT_TRUE(wait_for(d + "/sta.out", "EAP-MSCHAPV2: Authentication succeeded", 10000));
            EXPECT_TRUE(wait_for(d + "/sta.out", "CTRL-EVENT-EAP-SUCCESS", 10000));
            EXPECT_TRUE(wait_for(d + "/auth.out", "IEEE 802.1X: authenticated", 5000));
        };
        body();
        // Entries that are not positive are skipped, since kill would take them for a process
        // group or for every process it may signal.
        for (pid_t p : daemons)
            if (p > 0)
                kill(p, SIGTERM);
        // The generated configuration and the user file are printed along with the logs: when the
        // login fails, the two forms of the password can be compared there.
        if (::testing::Test::HasFailure()) {
            for (const char *f : {"/auth.out", "/sta.out", "/sta.conf", "/users"}) {
                std::string s;
                read_file((d + f).c_str(), s);
                fprintf(stderr, "==== %s\n%s\n", f, s.c_str());
            }
        }
        // _exit ends the child without running the static destructors and exit handlers it
        // inherited from the parent, which the parent will run itself.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code means something only if the child ended by itself; a child killed by a signal
    // fails here.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "no namespaces";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
