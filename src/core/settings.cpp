// Typed reading of settings: every number, port, switch, address and name
// the product takes from the store passes one of these getters, so a bad
// value falls back to its default with one log line naming the setting
// instead of reaching a rule, a route or a daemon's command line.
#include "settings.h"

#include "nvram.h"
#include "utils.h"

#include <cstring>
#include <string_view>
#include <vector>

// Reads a setting, lets a parser judge its text and hands back either the accepted value or the
// caller's default. Single values go through checked; lists go through setting_entries, which cuts
// the setting into words, has parse_entry split each word into fields and parse_field test each
// non-empty field against its row. Both paths report bad text to setting_log_bad, which uses two
// pieces of shared state: this tag and the list of reports already made.
static const char *log_tag = "service";
// Key, kind and value of every report, compared whole: a value holding line
// breaks must not match a part of another report and hide it.
static std::vector<std::string> reported;

// Keeps the pointer, not a copy, so the text must live as long as anything may be logged.
void settings_log_tag(const char *tag) { log_tag = tag ? tag : "service"; }

// After this, bad values that were already reported are logged once more when they are next read.
void setting_log_reset(void) { reported.clear(); }

// A null entry means the whole setting is bad, otherwise entry is the one list element that was
// skipped. The same key with the same text is reported once, while a new bad value under that key
// gets its own line.
void setting_log_bad(const char *key, const char *entry)
{
    // No key holds a NUL byte: key, NUL, kind, NUL, value is unambiguous.
    std::string id = key;
    id += '\0';
    // The kind keeps a bad list entry apart from a bad whole value with the same text.
    id += entry ? 'e' : 'v';
    id += '\0';
    id += entry ? entry : nvram_safe_get(key);
    for (const std::string &r : reported)
        if (r == id)
            return;
    reported.push_back(id);
    if (entry) {
        // shown without control characters or quotes, so the line stays one line
        std::string shown;
        // At most 60 characters are shown. Bytes outside printable ASCII become '?' whether char
        // is signed or not, and a"b appears as a?b.
        for (const char *p = entry; *p && shown.size() < 60; p++)
            shown += (*p >= ' ' && *p < 0x7f && *p != '"') ? *p : '?';
        yl_loginfo(log_tag, "malformed entry of %s skipped: \"%s\"", key, shown.c_str());
    } else {
        yl_loginfo(log_tag, "malformed setting %s ignored", key);
    }
}

// The stored text when ok accepts it; nullptr when unset; nullptr and
// logged when bad.
template <class Ok> static const char *checked(const char *key, Ok ok)
{
    // An empty value counts as unset, so it leads to the default without a log line.
    const char *v = nvram_safe_get(key);
    if (!*v)
        return nullptr;
    if (!ok(v)) {
        setting_log_bad(key, nullptr);
        return nullptr;
    }
    return v;
}

int64_t setting_num(const char *key, int64_t min, int64_t max, int64_t def)
{
    // Preset to the default, which stands when the setting is unset or refused. This relies on the
    // parser leaving n alone when it fails; the port and switch getters work the same way.
    int64_t n = def;
    checked(key, [&](const char *v) { return parse_int(v, min, max, &n) == 0; });
    return n;
}

// The cast loses nothing: an accepted number lies between two int bounds, and the default is an
// int.
int setting_int(const char *key, int min, int max, int def) { return int(setting_num(key, min, max, def)); }

int setting_port(const char *key, int def)
{
    int p = def;
    checked(key, [&](const char *v) { return parse_port(v, &p) == 0; });
    return p;
}

int setting_bool(const char *key, int def)
{
    int b = def;
    checked(key, [&](const char *v) { return parse_bool(v, &b) == 0; });
    return b;
}

// Returns the stored text rather than a converted number, so the digits reach the caller as they
// were written.
const char *setting_decimal(const char *key, double min, double max, const char *def)
{
    const char *v = checked(key, [&](const char *s) { return parse_decimal(s, min, max, nullptr) == 0; });
    return v ? v : def;
}

// The test argument is an expression over s, the name of the lambda's parameter; renaming that
// parameter breaks every use below.
#define TEXT_GETTER(name, test)                                    \
    const char *name(const char *key, const char *def)             \
    {                                                              \
        const char *v = checked(key, [](const char *s) { return test; }); \
        return v ? v : def;                                        \
    }
TEXT_GETTER(setting_ipv4, parse_ipv4(s, nullptr) == 0)
TEXT_GETTER(setting_ipv6, parse_ipv6(s, nullptr) == 0)
TEXT_GETTER(setting_netmask, parse_netmask(s, nullptr) == 0)
TEXT_GETTER(setting_cidr4, parse_cidr4(s, 1, nullptr, nullptr) == 0)
TEXT_GETTER(setting_mac, parse_mac(s, nullptr) == 0)
TEXT_GETTER(setting_ifname, parse_ifname(s) == 0)
TEXT_GETTER(setting_hostname, parse_hostname(s) == 0)
TEXT_GETTER(setting_domain, parse_domain(s) == 0)
TEXT_GETTER(setting_word, parse_word(s) == 0)
#undef TEXT_GETTER

const char *setting_choice(const char *key, const char *const *words, const char *def)
{
    const char *v = checked(key, [&](const char *s) { return parse_choice(s, words, nullptr) == 0; });
    return v ? v : def;
}

// Fills out only after the field has passed. The text is always kept; num and num2 stay 0 for
// types that yield no number, such as FT_WORD, FT_MAC and FT_DECIMAL.
static int parse_field(const std::string &f, const entry_field &row, entry_value &out)
{
    const char *s = f.c_str();
    int64_t n = 0, n2 = 0;
    int a = 0, b = 0;
    switch (row.type) {
    // Plain text is taken unchecked, so whoever uses such a field has to deal with any character
    // in it.
    case FT_TEXT:
        break;
    case FT_WORD:
        if (parse_word(s) < 0)
            return -1;
        break;
    case FT_UINT:
        // A row with a negative minimum refuses every value, whatever the text is.
        if (row.min < 0 || parse_int(s, row.min, row.max, &n) < 0)
            return -1;
        break;
    case FT_INT:
        if (parse_int(s, row.min, row.max, &n) < 0)
            return -1;
        break;
    case FT_PORT:
        if (parse_port(s, &a) < 0)
            return -1;
        n = a;
        break;
    case FT_PORTRANGE:
        if (parse_portrange(s, &a, &b) < 0)
            return -1;
        // The one type that uses both numbers: the two ends of the range.
        n = a, n2 = b;
        break;
    case FT_BOOL:
        if (parse_bool(s, &a) < 0)
            return -1;
        n = a;
        break;
    case FT_IPV4:
        if (parse_ipv4(s, nullptr) < 0)
            return -1;
        break;
    case FT_IPV6:
        if (parse_ipv6(s, nullptr) < 0)
            return -1;
        break;
    case FT_CIDR4:
        if (parse_cidr4(s, 1, nullptr, &a) < 0)
            return -1;
        n = a;
        break;
    case FT_NETMASK:
        if (parse_netmask(s, &a) < 0)
            return -1;
        n = a;
        break;
    case FT_MAC:
        if (parse_mac(s, nullptr) < 0)
            return -1;
        break;
    case FT_IFNAME:
        if (parse_ifname(s) < 0)
            return -1;
        break;
    case FT_HOST:
        if (parse_hostname(s) < 0)
            return -1;
        break;
    case FT_DOMAIN:
        if (parse_domain(s) < 0)
            return -1;
        break;
    case FT_CHOICE:
        if (parse_choice(s, row.words, &a) < 0)
            return -1;
        n = a;
        break;
    case FT_DECIMAL:
        if (parse_decimal(s, double(row.min), double(row.max), nullptr) < 0)
            return -1;
        break;
    }
    out.text = f;
    out.num = n;
    out.num2 = n2;
    return 0;
}

// Empty fields are kept, so positions stay fixed: "a>b>>c" split at ">" gives a, b, an empty field
// and c. The result holds one more field than there are separators, and a null or empty entry
// gives a single empty field.
std::vector<std::string> entry_fields(const char *entry, const char *seps)
{
    std::vector<std::string> out(1);
    for (const char *p = entry ? entry : ""; *p; p++) {
        if (strchr(seps, *p))
            out.emplace_back();
        else
            out.back() += *p;
    }
    return out;
}

int parse_entry(const char *entry, const char *seps, const entry_field *fields, int nfields,
                std::vector<entry_value> &out, bool extra_ok)
{
    if (!entry)
        return -1;
    std::vector<std::string> parts = entry_fields(entry, seps);
    if (int(parts.size()) > nfields && !extra_ok)
        return -1;
    std::vector<entry_value> vals(static_cast<size_t>(nfields));
    for (int i = 0; i < nfields; i++) {
        const entry_field &row = fields[i];
        // A missing or empty optional field keeps its default entry_value. A required text field
        // may be empty but must be there: with a word row and a required text row split at ">",
        // "a>" passes and "a" fails.
        if (i >= int(parts.size()) || parts[size_t(i)].empty()) {
            if (!row.optional && !(row.type == FT_TEXT && i < int(parts.size())))
                return -1;
            continue;
        }
        if (parse_field(parts[size_t(i)], row, vals[size_t(i)]) < 0)
            return -1;
    }
    // Assigned only when the whole entry has passed, so a failure leaves the caller's vector as it
    // was.
    out = std::move(vals);
    return 0;
}

std::vector<std::vector<entry_value>> setting_entries(const char *key, const char *seps,
                                                       const entry_field *fields, int nfields,
                                                       size_t maxlen, bool extra_ok)
{
    std::vector<std::vector<entry_value>> all;
    std::string word;
    foreach (word, nvram_safe_get(key), next) {
        std::vector<entry_value> vals;
        // The length limit is tested first, so an overlong word is never split. A bad word costs
        // only itself, and positions in the result can therefore differ from those in the setting.
        if (word.size() > maxlen || parse_entry(word.c_str(), seps, fields, nfields, vals, extra_ok) < 0) {
            setting_log_bad(key, word.c_str());
            continue;
        }
        all.push_back(std::move(vals));
    }
    return all;
}

std::vector<std::string> terminated_entries(const char *text, char term)
{
    std::vector<std::string> out;
    std::string_view s = text ? text : "";
    size_t pos = 0, end;
    // An entry counts only once its terminator is found: "a;b;c" with ';' gives a and b, without
    // the c. Two terminators in a row give an empty entry.
    while ((end = s.find(term, pos)) != std::string_view::npos) {
        out.emplace_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

std::vector<std::string> entry_words(const std::string &entry)
{
    std::vector<std::string> w;
    std::string word;
    foreach (word, entry.c_str(), next)
        w.push_back(word);
    return w;
}
