// The DHCPv6 client on the WAN: its identity, its configuration asking for
// a delegated prefix for the LAN interfaces, and the event script that
// keeps what the client learned in the settings.
//
// Everything in the event script's environment comes from the upstream
// server: addresses must parse as IPv6 addresses and names as domains
// before they are stored, since the DHCPv6 server's file and the resolver
// files are written from them.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "core.h"
#include "daemons.h"
#include "ipv6.h"
#include "lan.h"
#include "nvram.h"
#include "service.h"
#include "settings.h"
#include "utils.h"
#include "wan.h"

int ipv6_pd_len(void)
{
    int len = setting_int("ipv6_pf_len", 0, 128, 0);
    return len ? len : 64;
}

// "0a0b0c" as "0a:0b:0c".
static void hex_pairs(std::string &out, const char *hex)
{
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        strcatf(out, "%s%c%c", i ? ":" : "", hex[i], hex[i + 1]);
}

// Raw option bytes of an identifier or key the operator typed as hex.
static void raw_hex_option(std::string &out, int code, const char *key)
{
    const char *v = nvram_safe_get(key);
    if (!*v)
        return;
    if (parse_hexbytes(v, 1024) < 0) {
        setting_log_bad(key, nullptr);
        return;
    }
    strcatf(out, "send raw-option %d ", code);
    hex_pairs(out, v);
    out += ";\n";
}

static void raw_bytes(std::string &out, const char *text)
{
    for (const unsigned char *p = (const unsigned char *)text; *p; p++)
        strcatf(out, ":%02X", *p);
}

// The LAN interfaces numbered from the prefix, in list order.
static std::vector<std::string> prefix_interfaces(void)
{
    std::vector<std::string> out;
    if (nvram_default_matchi("dhcp6c_custom", 0, 0)) {
        out.push_back("br0");
        return out;
    }
    std::string w;
    size_t used = 0;
    foreach (w, nvram_safe_get("dnsipv6_interfaces"), next) {
        // The list holds at most 127 characters.
        used += w.size() + (used ? 1 : 0);
        if (used > 127) {
            setting_log_bad("dnsipv6_interfaces", w.c_str());
            break;
        }
        if (!ipv6_conf_ifname_ok(w.c_str())) {
            setting_log_bad("dnsipv6_interfaces", w.c_str());
            continue;
        }
        out.push_back(w);
    }
    return out;
}

std::string dhcp6c_conf_text(const char *wan)
{
    std::string out;
    strcatf(out,
            "interface %s {\n send ia-pd 0;\n send rapid-commit;\n request domain-name-servers;\n"
            " script \"/sbin/dhcp6c-state\";\n",
            wan);
    if (nvram_match("wan_proto", "dhcp_auth")) {
        out += "send raw-option 6 00:0b:00:11:00:17:00:18;\n";
        raw_hex_option(out, 11, "dhcp6c_authentication");
        raw_hex_option(out, 1, "dhcp6c_clientid");
        const char *vc = nvram_safe_get("dhcp6c_vendorclass");
        size_t n = strlen(vc);
        // The option's own length (enterprise number, length, data) must
        // fit its 16 bits.
        if (n && n > 0xffff - 6) {
            setting_log_bad("dhcp6c_vendorclass", nullptr);
        } else if (n) {
            strcatf(out, "send raw-option 16 00:00:04:0e:%02zX:%02zX", n >> 8, n & 0xff);
            raw_bytes(out, vc);
            out += ";\n";
        }
        const char *uc = nvram_safe_get("dhcp6c_userclass");
        n = strlen(uc);
        if (n && n > 0xffff - 2) {
            setting_log_bad("dhcp6c_userclass", nullptr);
        } else if (n) {
            strcatf(out, "send raw-option 15 %02zX:%02zX", n >> 8, n & 0xff);
            raw_bytes(out, uc);
            out += ";\n";
        }
    }
    int len = ipv6_pd_len();
    strcatf(out, "};\nid-assoc pd 0 {\nprefix ::/%d infinity;\n", len);
    int sla_len = 64 - len < 0 ? 0 : 64 - len;
    int id = 0;
    for (const std::string &name : prefix_interfaces())
        strcatf(out, " prefix-interface %s {\n  sla-id %d;\n  sla-len %d;\n };\n", name.c_str(), id++, sla_len);
    out += "};\nid-assoc na 0 { };\n";
    return out;
}

int start_dhcp6c(void)
{
    // A start is also a restart: never two clients on one link.
    stop_dhcp6c();
    if (!nvram_matchi("ipv6_enable", 1) || !nvram_match("ipv6_typ", "ipv6pd"))
        return 0;
    nvram_unset("ipv6_prefix");
    nvram_unset("ipv6_rtr_addr");
    nvram_unset("ipv6_get_dns");

    std::string mac;
    wan_duid_mac(mac);
    if (mac.empty())
        mac = nvram_safe_get("et0macaddr_safe");
    write_duid(DHCP6C_DUID, mac.c_str());

    std::string buf;
    const char *wan = safe_get_wan_face(buf);
    if (!ipv6_conf_ifname_ok(wan)) {
        yl_loginfo("dhcp6c", "no usable WAN interface, DHCPv6 client not started");
        return 0;
    }
    // Authentication keys and client identifiers may be in it.
    // Never started on the file of an earlier start.
    if (nvram_matchi("dhcp6c_custom", 1)) {
        const char *custom = nvram_get("dhcp6c_conf");
        if (custom && service_file("dhcp6c", DHCP6C_CONF, custom, 0600) < 0)
            return 0;
    } else if (service_file("dhcp6c", DHCP6C_CONF, dhcp6c_conf_text(wan), 0600) < 0) {
        return 0;
    }
    // DHCPv6 and everything else leaving by the WAN get the VLAN priority
    // the provider expects, as for the DHCP client.
    if (nvram_match("wan_priority", "1") && isvlan(wan))
        wan_priority_marking(wan);
    if (nvram_match("dhcp6c_norelease", "1"))
        log_eval_va("dhcp6c", "-n", "-c", DHCP6C_CONF, "-T", "LL", wan, nullptr);
    else
        log_eval_va("dhcp6c", "-c", DHCP6C_CONF, "-T", "LL", wan, nullptr);
    return 0;
}

int update_setting(const char *name, const char *value)
{
    const char *old = nvram_get(name);
    if (!value) {
        if (!old)
            return 0;
        nvram_unset(name);
        return 1;
    }
    if (!strcmp(old ? old : "", value))
        return 0;
    nvram_set(name, value);
    return 1;
}

const char *ipv6_env_list(std::string &buf, const char *var, int (*check)(const char *))
{
    const char *v = getenv(var);
    if (!v)
        return nullptr;
    buf.clear();
    std::string w;
    // dhcp6c separates the items with blanks; anything else in a word
    // makes it fail its parser.
    for (const char *n = foreach_first(v, w, " \t"); !w.empty(); n = foreach_last(n, w, " \t")) {
        if (check(w.c_str()) < 0) {
            setting_log_bad(var, w.c_str());
            continue;
        }
        strspcattach(buf, w.c_str());
    }
    return buf.empty() ? nullptr : buf.c_str();
}

std::string ipv6_prefix_of(const char *addr, int len)
{
    struct in6_addr a;
    if (!addr || parse_ipv6(addr, &a) < 0 || len < 0 || len > 128)
        return "";
    int clear = 128 - len;
    for (int i = 15; clear > 0; i--, clear -= 8)
        a.s6_addr[i] &= clear >= 8 ? 0 : (unsigned char)(0xff << clear);
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &a, text, sizeof text) ? text : "";
}

static int check_ipv6(const char *s) { return parse_ipv6(s, nullptr); }

int dhcp6c_state_main(int, char **)
{
    std::string buf;
    const char *lan = setting_ifname("lan_ifname", nullptr);
    const char *addr = lan ? getifaddr(buf, lan, AF_INET6, 0) : nullptr;
    int changed = update_setting("ipv6_rtr_addr", addr);

    // A LAN that lost its address has lost the prefix too: it must not be
    // advertised on.
    std::string prefix = ipv6_prefix_of(nvram_safe_get("ipv6_rtr_addr"), ipv6_pd_len());
    changed |= update_setting("ipv6_prefix", prefix.empty() ? nullptr : prefix.c_str());

    std::string b1, b2, b3, b4;
    changed |= update_setting("ipv6_get_dns", ipv6_env_list(b1, "new_domain_name_servers", check_ipv6));
    changed |= update_setting("ipv6_get_domain", ipv6_env_list(b2, "new_domain_name", parse_domain));
    changed |= update_setting("ipv6_get_sip_name", ipv6_env_list(b3, "new_sip_name", parse_domain));
    changed |= update_setting("ipv6_get_sip_servers", ipv6_env_list(b4, "new_sip_servers", check_ipv6));
    if (!changed)
        return 0;
    dns_to_resolv();
    stop_radvd();
    start_radvd();
    stop_dhcp6s();
    start_dhcp6s();
    return 0;
}
