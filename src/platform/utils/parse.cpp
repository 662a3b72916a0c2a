// The one set of parsers for values that come from outside the program.
#include "parse.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// Checks text and converts it to numbers, addresses, names and other values, returning 0 when the
// whole text is valid and -1 otherwise. Result pointers may be null and are written only on
// success, so a caller's old value survives a failure. The integer parsers all rest on parse_uint,
// which takes digits only: no sign, blank or trailing text. The address parsers build on
// parse_ipv4 and parse_ipv6, and the host and domain checks share valid_label.
int parse_uint(const char *s, uint64_t min, uint64_t max, uint64_t *out)
{
    if (!s || !*s)
        return -1;
    uint64_t v = 0;
    for (const char *p = s; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        unsigned d = unsigned(*p - '0');
        // Tests before multiplying, since the product could wrap. At v = 1844674407370955161 a
        // next digit of 5 still fits, while 6 is refused.
        if (v > (UINT64_MAX - d) / 10)
            return -1;
        v = v * 10 + d;
    }
    if (v < min || v > max)
        return -1;
    if (out)
        *out = v;
    return 0;
}

// Reads a decimal as a whole number scaled by 10^places, without floating point: "1.5" with two
// places becomes "1" and "50", giving 150. The limit max is in the scaled unit.
int parse_decimal(const char *s, int places, uint64_t max, uint64_t *out)
{
    if (!s || places < 0 || places > 9)
        return -1;
    const char *dot = strchr(s, '.');
    std::string whole = dot ? std::string(s, (size_t)(dot - s)) : std::string(s);
    std::string frac = dot ? std::string(dot + 1) : std::string();
    if (dot && frac.empty())
        return -1;
    // Extra digits are refused, not rounded. This also keeps the padding length below from going
    // negative.
    if ((int)frac.size() > places)
        return -1;
    frac.append((size_t)places - frac.size(), '0');
    uint64_t w = 0, f = 0, scale = 1;
    for (int i = 0; i < places; i++)
        scale *= 10;
    // The bound leaves room for the fraction, so w * scale + f cannot overflow.
    if (parse_uint(whole.c_str(), 0, (UINT64_MAX - scale) / scale, &w) < 0)
        return -1;
    // With no places the fraction is empty, which parse_uint would refuse.
    if (places && parse_uint(frac.c_str(), 0, scale - 1, &f) < 0)
        return -1;
    uint64_t v = w * scale + f;
    if (v > max)
        return -1;
    if (out)
        *out = v;
    return 0;
}

int parse_int(const char *s, int64_t min, int64_t max, int64_t *out)
{
    if (!s)
        return -1;
    bool neg = *s == '-';
    uint64_t mag;
    // The negative side reaches one further than the positive, so the allowed magnitude depends on
    // the sign.
    if (parse_uint(s + neg, 0, neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX), &mag) < 0)
        return -1;
    // The magnitude 2^63 does not fit in int64_t, so INT64_MIN is chosen directly instead of by
    // negation.
    int64_t v = neg ? (mag == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(mag)) : int64_t(mag);
    if (v < min || v > max)
        return -1;
    if (out)
        *out = v;
    return 0;
}

int parse_uint32(const char *s, uint32_t min, uint32_t max, uint32_t *out)
{
    uint64_t v;
    if (parse_uint(s, min, max, &v) < 0)
        return -1;
    if (out)
        *out = uint32_t(v);
    return 0;
}

int parse_intr(const char *s, int min, int max, int *out)
{
    int64_t v;
    if (parse_int(s, min, max, &v) < 0)
        return -1;
    if (out)
        *out = int(v);
    return 0;
}

int parse_decimal(const char *s, double min, double max, double *out)
{
    if (!s)
        return -1;
    const char *p = s;
    // Moves p past a run of digits and returns its length, so each part can be limited to 1 to 9
    // digits.
    auto digits = [&p]() {
        const char *from = p;
        while (*p >= '0' && *p <= '9')
            p++;
        return p - from;
    };
    long whole = digits();
    if (whole < 1 || whole > 9)
        return -1;
    if (*p == '.') {
        p++;
        long frac = digits();
        if (frac < 1 || frac > 9)
            return -1;
    }
    if (*p)
        return -1;
    // Only digits and one '.' reach strtod: no locale or hex form applies.
    double v = strtod(s, nullptr);
    if (v < min || v > max)
        return -1;
    if (out)
        *out = v;
    return 0;
}


// Ports and prefix lengths are written into rules and files as the text
// given, and iptables reads a leading 0 as octal ("010" is 8, "08" no
// number at all): such a text means one thing here and another there.
static int parse_plain(const char *s, int min, int max, int *out)
{
    uint64_t v;
    // A lone "0" passes the leading-zero test and is left to the range: fine as a prefix length,
    // refused as a port.
    if (!s || (s[0] == '0' && s[1]) || parse_uint(s, uint64_t(min), uint64_t(max), &v) < 0)
        return -1;
    if (out)
        *out = int(v);
    return 0;
}

int parse_port(const char *s, int *out) { return parse_plain(s, 1, 65535, out); }

// Accepts "80", "80-90" or "80:90". A single port sets both ends, and a range running backwards is
// refused.
int parse_portrange(const char *s, int *first, int *last)
{
    if (!s)
        return -1;
    const char *sep = strpbrk(s, "-:");
    int a, b;
    if (!sep) {
        if (parse_port(s, &a) < 0)
            return -1;
        b = a;
    } else {
        std::string_view head(s, size_t(sep - s));
        char buf[8];
        // A valid port has at most five digits, so a head too long for the buffer could not be
        // valid anyway.
        if (head.empty() || head.size() >= sizeof buf)
            return -1;
        memcpy(buf, head.data(), head.size());
        buf[head.size()] = 0;
        if (parse_port(buf, &a) < 0 || parse_port(sep + 1, &b) < 0 || a > b)
            return -1;
    }
    if (first)
        *first = a;
    if (last)
        *last = b;
    return 0;
}

int parse_bool(const char *s, int *out)
{
    if (!s || (strcmp(s, "0") && strcmp(s, "1")))
        return -1;
    if (out)
        *out = *s == '1';
    return 0;
}

int parse_ipv4(const char *s, struct in_addr *out)
{
    struct in_addr a;
    // inet_pton wants all four parts, so short forms such as "10.1" fail.
    if (!s || inet_pton(AF_INET, s, &a) != 1)
        return -1;
    if (out)
        *out = a;
    return 0;
}

int parse_ipv6(const char *s, struct in6_addr *out)
{
    struct in6_addr a;
    if (!s || inet_pton(AF_INET6, s, &a) != 1)
        return -1;
    if (out)
        *out = a;
    return 0;
}

// Returns the mask in network byte order, ready for s_addr. Lengths outside 0 to 32 are clamped.
uint32_t ipv4_mask(int bits)
{
    if (bits <= 0)
        return 0;
    if (bits >= 32)
        return 0xffffffffu;
    return htonl(0xffffffffu << (32 - bits)); // bits 1..31: no shift by 32
}

int parse_netmask(const char *s, int *bits)
{
    struct in_addr m;
    if (parse_ipv4(s, &m) < 0)
        return -1;
    uint32_t h = ntohl(m.s_addr);
    int n = 0;
    while (n < 32 && (h & (0x80000000u >> n)))
        n++;
    if (n < 32 && (h << n) != 0) // a one after the first zero
        return -1;
    if (bits)
        *bits = n;
    return 0;
}

// The address part of "addr/len" into buf (at most cap-1 characters).
static const char *split_prefix(const char *s, char *buf, size_t cap)
{
    const char *slash = strchr(s, '/');
    size_t n = slash ? size_t(slash - s) : strlen(s);
    if (n == 0 || n >= cap)
        return nullptr;
    memcpy(buf, s, n);
    buf[n] = 0;
    // "addr" and "addr/" both yield an empty length, so callers look for the slash again to tell
    // them apart.
    return slash ? slash + 1 : "";
}

int parse_cidr4(const char *s, int bare_ok, struct in_addr *addr, int *bits)
{
    if (!s)
        return -1;
    char buf[INET_ADDRSTRLEN];
    const char *len = split_prefix(s, buf, sizeof buf);
    struct in_addr a;
    int n;
    if (!len || parse_ipv4(buf, &a) < 0)
        return -1;
    if (!strchr(s, '/')) {
        if (!bare_ok)
            return -1;
        n = 32;
    } else if (strchr(len, '.')) {
        if (parse_netmask(len, &n) < 0)
            return -1;
    } else if (parse_plain(len, 0, 32, &n) < 0) {
        return -1;
    }
    if (addr)
        *addr = a;
    if (bits)
        *bits = n;
    return 0;
}

int parse_cidr6(const char *s, int bare_ok, struct in6_addr *addr, int *bits)
{
    if (!s)
        return -1;
    char buf[INET6_ADDRSTRLEN];
    const char *len = split_prefix(s, buf, sizeof buf);
    struct in6_addr a;
    // Stands for a bare address; a length after the slash replaces it.
    int n = 128;
    if (!len || parse_ipv6(buf, &a) < 0)
        return -1;
    if (!strchr(s, '/')) {
        if (!bare_ok)
            return -1;
    } else if (parse_plain(len, 0, 128, &n) < 0) {
        return -1;
    }
    if (addr)
        *addr = a;
    if (bits)
        *bits = n;
    return 0;
}

static int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int parse_hex(const char *s, uint64_t max, uint64_t *out)
{
    if (!s)
        return -1;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;
    // Catches "0x" with no digits as well as empty text.
    if (!*s)
        return -1;
    uint64_t v = 0;
    for (const char *p = s; *p; p++) {
        int d = hexval(*p);
        // The top four bits must be clear before the shift, or they would be lost.
        if (d < 0 || v > (UINT64_MAX >> 4))
            return -1;
        v = v << 4 | unsigned(d);
    }
    if (v > max)
        return -1;
    if (out)
        *out = v;
    return 0;
}

int parse_mac(const char *s, unsigned char out[6])
{
    // Six pairs and five colons make 17 characters, which keeps every index below inside the text.
    if (!s || strlen(s) != 17)
        return -1;
    unsigned char b[6];
    for (int i = 0; i < 6; i++) {
        int hi = hexval(s[3 * i]), lo = hexval(s[3 * i + 1]);
        if (hi < 0 || lo < 0 || (i < 5 && s[3 * i + 2] != ':'))
            return -1;
        b[i] = (unsigned char)(hi << 4 | lo);
    }
    if (out)
        memcpy(out, b, 6);
    return 0;
}

int parse_hexbytes(const char *s, size_t max)
{
    if (!s)
        return -1;
    size_t n = strlen(s);
    // Two digits make a byte, so odd lengths fail. The limit counts characters, not bytes.
    if (n == 0 || n % 2 || n > max)
        return -1;
    for (size_t i = 0; i < n; i++)
        if (hexval(s[i]) < 0)
            return -1;
    return 0;
}

int parse_ifname(const char *s)
{
    if (!s)
        return -1;
    size_t n = strlen(s);
    // Linux names hold at most 15 characters plus the NUL. Names also become path parts under
    // /sys/class/net, where "." and ".." would mean directories.
    if (n == 0 || n > 15 || !strcmp(s, ".") || !strcmp(s, "..") || s[0] == '-')
        return -1;
    // Read as unsigned, so bytes from 0x80 up fail the upper test. A colon passes, which lets
    // alias names such as "eth0:1" through.
    for (const unsigned char *p = (const unsigned char *)s; *p; p++)
        if (*p <= ' ' || *p >= 0x7f || strchr("/\"'\\$`", *p))
            return -1;
    return 0;
}

static bool valid_label(const char *p, size_t len)
{
    // The length test comes first because an empty label has no first or last character to look
    // at.
    if (len < 1 || len > 63 || p[0] == '-' || p[len - 1] == '-')
        return false;
    for (size_t i = 0; i < len; i++) {
        char c = p[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    }
    return true;
}

int parse_hostname(const char *s) { return s && valid_label(s, strlen(s)) ? 0 : -1; }

int parse_domain(const char *s)
{
    if (!s)
        return -1;
    size_t n = strlen(s);
    // One closing dot, as in a fully qualified name, is not counted; "." alone ends up empty and
    // fails.
    if (n && s[n - 1] == '.')
        n--;
    if (n == 0 || n > 253)
        return -1;
    size_t start = 0;
    // Runs up to n itself so the last label is checked too. "a..b" fails on its empty middle
    // label.
    for (size_t i = 0; i <= n; i++) {
        if (i == n || s[i] == '.') {
            if (!valid_label(s + start, i - start))
                return -1;
            start = i + 1;
        }
    }
    return 0;
}

int parse_choice(const char *s, const char *const *words, int *index)
{
    if (!s || !words)
        return -1;
    // The word list must end with a null pointer. Matching is exact, including case.
    for (int i = 0; words[i]; i++) {
        if (!strcmp(s, words[i])) {
            if (index)
                *index = i;
            return 0;
        }
    }
    return -1;
}

int parse_word(const char *s)
{
    if (!s || !*s)
        return -1;
    // Unlike an interface name, a word may contain a slash and has no length limit.
    for (const unsigned char *p = (const unsigned char *)s; *p; p++)
        if (*p <= ' ' || *p >= 0x7f || strchr("\"'\\`$", *p))
            return -1;
    return 0;
}

int parse_host_port(const char *s)
{
    if (!s)
        return -1;
    std::string host = s;
    // The port is optional, but after a colon it must be valid: "host:" fails. IPv6 addresses are
    // not accepted.
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        int port;
        if (parse_port(s + colon + 1, &port) != 0)
            return -1;
        host.resize(colon);
    }
    return !host.empty() && (parse_ipv4(host.c_str(), nullptr) == 0 || parse_domain(host.c_str()) == 0) ? 0 : -1;
}
