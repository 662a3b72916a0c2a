// The DHCP client hook's environment, as a hostile server shapes it: every
// value the hook keeps is what it claims (an interface name, an address, a
// contiguous non-zero mask, at most eight servers, a domain, a number of
// seconds), and every classless static route it would install stays off
// the router's own subnets, loopback, multicast and class E.
#include "fuzz.h"
#include "parse.h"
#include "wan.h"

#include <arpa/inet.h>

namespace {

// The order matters: the entry point uses positions 0 to 2 for the interface, ip and subnet, and
// treats fields from 7 on as route lists.
const char *const VARS[] = {"interface", "ip",     "subnet", "router",        "dns",
                            "domain",    "lease",  "staticroutes", "msstaticroutes"};
const size_t NVARS = sizeof VARS / sizeof VARS[0];

// The router's own subnets in this run: the LAN, a second bridge, and the
// WAN's lease.
std::vector<wan_local_net> local_nets()
{
    std::vector<wan_local_net> v(3);
    v[0] = {0xc0a80100u, 24, false, "the LAN"};
    v[1] = {0x0a000000u, 8, false, "br1"};
    v[2] = {0x64400000u, 10, true, "the WAN"};
    return v;
}

// Zero bits is a case of its own because shifting a 32-bit value by 32 is undefined. mask(24)
// gives 0xffffff00.
uint32_t mask(int bits) { return bits ? 0xffffffffu << (32 - bits) : 0; }

bool overlaps(uint32_t a, int abits, uint32_t b, int bbits)
{
    uint32_t m = mask(abits < bbits ? abits : bbits);
    return (a & m) == (b & m);
}

bool special(uint32_t a, int bits)
{
    return overlaps(a, bits, 0x7f000000u, 8) || overlaps(a, bits, 0xe0000000u, 3);
}

// Splits at single blanks and keeps empty words. The loop also runs with pos equal to the size, so
// a blank at the end or two in a row hands parse_ipv4 an empty word. Callers test for an empty
// list first.
bool ipv4_words(const std::string &list, size_t max)
{
    std::vector<std::string> w;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t sp = list.find(' ', pos);
        std::string word = list.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
        if (parse_ipv4(word.c_str(), nullptr) < 0)
            return false;
        w.push_back(word);
        if (sp == std::string::npos)
            break;
        pos = sp + 1;
    }
    return w.size() <= max;
}

// The value expected from the hook is the one sent without its trailing line ends, so "eth0\n" has
// to be kept as "eth0".
std::string stripped(std::string v)
{
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
        v.pop_back();
    return v;
}

void check_routes(const std::string &text)
{
    std::vector<wan_local_net> local = local_nets();
    std::vector<dhcp_route> out;
    // The marker tells whether a default gateway was set at all; without one, gw stays as it was
    // and is not checked.
    std::string gw = "untouched";
    dhcp_classless_routes(text.c_str(), local, out, gw);
    if (gw != "untouched")
        FUZZ_CHECK(parse_ipv4(gw.c_str(), nullptr) == 0 && gw != "0.0.0.0", "default gateway \"%s\"",
                   fuzz::shown(gw).c_str());
    for (const dhcp_route &r : out) {
        // Only routes with an empty why are held to the rules below.
        if (!r.why.empty())
            continue;
        FUZZ_CHECK(r.bits >= 1 && r.bits <= 32 && (r.dst & ~mask(r.bits)) == 0, "route %08x/%d of \"%s\"", r.dst,
                   r.bits, fuzz::shown(text).c_str());
        FUZZ_CHECK(!special(r.dst, r.bits), "route %08x/%d to a special range", r.dst, r.bits);
        for (const wan_local_net &n : local) {
            bool bad = n.wan ? r.bits >= n.bits && overlaps(r.dst, r.bits, n.net, n.bits)
                             : overlaps(r.dst, r.bits, n.net, n.bits);
            FUZZ_CHECK(!bad, "route %08x/%d over %s, from \"%s\"", r.dst, r.bits, n.name.c_str(),
                       fuzz::shown(text).c_str());
        }
        struct in_addr g;
        FUZZ_CHECK(parse_ipv4(r.gateway.c_str(), &g) == 0, "gateway \"%s\"", fuzz::shown(r.gateway).c_str());
        uint32_t h = ntohl(g.s_addr);
        if (h) {
            FUZZ_CHECK(!special(h, 32), "gateway %08x in a special range", h);
            for (const wan_local_net &n : local)
                FUZZ_CHECK(n.wan || !overlaps(h, 32, n.net, n.bits), "gateway %08x on %s", h, n.name.c_str());
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Runs before the first input, so the store directories are already set when the hook code is
    // called.
    fuzz::private_tmp();
    return 0;
}

// Fields in the order of VARS; a variable past the last field is unset.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // There is at least one field even for an input of size 0, which is why f[0] can be used below
    // without a test.
    std::vector<std::string> f = fuzz::env_fields(data, size, VARS, NVARS);
    auto given = [&](size_t i) { return i < f.size() ? stripped(f[i]) : std::string(); };

    dhcp_lease l;
    int dropped = dhcp_lease_from_env(l);
    FUZZ_CHECK(dropped >= 0 && dropped <= int(NVARS), "%d dropped", dropped);
    if (l.has_interface)
        FUZZ_CHECK(parse_ifname(l.interface.c_str()) == 0 && l.interface == given(0), "interface \"%s\"",
                   fuzz::shown(l.interface).c_str());
    if (l.has_ip)
        FUZZ_CHECK(parse_ipv4(l.ip.c_str(), nullptr) == 0 && l.ip == given(1), "ip \"%s\"", fuzz::shown(l.ip).c_str());
    int bits = 0;
    if (l.has_subnet)
        FUZZ_CHECK(parse_netmask(l.subnet.c_str(), &bits) == 0 && bits > 0 && l.subnet == given(2), "subnet \"%s\"",
                   fuzz::shown(l.subnet).c_str());
    if (l.has_router)
        FUZZ_CHECK(parse_ipv4(l.router.c_str(), nullptr) == 0, "router \"%s\"", fuzz::shown(l.router).c_str());
    if (l.has_dns)
        FUZZ_CHECK(l.dns.empty() || ipv4_words(l.dns, 8), "dns \"%s\"", fuzz::shown(l.dns).c_str());
    if (l.has_domain)
        FUZZ_CHECK(l.domain.empty() || parse_domain(l.domain.c_str()) == 0, "domain \"%s\"",
                   fuzz::shown(l.domain).c_str());
    if (l.has_lease)
        FUZZ_CHECK(parse_uint(l.lease.c_str(), 0, 0xffffffffu, nullptr) == 0, "lease \"%s\"",
                   fuzz::shown(l.lease).c_str());
    // Covers these strings whatever their has_ flags say, so control bytes may not remain in a
    // value that was turned down either.
    for (const std::string *v : {&l.interface, &l.ip, &l.subnet, &l.router, &l.dns, &l.domain, &l.lease})
        FUZZ_CHECK(!fuzz::has_control(*v), "a kept value with a control byte: \"%s\"", fuzz::shown(*v).c_str());

    std::string servers;
    int refused = dns_list_check(f[0].c_str(), servers);
    FUZZ_CHECK(refused >= 0 && (servers.empty() || ipv4_words(servers, 8)), "dns_list_check kept \"%s\"",
               fuzz::shown(servers).c_str());
    // Fields 7 and 8 are the two route variables. Field 0 is tried as a route list too, so an
    // input with a single field still reaches the route parser.
    for (size_t i = 7; i < f.size(); i++)
        check_routes(f[i]);
    check_routes(f[0]);
    return 0;
}
