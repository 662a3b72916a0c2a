// Numbers, ports, addresses, prefixes and names: every text the parsers
// accept must be what it claims (the same value when written back, no byte
// that could leave a rule field, an argument or a path component), a
// refused text leaves the output as it was, and the numbers agree with a
// plain reading of the digits.
#include "fuzz.h"
#include "parse.h"
#include "utils.h"

#include <arpa/inet.h>
#include <cctype>

namespace {

// Decimal digits without sign or blank, as an exact value; false on
// overflow of 64 bits.
bool digits(std::string_view s, uint64_t *v)
{
    // Without this test an empty text would pass the loop untouched and count as the number 0.
    if (s.empty())
        return false;
    // The sum is wider than the result so that one more digit cannot wrap it: n is at most
    // UINT64_MAX before each step, and ten times that plus 9 still fits in 128 bits. The text
    // 18446744073709551616, one above the maximum, is therefore seen as too large at its last
    // digit.
    unsigned __int128 n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + unsigned(c - '0');
        if (n > UINT64_MAX)
            return false;
    }
    *v = uint64_t(n);
    return true;
}

// True for an empty text too, so a caller that needs at least one byte has to test the size
// itself.
bool only(std::string_view s, const char *allowed)
{
    return s.find_first_not_of(allowed) == std::string_view::npos;
}

std::string ntoa4(struct in_addr a)
{
    char b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
}

// The text may differ from what was parsed, in letter case or in how zeros are shortened, so the
// round trips compare address bytes and not strings.
std::string ntoa6(const struct in6_addr &a)
{
    char b[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, b, sizeof b);
    return b;
}

// Holds each number parser against digits(), the plain reading. The outputs are preset to 0x5a5a:
// after a refusal that pattern must still be there, and after a success the value is compared with
// the reference, so an input that really means 23130 causes no confusion.
void numbers(const std::string &s)
{
    const char *t = s.c_str();
    uint64_t ref = 0;
    bool ok = digits(s, &ref);
    uint64_t u = 0x5a5a;
    int rc = parse_uint(t, 0, UINT64_MAX, &u);
    FUZZ_CHECK((rc == 0) == ok, "parse_uint(\"%s\") gave %d", fuzz::shown(s).c_str(), rc);
    FUZZ_CHECK(rc == 0 ? u == ref : u == 0x5a5a, "parse_uint(\"%s\") value %llu", fuzz::shown(s).c_str(),
               (unsigned long long)u);

    // Bounds: the same digits inside or outside a range.
    u = 0x5a5a;
    rc = parse_uint(t, 10, 1000, &u);
    FUZZ_CHECK((rc == 0) == (ok && ref >= 10 && ref <= 1000), "parse_uint 10..1000 \"%s\"", fuzz::shown(s).c_str());
    FUZZ_CHECK(rc == 0 || u == 0x5a5a, "output written on failure");

    // neg serves as a number as well: it skips one character for the sign and raises the limit by
    // one. So -9223372036854775808 is expected to pass, with a magnitude of INT64_MAX + 1, while
    // the same digits without the sign are not. A lone "-" leaves no digits and must be refused.
    bool neg = !s.empty() && s[0] == '-';
    uint64_t mag = 0;
    bool iok = digits(std::string_view(s).substr(neg), &mag) && mag <= uint64_t(INT64_MAX) + neg;
    int64_t i = 0x5a5a;
    rc = parse_int(t, INT64_MIN, INT64_MAX, &i);
    FUZZ_CHECK((rc == 0) == iok, "parse_int(\"%s\") gave %d", fuzz::shown(s).c_str(), rc);
    // The magnitude of a negative result is taken in unsigned arithmetic, because negating
    // INT64_MIN as a signed value would overflow.
    if (rc == 0)
        FUZZ_CHECK(neg ? uint64_t(0) - uint64_t(i) == mag : uint64_t(i) == mag, "parse_int(\"%s\") value %lld",
                   fuzz::shown(s).c_str(), (long long)i);
    else
        FUZZ_CHECK(i == 0x5a5a, "output written on failure");

    int p = 0x5a5a;
    rc = parse_port(t, &p);
    // A port is stricter than a number: "080" reads as 80 but must be refused for its leading 0.
    // s[0] is reached only when ok holds, so the text is not empty there.
    FUZZ_CHECK((rc == 0) == (ok && ref >= 1 && ref <= 65535 && s[0] != '0'), "parse_port(\"%s\")",
               fuzz::shown(s).c_str());
    FUZZ_CHECK(rc == 0 ? uint64_t(p) == ref : p == 0x5a5a, "parse_port value");
    // Rules take a port as written; iptables would read a leading 0 as octal.
    FUZZ_CHECK(rc < 0 || std::to_string(p) == s, "port \"%s\" is not plain decimal", fuzz::shown(s).c_str());

    int a = 0x5a5a, b = 0x5a5a;
    rc = parse_portrange(t, &a, &b);
    // Nothing here says which ranges must be accepted; an accepted one is checked for its form and
    // a refused one only for leaving both outputs alone.
    if (rc == 0) {
        FUZZ_CHECK(1 <= a && a <= b && b <= 65535, "range %d-%d of \"%s\"", a, b, fuzz::shown(s).c_str());
        FUZZ_CHECK(only(s, "0123456789-:"), "range \"%s\" holds other bytes", fuzz::shown(s).c_str());
        // Either a single port, or two ports joined by the separator the text itself used: "80:90"
        // is rebuilt as 80, ':' and 90. A leading zero or a blank would make the rebuilt text
        // differ.
        FUZZ_CHECK(s == std::to_string(a) || s == std::to_string(a) + s[s.find_first_of("-:")] + std::to_string(b),
                   "range \"%s\" is not plain decimal", fuzz::shown(s).c_str());
        // Written back with '-' whatever the input used, so a range with equal ends, such as
        // 80-80, has to be readable as well.
        std::string back = std::to_string(a) + "-" + std::to_string(b);
        int a2, b2;
        FUZZ_CHECK(parse_portrange(back.c_str(), &a2, &b2) == 0 && a2 == a && b2 == b, "range round trip");
    } else {
        FUZZ_CHECK(a == 0x5a5a && b == 0x5a5a, "range output written on failure");
    }

    int bo = 0x5a5a;
    rc = parse_bool(t, &bo);
    FUZZ_CHECK((rc == 0) == (s == "0" || s == "1"), "parse_bool(\"%s\")", fuzz::shown(s).c_str());
    FUZZ_CHECK(rc == 0 ? bo == (s == "1") : bo == 0x5a5a, "parse_bool value");
}

// Puts one text to the address, mask, prefix and MAC parsers. An accepted value is written out and
// read again, and must come back the same; a refused one must leave the preset pattern in place.
void addresses(const std::string &s)
{
    const char *t = s.c_str();
    struct in_addr a4 = {0x5a5a5a5a};
    if (parse_ipv4(t, &a4) == 0) {
        FUZZ_CHECK(only(s, "0123456789."), "IPv4 \"%s\"", fuzz::shown(s).c_str());
        struct in_addr back;
        FUZZ_CHECK(parse_ipv4(ntoa4(a4).c_str(), &back) == 0 && back.s_addr == a4.s_addr, "IPv4 round trip");
    } else {
        FUZZ_CHECK(a4.s_addr == 0x5a5a5a5a, "IPv4 output written on failure");
    }

    struct in6_addr a6, keep;
    memset(&a6, 0x5a, sizeof a6);
    // keep holds the fill pattern for the rest of the function; the IPv6 prefix check further down
    // compares with it again.
    keep = a6;
    if (parse_ipv6(t, &a6) == 0) {
        FUZZ_CHECK(only(s, "0123456789abcdefABCDEF:."), "IPv6 \"%s\"", fuzz::shown(s).c_str());
        struct in6_addr back;
        FUZZ_CHECK(parse_ipv6(ntoa6(a6).c_str(), &back) == 0 && !memcmp(&back, &a6, sizeof a6), "IPv6 round trip");
    } else {
        FUZZ_CHECK(!memcmp(&a6, &keep, sizeof a6), "IPv6 output written on failure");
    }

    int bits = 0x5a5a;
    // parse_netmask and getmask must agree on each text: the same bit count for a mask, and -1
    // from getmask where parse_netmask refuses.
    if (parse_netmask(t, &bits) == 0) {
        struct in_addr m;
        FUZZ_CHECK(bits >= 0 && bits <= 32, "mask \"%s\" of %d bits", fuzz::shown(s).c_str(), bits);
        FUZZ_CHECK(parse_ipv4(t, &m) == 0 && m.s_addr == ipv4_mask(bits), "mask \"%s\" is not /%d",
                   fuzz::shown(s).c_str(), bits);
        FUZZ_CHECK(getmask(t) == bits, "getmask(\"%s\")", fuzz::shown(s).c_str());
    } else {
        FUZZ_CHECK(bits == 0x5a5a, "mask output written on failure");
        FUZZ_CHECK(getmask(t) == -1, "getmask(\"%s\") of no mask", fuzz::shown(s).c_str());
        struct in_addr m;
        if (parse_ipv4(t, &m) == 0) {
            uint32_t h = ntohl(m.s_addr);
            FUZZ_CHECK((h | (h - 1)) != 0xffffffffu, "contiguous mask \"%s\" refused",
                       fuzz::shown(s).c_str());
        }
    }

    // Both outputs may hold results of the parsers above, so they are preset again before the next
    // check.
    a4.s_addr = 0x5a5a5a5a;
    bits = 0x5a5a;
    int rc = parse_cidr4(t, 1, &a4, &bits);
    bool slash = s.find('/') != std::string::npos;
    // With bare_ok 0 the outcome may differ from the first call in one case only: a valid address
    // without a slash is now refused. The call also shows that null outputs are accepted.
    FUZZ_CHECK(parse_cidr4(t, 0, nullptr, nullptr) == (rc == 0 && slash ? 0 : -1), "bare_ok of \"%s\"",
               fuzz::shown(s).c_str());
    struct in_addr ca, cm;
    FUZZ_CHECK((inet_cidr_to_addr(t, &ca, &cm) == 0) == (rc == 0), "inet_cidr_to_addr(\"%s\")",
               fuzz::shown(s).c_str());
    if (rc == 0) {
        // A bare address counts as a single host, so without a slash the length must be 32.
        FUZZ_CHECK(bits >= 0 && bits <= 32 && (slash || bits == 32), "\"%s\" /%d", fuzz::shown(s).c_str(), bits);
        FUZZ_CHECK(only(s, "0123456789./"), "prefix \"%s\"", fuzz::shown(s).c_str());
        std::string len = slash ? s.substr(s.find('/') + 1) : "";
        FUZZ_CHECK(!slash || len.find('.') != std::string::npos || len == std::to_string(bits),
                   "prefix length of \"%s\" is not plain decimal", fuzz::shown(s).c_str());
        FUZZ_CHECK(ca.s_addr == a4.s_addr && cm.s_addr == ipv4_mask(bits), "inet_cidr_to_addr of \"%s\"",
                   fuzz::shown(s).c_str());
        std::string back = ntoa4(a4) + "/" + std::to_string(bits);
        struct in_addr b4;
        int bb;
        FUZZ_CHECK(parse_cidr4(back.c_str(), 0, &b4, &bb) == 0 && b4.s_addr == a4.s_addr && bb == bits,
                   "prefix round trip of \"%s\"", fuzz::shown(s).c_str());
    } else {
        FUZZ_CHECK(a4.s_addr == 0x5a5a5a5a && bits == 0x5a5a, "prefix output written on failure");
    }

    // The parse_ipv6 call above may have written a6; it is filled again so that it equals keep if
    // this parser refuses.
    memset(&a6, 0x5a, sizeof a6);
    bits = 0x5a5a;
    rc = parse_cidr6(t, 1, &a6, &bits);
    FUZZ_CHECK(parse_cidr6(t, 0, nullptr, nullptr) == (rc == 0 && slash ? 0 : -1), "bare_ok of \"%s\"",
               fuzz::shown(s).c_str());
    if (rc == 0) {
        FUZZ_CHECK(bits >= 0 && bits <= 128 && (slash || bits == 128), "\"%s\" /%d", fuzz::shown(s).c_str(), bits);
        FUZZ_CHECK(only(s, "0123456789abcdefABCDEF:./"), "IPv6 prefix \"%s\"", fuzz::shown(s).c_str());
        // Unlike the IPv4 form, no mask is allowed after the slash: the rest must be the decimal
        // length exactly.
        FUZZ_CHECK(!slash || s.substr(s.find('/') + 1) == std::to_string(bits),
                   "prefix length of \"%s\" is not plain decimal", fuzz::shown(s).c_str());
        std::string back = ntoa6(a6) + "/" + std::to_string(bits);
        struct in6_addr b6;
        int bb;
        FUZZ_CHECK(parse_cidr6(back.c_str(), 0, &b6, &bb) == 0 && !memcmp(&b6, &a6, sizeof a6) && bb == bits,
                   "IPv6 prefix round trip of \"%s\"", fuzz::shown(s).c_str());
    } else {
        FUZZ_CHECK(!memcmp(&a6, &keep, sizeof a6) && bits == 0x5a5a, "IPv6 prefix output written on failure");
    }

    unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
    if (parse_mac(t, mac) == 0) {
        // Six pairs of digits, five colons and the closing NUL make 18 bytes.
        char back[18];
        snprintf(back, sizeof back, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        // Letter case is the one difference allowed between the text and the bytes written back;
        // another separator or a single-digit group would show up here.
        std::string lower = s;
        for (char &c : lower)
            c = char(tolower((unsigned char)c));
        FUZZ_CHECK(lower == back, "MAC \"%s\" read as %s", fuzz::shown(s).c_str(), back);
    } else {
        FUZZ_CHECK(mac[0] == 1 && mac[5] == 6, "MAC output written on failure");
    }
}

// These parsers mostly return just a verdict, so the accepted text itself is inspected for length,
// allowed bytes and position rules.
void names(const std::string &s)
{
    const char *t = s.c_str();
    if (parse_ifname(t) == 0) {
        // A path component under /sys/class/net or /proc/sys/net: never a
        // way up or out, never a second word.
        FUZZ_CHECK(!s.empty() && s.size() <= 15 && s != "." && s != ".." && s[0] != '-', "interface \"%s\"",
                   fuzz::shown(s).c_str());
        FUZZ_CHECK(!fuzz::has_byte(s, "/ \t\n\"'\\$`") && !fuzz::has_control(s), "interface \"%s\"",
                   fuzz::shown(s).c_str());
        // has_control stops at 0x7f, so bytes from 0x80 up need this loop.
        for (unsigned char c : s)
            FUZZ_CHECK(c < 0x7f, "interface \"%s\"", fuzz::shown(s).c_str());
    }
    // The dot is in this set for the sake of domains; the host name check excludes it separately.
    const char *host_bytes = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.";
    if (parse_hostname(t) == 0)
        FUZZ_CHECK(s.size() >= 1 && s.size() <= 63 && only(s, host_bytes) && s.find('.') == std::string::npos &&
                       s.front() != '-' && s.back() != '-',
                   "host name \"%s\"", fuzz::shown(s).c_str());
    if (parse_domain(t) == 0) {
        FUZZ_CHECK(s.size() >= 1 && s.size() <= 254 && only(s, host_bytes), "domain \"%s\"", fuzz::shown(s).c_str());
        // Leading and doubled dots are ruled out, but a dot at the end is not.
        FUZZ_CHECK(s.find("..") == std::string::npos && s.front() != '.', "domain \"%s\"", fuzz::shown(s).c_str());
    }
    if (parse_word(t) == 0)
        FUZZ_CHECK(!s.empty() && !fuzz::has_byte(s, " \t\n\"'\\`$") && !fuzz::has_control(s), "word \"%s\"",
                   fuzz::shown(s).c_str());
    // Checked in both directions, so the parser must accept exactly the even-length hex texts of 2
    // to 16 characters. The limit counts characters, which makes eight bytes at most.
    if (parse_hexbytes(t, 16) == 0)
        FUZZ_CHECK(s.size() >= 2 && s.size() <= 16 && s.size() % 2 == 0 && only(s, "0123456789abcdefABCDEF"),
                   "hex bytes \"%s\"", fuzz::shown(s).c_str());
    else
        FUZZ_CHECK(s.size() < 2 || s.size() > 16 || s.size() % 2 || !only(s, "0123456789abcdefABCDEF"),
                   "hex bytes \"%s\" refused", fuzz::shown(s).c_str());
    // The null entry ends the list, as parse_choice is given no count; idx must stay below it.
    static const char *const words[] = {"dhcp", "static", "pppoe", nullptr};
    int idx = 0x5a5a;
    if (parse_choice(t, words, &idx) == 0)
        FUZZ_CHECK(idx >= 0 && idx < 3 && s == words[idx], "choice \"%s\"", fuzz::shown(s).c_str());
    else
        FUZZ_CHECK(idx == 0x5a5a, "choice output written on failure");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A field cannot contain a NUL, so the c_str() given to a parser and the string used by the
    // reference checks cover the same bytes. Fields after the eighth are ignored.
    for (const std::string &s : fuzz::fields(data, size, 8)) {
        numbers(s);
        addresses(s);
        names(s);
    }
    return 0;
}
