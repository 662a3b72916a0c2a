// Addresses as values: both families through the one set of parsers.
#include "kernel.h"
#include "parse.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

// Turns address and prefix text into kaddr records and back. The parsers try IPv4 first and then
// IPv6, and the family they record decides how the bytes are read later.
int kaddr_bits(int family) { return family == AF_INET ? 32 : family == AF_INET6 ? 128 : 0; }

int kaddr_parse(const char *text, kaddr &out)
{
    struct in_addr a4;
    struct in6_addr a6;
    if (text && parse_ipv4(text, &a4) == 0) {
        out = kaddr_v4(a4);
        return 0;
    }
    if (text && parse_ipv6(text, &a6) == 0) {
        out = kaddr();
        out.family = AF_INET6;
        out.v6 = a6;
        return 0;
    }
    return -EINVAL;
}

// On failure neither out nor len is written; len may be null when only the address matters.
int kprefix_parse(const char *text, kaddr &out, int *len)
{
    struct in_addr a4;
    struct in6_addr a6;
    int bits;
    if (text && parse_cidr4(text, 1, &a4, &bits) == 0) {
        out = kaddr_v4(a4);
    } else if (text && parse_cidr6(text, 1, &a6, &bits) == 0) {
        out = kaddr();
        out.family = AF_INET6;
        out.v6 = a6;
    } else {
        return -EINVAL;
    }
    if (len)
        *len = bits;
    return 0;
}

kaddr kaddr_v4(struct in_addr a)
{
    kaddr k;
    k.family = AF_INET;
    k.v4 = a;
    return k;
}

// An unset or unknown family gives empty text, not an error. The buffer has the IPv6 size, which
// also holds any IPv4 text.
std::string kaddr_text(const kaddr &a)
{
    char buf[INET6_ADDRSTRLEN];
    if (a.family != AF_INET && a.family != AF_INET6)
        return "";
    return inet_ntop(a.family, a.bytes, buf, sizeof buf) ? buf : "";
}
