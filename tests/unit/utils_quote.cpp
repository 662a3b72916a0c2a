// Every configuration language's quoting or check on one table of hostile
// values: what may stand in the file, and how.
#include "quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Passes one list of awkward values through every quoting and checking function, so each row shows
// side by side how the languages differ. Quoters return the text to be written, checkers answer 1
// or 0, and q folds a quoter's status and output into one string. Limits and null input that do
// not fit the table are checked after the loop.
const std::string long300(300, 'a'), long2000(2000, 'a');

// "-" where the language refuses the value.
std::string q(int (*fn)(const char *, std::string &), const char *v)
{
    std::string out = "-";
    // On refusal, anything the function may have written to out is dropped.
    return fn(v, out) == 0 ? out : "-";
}

TEST(Quote, HostileValuesInEveryLanguage)
{
    // A null in the pppd or inadyn column skips that check in the loop; the long results are
    // compared separately below.
    struct row {
        const char *value;
        const char *pppd;     // in single quotes
        int dnsmasq, snmp_word, snmp_line, mactelnetd, hostapd, wpa;
        const char *openvpn;
        int radvd, frr;
        const char *inadyn;
        int chilli, xl2tpd, bpalogin;
    };
    // A raw newline would start a new line in the configuration file. pppd's quoting can spell it
    // as \n, so it alone keeps such a value; the others refuse it. An empty value is fine between
    // quotes but refused by all the checkers.
    const row rows[] = {
        {"plain", "'plain'", 1, 1, 1, 1, 1, 1, "\"plain\"", 1, 1, "\"plain\"", 1, 1, 1},
        {"a b", "'a b'", 0, 0, 1, 1, 1, 1, "\"a b\"", 0, 0, "\"a b\"", 1, 1, 1},
        {"x\nplugin /tmp/e.so", "'x\\nplugin /tmp/e.so'", 0, 0, 0, 0, 0, 0, "-", 0, 0, "-", 0, 0, 0},
        {"cr\rx", "'cr\\rx'", 0, 0, 0, 0, 0, 0, "-", 0, 0, "-", 0, 0, 0},
        {"it's", "'it\\'s'", 0, 0, 1, 1, 1, 1, "\"it's\"", 0, 0, "\"it's\"", 1, 1, 1},
        {"say \"hi\"", "'say \"hi\"'", 0, 0, 1, 1, 1, 0, "\"say \\\"hi\\\"\"", 0, 0, "\"say \\\"hi\\\"\"", 0, 1, 1},
        {"a#b", "'a#b'", 0, 0, 1, 1, 1, 1, "\"a#b\"", 0, 0, "\"a#b\"", 0, 1, 1},
        {"a\\b", "'a\\\\b'", 0, 0, 1, 1, 1, 1, "\"a\\\\b\"", 0, 0, "\"a\\\\b\"", 0, 1, 1},
        {"t\tb\x01", "'t\\tb\\001'", 0, 0, 0, 0, 0, 0, "-", 0, 0, "-", 0, 0, 0},
        {"del\x7f", "'del\\177'", 0, 0, 0, 0, 0, 0, "-", 0, 0, "-", 0, 0, 0},
        {"a,b", "'a,b'", 0, 1, 1, 1, 1, 1, "\"a,b\"", 0, 1, "\"a,b\"", 1, 1, 1},
        {"x!y", "'x!y'", 1, 1, 1, 1, 1, 1, "\"x!y\"", 0, 0, "\"x!y\"", 1, 1, 1},
        {"-rw", "'-rw'", 1, 0, 1, 1, 1, 1, "\"-rw\"", 1, 1, "\"-rw\"", 1, 1, 1},
        {"2001:db8::1/64", "'2001:db8::1/64'", 1, 1, 1, 1, 1, 1, "\"2001:db8::1/64\"", 1, 1, "\"2001:db8::1/64\"", 1, 1, 1},
        {"Caf\xc3\xa9", "'Caf\xc3\xa9'", 0, 0, 1, 1, 1, 1, "\"Caf\xc3\xa9\"", 0, 0, "\"Caf\xc3\xa9\"", 1, 1, 1},
        {"", "''", 0, 0, 0, 0, 0, 0, "\"\"", 0, 0, "\"\"", 0, 0, 0},
        {"   ", "'   '", 0, 0, 0, 1, 1, 1, "\"   \"", 0, 0, "\"   \"", 1, 0, 1},
        {long300.c_str(), nullptr, 1, 0, 0, 0, 0, 0, "-", 0, 0, nullptr, 0, 0, 0},
        {long2000.c_str(), nullptr, 0, 0, 0, 0, 0, 0, "-", 0, 0, "-", 0, 0, 0},
    };
    for (const row &r : rows) {
        // PrintToString escapes control characters, so a failing row stays readable.
        SCOPED_TRACE(testing::PrintToString(std::string(r.value)));
        if (r.pppd) {
            // Only the quote character in use and the backslash need escaping: between single
            // quotes a double quote stays bare.
            EXPECT_EQ(pppd_quote(r.value, '\''), r.pppd);
        }
        EXPECT_EQ(dnsmasq_word_ok(r.value), r.dnsmasq);
        // With 1 the value must be a single word, with 0 it may fill the rest of the line: "a b"
        // and "-rw" pass only the second.
        EXPECT_EQ(snmpd_value_ok(r.value, 1), r.snmp_word);
        EXPECT_EQ(snmpd_value_ok(r.value, 0), r.snmp_line);
        EXPECT_EQ(mactelnetd_field_ok(r.value), r.mactelnetd);
        EXPECT_EQ(hostapd_value_ok(r.value, 63), r.hostapd);
        // Stricter than hostapd about double quotes, which it refuses.
        EXPECT_EQ(wpa_string_ok(r.value, 63), r.wpa);
        EXPECT_EQ(q(openvpn_quote, r.value), r.openvpn);
        EXPECT_EQ(radvd_word_ok(r.value), r.radvd);
        EXPECT_EQ(frr_word_ok(r.value), r.frr);
        if (r.inadyn) {
            EXPECT_EQ(q(inadyn_quote, r.value), r.inadyn);
        }
        EXPECT_EQ(chilli_value_ok(r.value), r.chilli);
        EXPECT_EQ(xl2tpd_value_ok(r.value), r.xl2tpd);
        EXPECT_EQ(bpalogin_value_ok(r.value), r.bpalogin);
    }
    EXPECT_EQ(xl2tpd_value_ok("user;comment"), 0) << "xl2tpd's comment sign";
    // A leading blank is refused although the row "a b" shows that an inner one passes.
    EXPECT_EQ(xl2tpd_value_ok(" user"), 0);
    // pppd keeps an over-long value one word (it cuts it when reading).
    EXPECT_EQ(pppd_quote(long2000.c_str(), '"'), "\"" + long2000 + "\"");
    // With double quotes as delimiter, the inner double quote now gets a backslash.
    EXPECT_EQ(pppd_quote("a\\b\"c", '"'), "\"a\\\\b\\\"c\"");
    // Null is quoted like an empty value.
    EXPECT_EQ(pppd_quote(nullptr, '"'), "\"\"");
    // 300 characters are still accepted here, while the table shows 2000 refused.
    EXPECT_EQ(q(inadyn_quote, long300.c_str()), "\"" + long300 + "\"");
    // The limit is inclusive: 32 bytes pass and 33 do not.
    EXPECT_EQ(hostapd_value_ok("0123456789abcdef0123456789abcdef", 32), 1);
    EXPECT_EQ(hostapd_value_ok("0123456789abcdef0123456789abcdefX", 32), 0) << "an SSID of 33 bytes";
    EXPECT_EQ(dnsmasq_word_ok(nullptr), 0);
}

} // namespace
