// The WAN address report, the services that follow a new WAN address, the
// PPTP pass-through modules, and the WAN query tools.
#include "nvram.h"
#include "service.h"
#include "utils.h"
#include "wan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

int checkwanip_main(int, char **)
{
    if (!check_wan_link(0))
        return -1;
    std::string proto = nvram_safe_get("wan_proto");
    std::string addr;
    if (proto == "pptp")
        addr = nvram_safe_get("pptp_get_ip");
    else if (proto == "l2tp")
        addr = nvram_safe_get("l2tp_get_ip");
    else if (proto == "disabled")
        return -1;
    else
        addr = nvram_safe_get("wan_ipaddr");

    const char *provider = getenv("INADYN_PROVIDER");
    std::string typ = nvram_safe_get("ipv6_typ");
    if (provider && std::strstr(provider, "ipv6") &&
        (typ == "ipv6native" || typ == "ipv6in4" || typ == "ipv6pd")) {
        std::string buf, v6;
        std::string face = safe_get_wan_face(buf);
        const char *c = getifaddr(v6, typ == "ipv6in4" ? "ip6tun" : face.c_str(), AF_INET6, 0);
        if (!c)
            c = getifaddr(v6, face.c_str(), AF_INET6, 0);
        if (c)
            addr = c;
    }
    if (addr == "0.0.0.0")
        return -1;
    printf("%s\n", addr.c_str());
    return 0;
}

int start_wan_service(void)
{
    stop_process_monitor();
    stop_ddns();
    start_process_monitor();
    start_ddns();
    return 0;
}

static void unload_vpn_modules(void)
{
    rmmod("nf_nat_pptp nf_conntrack_pptp nf_nat_proto_gre nf_conntrack_proto_gre ip_nat_pptp ip_nat_proto_gre "
          "ip_conntrack_pptp ip_conntrack_proto_gre");
    yl_loginfo("vpn modules", "vpn modules successfully unloaded");
}

// Forgetting the recorded pass-through setting makes the next firewall
// build load the helpers again.
int stop_vpn_modules(void)
{
    unload_vpn_modules();
    nvram_delstates("pptp_pass");
    return 0;
}

// Keeps the record: the firewall build that asked for this reload recorded
// the setting it loads for, and reloads again only when it changes.
int start_vpn_modules(void)
{
    unload_vpn_modules();
    if (!nvram_matchi("pptp_pass", 1))
        return 0;
    static const char *const loads[][2] = {
        {"nf_conntrack_proto_gre ip_conntrack_proto_gre", "nf_conntrack_proto_gre successfully loaded"},
        {"nf_nat_proto_gre ip_nat_proto_gre", "nf_nat_proto_gre successfully loaded"},
        {"nf_conntrack_pptp ip_conntrack_pptp", "nf_conntrack_pptp successfully loaded"},
        {"nf_nat_pptp ip_nat_pptp", "nf_nat_pptp successfully loaded"},
    };
    for (const auto &l : loads) {
        insmod(l[0]);
        yl_loginfo("vpn modules", "%s", l[1]);
    }
    return 0;
}

int get_wanface_main(int, char **)
{
    std::string buf;
    fputs(safe_get_wan_face(buf), stdout);
    return 0;
}

int get_wanip_main(int, char **)
{
    fputs(get_wan_ipaddr(), stdout);
    return 0;
}
