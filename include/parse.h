// Pure parsers of outside values: settings, hook environments (DHCP, PPP,
// DHCPv6), list fields and tool arguments all read numbers, ports,
// addresses and names through these. They neither log nor read settings.
// Each returns 0 and fills its output, or -1 and leaves the output
// untouched; an output pointer may be null when only the check is wanted.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

// Decimal digits only: no sign, blank, "0x" or wrap; min <= value <= max.
int parse_uint(const char *s, uint64_t min, uint64_t max, uint64_t *out);
// The same with an optional leading '-'.
int parse_int(const char *s, int64_t min, int64_t max, int64_t *out);
// A decimal number with at most `places` digits after an optional '.'
// ("13.5", "6.75", "27"), as an integer scaled by 10^places: "13.5" with 2
// places is 1350. No sign, blank or exponent; value <= max (scaled).
int parse_decimal(const char *s, int places, uint64_t max, uint64_t *out);
// A hexadecimal number, optionally after "0x" or "0X" (flag words and
// marks): digits of either case only, no sign or blank; value <= max.
int parse_hex(const char *s, uint64_t max, uint64_t *out);
// Convenience forms for the common int-sized ranges.
int parse_uint32(const char *s, uint32_t min, uint32_t max, uint32_t *out);
int parse_intr(const char *s, int min, int max, int *out);
// A decimal fraction as daemons read one ("5", "0.1", "20.0"): 1..9
// digits, optionally a '.' and 1..9 more; no sign, blank or exponent;
// min <= value <= max.
int parse_decimal(const char *s, double min, double max, double *out);
// 1..65535, without a leading 0 (rules take the text as written, and
// iptables reads "010" as octal).
int parse_port(const char *s, int *out);
// "a", "a-b" or "a:b" with 1 <= a <= b <= 65535.
int parse_portrange(const char *s, int *first, int *last);
// Exactly "0" or "1".
int parse_bool(const char *s, int *out);
// Dotted quad as inet_pton reads it (no short forms, no leading blanks).
int parse_ipv4(const char *s, struct in_addr *out);
int parse_ipv6(const char *s, struct in6_addr *out);
// A contiguous dotted netmask ("255.255.255.0"), its prefix length 0..32.
int parse_netmask(const char *s, int *bits);
// "a.b.c.d/n" (n 0..32 in plain digits: no sign, no leading 0),
// "a.b.c.d/m.m.m.m" (a contiguous mask) or, when bare_ok, a bare address
// (/32). The address is returned as written (host
// bits kept); see ipv4_net() for the network.
int parse_cidr4(const char *s, int bare_ok, struct in_addr *addr, int *bits);
// "x:.../n" (n 0..128 in plain digits), or a bare address (/128) when bare_ok.
int parse_cidr6(const char *s, int bare_ok, struct in6_addr *addr, int *bits);
// Exactly "xx:xx:xx:xx:xx:xx", hex digits of either case.
int parse_mac(const char *s, unsigned char out[6]);
// Hex digits of either case in pairs, at least one pair and at most max
// digits (identifiers and keys written as bytes): no separators or blanks.
int parse_hexbytes(const char *s, size_t max);
// A kernel interface name: 1..15 characters, not "." or "..", none of '/',
// blanks, quotes, '\\', '$', '`' or control bytes (':' of alias names and
// '.' of VLANs and virtual interfaces are allowed), and no '-' first: a
// name is the operand of many commands, where it would be an option.
int parse_ifname(const char *s);
// RFC 1123 label (letters, digits, '-', 1..63, no '-' at either end) and
// dotted domains of at most 253 characters (a trailing dot allowed).
int parse_hostname(const char *s);
int parse_domain(const char *s);
// "host" or "host:port", the host an IPv4 address or a domain name, the
// port 1..65535 (a server to send to: a log host, an update server).
int parse_host_port(const char *s);
// One of a null-terminated list of words; *index gets its position.
int parse_choice(const char *s, const char *const *words, int *index);
// Printable ASCII word without blanks, quotes, '\\', '`' or '$': safe as
// one field of a rule, an argument or a configuration line.
int parse_word(const char *s);

// Netmask of a prefix length (0..32), in network order; 0 for /0.
uint32_t ipv4_mask(int bits);
