// The steering daemon's configuration: the exact text of the defaults,
// settings into members, and SSIDs with quotes, backslashes, '%' and
// control bytes read back exactly by a real JSON parser (jq).
#include "wireless_support.h"

#include <string>
#include <vector>

using namespace wifitest;

namespace {

// Checks the daemon configuration text in two ways. One test compares the whole text for the
// defaults, so spacing and key order count too. The other passes the text through jq and compares
// what a parser reads, so there only the meaning counts. Both build the SSID list with
// usteer_add_ssid before usteer_config_text turns it into text.
Env env("wireless_usteer");

// jq's compact output of filter on the text.
std::string jq(const std::string &text, const char *filter)
{
    std::string in = env.store.root + "/usteer.json", out = env.store.root + "/jq.out";
    write_file(in.c_str(), text);
    // With -c each result is one line ending in a newline, which is why the expected strings end
    // in \n.
    const char *argv[] = {"jq", "-c", filter, in.c_str(), nullptr};
    std::string redir = ">" + out;
    int status = _evalpid(argv, redir.c_str(), 10, nullptr);
    std::string s;
    read_file(out.c_str(), s);
    // The prefix makes a failed run differ from every expected value, so text jq rejects shows up
    // as a mismatch.
    return status == 0 ? s : "jq failed: " + s;
}

TEST(Usteer, DefaultsGiveTheExactText)
{
    load({});
    std::vector<std::string> list;
    usteer_add_ssid(list, "home");
    // Uneven spacing, as in [ "home"], and the space after the last brace are part of the
    // comparison.
    EXPECT_EQ(usteer_config_text(list),
              "{\"syslog\": true,\"debug_level\": 1,\"ipv6\": false,\"local_mode\": false,\"sta_block_timeout\": "
              "30000,\"local_sta_timeout\": 120000,\"local_sta_update\": 1000,\"max_neighbor_reports\": 6,"
              "\"max_retry_band\": 6,\"seen_policy_timeout\": 30000,\"measurement_report_timeout\": 120000,"
              "\"load_balancing_threshold\": 0,\"band_steering_threshold\": 0,\"remote_update_interval\": 1000,"
              "\"remote_node_timeout\": 50,\"assoc_steering\": false,\"min_connect_snr\": 0,\"min_snr\": 15,"
              "\"min_snr_kick_delay\": 5000,\"steer_reject_timeout\": 60000,\"roam_process_timeout\": 5000,"
              "\"roam_scan_snr\": 20,\"roam_scan_tries\": 6,\"roam_scan_timeout\": 60000,\"roam_scan_interval\": "
              "15000,\"roam_trigger_snr\": 15,\"roam_trigger_interval\": 180000,\"roam_kick_delay\": 100,"
              "\"signal_diff_threshold\": 12,\"initial_connect_delay\": 0,\"load_kick_enabled\": false,"
              "\"load_kick_threshold\": 75,\"load_kick_delay\": 10000,\"load_kick_min_clients\": 10,"
              "\"load_kick_reason_code\": 5,\"band_steering_interval\": 120000,\"band_steering_min_snr\": 20,"
              "\"link_measurement_interval\": 30000,\"budget_5ghz\": 5,\"prefer_5ghz\": false,\"prefer_he\": false,"
              "\"interfaces\": [ \"br0\" ],\"ssid_list\": [ \"home\"],\"event_log_types\": [\"auth_req_deny\","
              "\"assoc_req_deny\",\"load_kick_client\",\"signal_kick\" ] } ");
}

TEST(Usteer, SettingsAndSsidsReadBackByAJsonParser)
{
    load({{"usteer_debug_level", "3"}, {"usteer_ipv6", "1"}, {"usteer_prefer_5ghz", "7"},
          {"usteer_min_snr", "-5"}, {"usteer_budget_5ghz", "lots"}});
    std::vector<std::string> list;
    // The last entry repeats the first, to exercise duplicates.
    for (const char *ssid : {"say \"hi\"", "back\\slash", "100% %s %n", "tab\tline\nend", "Caf\xc3\xa9", "say \"hi\""})
        usteer_add_ssid(list, ssid);
    // Six were added and five remain. ASSERT ends the test here, since the indexes below rely on
    // this count.
    ASSERT_EQ(list.size(), 5u);
    std::string text = usteer_config_text(list);
    // jq escapes its output again, so this also shows that the first copy kept its place.
    EXPECT_EQ(jq(text, ".ssid_list"),
              "[\"say \\\"hi\\\"\",\"back\\\\slash\",\"100% %s %n\",\"tab\\tline\\nend\",\"Caf\xc3\xa9\"]\n");
    // Decoded, byte for byte (code points of the UTF-8 text).
    EXPECT_EQ(jq(text, ".ssid_list[0] | explode"), "[115,97,121,32,34,104,105,34]\n");
    // 92 appears once: the backslash doubled in the JSON decodes to a single one.
    EXPECT_EQ(jq(text, ".ssid_list[1] | explode"), "[98,97,99,107,92,115,108,97,115,104]\n");
    EXPECT_EQ(jq(text, ".ssid_list[3] | explode"), "[116,97,98,9,108,105,110,101,10,101,110,100]\n");
    // The two bytes c3 a9 decode to one code point, 233.
    EXPECT_EQ(jq(text, ".ssid_list[4] | explode"), "[67,97,102,233]\n");
    // IPv6 only with IPv6 on; a flag is any value but 0; a bad number
    // keeps its default.
    EXPECT_EQ(jq(text, "[.syslog,.debug_level,.ipv6,.prefer_5ghz,.min_snr,.budget_5ghz,.interfaces,"
                       "(.event_log_types|length)]"),
              "[true,3,false,true,-5,5,[\"br0\"],4]\n");
    // usteer_ipv6 has been 1 since the load above; this setting alone turns the result to true,
    // without another load.
    nvram_set("ipv6_enable", "1");
    EXPECT_EQ(jq(usteer_config_text(list), ".ipv6"), "true\n");
    // An empty list must still write the key, as jq would print null for a missing one.
    EXPECT_EQ(jq(usteer_config_text({}), ".ssid_list"), "[]\n");
}

} // namespace
