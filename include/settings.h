// Typed getters of settings: the one way the product reads a number, port,
// switch, address or name from the store. Each returns the value when it
// parses and is in range; the caller's default when the setting is unset
// (empty) or bad. A bad value is logged once per process and value:
//   "<tag>: malformed setting <key> ignored"
// Free-text settings the user owns (scripts, raw options) are read as text.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "parse.h"

// The tag of the log lines of this process (default "service"; the
// firewall uses "firewall").
void settings_log_tag(const char *tag);
// Reports a bad setting (entry null) or a skipped entry of a list setting
// ("malformed entry of <key> skipped: \"<entry shown safely>\""), once per
// process and value.
void setting_log_bad(const char *key, const char *entry_or_null);
// Forget what was reported (a new build of the same process reports again).
void setting_log_reset(void);

int64_t setting_num(const char *key, int64_t min, int64_t max, int64_t def);
int setting_int(const char *key, int min, int max, int def);
int setting_port(const char *key, int def);
int setting_bool(const char *key, int def);
// A decimal fraction (parse_decimal) as the stored text, else def.
const char *setting_decimal(const char *key, double min, double max, const char *def);
// Texts: the stored value when it is valid, else def (which may be null
// or ""). The pointer is the store's (valid until the key changes) or def.
const char *setting_ipv4(const char *key, const char *def);
const char *setting_ipv6(const char *key, const char *def);
const char *setting_netmask(const char *key, const char *def);
const char *setting_cidr4(const char *key, const char *def); // bare address allowed
const char *setting_mac(const char *key, const char *def);
const char *setting_ifname(const char *key, const char *def);
const char *setting_hostname(const char *key, const char *def);
const char *setting_domain(const char *key, const char *def);
const char *setting_word(const char *key, const char *def);
// One of words (null-terminated); def when unset or not one of them.
const char *setting_choice(const char *key, const char *const *words, const char *def);

// ---- Packed list entries ("a:b:c d:e:f") ------------------------------------
enum field_type {
    FT_TEXT,      // anything (may be empty)
    FT_WORD,      // parse_word
    FT_UINT,      // min..max
    FT_INT,       // min..max, may be negative
    FT_PORT,      // 1..65535
    FT_PORTRANGE, // "a-b", "a:b" or "a"
    FT_BOOL,      // 0/1
    FT_IPV4,
    FT_IPV6,
    FT_CIDR4,     // bare address allowed
    FT_NETMASK,
    FT_MAC,
    FT_IFNAME,
    FT_HOST,
    FT_DOMAIN,
    FT_CHOICE,    // one of words
    FT_DECIMAL,   // parse_decimal, min..max
};
struct entry_field {
    field_type type;
    int64_t min = 0, max = 0;
    bool optional = false;           // may be empty (or absent when last)
    const char *const *words = nullptr; // FT_CHOICE
};
struct entry_value {
    std::string text; // the field as written
    int64_t num = 0;  // numbers, ports, booleans, choice index; first port of a range
    int64_t num2 = 0; // last port of a range
};
// The fields of entry split at any of seps: "a:b:" gives "a", "b" and "";
// a null or empty entry gives one empty field.
std::vector<std::string> entry_fields(const char *entry, const char *seps);
// Split entry at any of seps and check each field against its row: 0 and
// out filled (one value per row), -1 (out untouched) when a field is bad,
// a required field is missing, or there are more fields than rows and
// extra_ok is false.
int parse_entry(const char *entry, const char *seps, const entry_field *fields, int nfields,
                std::vector<entry_value> &out, bool extra_ok = false);
// The entries of a list where each entry ends with term ("a b|c d|"):
// text after the last term is no entry.
std::vector<std::string> terminated_entries(const char *text, char term);
// The blank-separated words of an entry.
std::vector<std::string> entry_words(const std::string &entry);
// Every blank-separated entry of the setting key that parses; a bad one,
// or one longer than maxlen, is left out with the one log line.
std::vector<std::vector<entry_value>> setting_entries(const char *key, const char *seps,
                                                       const entry_field *fields, int nfields,
                                                       size_t maxlen = 255, bool extra_ok = false);
