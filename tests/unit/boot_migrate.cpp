// Boot-time clean-up and migration of stored settings.
#include <gtest/gtest.h>

#include <map>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "nvram.h"
#include "service.h"
#include "boot/temp_store.h"

// Runs the boot's settings migration on prepared stores and checks what comes out. The Migrate
// tests start from an empty store, set nvram_ver and settings in older forms, call start_nvram and
// read the keys back. nvram_ver selects which conversions apply, while some clean-up happens even
// at version 13. The four list converters take text and return text, so the MigrateLists tests
// call them directly without the store.
std::string nvram_migrate_qos_macs(const char *text);
std::string nvram_migrate_qos_ips(const char *text);
std::string nvram_migrate_port_vlans(const char *text);
std::string nvram_migrate_wifi_words(const char *text);

static TempStore store;

class Migrate : public ::testing::Test {
  protected:
    void SetUp() override { nvram_clear(); }
};

TEST_F(Migrate, FromVersion12OnlyMovesTheLocalDns)
{
    // Only the last step is due from 12. port1vlans keeps its 18, a code that the port converter
    // would rewrite, and wifi_display stays unset, though a start from version 5 sets it.
    nvram_set("nvram_ver", "12");
    nvram_set("sv_localdns", "10.0.0.53");
    nvram_set("port1vlans", "1 18");
    start_nvram();
    EXPECT_STREQ(nvram_safe_get("nvram_ver"), "13");
    EXPECT_STREQ(nvram_safe_get("lan_dns"), "10.0.0.53");
    EXPECT_FALSE(nvram_exists("sv_localdns"));
    EXPECT_STREQ(nvram_safe_get("port1vlans"), "1 18");
    EXPECT_FALSE(nvram_exists("wifi_display"));
}

TEST_F(Migrate, FromVersion5EndsAt13WithPortVlansGone)
{
    // From 5 the older steps run too: the per-port list disappears, and vlans, portvlan_count and
    // wifi_display appear although the store never held them.
    nvram_set("nvram_ver", "5");
    nvram_set("port0vlans", "2 18");
    start_nvram();
    EXPECT_STREQ(nvram_safe_get("nvram_ver"), "13");
    EXPECT_FALSE(nvram_exists("port0vlans"));
    EXPECT_STREQ(nvram_safe_get("vlans"), "0");
    EXPECT_STREQ(nvram_safe_get("portvlan_count"), "16");
    EXPECT_STREQ(nvram_safe_get("wifi_display"), "wlan0");
}

TEST_F(Migrate, OldWirelessNamesBecomeWlan)
{
    nvram_set("nvram_ver", "4");
    // Key and value are both renamed here. A value is changed by whole words only, so path0 in
    // lan_ifnames below stays although it contains ath0.
    nvram_set("ath0_ssid", "ath0 ath1");
    nvram_set("bat_ath1_x", "1");
    nvram_set("lan_ifnames", "vlan1 ath0 path0");
    // The first record has three fields and is completed with 0>1>100; the second already has all
    // six, so only its interface name changes.
    nvram_set("bridgesif", "br0>ath0>63 br1>ath1.1>10>1>0>50");
    nvram_set("static_route", "10.0.0.0:255.0.0.0:1.2.3.4:1:ath0:");
    start_nvram();
    EXPECT_FALSE(nvram_exists("ath0_ssid"));
    EXPECT_STREQ(nvram_safe_get("wlan0_ssid"), "wlan0 wlan1");
    EXPECT_STREQ(nvram_safe_get("bat_wlan1_x"), "1");
    EXPECT_STREQ(nvram_safe_get("lan_ifnames"), "vlan1 wlan0 path0");
    EXPECT_STREQ(nvram_safe_get("bridgesif"), "br0>wlan0>63>0>1>100 br1>wlan1.1>10>1>0>50");
    EXPECT_STREQ(nvram_safe_get("static_route"), "10.0.0.0:255.0.0.0:1.2.3.4:1:wlan0:");
    EXPECT_STREQ(nvram_safe_get("block_multicast"), "1");
}

TEST_F(Migrate, RuntimeSettingsAndOldValueForms)
{
    // The store is already at 13, so the changes checked here do not depend on an older version
    // number.
    nvram_set("nvram_ver", "13");
    nvram_set("forward_port7", "x");
    nvram_set("wan_get_dns", "1.1.1.1");
    nvram_set("svqos_port2bw", "full");
    nvram_set("openvpn_lzo", "1");
    nvram_set("openvpncl_lzo", "0");
    nvram_set("wlan1_off", "1");
    start_nvram();
    EXPECT_FALSE(nvram_exists("forward_port7"));
    // nvram_safe_get also gives "" for an unset key; only this check shows that wan_get_dns was
    // emptied and not removed.
    EXPECT_TRUE(nvram_exists("wan_get_dns"));
    EXPECT_STREQ(nvram_safe_get("wan_get_dns"), "");
    EXPECT_STREQ(nvram_safe_get("svqos_port2bw"), "FULL");
    EXPECT_STREQ(nvram_safe_get("openvpn_lzo"), "adaptive");
    EXPECT_STREQ(nvram_safe_get("openvpncl_lzo"), "no");
    EXPECT_FALSE(nvram_exists("wlan1_off"));
    // Neither hopdwell nor filter_id was set above: the migration fills them in.
    EXPECT_STREQ(nvram_safe_get("hopdwell"), "1000");
    EXPECT_STREQ(nvram_safe_get("filter_id"), "1");
}

TEST_F(Migrate, QueueDisciplines)
{
    // pie, fq_codel and sfq are kept and the other names fall back to sfq. fq_codel_fast shows
    // that the whole name counts, not its beginning.
    struct {
        const char *in, *out;
    } cases[] = {{"cake", "sfq"}, {"codel", "sfq"}, {"fq_codel_fast", "sfq"}, {"pie", "pie"},
                 {"fq_codel", "fq_codel"}, {"sfq", "sfq"}, {"bogus", "sfq"}};
    for (const auto &c : cases) {
        nvram_set("nvram_ver", "13");
        nvram_set("svqos_aqd", c.in);
        start_nvram();
        EXPECT_STREQ(nvram_safe_get("svqos_aqd"), c.out) << c.in;
    }
}

TEST(MigrateLists, QosRecords)
{
    // A record is an address, a number, a word and three more numbers. The bb record is dropped
    // for its word hostapd, "cc 3 x 4" lacks two numbers and gets "0 0", and "dd 4 y 5 6" gets one
    // 0.
    EXPECT_EQ(nvram_migrate_qos_macs("aa 1 user 100 5 6 | bb 2 hostapd 1 2 3 | cc 3 x 4 | dd 4 y 5 6 |"),
              "aa 1 user 100 5 6 | cc 3 x 4 0 0 | dd 4 y 5 6 0 |");
    // pppd records are dropped as well; when none remains the result is empty, without a lone bar.
    EXPECT_EQ(nvram_migrate_qos_macs("aa 1 pppd 1 2 3 |"), "");
    // The first incomplete record ends the parse; the rest is kept as it is.
    EXPECT_EQ(nvram_migrate_qos_macs("aa 1 x 1 2 3 | bb 2"), "aa 1 x 1 2 3 | bb 2");
    // The empty record between the two bars ends the parse, so even the later hostapd record is
    // kept.
    EXPECT_EQ(nvram_migrate_qos_macs("aa 1 x 1 2 3 | | bb 2 y 1 2 3 | cc 3 hostapd 1 2 3 |"),
              "aa 1 x 1 2 3 | | bb 2 y 1 2 3 | cc 3 hostapd 1 2 3 |");
    EXPECT_EQ(nvram_migrate_qos_ips("| 1.2.3.4 1 2 3 4 |"), "| 1.2.3.4 1 2 3 4 |");
    EXPECT_EQ(nvram_migrate_qos_ips("1.2.3.4/32 1 2 3 4 | 5.6.7.8 1 2 | 9.9.9.9 1 2 3 |"),
              "1.2.3.4/32 1 2 3 4 | 5.6.7.8 1 2 0 0 | 9.9.9.9 1 2 3 0 |");
    EXPECT_EQ(nvram_migrate_qos_ips(""), "");
}

TEST(MigrateLists, PortVlanCodes)
{
    // 16, 22 and 31 are multiplied by 1000, but 18 to 21 change places: 18 gives 19000, 19 gives
    // 20000, 20 gives 21000 and 21 gives 18000. 1, 2 and 32 stay.
    EXPECT_EQ(nvram_migrate_port_vlans("1 2 16 18 19 20 21 22 31 32"),
              "1 2 16000 19000 20000 21000 18000 22000 31000 32");
}

TEST(MigrateLists, WifiWords)
{
    // A word changes only if it begins with ath and a digit follows; a suffix such as .2 is kept.
    EXPECT_EQ(nvram_migrate_wifi_words("ath0 xath1 ath ath1.2 athx"), "wlan0 xath1 ath wlan1.2 athx");
}

// Reads the store into a map, so that two states compare equal whatever order the store lists them
// in. The buffer holds name=value strings one after another, and the walk stops at an empty one.
// Only the first = splits, so a value may contain more of them.
static std::map<std::string, std::string> whole_store()
{
    std::map<std::string, std::string> out;
    std::string buf(nvram_size() + 2, '\0');
    nvram_getall(buf.data(), (int)buf.size());
    for (const char *p = buf.c_str(); *p; p += strlen(p) + 1) {
        const char *eq = strchr(p, '=');
        if (eq)
            out[std::string(p, eq - p)] = eq + 1;
    }
    return out;
}

// Whole stores through the boot's migration: each row's settings come out
// as stated (absent: "<unset>"), nothing is lost, and a second run changes
// nothing more.
TEST_F(Migrate, TableOfStoresLosesNothing)
{
    const char *unset = "<unset>";
    // in is stored before the run and out is checked after it. For version 4, ath0_wpa_psk gets a
    // new name but keeps the value "ath0 ath1", while lan_ifnames has its words rewritten.
    // ath0_ssid keeps its old name when wlan0_ssid already exists, so neither value is lost.
    struct row {
        const char *what;
        std::vector<std::pair<const char *, const char *>> in, out;
    } rows[] = {
        {"a stray | keeps every later QoS record",
         {{"nvram_ver", "13"}, {"svqos_macs", "aa 1 x 1 2 3 | | bb 2 y 1 2 3 |"},
          {"svqos_ips", "1.2.3.4 1 2 3 4 | | 5.6.7.8 1 2 3 4 |"}},
         {{"svqos_macs", "aa 1 x 1 2 3 | | bb 2 y 1 2 3 |"}, {"svqos_ips", "1.2.3.4 1 2 3 4 | | 5.6.7.8 1 2 3 4 |"}}},
        {"ath words inside secrets and scripts stay",
         {{"nvram_ver", "4"},
          {"pppoe_passwd", "ath0secret"},
          {"ath0_wpa_psk", "ath0 ath1"},
          {"rc_startup", "ifconfig ath0 up\nwl -i ath1 up"},
          {"openvpn_config", "dev ath0"},
          {"wan_hostname", "ath0secret"},
          {"lan_ifnames", "vlan1 ath0 ath1.2"}},
         {{"pppoe_passwd", "ath0secret"},
          {"ath0_wpa_psk", unset},
          {"wlan0_wpa_psk", "ath0 ath1"},
          {"rc_startup", "ifconfig ath0 up\nwl -i ath1 up"},
          {"openvpn_config", "dev ath0"},
          {"wan_hostname", "ath0secret"},
          {"lan_ifnames", "vlan1 wlan0 wlan1.2"}}},
        {"an existing target is never overwritten",
         {{"nvram_ver", "4"}, {"ath0_ssid", "old"}, {"wlan0_ssid", "current"}, {"ath1_ssid", "moves"}},
         {{"ath0_ssid", "old"}, {"wlan0_ssid", "current"}, {"ath1_ssid", unset}, {"wlan1_ssid", "moves"}}},
        {"a garbage nvram_ver is taken as current",
         {{"nvram_ver", "x7"}, {"port0vlans", "1 2 18"}, {"sv_localdns", "10.0.0.53"}, {"lan_dns", "1.1.1.1"}},
         {{"nvram_ver", "13"}, {"port0vlans", "1 2 18"}, {"sv_localdns", "10.0.0.53"}, {"lan_dns", "1.1.1.1"},
          {"portvlan_count", unset}}},
        {"an absent sv_localdns leaves lan_dns",
         {{"nvram_ver", "12"}, {"lan_dns", "192.168.1.53"}},
         {{"nvram_ver", "13"}, {"lan_dns", "192.168.1.53"}, {"sv_localdns", unset}}},
    };
    for (const row &r : rows) {
        // SetUp runs once for the whole table, so each row has to empty the store itself.
        nvram_clear();
        for (const auto &[k, v] : r.in)
            nvram_set(k, v);
        start_nvram();
        for (const auto &[k, v] : r.out) {
            // This compares pointers, not text: a row has to use the variable unset itself to say
            // that a key must be absent.
            if (v == unset)
                EXPECT_FALSE(nvram_exists(k)) << r.what << ": " << k << "=" << nvram_safe_get(k);
            else
                EXPECT_STREQ(nvram_safe_get(k), v) << r.what << ": " << k;
        }
        // Taken after the first run, because the second has to leave exactly this state, including
        // keys that the row does not name.
        auto once = whole_store();
        start_nvram();
        EXPECT_EQ(whole_store(), once) << r.what << ": a second run changed the store";
    }
}
