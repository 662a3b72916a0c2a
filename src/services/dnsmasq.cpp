// DNS forwarder and DHCP server: /tmp/dnsmasq.conf from the settings, the
// daemon's start and stop, and the static host table /tmp/hosts.
//
// Every value taken from the settings (or from the DHCP server upstream, like
// wan_get_domain and the DNS list) is checked before it reaches the file: one
// bad value must never add a line or an option to the daemon's configuration,
// nor stop the daemon from starting. A bad value is left out with one log
// line. Only `dnsmasq_options`, the user's own text, goes in unchecked.
#include "services.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core.h"
#include "daemons.h"
#include "nvram.h"
#include "parse.h"
#include "quote.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

static const char TAG[] = "dnsmasq";
static const char CONF_PATH[] = "/tmp/dnsmasq.conf";
static const char HOSTS_PATH[] = "/tmp/hosts";
static const char RESOLV_DNSMASQ[] = "/tmp/resolv.dnsmasq";
static const char LEASE_SCRIPT[] = "/etc/lease_update.sh";
static const char JFFS_LEASES[] = "/jffs/dnsmasq.leases";

// ---- value checks -------------------------------------------------------------

static void skipped(const char *what, const char *why)
{
    // The value itself stays out of the log: it may hold anything.
    yl_loginfo(TAG, "%s left out: %s", what, why);
}

// A decimal number that fits an int, through the one number parser.
static bool is_number(const char *s)
{
    return parse_uint(s, 0, 999999999, nullptr) == 0;
}

// The value of a text is_number accepted (0 otherwise).
static int number(const char *s)
{
    uint64_t v = 0;
    parse_uint(s, 0, 999999999, &v);
    return (int)v;
}

// An interface name the daemon cannot take for anything else: it reads a
// leading field that looks like a number or an address as one, so the name
// starts with a letter and holds letters, digits, '.', '_' and '-' only.
static bool ifname_ok(const char *s)
{
    if (!((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z')))
        return false;
    for (const char *p = s; *p; p++) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    }
    return valid_ifname(s) != 0;
}

// The daemon takes a first field of "dhcp-range=" made of hexadecimal
// digits and dots only ("cafe", "ab.cd") for the start address, not for the
// interface's tag, and refuses the whole file: such a name serves no range.
static bool range_tag_ok(const char *ifname)
{
    return strspn(ifname, "0123456789abcdefABCDEF.") != strlen(ifname);
}

static bool ipv4_ok(const char *s)
{
    return *s && valid_ipv4(s);
}

// A netmask: contiguous ones from the top, at least one host bit left.
static bool netmask_ok(const char *s)
{
    struct in_addr a;
    if (!ipv4_ok(s) || inet_pton(AF_INET, s, &a) != 1)
        return false;
    unsigned m = ntohl(a.s_addr);
    unsigned hosts = ~m;
    return m != 0 && hosts != 0 && (hosts & (hosts + 1)) == 0;
}

// A count setting: its value when it is a plain number, else the default
// (logged when the setting holds something else).
static int count_setting(const char *key, int def)
{
    const char *v = nvram_get(key);
    if (!v)
        return def;
    if (is_number(v))
        return number(v);
    skipped(key, "not a number, default used");
    return def;
}

int dns_host_name_ok(const char *name)
{
    size_t n = strlen(name);
    if (n == 0 || n > 99 || name[0] == '_')
        return 0;
    // Labels of 1 to 63 letters, digits, '-' and '_', no '-' at either end.
    size_t start = 0;
    for (size_t i = 0; i <= n; i++) {
        char c = name[i];
        if (c == '.' || c == '\0') {
            size_t len = i - start;
            if (len == 0 || len > 63 || name[start] == '-' || name[i - 1] == '-')
                return 0;
            start = i + 1;
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return 0;
    }
    return 1;
}

// The daemon reads the fields of "dhcp-host=" by their form, not by their
// place: a host name that looks like a lease time or a keyword would change
// the meaning of the entry.
static bool static_host_name_ok(const char *name)
{
    if (!dns_host_name_ok(name))
        return false;
    if (!strcmp(name, "ignore") || !strcmp(name, "infinite"))
        return false;
    // A dotted quad is read as a second address of the entry (the last one
    // given wins), and the entry would lose its name.
    struct in_addr a;
    if (parse_ipv4(name, &a) == 0)
        return false;
    const char *p = name;
    while (*p >= '0' && *p <= '9')
        p++;
    if (p != name && (!*p || (strchr("smhdw", *p) && !p[1])))
        return false;
    return true;
}

// An address as a number in host order, through the one address parser.
static bool ipv4_value(const char *s, unsigned &out)
{
    struct in_addr a;
    if (parse_ipv4(s, &a) != 0)
        return false;
    out = ntohl(a.s_addr);
    return true;
}

static void put_ipv4(std::string &out, unsigned v)
{
    strcatf(out, "%d.%d.%d.%d,", (int)((v >> 24) & 255), (int)((v >> 16) & 255), (int)((v >> 8) & 255), (int)(v & 255));
}

// The last address of a range of count addresses from start. A range that
// would run past the subnet (or wrap) is ended at the last host address: the
// daemon refuses a range whose ends lie in different subnets and would then
// serve no DHCP and no DNS at all. Returns false when nothing valid is left.
static bool range_end(const char *what, unsigned start, unsigned count, const char *netmask, unsigned &end)
{
    if (count == 0) {
        skipped(what, "no addresses in the range");
        return false;
    }
    end = start + count - 1;
    unsigned mask;
    if (!ipv4_value(netmask, mask))
        return end >= start;
    unsigned last = ((start & mask) | ~mask) - 1;
    if (end < start || end > last) {
        if (last < start) {
            skipped(what, "first address outside the subnet");
            return false;
        }
        yl_loginfo(TAG, "%s: range runs past the subnet, ended at its last address", what);
        end = last;
    }
    return true;
}

// The first address of the LAN range: dhcp_start when it is a host address
// of the LAN's subnet. One the daemon could serve no lease from (another
// subnet, the network or broadcast address, no address at all) gives way to
// the subnet's first host address, so the LAN keeps its DHCP.
static bool lan_range_start(const char *lan_ip, const char *netmask, unsigned &start)
{
    unsigned ip, mask;
    if (!ipv4_value(lan_ip, ip) || !ipv4_value(netmask, mask)) {
        skipped("LAN DHCP range", "LAN address not valid");
        return false;
    }
    unsigned net = ip & mask, bcast = net | ~mask;
    const char *v = nvram_safe_get("dhcp_start");
    unsigned s;
    if (ipv4_value(v, s) && (s & mask) == net && s != net && s != bcast) {
        start = s;
        return true;
    }
    start = net + 1;
    yl_loginfo(TAG, "dhcp_start %s: the range starts at %u.%u.%u.%u, the first host address of the LAN",
               ipv4_value(v, s) ? "cannot serve the LAN" : "is not an address", start >> 24, (start >> 16) & 255,
               (start >> 8) & 255, start & 255);
    return true;
}

// ---- extra DHCP ranges (`mdhcpd`) ------------------------------------------------

const char *mdhcpd_field(int k, int i, std::string &buf)
{
    buf.clear();
    std::string word;
    int n = 0;
    foreach (word, nvram_safe_get("mdhcpd"), next) {
        if (n++ != i)
            continue;
        // Entries are at most 127 characters; a longer one is not read.
        if (word.size() > 127)
            return buf.c_str();
        std::string field;
        const char *f = getentrybyidx(field, word.c_str(), k);
        if (f)
            buf = f;
        else if (k == 4)
            buf = "3660";
        return buf.c_str();
    }
    return buf.c_str();
}

namespace {
struct extra_range {
    std::string ifname, mode, ipaddr, netmask, lease;
    unsigned start = 0, count = 0;
    bool listed = false; // named in the interface line
    bool served = false; // "On" with valid address, netmask and numbers
};
struct static_lease {
    std::string mac, name, ip, lease;
};
} // namespace

// Each range and each tunnel is one more name or address on the daemon's
// interface lines: a count past these bounds is no configuration, and
// walking it would keep the server from starting (a few store reads for
// every step).
int mdhcpd_count(void) { return setting_int("mdhcpd_count", 0, MDHCPD_MAX, 0); }
int eoip_tunnel_count(void) { return setting_int("oet_tunnels", 0, EOIP_TUNNELS_MAX, 0); }

static bool tunnel_enabled(int i) { return setting_bool(strprintf("oet%d_en", i).c_str(), 0) == 1; }

static std::vector<extra_range> read_extra_ranges(void)
{
    std::vector<extra_range> out;
    int count = mdhcpd_count();
    std::string buf;
    for (int i = 0; i < count; i++) {
        extra_range r;
        r.ifname = mdhcpd_field(0, i, buf);
        r.mode = mdhcpd_field(1, i, buf);
        std::string s = mdhcpd_field(2, i, buf);
        std::string n = mdhcpd_field(3, i, buf);
        r.lease = mdhcpd_field(4, i, buf);
        if (r.mode != "Off" && !r.ifname.empty()) {
            r.ipaddr = nvram_nget("%s_ipaddr", r.ifname.c_str());
            r.netmask = nvram_nget("%s_netmask", r.ifname.c_str());
        }
        r.listed = r.mode != "Off" && !r.ipaddr.empty() && !r.netmask.empty();
        if (!r.listed) {
            out.push_back(r);
            continue;
        }
        char what[48];
        snprintf(what, sizeof(what), "extra DHCP range %d", i);
        if (!ifname_ok(r.ifname.c_str()) || !ipv4_ok(r.ipaddr.c_str()) || !netmask_ok(r.netmask.c_str())) {
            skipped(what, "bad interface, address or netmask");
            r.listed = false;
            out.push_back(r);
            continue;
        }
        if (r.mode == "On" && !range_tag_ok(r.ifname.c_str()))
            skipped(what, "the interface name reads as an address to dnsmasq");
        else if (r.mode == "On") {
            if (!is_number(s.c_str()) || !is_number(n.c_str()) || !is_number(r.lease.c_str()) || number(s.c_str()) > 255)
                skipped(what, "start, count or lease time not a number");
            else {
                r.start = number(s.c_str());
                r.count = number(n.c_str());
                r.served = true;
            }
        }
        out.push_back(r);
    }
    return out;
}

static std::vector<static_lease> read_static_leases(int num)
{
    std::vector<static_lease> out;
    // The daemon refuses to start at all on a second entry with an address
    // already given (a repeated MAC or name it takes).
    std::vector<unsigned> taken;
    std::string word;
    int n = 0;
    foreach (word, nvram_safe_get("static_leases"), next) {
        if (n++ >= num)
            break;
        static_lease l;
        std::string *fields[4] = {&l.mac, &l.name, &l.ip, &l.lease};
        size_t pos = 0;
        for (int f = 0; f < 4 && pos <= word.size(); f++) {
            size_t eq = word.find('=', pos);
            if (eq == std::string::npos)
                eq = word.size();
            *fields[f] = word.substr(pos, eq - pos);
            pos = eq + 1;
        }
        if (l.mac.empty() || l.name.empty() || l.ip.empty())
            continue;
        char what[48];
        snprintf(what, sizeof(what), "static lease %d", n - 1);
        unsigned char hw[6];
        if (!dnsmasq_word_ok(l.mac.c_str()) || !ether_atoe(l.mac.c_str(), hw)) {
            skipped(what, "bad MAC address");
            continue;
        }
        if (!static_host_name_ok(l.name.c_str())) {
            skipped(what, "bad host name");
            continue;
        }
        unsigned ip;
        if (!ipv4_value(l.ip.c_str(), ip)) {
            skipped(what, "bad IP address");
            continue;
        }
        bool repeated = false;
        for (unsigned t : taken)
            repeated |= t == ip;
        if (repeated) {
            skipped(what, "its address is given to an earlier entry already");
            continue;
        }
        taken.push_back(ip);
        if (!l.lease.empty() && l.lease != "infinite" && l.lease != "static" && l.lease != "0" &&
            !is_number(l.lease.c_str())) {
            skipped(what, "lease time not a number, written as infinite");
            l.lease.clear();
        }
        out.push_back(l);
    }
    return out;
}

// ---- predicates -------------------------------------------------------------------

static bool lan_dns_served(void)
{
    return nvram_matchi("dhcpfwd_enable", 0) || nvram_matchi("dns_crypt", 1);
}

static bool lan_dhcp_served(void)
{
    return !getWET() && nvram_match("lan_proto", "dhcp") && nvram_matchi("dhcpfwd_enable", 0) &&
           nvram_empty("lan_dhcpaddr");
}

static std::string lan_ipv6(const char *lan_ifname)
{
    std::string buf;
    if (!nvram_matchi("ipv6_enable", 1) || !*lan_ifname)
        return "";
    const char *a = getifaddr_any(buf, lan_ifname, AF_INET6);
    if (!a || !dnsmasq_word_ok(a) || !valid_ipv6(a))
        return "";
    return a;
}

// Unbridged interfaces with their own address (not the WAN, not the LAN
// bridge, not a tunnel) get DNS as well.
static std::vector<std::string> extra_interfaces(const char *lan_ifname)
{
    std::vector<std::string> out;
    std::string list, wanbuf, word;
    getIfLists(list);
    const char *wan = safe_get_wan_face(wanbuf);
    foreach (word, list.c_str(), next) {
        const char *name = word.c_str();
        if ((wan && !strcmp(name, wan)) || !strcmp(name, lan_ifname) || !strncmp(name, "oet", 3))
            continue;
        const char *ip = nvram_nget("%s_ipaddr", name);
        if (!*ip || !strcmp(ip, "0.0.0.0") || !nvram_nmatch("0", "%s_bridged", name))
            continue;
        if (!ifname_ok(name) || !ipv4_ok(ip)) {
            skipped("interface address", "bad interface name or address");
            continue;
        }
        out.push_back(word);
    }
    return out;
}

// An optional comma-separated list appended to the interface line as it is
// when every item passes item_ok (interface names, or addresses).
static void append_list(std::string &out, const char *key, bool (*item_ok)(const std::string &))
{
    const char *v = nvram_get(key);
    if (!v || !*v)
        return; // an empty piece would leave a dangling comma the daemon refuses
    std::string list = v;
    size_t pos = 0;
    for (;;) {
        size_t comma = list.find(',', pos);
        std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!item_ok(item)) {
            skipped(key, "not a list of interfaces or addresses");
            return;
        }
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    strcatf(out, ",%s", v);
}

// An interface name, or a name prefix with the daemon's trailing wildcard.
static bool interface_item_ok(const std::string &item)
{
    std::string name = item;
    if (!name.empty() && name.back() == '*')
        name.pop_back();
    return ifname_ok(name.c_str());
}

static bool address_item_ok(const std::string &item)
{
    return valid_ipv4(item.c_str()) || valid_ipv6(item.c_str());
}

// ---- the configuration file -----------------------------------------------------------

// dnsmasq refuses a whole file for one line of over about 1,000
// characters, which enough valid interfaces, tunnels and extra addresses
// make; interface= and listen-address= may be given many times, so a long
// list goes on several lines of at most LIST_LINE characters, split at its
// commas.
static const size_t LIST_LINE = 500;

static void wrap_list_line(std::string &out, size_t start)
{
    std::string line = out.substr(start);
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    size_t eq = line.find('=');
    if (line.size() <= LIST_LINE || eq == std::string::npos)
        return;
    std::string key = line.substr(0, eq + 1), wrapped, cur = key;
    for (size_t pos = eq + 1;;) {
        size_t comma = line.find(',', pos);
        std::string item = line.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (cur.size() > key.size() && cur.size() + 1 + item.size() > LIST_LINE) {
            wrapped += cur + "\n";
            cur = key;
        } else if (cur.size() > key.size()) {
            cur += ",";
        }
        cur += item;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    wrapped += cur + "\n";
    out.replace(start, std::string::npos, wrapped);
}

static void interface_line(std::string &out, const std::vector<extra_range> &ranges)
{
    size_t start = out.size();
    const char *lan_ifname = nvram_safe_get("lan_ifname");
    bool dns_lan = lan_dns_served();
    bool lan_ok = ifname_ok(lan_ifname);
    if (!lan_ok && dns_lan)
        skipped("lan_ifname", "not a valid interface name");
    bool pptpd = nvram_matchi("pptpd_enable", 1);

    if (nvram_matchi("chilli_enable", 1) || nvram_matchi("hotss_enable", 1)) {
        const char *hs = nvram_matchi("hotss_enable", 1) ? nvram_safe_get("hotss_interface")
                                                          : nvram_safe_get("chilli_interface");
        if (!ifname_ok(hs)) {
            skipped("hotspot interface", "not a valid interface name");
            hs = "";
        }
        strcatf(out, "interface=%s", hs);
        if (!dns_lan)
            out += ",";
        else if (lan_ok && strcmp(hs, lan_ifname))
            strcatf(out, ",%s", lan_ifname);
    } else if (pptpd) {
        out += "listen-address=127.0.0.1";
        if (dns_lan) {
            const char *ip = get_lan_ipaddr();
            if (ipv4_ok(ip))
                strcatf(out, ",%s", ip);
            else
                skipped("LAN address", "not a valid address");
            std::string v6 = lan_ipv6(lan_ifname);
            if (!v6.empty())
                strcatf(out, ",%s", v6.c_str());
        }
        for (const std::string &ifn : extra_interfaces(lan_ifname))
            strcatf(out, ",%s", nvram_nget("%s_ipaddr", ifn.c_str()));
        int tunnels = eoip_tunnel_count();
        for (int i = 1; i <= tunnels; i++) {
            if (!tunnel_enabled(i))
                continue;
            const char *ip = nvram_nget("oet%d_ipaddr", i);
            if (!*ip || !strcmp(ip, "0.0.0.0"))
                continue;
            if (!ipv4_ok(ip)) {
                skipped("tunnel address", "not a valid address");
                continue;
            }
            strcatf(out, ",%s", ip);
        }
        append_list(out, "dnsmasq_addlisten", address_item_ok);
    } else {
        out += "interface=";
        if (dns_lan && lan_ok)
            out += lan_ifname;
        for (const std::string &ifn : extra_interfaces(lan_ifname))
            strcatf(out, ",%s", ifn.c_str());
        int tunnels = eoip_tunnel_count();
        for (int i = 1; i <= tunnels; i++)
            if (tunnel_enabled(i))
                strcatf(out, ",oet%d", i);
        append_list(out, "dnsmasq_addif", interface_item_ok);
        append_list(out, "dnsmasq_addifvpn", interface_item_ok);
    }

    for (size_t i = 0; i < ranges.size(); i++) {
        const extra_range &r = ranges[i];
        if (!r.listed)
            continue;
        // A separator unless the line so far ends in one (or in the '=' of
        // an interface list without the LAN): the address form always has
        // 127.0.0.1 first, and other pieces may precede the first range.
        if (!out.empty() && out.back() != '=' && out.back() != ',')
            out += ",";
        if (pptpd) {
            out += r.ipaddr;
            std::string v6 = lan_ipv6(r.ifname.c_str());
            if (!v6.empty())
                strcatf(out, ",%s", v6.c_str());
        } else
            out += r.ifname;
    }
    out += "\n";
    wrap_list_line(out, start);
}

static void ipv6_block(std::string &out)
{
    if (!nvram_matchi("ipv6_enable", 1) || !nvram_matchi("dnsipv6_enable", 1))
        return;
    const char *mode = nvram_matchi("dnsipv6_rastate", 0) ? "ra-stateless"
                       : nvram_matchi("dnsipv6_rastate", 1) ? "slaac"
                                                             : "ra-only";
    bool ra_only = nvram_matchi("dnsipv6_rastate", 2);
    std::string lease;
    const char *lt = nvram_safe_get("dnsipv6_leasetime");
    if (!strcmp(lt, "0"))
        lease = "infinite";
    else if (is_number(lt))
        strcatf(lease, "%sm", lt);
    else if (!ra_only)
        skipped("dnsipv6_leasetime", "not a number");

    // "::" + a host part: hexadecimal digits and colons only.
    auto host_part_ok = [](const char *s) {
        if (!*s || strlen(s) > 30 || strspn(s, "0123456789abcdefABCDEF:") != strlen(s))
            return false;
        std::string full = std::string("::") + s;
        return valid_ipv6(full.c_str()) != 0;
    };
    const char *rs = nvram_safe_get("dnsipv6_range_start");
    const char *re = nvram_safe_get("dnsipv6_range_end");
    bool range_ok = host_part_ok(rs) && host_part_ok(re);
    if (!ra_only && !range_ok)
        skipped("DHCPv6 range", "dnsipv6_range_start or dnsipv6_range_end is not an address part");
    const char *ral = nvram_safe_get("dnsipv6_ralifetime");
    bool ral_ok = is_number(ral);
    if (!ral_ok)
        skipped("dnsipv6_ralifetime", "not a number");

    std::string word;
    foreach (word, nvram_safe_get("dnsipv6_interfaces"), next) {
        const char *ifn = word.c_str();
        if (word.size() > 31 || !ifname_ok(ifn)) {
            skipped("dnsipv6_interfaces", "not a valid interface name");
            continue;
        }
        if (ra_only)
            strcatf(out, "dhcp-range=::,constructor:%s,%s\n", ifn, mode);
        else if (range_ok) {
            strcatf(out, "dhcp-range=::%s,::%s,constructor:%s,ra-names,%s", rs, re, ifn, mode);
            if (!lease.empty())
                strcatf(out, ",%s", lease.c_str());
            out += "\n";
        }
        if (ral_ok)
            strcatf(out, "ra-param=%s%s%s\n", ifn, ",10,", ral);
    }
    out += "enable-ra\n";
    out += "quiet-dhcp6\nquiet-ra\n";
}

static void domain_line(std::string &out)
{
    const char *key = !nvram_empty("wan_domain") ? "wan_domain" : !nvram_empty("wan_get_domain") ? "wan_get_domain" : nullptr;
    if (!key)
        return;
    const char *d = nvram_safe_get(key);
    if (!dns_host_name_ok(d)) {
        skipped(key, "not a valid domain name");
        return;
    }
    strcatf(out, "domain=%s\n", d);
}

static void upstream_servers(std::string &out)
{
    dns_lists *list = get_dns_list(1);
    std::string v6, v4;
    if (list) {
        for (int i = 0; i < list->num_servers; i++) {
            const char *ip = list->dns_server[i].ip.c_str();
            bool is6 = strchr(ip, ':') != nullptr;
            if (!dnsmasq_word_ok(ip) || !(is6 ? valid_ipv6(ip) : valid_ipv4(ip))) {
                skipped("upstream DNS server", "not a valid address");
                continue;
            }
            std::string &l = is6 ? v6 : v4;
            size_t add = strlen(ip) + (is6 ? 3 : 1);
            if (l.size() + add > 255) // the daemon's option texts are short; keep the first servers
                continue;
            if (is6)
                strcatf(l, ",[%s]", ip);
            else
                strcatf(l, ",%s", ip);
        }
        free_dns_list(list);
    }
    if (nvram_matchi("ipv6_enable", 1) && nvram_matchi("dnsipv6_enable", 1) && !v6.empty())
        strcatf(out, "dhcp-option=option6:dns-server%s\n", v6.c_str());
    if (!v4.empty())
        strcatf(out, "dhcp-option=option:dns-server%s\n", v4.c_str());
}

static void dhcp_block(std::string &out, const std::vector<extra_range> &ranges, int jffs_leases,
                       std::vector<dnsmasq_static_host> *hosts)
{
    bool lan_dhcp = lan_dhcp_served();
    const char *lan_ifname = nvram_safe_get("lan_ifname");
    bool lan_ok = ifname_ok(lan_ifname);
    const char *lan_ip = get_lan_ipaddr();
    if (lan_dhcp && !lan_ok) {
        skipped("LAN DHCP", "lan_ifname is not a valid interface name");
        lan_dhcp = false;
    } else if (lan_dhcp && !range_tag_ok(lan_ifname)) {
        skipped("LAN DHCP", "lan_ifname reads as an address to dnsmasq");
        lan_dhcp = false;
    }

    if (nvram_matchi("dhcpd_usenvram", 1)) {
        out += "leasefile-ro\n";
        strcatf(out, "dhcp-script=%s\n", LEASE_SCRIPT);
    } else if (jffs_leases)
        out += "dhcp-leasefile=/jffs/dnsmasq.leases\n";
    else
        out += "dhcp-leasefile=/tmp/dnsmasq.leases\n";

    long long num = 0;
    const char *dhcp_num = nvram_safe_get("dhcp_num");
    bool num_ok = is_number(dhcp_num);
    if (lan_dhcp && !num_ok)
        skipped("dhcp_num", "not a number");
    int leasenum = 0;
    const char *sln = nvram_safe_get("static_leasenum");
    if (is_number(sln))
        leasenum = number(sln);
    else if (*sln)
        skipped("static_leasenum", "not a number");
    if (lan_dhcp)
        num = (num_ok ? number(dhcp_num) : 0) + leasenum;
    for (const extra_range &r : ranges)
        if (r.served)
            num += r.count;
    // The daemon refuses a negative limit, and so the whole file: the sum
    // of large counts stops at the largest it takes.
    strcatf(out, "dhcp-lease-max=%lld\n", num < INT_MAX ? num : (long long)INT_MAX);

    if (lan_dhcp) {
        if (ipv4_ok(lan_ip))
            strcatf(out, "dhcp-option=%s,3,%s\n", lan_ifname, lan_ip);
        else
            skipped("LAN router option", "LAN address not valid");
    }
    for (const extra_range &r : ranges)
        if (r.served) {
            strcatf(out, "dhcp-option=%s,3,", r.ifname.c_str());
            strcatf(out, "%s\n", r.ipaddr.c_str());
        }

    const char *wins = nvram_safe_get("wan_wins");
    if (*wins && strcmp(wins, "0.0.0.0")) {
        if (ipv4_ok(wins))
            strcatf(out, "dhcp-option=44,%s\n", wins);
        else
            skipped("wan_wins", "not a valid address");
    }

    if (nvram_matchi("dns_dnsmasq", 0)) {
        out += "port=0\n";
        upstream_servers(out);
    }

    if (nvram_matchi("auth_dnsmasq", 1))
        out += "dhcp-authoritative\n";

    if (lan_dhcp) {
        unsigned start, end;
        const char *netmask = get_lan_netmask();
        if (!netmask_ok(netmask))
            skipped("LAN DHCP range", "LAN netmask not valid");
        else if (num_ok && lan_range_start(lan_ip, netmask, start) &&
                 range_end("LAN DHCP range", start, (unsigned)number(dhcp_num), netmask, end)) {
            strcatf(out, "dhcp-range=%s,", lan_ifname);
            put_ipv4(out, start);
            put_ipv4(out, end);
            strcatf(out, "%s,", netmask);
            const char *lease = nvram_safe_get("dhcp_lease");
            if (is_number(lease))
                strcatf(out, "%sm\n", lease);
            else {
                // Without a lease time the daemon uses its own default.
                skipped("dhcp_lease", "not a number");
                out.back() = '\n';
            }
        }
    }

    for (const extra_range &r : ranges) {
        if (!r.served)
            continue;
        unsigned ip, mask, end;
        ipv4_value(r.ipaddr.c_str(), ip);
        ipv4_value(r.netmask.c_str(), mask);
        unsigned start = (ip & mask & 0xffffff00u) + r.start;
        if (!range_end(r.ifname.c_str(), start, r.count, r.netmask.c_str(), end))
            continue;
        strcatf(out, "dhcp-range=%s,", r.ifname.c_str());
        put_ipv4(out, start);
        put_ipv4(out, end);
        strcatf(out, "%s,", r.netmask.c_str());
        strcatf(out, "%sm\n", r.lease.c_str());
    }

    if (leasenum > 0) {
        for (const static_lease &l : read_static_leases(leasenum)) {
            strcatf(out, "dhcp-host=%s,%s,%s,", l.mac.c_str(), l.name.c_str(), l.ip.c_str());
            if (!l.lease.empty() && l.lease != "infinite" && l.lease != "static" && l.lease != "0")
                strcatf(out, "%sm\n", l.lease.c_str());
            else
                out += "infinite\n";
            if (hosts)
                hosts->push_back({l.name, l.ip});
        }
    }
}

static const int CACHE_DEFAULT = 1500;

// with_cache false writes the default cache size in place of the setting's.
static std::string conf_text(int jffs_leases, std::vector<dnsmasq_static_host> *hosts, bool with_options,
                             bool with_cache)
{
    std::string out;
    std::vector<extra_range> ranges = read_extra_ranges();

    interface_line(out, ranges);
    out += "resolv-file=/tmp/resolv.dnsmasq\n";
    if (nvram_matchi("dnsmasq_strict", 1))
        out += "strict-order\n";
    ipv6_block(out);
    domain_line(out);

    if (lan_dhcp_served() || mdhcpd_count() > 0)
        dhcp_block(out, ranges, jffs_leases, hosts);

    out += "bogus-priv\n";
    out += "conf-file=/etc/rfc6761.conf\n";
    out += "clear-on-reload\n";
    // The router's own names live in /tmp/hosts; read it wherever /etc/hosts points.
    out += "addn-hosts=/tmp/hosts\n";
    if (nvram_matchi("dnssec_proxy", 1))
        out += "proxy-dnssec\n";
    if (nvram_matchi("dnsmasq_rc", 1))
        out += "dhcp-rapid-commit\n";
    if (nvram_matchi("dnsmasq_no_dns_rebind", 1))
        out += "stop-dns-rebind\n";
    if (nvram_matchi("dnsmasq_add_mac", 1))
        out += "add-mac\n";
    out += "dhcp-option=252,\"\\n\"\n";

    const char *options = with_options ? nvram_safe_get("dnsmasq_options") : "";
    if (!strstr(options, "cache-size="))
        strcatf(out, "cache-size=%d\n", with_cache ? count_setting("dnsmasq_cachesize", CACHE_DEFAULT) : CACHE_DEFAULT);
    if (!strstr(options, "dns-forward-max="))
        strcatf(out, "dns-forward-max=%d\n", count_setting("dnsmasq_forward_max", 150));

    if (nvram_matchi("dnsmasq_ms_telemetry", 1))
        for (int i = 0; i < dns_os_telemetry_count; i++)
            strcatf(out, "server=/%s/\n", dns_os_telemetry_hosts[i]);
    if (nvram_matchi("dnsmasq_ubnt_telemetry", 1))
        for (int i = 0; i < dns_device_telemetry_count; i++)
            strcatf(out, "server=/%s/\n", dns_device_telemetry_hosts[i]);
    // The browsers' canary domain (turns off their own encrypted DNS) and the
    // two domains of a platform's private relay, which would bypass this server.
    if (nvram_matchi("dns_redirectdot", 1))
        out += "address=/use-application-dns.net/mask.icloud.com/mask-h2.icloud.com/\n";

    out += options;
    return out;
}

std::string dnsmasq_conf_text(int jffs_leases, std::vector<dnsmasq_static_host> *hosts, bool with_options)
{
    return conf_text(jffs_leases, hosts, with_options, true);
}

// ---- host table -------------------------------------------------------------------------

int hosts_file_append(const char *path, const char *name, const char *addr, int qualify)
{
    if (!name || !*name || !addr || !*addr)
        return -1;
    if (!dns_host_name_ok(name) || !(valid_ipv4(addr) || valid_ipv6(addr))) {
        skipped("host table entry", "bad host name or address");
        return -1;
    }
    std::string entry = name;
    const char *domain = nvram_safe_get("lan_domain");
    if (qualify && *domain && strcmp(name, "localhost")) {
        entry += ".";
        entry += domain;
        if (!dns_host_name_ok(entry.c_str())) {
            skipped("host table entry", "bad lan_domain or name too long");
            return -1;
        }
    }

    std::string old;
    if (read_file(path, old) >= 0) {
        size_t pos = 0;
        while (pos < old.size()) {
            size_t b = old.find_first_not_of(" \t\r\n", pos);
            if (b == std::string::npos)
                break;
            size_t e = old.find_first_of(" \t\r\n", b);
            if (e == std::string::npos)
                e = old.size();
            if (old.compare(b, e - b, entry) == 0)
                return 0;
            pos = e;
        }
    }

    std::string line;
    strcatf(line, "%s\t%s\n", addr, entry.c_str());
    // One write of the whole line in append mode: concurrent writers do not
    // lose each other's lines.
    // Never through a link or into a file someone else planted in /tmp.
    int fd = open_own_file(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) {
        perror(path);
        return -1;
    }
    off_t end = lseek(fd, 0, SEEK_END);
    ssize_t w = write(fd, line.data(), line.size());
    if (w != (ssize_t)line.size()) {
        // A full /tmp cut the line: a name cut short would answer for the
        // address. Take the piece back unless another writer came after it.
        struct stat st;
        if (w > 0 && end >= 0 && fstat(fd, &st) == 0 && st.st_size == end + w)
            (void)ftruncate(fd, end);
        yl_loginfo("dnsmasq", "host table entry %s not added: %s", entry.c_str(), w < 0 ? strerror(errno) : "disk full");
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

int append_host_entry(const char *name, const char *addr, int qualify)
{
    return hosts_file_append(HOSTS_PATH, name, addr, qualify);
}

int init_hosts_file(void)
{
    unlink(HOSTS_PATH);
    append_host_entry("localhost", "127.0.0.1", 0);
    const char *name = nvram_safe_get("wan_hostname");
    if (!*name)
        name = nvram_safe_get("router_name");
    if (!*name)
        return 0;
    const char *ip = get_lan_ipaddr();
    append_host_entry(name, ip, 0);
    append_host_entry(name, ip, 1);
    return 0;
}

// ---- service routines -------------------------------------------------------------------------

static bool jffs_mounted(void)
{
    std::string mounts;
    if (read_file("/proc/mounts", mounts) < 0)
        return false;
    return mounts.find(" /jffs ") != std::string::npos;
}

int stop_dnsmasq(void)
{
    if (stop_daemon("dnsmasq", "daemon") == 1)
        unlink(RESOLV_DNSMASQ);
    return 0;
}

static int jffs_leases(void)
{
    if (!jffs_mounted() || !nvram_matchi("dhcpd_usejffs", 1))
        return 0;
    int fd = open(JFFS_LEASES, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    close(fd);
    return 1;
}

// The static hosts of the configuration into /tmp/hosts, rebuilt from the
// router's own names even when there are none: a static lease taken out
// must not go on answering for its address.
static void static_hosts(const std::vector<dnsmasq_static_host> &hosts, int leases_changed)
{
    init_hosts_file();
    for (const dnsmasq_static_host &h : hosts) {
        append_host_entry(h.name.c_str(), h.ip.c_str(), 1);
        // A static lease replaces what the lease script stored for that address.
        std::string key = "dnsmasq_lease_" + h.ip;
        if (leases_changed && nvram_exists(key.c_str()))
            nvram_unset(key.c_str());
    }
}

// The daemon's lease file, after the static lease list changed. The
// daemon keeps an infinite lease as long as the file holds it: a reserved
// address still leased to the device it was reserved for before would never
// go to the new one ("leased to" another MAC), and a static lease taken out
// would go on answering for its name. So the IPv4 lines of the addresses
// now reserved (their devices get them again by their reservation) and the
// infinite lines of addresses no longer reserved go, as the settings-store
// leases of those addresses do. The DHCPv6 part after "duid" stays.
static void prune_lease_file(const char *path, const std::vector<dnsmasq_static_host> &hosts)
{
    std::string old, out;
    if (read_file(path, old) < 0)
        return;
    bool v6 = false, dropped = false;
    size_t pos = 0;
    while (pos < old.size()) {
        size_t nl = old.find('\n', pos);
        if (nl == std::string::npos)
            nl = old.size();
        std::string line = old.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.compare(0, 5, "duid ") == 0)
            v6 = true;
        if (!v6) {
            std::string expiry, ip;
            size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
            if (b != std::string::npos) {
                expiry = line.substr(0, a);
                size_t c = line.find(' ', b + 1);
                ip = line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
            }
            bool reserved = false;
            for (const dnsmasq_static_host &h : hosts)
                reserved |= h.ip == ip;
            if (!ip.empty() && (reserved || expiry == "0")) {
                dropped = true;
                continue;
            }
        }
        out += line + "\n";
    }
    if (dropped && write_file(path, out, 0644) != 0)
        yl_loginfo(TAG, "cannot write %s: %s", path, strerror(errno));
}

int start_dnsmasq(void)
{
    if (nvram_match("lan_proto", "dhcp") && nvram_matchi("dnsmasq_enable", 0)) {
        nvram_seti("dnsmasq_enable", 1);
        nvram_async_commit();
    }
    if (!nvram_matchi("dnsmasq_enable", 1)) {
        stop_dnsmasq();
        return 0;
    }
    int leases_changed = nvram_state_change("static_leases");
    update_timezone();

    std::vector<dnsmasq_static_host> hosts;
    int jffs = jffs_leases();
    std::string conf = dnsmasq_conf_text(jffs, &hosts);
    // false: the daemon starts on the file of the last start, whose host
    // table stays as it is.
    bool fresh = true;
    if (write_file(CONF_PATH, conf, 0644) != 0) {
        // A full /tmp must not leave the LAN without DNS and DHCP: the file
        // of the last start is still whole (the write goes through a
        // temporary file), so the daemon starts on that one.
        int e = errno;
        perror(CONF_PATH);
        struct stat st;
        if (stat(CONF_PATH, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
            yl_loginfo(TAG, "cannot write %s: %s; not started", CONF_PATH, strerror(e));
            return 0;
        }
        yl_loginfo(TAG, "cannot write %s: %s; starting on the previous file", CONF_PATH, strerror(e));
        fresh = false;
    }
    else if (dnsmasq_options_rejected(CONF_PATH)) {
        // The user's raw options are the one part of the file nothing
        // checked: a typo there must not leave the whole LAN without DNS
        // and DHCP. The daemon starts on the rest.
        yl_loginfo(TAG, "dnsmasq rejects the file with dnsmasq_options: left out");
        hosts.clear();
        conf = dnsmasq_conf_text(jffs, &hosts, false);
        if (write_file(CONF_PATH, conf, 0644) != 0)
            perror(CONF_PATH);
    }
    if (fresh)
        static_hosts(hosts, leases_changed);
    // Only while no daemon runs: a running one writes its own leases back.
    if (fresh && leases_changed && !nvram_matchi("dhcpd_usenvram", 1) && pidof("dnsmasq") <= 0)
        prune_lease_file(jffs ? JFFS_LEASES : "/tmp/dnsmasq.leases", hosts);

    dns_to_resolv();
    chmod(LEASE_SCRIPT, 0700);

    std::string pathbuf;
    const char *path = getdefaultconfig("dnsmasq", pathbuf, "dnsmasq.conf");
    if (!path || !*path)
        path = CONF_PATH;
    // A daemon still running (a start without a stop) is what stopped this
    // one, not a setting.
    if (daemon_launch(dnsmasq_desc, path) == 0 || !fresh || strcmp(path, CONF_PATH) || pidof("dnsmasq") > 0)
        return 0;
    // Two settings the check lets through can still stop the daemon as it
    // starts: raw options (an address not up for bind-interfaces, a log or
    // pid file in a missing directory) and a cache larger than the router's
    // memory. The LAN is served without the one (or both) that stop it.
    const char *options = nvram_safe_get("dnsmasq_options");
    bool has_options = *options != 0;
    bool has_cache = count_setting("dnsmasq_cachesize", CACHE_DEFAULT) != CACHE_DEFAULT;
    const struct {
        bool options, cache;
    } tries[] = {{false, true}, {true, false}, {false, false}};
    for (const auto &t : tries) {
        if ((!t.options && !has_options) || (!t.cache && !has_cache))
            continue;
        conf = conf_text(jffs, nullptr, t.options, t.cache);
        if (write_file(CONF_PATH, conf, 0644) != 0) {
            perror(CONF_PATH);
            return 0;
        }
        if (daemon_launch(dnsmasq_desc, path) != 0)
            continue;
        if (!t.options)
            yl_loginfo(TAG, "dnsmasq does not start with dnsmasq_options: left out");
        if (!t.cache)
            yl_loginfo(TAG, "dnsmasq does not start with dnsmasq_cachesize: %d used", CACHE_DEFAULT);
        return 0;
    }
    return 0;
}

bool dnsmasq_options_rejected(const char *path)
{
    if (!*nvram_safe_get("dnsmasq_options"))
        return false;
    // 1 is its answer to a bad file; anything else (it could not run)
    // says nothing about the options.
    return daemon_check(dnsmasq_desc, path, "") == 1;
}

// A WAN up mostly brings new upstream servers, and those live in the resolv
// file, not in the configuration: the running daemon re-reads them, keeping
// the LAN's DHCP and DNS without the gap of a restart. It restarts when the
// configuration changed (or a file of the user's own replaces it).
int reload_dnsmasq(void)
{
    std::string pathbuf, old, servers;
    const char *path = getdefaultconfig("dnsmasq", pathbuf, "dnsmasq.conf");
    pid_t pid = pidof("dnsmasq");
    if (pid <= 0 || !nvram_matchi("dnsmasq_enable", 1) || (path && *path && strcmp(path, CONF_PATH)) ||
        read_file(CONF_PATH, old) < 0)
        return restart_dnsmasq();
    std::vector<dnsmasq_static_host> hosts;
    if (dnsmasq_conf_text(jffs_leases(), &hosts) != old)
        return restart_dnsmasq();
    static_hosts(hosts, nvram_state_change("static_leases"));

    // The daemon notices a new resolv file by its modification time, in whole
    // seconds: one rewritten within the second of the last is dated a second
    // later, or the change would go unseen.
    struct stat before;
    int had = stat(RESOLV_DNSMASQ, &before) == 0;
    read_file(RESOLV_DNSMASQ, servers);
    dns_to_resolv();
    std::string now;
    struct stat after;
    if (had && read_file(RESOLV_DNSMASQ, now) == 0 && now != servers && stat(RESOLV_DNSMASQ, &after) == 0 &&
        after.st_mtime <= before.st_mtime) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtime + 1, 0}};
        utimensat(AT_FDCWD, RESOLV_DNSMASQ, times, 0);
    }
    // The hangup re-reads the host files, empties the cache and wakes the
    // daemon, which then polls the resolv file.
    kill(pid, SIGHUP);
    yl_loginfo(TAG, "upstream servers re-read by the running daemon");
    return 0;
}

int restart_dnsmasq(void)
{
    stop_dnsmasq();
    start_dnsmasq();
    return 0;
}

int restart_dns_main(int, char **)
{
    restart_dnsmasq();
    return 0;
}

int start_dns_clear_resolv(void)
{
    stop_daemon("dnsmasq", "daemon");
    if (write_file("/tmp/resolv.conf", " ", 0644) != 0)
        perror("/tmp/resolv.conf");
    return 0;
}
