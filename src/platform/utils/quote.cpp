// Quoting and checks of the configuration languages (quote.h).
#include "quote.h"
#include "utils.h"

#include <cstring>

namespace {

// Bytes from 0x80 up are not control bytes, so UTF-8 text gets through the checks built on this.
bool ctl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Every byte passes ok, and the text is 1..max bytes.
bool all_of(const char *text, size_t max, bool (*ok)(unsigned char))
{
    // Null and empty text fail here, so the checks that go through this function never accept an
    // empty value.
    if (!text || !*text || std::strlen(text) > max)
        return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
        if (!ok(*p))
            return false;
    return true;
}

// Printable ASCII without blank, quotes, backslash and '#': a word in most
// of these languages.
bool word_byte(unsigned char c) { return c > 0x20 && c < 0x7f && !std::strchr("\"'\\#", c); }
// Blanks, quotes, backslash and '#' pass. Only bytes that could break the line or act as controls
// are refused.
bool line_byte(unsigned char c) { return !ctl(c); }

// "text" with backslash escapes for '"' and '\\'; control bytes refused.
int dquote(const char *text, size_t max, std::string &out)
{
    if (!text || std::strlen(text) > max)
        return -1;
    std::string q = "\"";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        if (ctl(*p))
            return -1;
        if (*p == '"' || *p == '\\')
            q += '\\';
        q += static_cast<char>(*p);
    }
    q += '"';
    // The limit also covers the added backslashes, but not the two outer quotes. With max 200, a
    // text of 150 '"' passes the first length test, grows to 302 bytes here and is refused.
    if (q.size() > max + 2)
        return -1;
    out = q;
    return 0;
}

} // namespace

// Never refuses: null gives an empty quoted word, and control bytes are written as escapes instead
// of being rejected. The caller picks the quote character, and only that one and the backslash get
// a backslash.
std::string pppd_quote(const char *text, char quote)
{
    std::string out(1, quote);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : ""); *p; p++) {
        unsigned char c = *p;
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (ctl(c)) {
            // Always three octal digits, so a digit that follows in the text can't be read as part
            // of the escape: 0x1b becomes \033.
            strcatf(out, "\\%03o", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += quote;
    return out;
}

// The comma is refused on top of word_byte's set because it separates the fields of a dnsmasq
// option.
int dnsmasq_word_ok(const char *text)
{
    return all_of(text, 1024, [](unsigned char c) { return word_byte(c) && c != ','; });
}

int snmpd_value_ok(const char *text, int word)
{
    // As a word, the value must not start with '-', where it could be taken for an option.
    if (word)
        return text && *text != '-' && all_of(text, 255, word_byte);
    // strspn equals the full length when the text is empty or all blanks, and both are refused.
    return text && std::strspn(text, " ") != std::strlen(text) && all_of(text, 255, line_byte);
}

int mactelnetd_field_ok(const char *text) { return all_of(text, 255, line_byte); }

int hostapd_value_ok(const char *text, size_t max) { return all_of(text, max, line_byte); }

// The double quote is refused, not escaped; a backslash passes unchanged.
int wpa_string_ok(const char *text, size_t max)
{
    return all_of(text, max, [](unsigned char c) { return !ctl(c) && c != '"'; });
}

int openvpn_quote(const char *text, std::string &out)
{
    // A directive and a blank stand before the word on its line of 256.
    return dquote(text, 200, out);
}

int radvd_word_ok(const char *text)
{
    return all_of(text, 255, [](unsigned char c) {
        // strchr also finds the terminating NUL of its set, so c is tested for zero first.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (c && std::strchr(".:-_/", c));
    });
}

int frr_word_ok(const char *text)
{
    return all_of(text, 255, [](unsigned char c) { return word_byte(c) && c != '!'; });
}

int frr_comment_ok(const char *text) { return all_of(text, 255, line_byte); }

int inadyn_quote(const char *text, std::string &out) { return dquote(text, 1024, out); }

int chilli_value_ok(const char *text)
{
    return all_of(text, 255, [](unsigned char c) { return !ctl(c) && c != '"' && c != '\\' && c != '#'; });
}

int chilli_quote(const char *text, std::string &out)
{
    // This check rules out quotes and backslashes, so the text can be wrapped below without
    // escaping.
    if (!chilli_value_ok(text))
        return -1;
    // A plain word goes out bare. A blank, a single quote, a byte above 0x7e or a leading '='
    // brings the quotes: abc stays abc, while "a b" and "=x" are wrapped.
    if (*text != '=' && all_of(text, 255, word_byte))
        out = text;
    else
        out = std::string("\"") + text + "\"";
    return 0;
}

int portal_word_ok(const char *text)
{
    return all_of(text, 255, [](unsigned char c) { return word_byte(c) && c != '{' && c != '}'; });
}

int xl2tpd_value_ok(const char *text)
{
    if (!all_of(text, 255, [](unsigned char c) { return !ctl(c) && c != ';'; }))
        return 0;
    // all_of has refused empty text, so n is at least 1 and text[n - 1] exists.
    size_t n = std::strlen(text);
    return text[0] != ' ' && text[n - 1] != ' ';
}

int bpalogin_value_ok(const char *text) { return all_of(text, 255, line_byte); }

int radiusclient_word_ok(const char *text)
{
    // Wider than word_byte: quotes, backslash, '#' and bytes from 0x80 up pass; blanks and control
    // bytes don't.
    return all_of(text, 255, [](unsigned char c) { return c > 0x20 && c != 0x7f; });
}

std::string json_quote(const char *text)
{
    std::string out = "\"";
    for (const unsigned char *p = (const unsigned char *)(text ? text : ""); *p; p++) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += (char)*p;
        } else if (ctl(*p)) {
            // Covers 0x7f too. Bytes from 0x80 up are copied as they are, so the output is valid
            // JSON only if the text is UTF-8.
            out += strprintf("\\u%04x", *p);
        } else {
            out += (char)*p;
        }
    }
    out += '"';
    return out;
}
