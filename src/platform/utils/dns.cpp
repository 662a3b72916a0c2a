// Upstream DNS servers and the resolver files built from them.
//
// Where the servers come from, in this order, duplicates dropped:
//   1. `wan_dns`        servers the user set (blank-separated)
//   2. `wan_get_dns`    servers learned by the DHCP client or PPP, unless
//                       `ignore_wan_dns` is "1" (use the user's servers only)
//   3. `lan_dhcpdns`    servers learned when the LAN itself took a lease
//   4. `ipv6_get_dns`   servers learned by the DHCPv6 client, when
//                       `ipv6_enable` is "1"
// Every word is checked with inet_pton; anything else (a name, a stray
// option, a line break) is dropped and never reaches a file. So is an
// address no single server has (unspecified, multicast, broadcast): the
// DNS server would send the LAN's queries to every host of the WAN link.
//
// While the VPN client has replaced the upstream list (`openvpn_get_dns`
// set by its route-up script), /tmp/resolv.dnsmasq keeps those servers.
#include "nvram.h"
#include "parse.h"
#include "utils.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool unicast(const char *ip, bool v6)
{
    if (v6) {
        struct in6_addr a;
        return parse_ipv6(ip, &a) == 0 && !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_MULTICAST(&a);
    }
    struct in_addr a;
    if (parse_ipv4(ip, &a) != 0)
        return false;
    uint32_t h = ntohl(a.s_addr);
    // 0.0.0.0/8 is "this host", 224.0.0.0/4 multicast, 240.0.0.0/4 reserved
    // up to the broadcast address.
    return (h >> 24) != 0 && (h >> 28) < 14;
}

void add_words(std::vector<dns_entry> &out, const char *list)
{
    std::string w;
    foreach(w, list, next) {
        dns_entry e;
        e.port = 53;
        if (valid_ipv4(w.c_str()))
            e.ipv6 = 0;
        else if (valid_ipv6(w.c_str()))
            e.ipv6 = 1;
        else
            continue;
        if (!unicast(w.c_str(), e.ipv6))
            continue;
        e.ip = w;
        bool dup = false;
        for (const auto &o : out)
            dup = dup || o.ip == e.ip;
        if (!dup)
            out.push_back(e);
    }
}

std::vector<dns_entry> upstream(void)
{
    std::vector<dns_entry> all;
    add_words(all, nvram_safe_get("wan_dns"));
    if (!nvram_match("ignore_wan_dns", "1"))
        add_words(all, nvram_safe_get("wan_get_dns"));
    add_words(all, nvram_safe_get("lan_dhcpdns"));
    if (nvram_match("ipv6_enable", "1"))
        add_words(all, nvram_safe_get("ipv6_get_dns"));
    return all;
}

} // namespace

// Selector 0: IPv4 servers (host routes, PPP "ms-dns"); 1: all servers,
// IPv4 and IPv6 (DHCP options of the DNS server); 2: IPv6 servers (router
// advertisements). Never null; release with free_dns_list.
dns_lists *get_dns_list(int selector)
{
    std::vector<dns_entry> all = upstream(), pick;
    for (const auto &e : all)
        if (selector == 1 || (selector == 0 && !e.ipv6) || (selector == 2 && e.ipv6))
            pick.push_back(e);
    dns_lists *l = new dns_lists;
    l->num_servers = (int)pick.size();
    l->dns_server = pick.empty() ? nullptr : new dns_entry[pick.size()];
    for (size_t i = 0; i < pick.size(); i++)
        l->dns_server[i] = pick[i];
    return l;
}

void free_dns_list(dns_lists *list)
{
    if (!list)
        return;
    delete[] list->dns_server;
    delete list;
}

const char *get_lan_dns(void)
{
    static std::string buf;
    std::string w;
    foreach(w, nvram_safe_get("lan_dns"), next) {
        if (valid_ipv4(w.c_str())) {
            buf = w;
            return buf.c_str();
        }
    }
    return "";
}

// /tmp/resolv.dnsmasq: the DNS server's upstream list, one "nameserver"
// line per server. /tmp/resolv.conf: the router's own resolver: a "search"
// line with the domain (`wan_domain`, else `wan_get_domain`) when it is a
// valid domain, then the same servers, or the local DNS server
// (127.0.0.1) when there are none.
int dns_to_resolv(void)
{
    std::vector<dns_entry> all = upstream();
    std::string conf, dnsmasq;
    const char *domain = nvram_safe_get("wan_domain");
    if (!*domain)
        domain = nvram_safe_get("wan_get_domain");
    if (valid_domain(domain))
        strcatf(conf, "search %s\n", domain);
    for (const auto &e : all)
        strcatf(conf, "nameserver %s\n", e.ip.c_str());
    if (all.empty())
        conf += "nameserver 127.0.0.1\n";

    std::vector<dns_entry> vpn;
    add_words(vpn, nvram_safe_get("openvpn_get_dns"));
    for (const auto &e : vpn.empty() ? all : vpn)
        strcatf(dnsmasq, "nameserver %s\n", e.ip.c_str());

    int r = write_file("/tmp/resolv.conf", conf, 0644);
    if (write_file("/tmp/resolv.dnsmasq", dnsmasq, 0644) < 0)
        r = -1;
    return r;
}
