// Addresses: parsing and formatting.
#include "utils.h"
#include "parse.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

// Prefix length of a contiguous dotted netmask; -1 for a mask with holes
// (255.0.255.0 is no prefix, and counting its bits would name another
// network) or a text that is no mask.
int getmask(const char *netmask)
{
    int bits;
    return parse_netmask(netmask, &bits) == 0 ? bits : -1;
}

int inet_cidr_to_addr(const char *text, struct in_addr *addr, struct in_addr *mask)
{
    struct in_addr a;
    int bits;
    if (parse_cidr4(text, 1, &a, &bits) < 0)
        return -1;
    if (addr)
        *addr = a;
    if (mask)
        mask->s_addr = ipv4_mask(bits);
    return 0;
}

std::string inet_addr_to_cidr(struct in_addr addr, struct in_addr mask)
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, buf, sizeof buf);
    return std::string(buf) + "/" + std::to_string(__builtin_popcount(ntohl(mask.s_addr)));
}

struct in_addr inet_netaddr_of(struct in_addr addr, struct in_addr mask)
{
    struct in_addr r;
    r.s_addr = addr.s_addr & mask.s_addr;
    return r;
}

struct in_addr inet_bcastaddr_of(struct in_addr net, struct in_addr mask)
{
    struct in_addr r;
    r.s_addr = net.s_addr | ~mask.s_addr;
    return r;
}

int valid_ipv4(const char *text) { return parse_ipv4(text, nullptr) == 0; }

int valid_ipv6(const char *text) { return parse_ipv6(text, nullptr) == 0; }

int valid_hostname(const char *text) { return parse_hostname(text) == 0; }

int valid_domain(const char *text) { return parse_domain(text) == 0; }
