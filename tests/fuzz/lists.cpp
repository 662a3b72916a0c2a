// Lists and packed entries of settings: blank-separated words, fields split
// at any of a set of characters, '|'-ended entries, and the typed field
// tables of setting_entries. Every split must agree with a plain one over
// the same bytes, and every value a field table accepts must be what its
// row's parser accepts.
#include "fuzz.h"
#include "nvram.h"
#include "settings.h"
#include "utils.h"

namespace {

// Split at any byte of seps, empty fields kept.
std::vector<std::string> split_all(const std::string &s, const std::string &seps)
{
    // Starting with one empty field makes n separators give n + 1 fields: "a>>b" at '>' becomes
    // "a", "" and "b", and an empty text is one empty field. Callers rely on the result never
    // being empty.
    std::vector<std::string> out(1);
    for (char c : s) {
        if (seps.find(c) != std::string::npos)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// Compares the foreach_first and foreach_last walk with the plain split. Empty fields are dropped
// from the reference, so "a  b" at a blank is two words.
void check_words(const std::string &list, std::string seps)
{
    // The walk receives a C string and sees nothing after a NUL, so the reference must use the
    // same shortened set.
    if (seps.find('\0') != std::string::npos)
        seps.resize(seps.find('\0'));
    // An empty set stands for a blank. Only the reference uses eff; the walk is given the empty
    // string itself, so its own default is what gets tested.
    std::string eff = seps.empty() ? " " : seps;
    std::vector<std::string> want;
    for (const std::string &w : split_all(list, eff))
        if (!w.empty())
            want.push_back(w);
    std::vector<std::string> got;
    std::string w;
    // An empty w ends the walk, and next carries the position from one call to the other.
    for (const char *next = foreach_first(list.c_str(), w, seps.c_str()); !w.empty();
         next = foreach_last(next, w, seps.c_str())) {
        // A list of n bytes cannot hold more than n words, so a walk that stops advancing aborts
        // here and does not fill memory.
        FUZZ_CHECK(got.size() <= list.size(), "the walk of \"%s\" does not end", fuzz::shown(list).c_str());
        got.push_back(w);
    }
    FUZZ_CHECK(got == want, "words of \"%s\" at \"%s\": %zu, expected %zu", fuzz::shown(list).c_str(),
               fuzz::shown(seps).c_str(), got.size(), want.size());
    // entry_words takes no separators and splits at blanks, so it is comparable only in that case.
    if (eff == " ")
        FUZZ_CHECK(entry_words(list) == want, "entry_words of \"%s\"", fuzz::shown(list).c_str());
}

void check_fields(const std::string &entry, const std::string &seps)
{
    std::vector<std::string> parts = split_all(entry, seps);
    std::string buf = "untouched";
    // The index runs from one below the first field to beyond the last, where null is required.
    // Empty fields count, so field 1 of "a>>b" is an empty string and not null.
    for (int n = -1; n <= int(parts.size()) + 1; n++) {
        const char *f = getentrybyidx_d(buf, entry.c_str(), n, seps.c_str());
        if (n < 0 || n >= int(parts.size()))
            FUZZ_CHECK(!f, "field %d of \"%s\" past the end", n, fuzz::shown(entry).c_str());
        else
            FUZZ_CHECK(f && f == parts[size_t(n)], "field %d of \"%s\"", n, fuzz::shown(entry).c_str());
    }
    // getentrybyidx has no separator argument; its result is compared only when the set is the
    // same as this one.
    if (seps == "><:,") {
        const char *f = getentrybyidx(buf, entry.c_str(), 0);
        FUZZ_CHECK(f && f == parts[0], "getentrybyidx of \"%s\"", fuzz::shown(entry).c_str());
    }
}

// Here empty entries do count: "a||b" ended by '|' gives "a" and "", and the unfinished "b" is
// left out. An empty text gives no entries.
void check_terminated(const std::string &text, char term)
{
    std::vector<std::string> got = terminated_entries(text.c_str(), term);
    std::vector<std::string> all = split_all(text, std::string(1, term));
    all.pop_back(); // text after the last terminator is no entry
    FUZZ_CHECK(got == all, "entries of \"%s\" ended by '%c'", fuzz::shown(text).c_str(), term);
}

const char *const WORDS[] = {"tcp", "udp", "both", nullptr};

// A field row per byte: type, bounds and whether it may be empty.
entry_field row_of(unsigned char b)
{
    // The type comes from the whole byte, while bit 4 makes the field optional and bits 5 and 6
    // choose the bounds. The modulo keeps the type between 0 and FT_DECIMAL; a type added after
    // that one needs this limit raised and a case in field_ok.
    entry_field r{field_type(b % (FT_DECIMAL + 1))};
    r.optional = b & 0x10;
    // The two tables are read as pairs: 0..0, 1..255, -5..5 and 0..INT64_MAX. The byte 0x50, for
    // example, makes an optional field with bounds -5..5.
    static const int64_t mins[] = {0, 1, -5, 0}, maxs[] = {0, 255, 5, INT64_MAX};
    r.min = mins[(b >> 5) & 3];
    r.max = maxs[(b >> 5) & 3];
    if (r.type == FT_CHOICE)
        r.words = WORDS;
    return r;
}

// Says whether the row's own parser takes v and, for types that carry a number, whether got holds
// the same one. A port range fills both num and num2, a prefix or mask gives its bit count, and a
// choice gives its index in WORDS.
bool field_ok(const std::string &v, const entry_field &r, const entry_value &got)
{
    const char *s = v.c_str();
    int a, b;
    int64_t n;
    switch (r.type) {
    case FT_TEXT:
        return true;
    case FT_WORD:
        return parse_word(s) == 0;
    case FT_UINT:
        // An unsigned row with a negative lower bound accepts nothing, even digits within its
        // bounds.
        return r.min >= 0 && parse_int(s, r.min, r.max, &n) == 0 && n == got.num;
    case FT_INT:
        return parse_int(s, r.min, r.max, &n) == 0 && n == got.num;
    case FT_PORT:
        return parse_port(s, &a) == 0 && a == got.num;
    case FT_PORTRANGE:
        return parse_portrange(s, &a, &b) == 0 && a == got.num && b == got.num2;
    case FT_BOOL:
        return parse_bool(s, &a) == 0 && a == got.num;
    case FT_IPV4:
        return parse_ipv4(s, nullptr) == 0;
    case FT_IPV6:
        return parse_ipv6(s, nullptr) == 0;
    case FT_CIDR4:
        return parse_cidr4(s, 1, nullptr, &a) == 0 && a == got.num;
    case FT_NETMASK:
        return parse_netmask(s, &a) == 0 && a == got.num;
    case FT_MAC:
        return parse_mac(s, nullptr) == 0;
    case FT_IFNAME:
        return parse_ifname(s) == 0;
    case FT_HOST:
        return parse_hostname(s) == 0;
    case FT_DOMAIN:
        return parse_domain(s) == 0;
    case FT_CHOICE:
        return parse_choice(s, WORDS, &a) == 0 && a == got.num;
    case FT_DECIMAL:
        return parse_decimal(s, double(r.min), double(r.max), nullptr) == 0;
    }
    return false;
}

void check_entry(const std::string &entry, const std::string &seps, const std::vector<entry_field> &rows,
                 bool extra_ok)
{
    std::vector<std::string> parts = split_all(entry, seps);
    // One marked element lets a refusal show that neither the size nor the content of the vector
    // was touched.
    std::vector<entry_value> out(1);
    out[0].text = "untouched";
    int rc = parse_entry(entry.c_str(), seps.c_str(), rows.data(), int(rows.size()), out, extra_ok);
    if (rc < 0) {
        FUZZ_CHECK(out.size() == 1 && out[0].text == "untouched", "output written on failure");
        // Refused: a field of the plain split must be the reason.
        bool reason = parts.size() > rows.size() && !extra_ok;
        for (size_t i = 0; i < rows.size() && !reason; i++) {
            // An empty field is a reason to refuse unless the row is optional or of type FT_TEXT.
            // The exception for text needs the field to be present: with two FT_TEXT rows at '>',
            // "a>" is complete and "a" is not.
            if (i >= parts.size() || parts[i].empty())
                reason = !rows[i].optional && !(rows[i].type == FT_TEXT && i < parts.size());
            else
                reason = !field_ok(parts[i], rows[i], entry_value());
        }
        FUZZ_CHECK(reason, "\"%s\" refused without a bad field", fuzz::shown(entry).c_str());
        return;
    }
    // There is one value for each row even when the entry has fewer fields, so the loop below can
    // index out by row.
    FUZZ_CHECK(out.size() == rows.size(), "%zu values for %zu rows", out.size(), rows.size());
    FUZZ_CHECK(parts.size() <= rows.size() || extra_ok, "extra fields of \"%s\" taken", fuzz::shown(entry).c_str());
    for (size_t i = 0; i < rows.size(); i++) {
        // A field that is missing and one that is present but empty both come back as empty text.
        if (i >= parts.size() || parts[i].empty()) {
            FUZZ_CHECK(out[i].text.empty(), "an absent field %zu has text", i);
            FUZZ_CHECK(rows[i].optional || (rows[i].type == FT_TEXT && i < parts.size()),
                       "required field %zu of \"%s\" missing", i, fuzz::shown(entry).c_str());
            continue;
        }
        FUZZ_CHECK(out[i].text == parts[i], "field %zu of \"%s\"", i, fuzz::shown(entry).c_str());
        FUZZ_CHECK(field_ok(parts[i], rows[i], out[i]), "field %zu \"%s\" of type %d taken", i,
                   fuzz::shown(parts[i]).c_str(), int(rows[i].type));
        for (char c : seps)
            FUZZ_CHECK(out[i].text.find(c) == std::string::npos, "a separator inside field %zu", i);
    }
}

// The same rows over a setting: each blank-separated entry that parses,
// in order; the rest left out.
void check_setting(const std::string &value, const std::string &seps, const std::vector<entry_field> &rows)
{
    // If the store refuses the value there is no setting to read back and compare.
    if (nvram_set("fuzz_list", value.c_str()) < 0)
        return;
    // The last argument, 64, is the longest entry taken; it has to match the w.size() test in the
    // reference loop below.
    std::vector<std::vector<entry_value>> got =
        setting_entries("fuzz_list", seps.c_str(), rows.data(), int(rows.size()), 64);
    std::vector<std::vector<entry_value>> want;
    for (const std::string &w : entry_words(value)) {
        std::vector<entry_value> v;
        if (w.size() <= 64 && parse_entry(w.c_str(), seps.c_str(), rows.data(), int(rows.size()), v) == 0)
            want.push_back(v);
    }
    // Must come before the loop, which uses the indexes of got on want as well.
    FUZZ_CHECK(got.size() == want.size(), "%zu entries of \"%s\", expected %zu", got.size(),
               fuzz::shown(value).c_str(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        for (size_t j = 0; j < rows.size(); j++)
            FUZZ_CHECK(got[i][j].text == want[i][j].text && got[i][j].num == want[i][j].num,
                       "entry %zu field %zu of \"%s\"", i, j, fuzz::shown(value).c_str());
    setting_log_reset();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // check_setting writes settings, so the store directories have to be moved to a place of their
    // own before the first input.
    fuzz::private_tmp();
    return 0;
}

// Fields: the text, the separators, the rows of the field table (one byte
// each), flags.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> f = fuzz::fields(data, size, 4);
    // Fields the input lacks become empty strings, so all four can be indexed.
    f.resize(4);
    const std::string &text = f[0];
    // At most four separators are used, and the default set replaces an empty one, so seps[0]
    // exists below.
    std::string seps = f[1].empty() ? "><:," : f[1].substr(0, 4);
    std::vector<entry_field> rows;
    // No more than eight rows are built; an input without this field builds none and skips the
    // entry checks.
    for (unsigned char b : f[2].substr(0, 8))
        rows.push_back(row_of(b));
    bool extra_ok = !f[3].empty() && (f[3][0] & 1);

    // Gets the field as it came, not seps, so that an empty set reaches the walk.
    check_words(text, f[1]);
    check_words(text, " ");
    check_fields(text, seps);
    check_terminated(text, seps[0]);
    check_terminated(text, '|');
    if (!rows.empty()) {
        check_entry(text, seps, rows, extra_ok);
        // A setting is cut at blanks before its entries are parsed, so a blank among the
        // separators would conflict with that cut. A text without a blank is skipped.
        if (text.find(' ') != std::string::npos && seps.find(' ') == std::string::npos)
            check_setting(text, seps, rows);
    }
    return 0;
}
