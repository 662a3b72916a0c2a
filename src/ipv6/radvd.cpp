// Router advertisement (radvd) and the DHCPv6 server (dhcp6s) on the LAN.
//
// The two must agree: adverts say "managed" only while the server has
// addresses to hand out, or hosts would wait for a server that has none.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core.h"
#include "daemons.h"
#include "ipv6.h"
#include "kernel.h"
#include "nvram.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

int radvd_mtu(void)
{
    int wan_mtu = setting_int("wan_mtu", 576, 65535, 1500);
    int tunnel = nvram_match("ipv6_typ", "ipv6native") ? 0 : 20;
    int mtu = wan_mtu - tunnel;
    if (!nvram_empty("ipv6_mtu"))
        mtu = setting_int("ipv6_mtu", 1280, 65535, mtu);
    // radvd refuses a file whose link MTU is below the IPv6 minimum.
    return mtu < 1280 ? 0 : mtu;
}

std::string dhcp6s_pool_prefix(void)
{
    const char *p = nvram_safe_get("ipv6_prefix");
    std::string lo = std::string(p) + "1000", hi = std::string(p) + "ffff";
    if (!*p || parse_ipv6(lo.c_str(), nullptr) < 0 || parse_ipv6(hi.c_str(), nullptr) < 0)
        return "";
    return p;
}

bool ipv6_managed(void)
{
    if (!nvram_matchi("dhcp6s_enable", 1))
        return false;
    if (!nvram_empty("dhcp6s_hosts"))
        return true;
    if (!nvram_matchi("dhcp6s_seq_ips", 1))
        return false;
    return nvram_matchi("dhcp6s_custom", 1) || !dhcp6s_pool_prefix().empty();
}

// radvd takes a file whose MTU is above the LAN link's own, yet sends no
// advert at all on that link: the MTU is left out instead.
static int lan_link_mtu_fit(const char *lan, int mtu)
{
    int link = 0;
    if (!mtu || klink_get_mtu(lan, &link) < 0 || link <= 0 || mtu <= link)
        return mtu;
    yl_loginfo("radvd", "%s gives an MTU of %d, above the %d of %s: no MTU advertised",
               nvram_empty("ipv6_mtu") ? "wan_mtu" : "ipv6_mtu", mtu, link, lan);
    return 0;
}

// IPv6 addresses radvd's parser refuses the whole file for: the dotted
// forms (IPv4-mapped and -compatible addresses, as inet_ntop writes them,
// or as an upstream server's event hands them on) and the loopback address.
static bool radvd_addr_ok(const char *text)
{
    struct in6_addr a;
    return parse_ipv6(text, &a) == 0 && !strchr(text, '.') && !IN6_IS_ADDR_LOOPBACK(&a);
}

std::string radvd_conf_text(const char *lan)
{
    bool managed = ipv6_managed();
    bool six_to_four = nvram_match("ipv6_typ", "ipv6to4");
    std::string prefix = "::";
    if (six_to_four) {
        prefix = "0:0:0:1::";
    } else if (!nvram_empty("ipv6_prefix")) {
        if (radvd_addr_ok(nvram_safe_get("ipv6_prefix")))
            prefix = nvram_safe_get("ipv6_prefix");
        else
            setting_log_bad("ipv6_prefix", nullptr);
    }
    std::string wbuf;
    const char *wan = six_to_four ? safe_get_wan_face(wbuf) : nullptr;
    if (six_to_four && !ipv6_conf_ifname_ok(wan)) {
        yl_loginfo("radvd", "no usable WAN interface for the 6to4 prefix");
        wan = nullptr;
    }
    std::string out;
    strcatf(out,
            "interface %s\n{\n IgnoreIfMissing on;\n AdvSendAdvert on;\n MinRtrAdvInterval 3;\n"
            " MaxRtrAdvInterval 10;\n AdvHomeAgentFlag off;\n AdvManagedFlag %s;\n AdvOtherConfigFlag on;\n"
            " AdvLinkMTU %d;\n prefix %s/64 \n {\n  AdvOnLink on;\n  AdvAutonomous %s;\n"
            "  AdvValidLifetime 30;\n  AdvPreferredLifetime 20;\n%s%s%s };\n",
            lan, managed ? "on" : "off", lan_link_mtu_fit(lan, radvd_mtu()), prefix.c_str(), managed ? "off" : "on",
            wan ? "  Base6to4Interface " : "", wan ? wan : "", wan ? ";\n" : "");
    // Only IPv6 servers: get_dns_list checked every address. radvd takes
    // at most three addresses in one RDNSS section and refuses the whole
    // file for a fourth, so a longer list takes more sections.
    dns_lists *dns = get_dns_list(2);
    std::vector<std::string> servers;
    for (int i = 0; i < dns->num_servers; i++) {
        const std::string &ip = dns->dns_server[i].ip;
        if (radvd_addr_ok(ip.c_str()))
            servers.push_back(ip);
        else
            yl_loginfo("radvd", "DNS server %s left out of the adverts: radvd cannot take it", ip.c_str());
    }
    free_dns_list(dns);
    for (size_t i = 0; i < servers.size(); i++) {
        if (i % 3 == 0)
            out += " RDNSS";
        strcatf(out, " %s", servers[i].c_str());
        if (i % 3 == 2 || i == servers.size() - 1)
            out += "{};\n";
    }
    out += "};\n";
    return out;
}

int stop_radvd(void)
{
    stop_daemon("radvd", "daemon");
    unlink("/var/run/radvd.pid");
    return 0;
}

int start_radvd(void)
{
    if (!nvram_matchi("ipv6_enable", 1) || !nvram_matchi("radvd_enable", 1)) {
        stop_radvd();
        return 0;
    }
    writeproc("/proc/sys/net/ipv6/conf/all/forwarding", "1");
    if (nvram_matchi("radvd_custom", 1)) {
        if (service_file("radvd", RADVD_CONF, nvram_safe_get("radvd_conf"), 0644) < 0)
            return 0;
    } else {
        const char *lan = ipv6_lan_ifname();
        if (!lan) {
            yl_loginfo("radvd", "no usable LAN interface, router advertisements off");
            stop_radvd();
            return 0;
        }
        if (service_file("radvd", RADVD_CONF, radvd_conf_text(lan), 0644) < 0)
            return 0;
    }
    if (reload_daemon("radvd") < 0)
        log_eval_va("radvd", "-C", RADVD_CONF, nullptr);
    return 0;
}

int restart_radvd(void)
{
    return start_radvd();
}

std::string dhcp6s_conf_text(const char *lan, bool with_hosts)
{
    std::string out;
    strcatf(out, "option refreshtime %d;\n", 900);
    std::string servers;
    if (nvram_matchi("dnsmasq_enable", 1)) {
        std::string buf;
        if (const char *own = getifaddr(buf, lan, AF_INET6, 0))
            strcatf(servers, " %s", own);
    } else {
        // IPv6 servers only: dhcp6s refuses the whole file for an IPv4
        // address, and the WAN's servers are IPv4 as a rule.
        dns_lists *dns = get_dns_list(2);
        for (int i = 0; i < dns->num_servers; i++)
            strcatf(servers, " %s", dns->dns_server[i].ip.c_str());
        free_dns_list(dns);
    }
    strcatf(out, "option domain-name-servers%s;\n", servers.c_str());
    // One statement per name of the search path; each one checked, since
    // it comes from the upstream server.
    std::string w;
    foreach (w, nvram_safe_get("ipv6_get_domain"), next) {
        if (parse_domain(w.c_str()) == 0)
            strcatf(out, "option domain-name \"%s\";\n", w.c_str());
        else
            setting_log_bad("ipv6_get_domain", w.c_str());
    }
    strcatf(out, "\ninterface %s {\n", lan);
    std::string prefix = dhcp6s_pool_prefix();
    if (nvram_matchi("dhcp6s_seq_ips", 1) && !prefix.empty()) {
        out += "\tallow rapid-commit;\n\taddress-pool pool1 30 86400;\n};\n";
        strcatf(out, "pool pool1 {\n \t range %s1000 to %sffff;\n};\n", prefix.c_str(), prefix.c_str());
    } else {
        if (nvram_matchi("dhcp6s_seq_ips", 1))
            yl_loginfo("dhcp6s", "no LAN prefix yet, no address pool");
        out += "\tallow rapid-commit;\n};\n";
    }
    if (with_hosts && !nvram_empty("dhcp6s_hosts"))
        strcatf(out, "\n%s\n", nvram_safe_get("dhcp6s_hosts"));
    return out;
}

int start_dhcp6s(void)
{
    stop_dhcp6s();
    if (!nvram_matchi("ipv6_enable", 1) || !nvram_matchi("dhcp6s_enable", 1))
        return 0;
    write_duid(DHCP6S_DUID, nvram_safe_get("lan_hwaddr"));
    const char *lan = ipv6_lan_ifname();
    if (!lan) {
        yl_loginfo("dhcp6s", "no usable LAN interface, DHCPv6 server not started");
        return 0;
    }
    // Host entries and the operator's own file may hold keys.
    if (nvram_matchi("dhcp6s_custom", 1)) {
        const char *custom = nvram_get("dhcp6s_conf");
        if (custom && service_file("dhcp6s", DHCP6S_CONF, custom, 0600) < 0)
            return 0;
    } else if (service_file("dhcp6s", DHCP6S_CONF, dhcp6s_conf_text(lan), 0600) < 0) {
        return 0;
    }
    // dhcp6s reads its file before it goes to the background and exits 1
    // on a bad one. The host entries are the user's raw text, the one part
    // nothing checked: one typo there must not leave the LAN without its
    // DHCPv6 server, which starts on the rest.
    if (log_eval_va("dhcp6s", "-c", DHCP6S_CONF, lan, nullptr) == 1 && !nvram_matchi("dhcp6s_custom", 1) &&
        !nvram_empty("dhcp6s_hosts")) {
        yl_loginfo("dhcp6s", "dhcp6s rejects the file with dhcp6s_hosts: left out");
        if (write_file(DHCP6S_CONF, dhcp6s_conf_text(lan, false), 0600) == 0)
            log_eval_va("dhcp6s", "-c", DHCP6S_CONF, lan, nullptr);
    }
    return 0;
}
