// DHCP client event hook: udhcpc runs /tmp/dhcpc (or /tmp/dhcpc_tv) with the
// event as argument 1 and the lease in its environment.
//
// The lease comes from a server outside the router: every value is checked
// before it reaches a setting, an interface, a route or a generated file. A
// value that is not what it claims is dropped with one log line and the rest
// of the lease is used. Nothing here runs a shell.
#include "boot.h"
#include "core.h"
#include "nvram.h"
#include "service.h"
#include "services.h"
#include "parse.h"
#include "utils.h"
#include "wan.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/sysinfo.h>
#include <unistd.h>

static const char TAG[] = "dhcpc";
static const int MAX_DNS = 8;

// A printable, bounded excerpt of a refused value for the log.
static std::string log_excerpt(const std::string &v)
{
    std::string out;
    for (size_t i = 0; i < v.size() && i < 48; i++) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        out += (c < 0x20 || c > 0x7e || c == '"' || c == '\\') ? '?' : static_cast<char>(c);
    }
    if (v.size() > 48)
        out += "...";
    return out;
}

static void drop(const char *name, const std::string &value, const char *why)
{
    yl_loginfo(TAG, "dropped %s from the DHCP server (%s): \"%s\"", name, why, log_excerpt(value).c_str());
}

// Environment value with trailing newlines removed; false when unset.
static bool env_value(const char *name, std::string &out)
{
    const char *v = getenv(name);
    if (!v)
        return false;
    out = v;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return true;
}

// The classless static routes of the lease: option 121, or Microsoft's
// 249 when the server sent no 121. name gets the variable's name.
static bool classless_option(std::string &name, std::string &text)
{
    const char *vars[] = {"staticroutes", "msstaticroutes"};
    for (const char *var : vars)
        if (env_value(var, text) && !text.empty()) {
            name = var;
            return true;
        }
    return false;
}

// A /0 mask would make every address of the Internet a neighbour on the
// WAN link.
int dhcp_netmask_ok(const char *text)
{
    int bits = 0;
    return text && parse_netmask(text, &bits) == 0 && bits > 0;
}

// The lease option is 32 bits; 0xffffffff is an infinite lease.
int dhcp_lease_time_ok(const char *text)
{
    return text && parse_uint(text, 0, 0xffffffffu, nullptr) == 0;
}

// The addresses of a blank-separated list: at most max kept in out;
// *bad counts words that are no addresses, *excess the addresses past max.
static void ipv4_words(const char *list, int max, std::string &out, int *bad, int *excess)
{
    out.clear();
    *bad = *excess = 0;
    int kept = 0;
    std::string word;
    const char *p = list ? list : "";
    while (*p) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p)
            break;
        const char *s = p;
        while (*p && *p != ' ' && *p != '\t')
            p++;
        word.assign(s, p - s);
        if (parse_ipv4(word.c_str(), nullptr) < 0) {
            ++*bad;
        } else if (kept < max) {
            if (kept++)
                out += ' ';
            out += word;
        } else {
            ++*excess;
        }
    }
}

int dns_list_check(const char *list, std::string &out)
{
    int bad = 0, excess = 0;
    ipv4_words(list, MAX_DNS, out, &bad, &excess);
    return bad + excess;
}

int dhcp_lease_from_env(dhcp_lease &l)
{
    int dropped = 0;
    std::string v;

    l = dhcp_lease();
    if (env_value("interface", v) && !v.empty()) {
        if (parse_ifname(v.c_str()) == 0) {
            l.interface = v;
            l.has_interface = true;
        } else {
            drop("interface", v, "not an interface name");
            dropped++;
        }
    }
    if (env_value("ip", v)) {
        if (parse_ipv4(v.c_str(), nullptr) == 0) {
            l.ip = v;
            l.has_ip = true;
        } else {
            drop("ip", v, "not an IPv4 address");
            dropped++;
        }
    }
    if (env_value("subnet", v)) {
        if (dhcp_netmask_ok(v.c_str())) {
            l.subnet = v;
            l.has_subnet = true;
        } else {
            drop("subnet", v, "not a netmask");
            dropped++;
        }
    }
    if (env_value("router", v)) {
        // A list of routers: the first one is the gateway.
        std::string first = v.substr(0, v.find_first_of(" \t")), rest;
        if (parse_ipv4(first.c_str(), nullptr) == 0) {
            l.router = first;
            l.has_router = true;
            int bad = 0, excess = 0;
            ipv4_words(v.c_str(), MAX_DNS, rest, &bad, &excess);
            if (bad) {
                drop("router", v, "further entries that are no IPv4 addresses");
                dropped++;
            } else if (excess) {
                drop("router", v, "more than 8 routers, the first is the gateway");
                dropped++;
            }
        } else {
            drop("router", v, "not an IPv4 address");
            dropped++;
        }
    }
    if (env_value("dns", v)) {
        int bad = 0, excess = 0;
        ipv4_words(v.c_str(), MAX_DNS, l.dns, &bad, &excess);
        if (bad || excess) {
            drop("dns", v, bad ? "entries that are no IPv4 addresses" : "more than 8 servers");
            dropped++;
        }
        // Nothing usable left of a non-empty list: keep the servers we had.
        l.has_dns = !(bad && l.dns.empty());
    }
    if (env_value("domain", v)) {
        if (v.empty() || parse_domain(v.c_str()) == 0) {
            l.domain = v;
            l.has_domain = true;
        } else {
            drop("domain", v, "not a domain name");
            dropped++;
        }
    }
    if (env_value("lease", v)) {
        if (dhcp_lease_time_ok(v.c_str())) {
            l.lease = v;
            l.has_lease = true;
        } else {
            drop("lease", v, "not a number of seconds");
            dropped++;
        }
    }
    // With classless static routes a 0.0.0.0/0 entry is the gateway and
    // the router option is ignored.
    std::string var, gw;
    if (classless_option(var, v)) {
        std::vector<dhcp_route> routes;
        dhcp_classless_routes(v.c_str(), {}, routes, gw);
        if (!gw.empty()) {
            l.router = gw;
            l.has_router = true;
        }
    }
    return dropped;
}

static long uptime_seconds(void)
{
    struct sysinfo si;
    if (sysinfo(&si) < 0)
        return 0;
    return si.uptime;
}

int write_lease_expiry(int64_t lease)
{
    std::string text;
    if (lease >= 0xffffffffLL)
        text = "infinite";
    else
        strcatf(text, "%lld", static_cast<long long>(uptime_seconds() + lease));
    if (write_file("/tmp/udhcpc.expires", text) < 0) {
        perror("/tmp/udhcpc.expires");
        return -1;
    }
    return 0;
}

// A WAN gateway on the LAN or another local subnet (or loopback,
// multicast, class E) would carry the default route off the WAN: the lease
// then has no gateway.
static void check_gateway(dhcp_lease &l)
{
    struct in_addr g;
    if (!l.has_router || parse_ipv4(l.router.c_str(), &g) < 0 || !g.s_addr)
        return;
    std::string why = wan_gateway_refusal(ntohl(g.s_addr),
                                          wan_local_nets(l.has_interface ? l.interface.c_str() : "", nullptr, nullptr));
    if (why.empty())
        return;
    yl_loginfo(TAG, "refused gateway %s from the DHCP server: %s", l.router.c_str(), why.c_str());
    l.router = "0.0.0.0";
}

// An address inside the LAN or another local subnet would make the router
// own a LAN host's address, and the subnet route of a lease narrower than
// the LAN would take that part of the LAN onto the ISP's link. The clash
// lamp tells the owner why the WAN stays down.
static bool lease_address_refused(const dhcp_lease &l, const char *what)
{
    struct in_addr a;
    if (!l.has_ip || parse_ipv4(l.ip.c_str(), &a) < 0 || !a.s_addr)
        return false;
    std::string why =
        wan_route_refusal(ntohl(a.s_addr), 32, wan_local_nets(l.has_interface ? l.interface.c_str() : "", nullptr, nullptr));
    if (why.empty())
        return false;
    yl_loginfo(TAG, "refused the %slease %s from the DHCP server: the address %s", what, l.ip.c_str(), why.c_str());
    eval_va("ledtool", "5", nullptr);
    return true;
}

// The WAN without its lease: no address on the interface, none in the
// settings.
static void wan_lease_clear(const dhcp_lease &l)
{
    if (l.has_interface) {
        ifconfig(l.interface.c_str(), IFUP, "0.0.0.0", nullptr);
        // The host route that made an off-link gateway reachable.
        const char *gw = nvram_safe_get("wan_gateway");
        if (parse_ipv4(gw, nullptr) == 0 && std::strcmp(gw, "0.0.0.0"))
            route_del(l.interface.c_str(), 0, gw, nullptr, "255.255.255.255");
    }
    nvram_set("wan_ipaddr", "0.0.0.0");
    nvram_set("wan_netmask", "0.0.0.0");
    nvram_set("wan_gateway", "0.0.0.0");
    nvram_set("wan_get_dns", "");
}

static int64_t lease_seconds(const dhcp_lease &l)
{
    uint64_t v = 0;
    parse_uint(l.lease.c_str(), 0, 0xffffffffu, &v);
    return static_cast<int64_t>(v);
}

static int is_lan_client(const dhcp_lease &l)
{
    return l.has_interface && nvram_match("lan_ifname", l.interface.c_str());
}

// Set key to value; 1 when that changed it.
static int update_setting(const char *key, const std::string &value)
{
    if (nvram_match(key, value.c_str()) && nvram_exists(key))
        return 0;
    nvram_set(key, value.c_str());
    return 1;
}

static void delete_routes(const char *ifname, int tries_after_failure)
{
    // Each deletion removes one default route of the interface; bounded so a
    // kernel that keeps answering cannot hold the hook.
    int failures = 0;
    for (int i = 0; i < 64 && failures < tries_after_failure; i++)
        if (route_del(ifname, 0, nullptr, nullptr, nullptr) < 0)
            failures++;
}

// Host routes to the DNS servers through the tunnel's underlay; a server
// on the LAN or another local subnet keeps its local route.
static void dns_host_routes(const char *ifname, const char *gateway)
{
    dns_lists *list = get_dns_list(0);
    if (!list)
        return;
    std::vector<wan_local_net> local = wan_local_nets(ifname, nullptr, nullptr);
    for (int i = 0; i < list->num_servers; i++) {
        struct in_addr a;
        const char *ip = list->dns_server[i].ip.c_str();
        if (list->dns_server[i].ipv6 || parse_ipv4(ip, &a) < 0)
            continue;
        std::string why = wan_route_refusal(ntohl(a.s_addr), 32, local);
        if (why.empty())
            route_add(ifname, 0, ip, gateway, "255.255.255.255");
        else
            yl_loginfo(TAG, "no host route to the DNS server %s via the WAN: it %s", ip, why.c_str());
    }
    free_dns_list(list);
}

static void keep_gateway_buf(void)
{
    if (nvram_exists("wan_gateway"))
        nvram_set("wan_gateway_buf", nvram_safe_get("wan_gateway"));
    else
        nvram_unset("wan_gateway_buf");
}

static void resolve_server(const char *name_key, const char *ip_key)
{
    std::string ip;
    getIPFromName(nvram_safe_get(name_key), ip);
    if (ip != "0.0.0.0")
        nvram_set(ip_key, ip.c_str());
}

// Each route is checked against the router's own subnets before it reaches
// the kernel; a refused one is left out with one log line.
static void add_static_routes(const char *ifname, const char *ip, const char *mask)
{
    std::string var, text, gw;
    if (!classless_option(var, text))
        return;
    std::vector<dhcp_route> routes;
    dhcp_classless_routes(text.c_str(), wan_local_nets(ifname, ip, mask), routes, gw);
    for (const dhcp_route &r : routes) {
        if (!r.why.empty()) {
            yl_loginfo(TAG, "refused route %s from the DHCP server (%s): %s", log_excerpt(r.text).c_str(),
                       var.c_str(), r.why.c_str());
            continue;
        }
        struct in_addr dst, m;
        dst.s_addr = htonl(r.dst);
        m.s_addr = ipv4_mask(r.bits);
        char d[INET_ADDRSTRLEN], mt[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &dst, d, sizeof d);
        inet_ntop(AF_INET, &m, mt, sizeof mt);
        if (route_add(ifname, 0, d, r.gateway.c_str(), mt) < 0 && errno != EEXIST)
            yl_loginfo(TAG, "route %s from the DHCP server not added: %s", r.text.c_str(), std::strerror(errno));
    }
}

static void run_cidrroute(const char *file)
{
    if (f_exists("/etc/cidrroute.sh"))
        eval_va("/etc/cidrroute.sh", file, nullptr);
}

static int dhcpc_bound_lan(const dhcp_lease &l)
{
    if (l.has_domain)
        nvram_set("wan_get_domain", l.domain.c_str());
    if (l.has_dns)
        nvram_set("lan_dhcpdns", l.dns.c_str());
    if (l.has_router)
        nvram_set("lan_dhcpgw", l.router.c_str());
    if (!l.has_ip || !l.has_subnet)
        return 0;
    nvram_set("lan_dhcpaddr", l.ip.c_str());
    nvram_set("lan_dhcpmask", l.subnet.c_str());
    ifconfig(l.interface.c_str(), IFUP, l.ip.c_str(), l.subnet.c_str());
    init_hosts_file();
    start_set_routes();
    dns_to_resolv();
    restart_dnsmasq();
    start_wan_service();
    nvram_set("dhcpc_done", "1");
    return 0;
}

int dhcpc_bound(void)
{
    dhcp_lease l;
    dhcp_lease_from_env(l);

    nvram_unset("dhcpc_done");
    nvram_unset("lan_dhcpaddr");
    nvram_unset("lan_dhcpmask");

    if (is_lan_client(l))
        return dhcpc_bound_lan(l);

    // Nothing of a lease that arrives after the WAN was stopped is kept.
    if (wan_generation_stale())
        return 0;
    if (lease_address_refused(l, "")) {
        wan_lease_clear(l);
        return 0;
    }
    check_gateway(l);
    // Without a usable mask (none sent, or /0 refused) the kernel would
    // pick a class mask and make strangers neighbours: the address stands
    // alone and the gateway is reached by a host route.
    if (l.has_ip && !l.has_subnet) {
        l.subnet = "255.255.255.255";
        l.has_subnet = true;
    }
    const char *proto = nvram_safe_get("wan_proto");
    if (!std::strcmp(proto, "iphone"))
        stop_daemon("ipheth-loop", "IPhone Pairing Daemon");
    run_cidrroute("/tmp/udhcpstaticroutes");

    int pptp_underlay = !std::strcmp(proto, "pptp") && nvram_matchi("pptp_use_dhcp", 1);
    int l2tp_underlay = !std::strcmp(proto, "l2tp") && nvram_matchi("l2tp_use_dhcp", 1);
    int dual_underlay = !std::strcmp(proto, "pppoe_dual") && nvram_matchi("pptp_use_dhcp", 1);
    int underlay = pptp_underlay || l2tp_underlay || dual_underlay;

    // The underlay keeps the full address: a 15-character address must not
    // lose its last digit.
    std::string local_ip, local_mask;
    int changed = 0;
    if (l.has_ip) {
        if (underlay)
            local_ip = l.ip;
        else
            changed += !nvram_match("wan_ipaddr", l.ip.c_str());
        nvram_set("wan_ipaddr", l.ip.c_str());
    }
    if (l.has_subnet) {
        if (underlay)
            local_mask = l.subnet;
        else
            changed += update_setting("wan_netmask", l.subnet);
    }
    if (l.has_router)
        changed += update_setting("wan_gateway", l.router);
    if (l.has_dns)
        nvram_set("wan_get_dns", l.dns.c_str());
    if (l.has_domain)
        changed += update_setting("wan_get_domain", l.domain);
    if (l.has_lease) {
        nvram_set("wan_lease", l.lease.c_str());
        write_lease_expiry(lease_seconds(l));
    }

    if (!changed)
        return 0;
    if (!l.has_interface) {
        yl_loginfo(TAG, "lease without a usable interface, not applied");
        return 0;
    }
    const char *ifname = l.interface.c_str();
    // A lease that arrives after the WAN was stopped configures nothing.
    if (wan_generation_stale())
        return 0;

    // The firewall is not stopped here: its rebuild replaces the rules in
    // one load, and a stop would leave the WAN without its rules until then.
    std::string ip = underlay ? local_ip : nvram_safe_get("wan_ipaddr");
    std::string mask = underlay ? local_mask : nvram_safe_get("wan_netmask");
    ifconfig(ifname, IFUP, ip.empty() ? nullptr : ip.c_str(), mask.empty() ? nullptr : mask.c_str());
    add_static_routes(ifname, ip.c_str(), mask.c_str());

    if (!std::strcmp(proto, "heartbeat")) {
        delete_routes(ifname, 11);
        route_add(ifname, 0, "0.0.0.0", nvram_safe_get("wan_gateway"), "0.0.0.0");
        dns_to_resolv();
        start_firewall();
        stop_wland();
        start_wland();
        start_heartbeat_boot();
        start_mactelnetd();
    } else if (pptp_underlay) {
        const char *gw = nvram_safe_get("wan_gateway");
        dns_to_resolv();
        dns_host_routes(ifname, gw);
        route_add(ifname, 0, "0.0.0.0", gw, "0.0.0.0");
        keep_gateway_buf();
        resolve_server("pptp_server_name", "pptp_server_ip");
        // A host route to the server: via the saved gateway when this lease
        // has none or no mask, else via this lease's gateway. Always a host
        // route: the server's address with the lease's mask keeps host bits,
        // and the kernel refuses such a route.
        const char *via = (nvram_match("wan_gateway", "0.0.0.0") || nvram_match("wan_netmask", "0.0.0.0"))
                              ? nvram_safe_get("wan_gateway_buf")
                              : nvram_safe_get("wan_gateway");
        wan_host_route(ifname, nvram_safe_get("pptp_server_ip"), via, "the PPTP server");
    } else if (l2tp_underlay) {
        const char *gw = nvram_safe_get("wan_gateway");
        dns_to_resolv();
        dns_host_routes(ifname, gw);
        keep_gateway_buf();
        resolve_server("l2tp_server_name", "l2tp_server_ip");
        route_del(ifname, 0, nvram_safe_get("wan_gateway"), nullptr, "255.255.255.255");
        wan_host_route(ifname, nvram_safe_get("l2tp_server_ip"), nvram_safe_get("wan_gateway_buf"), "the L2TP server");
        start_firewall();
        start_l2tp_boot();
    } else if (dual_underlay) {
        dns_to_resolv();
        start_firewall();
        start_pppoe_dual(0);
    } else if (wan_done(ifname) < 0) {
        return 0;
    }
    nvram_set("dhcpc_done", "1");
    return 0;
}

static int dhcpc_deconfig(void)
{
    dhcp_lease l;
    dhcp_lease_from_env(l);
    airbag_setpostinfo("dhcpc deconfig");
    nvram_unset("lan_dhcpaddr");
    nvram_unset("lan_dhcpmask");
    nvram_unset("lan_dhcpgw");
    nvram_unset("lan_dhcpdns");
    if (!is_lan_client(l))
        wan_lease_clear(l);
    write_lease_expiry(0);
    unlink("/tmp/get_lease_time");
    unlink("/tmp/lease_time");
    nvram_set("wan_lease", "0");
    return 0;
}

static int dhcpc_update(void)
{
    dhcp_lease l;
    dhcp_lease_from_env(l);
    airbag_setpostinfo("dhcpc update");
    if (is_lan_client(l) || lease_address_refused(l, ""))
        return 0;
    check_gateway(l);
    int changed = 0;
    if (l.has_ip)
        changed += update_setting("wan_ipaddr", l.ip);
    if (l.has_subnet)
        changed += update_setting("wan_netmask", l.subnet);
    if (l.has_router)
        changed += update_setting("wan_gateway", l.router);
    if (l.has_dns)
        changed += update_setting("wan_get_dns", l.dns);
    if (l.has_domain)
        changed += update_setting("wan_get_domain", l.domain);
    if (l.has_lease) {
        changed += update_setting("wan_lease", l.lease);
        write_lease_expiry(lease_seconds(l));
    }
    if (changed)
        set_host_domain_name();
    return 0;
}

int dhcpc_main(int argc, char **argv)
{
    if (argc < 2 || !argv[1])
        return 22;
    const char *event = argv[1];
    if (check_action())
        return -1;
    // The WAN start this event belongs to.
    wan_generation_take();
    if (std::strstr(event, "deconfig"))
        return dhcpc_deconfig();
    if (std::strstr(event, "bound")) {
        airbag_setpostinfo("dhcpc bound");
        return dhcpc_bound();
    }
    if (std::strstr(event, "renew")) {
        airbag_setpostinfo("dhcpc renew");
        dhcpc_bound();
        return 0;
    }
    if (std::strstr(event, "update"))
        return dhcpc_update();
    if (std::strstr(event, "mbim")) {
        airbag_setpostinfo("dhcpc renew");
        wan_done(nvram_safe_get("wan_ifname"));
        nvram_set("dhcpc_done", "1");
        return 0;
    }
    return 22;
}

static int dhcpc_tv_bound(void)
{
    dhcp_lease l;
    dhcp_lease_from_env(l);
    if (!l.has_interface || !l.has_ip || !l.has_subnet) {
        yl_loginfo(TAG, "television lease without interface, address or mask, not applied");
        return 0;
    }
    if (lease_address_refused(l, "television "))
        return 0;
    std::string bcast;
    get_broadcast(l.ip.c_str(), l.subnet.c_str(), bcast);
    nvram_set("tvnicaddr", l.ip.c_str());
    // The kernel derives the broadcast address from address and mask, the
    // same one get_broadcast computes.
    ifconfig(l.interface.c_str(), IFUP, l.ip.c_str(), l.subnet.c_str());
    run_cidrroute("/tmp/tvrouting");
    return 0;
}

int dhcpc_tv_main(int argc, char **argv)
{
    if (check_action())
        return -1;
    if (argc < 2 || !argv[1])
        return 22;
    const char *event = argv[1];
    if (std::strstr(event, "deconfig"))
        return 0;
    if (std::strstr(event, "bound") || std::strstr(event, "renew") || std::strstr(event, "update"))
        return dhcpc_tv_bound();
    return 22;
}

int stop_dhcpc(void)
{
    FILE *f = fopen("/var/run/udhcpc.pid", "r");
    if (!f)
        return 0;
    int pid = 0;
    int n = fscanf(f, "%d", &pid);
    fclose(f);
    if (n != 1 || pid <= 1)
        return 0;
    // A stale pid file must not make us kill whatever reuses the pid.
    std::string comm, path = "/proc/" + std::to_string(pid) + "/comm";
    if (read_file(path.c_str(), comm) < 0 || comm.compare(0, 6, "udhcpc") != 0)
        return 0;
    yl_loginfo("udhcpc", "udhcp client process successfully stopped");
    kill(pid, SIGTERM);
    return 0;
}
