// Client-bridge relay (relayd) and dual-link policy routing.
#include "kernel.h"
#include "lan.h"
#include "nvram.h"
#include "parse.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

int start_stabridge(void)
{
    const char *wet = getWET();
    if (!wet)
        return 0;
    const std::string w = wet;
    if (!lan_check_ifname(w.c_str(), "stabridge"))
        return 0;
    const bool debug = nvram_nmatch("1", "%s_relayd_debug", w.c_str());
    std::string buf;
    const char *br = getBridge(w.c_str(), buf);
    const std::string bridge = br ? br : "";
    const std::string lan = get_lan_ipaddr();
    const std::string gwip = nvram_nget("%s_relayd_gw_ipaddr", w.c_str());
    std::vector<const char *> argv = {"relayd", "-I", bridge.c_str(), "-I", w.c_str()};
    if (nvram_default_nmatchi(0, 1, "%s_relayd_gw_auto", w.c_str())) {
        argv.push_back("-G");
        argv.push_back(gwip.c_str());
    }
    argv.insert(argv.end(), {"-L", lan.c_str(), "-D", "-B"});
    if (debug) {
        // Verbose output goes to the system log through logger.
        argv.push_back("-dd");
        argv.push_back(nullptr);
        static const char *const sink[] = {"/usr/bin/logger", nullptr};
        _evalpipe(argv.data(), sink, nullptr);
    } else {
        argv.push_back(nullptr);
        pid_t pid;
        _evalpid(argv.data(), nullptr, 0, &pid);
    }
    return 0;
}

// The routes of one leg: its own network through the radio, with the
// leg's address as source, and the default route via its parent. A leg
// whose address, mask or parent does not parse has no routes (the getters
// log the setting once).
static void duallink_leg(duallink_plan &p, const char *radio, int table)
{
    const char *ip = setting_ipv4(strprintf("%s_ipaddr", radio).c_str(), nullptr);
    const char *mask = setting_netmask(strprintf("%s_netmask", radio).c_str(), nullptr);
    const char *gw = setting_ipv4(strprintf("%s_duallink_parent", radio).c_str(), nullptr);
    kroute net, def;
    int bits;
    if (ip && mask && parse_netmask(mask, &bits) == 0 && kaddr_parse(ip, net.src) == 0) {
        // The kernel refuses a destination with host bits set.
        net.dst = net.src;
        net.dst.v4.s_addr &= ipv4_mask(bits);
        net.dst_len = bits;
        net.dev = radio;
        net.table = table;
        p.routes.push_back(net);
    }
    if (gw && kaddr_parse(gw, def.gateway) == 0) {
        def.table = table;
        p.routes.push_back(def);
    }
}

duallink_plan duallink_plan_of_settings(void)
{
    duallink_plan p;
    p.master = nvram_match("duallink", "master");
    p.on = p.master || nvram_match("duallink", "slave");
    if (!p.on)
        return p;
    duallink_leg(p, "wlan0", 100);
    duallink_leg(p, "wlan1", 200);
    p.rule.fwmark = 1;
    p.rule.table = p.master ? 200 : 100;
    return p;
}

static void run(std::initializer_list<const char *> args)
{
    std::vector<const char *> argv(args);
    argv.push_back(nullptr);
    _evalpid(argv.data(), nullptr, 0, nullptr);
}

// Both tables and the mark rule afresh, so that a second start leaves one
// set; the marking of the LAN's packets is the packet filter's.
int start_duallink(void)
{
    duallink_plan p = duallink_plan_of_settings();
    if (!p.on)
        return 0;
    kroute_flush(AF_INET, 100, "");
    kroute_flush(AF_INET, 200, "");
    krule_del(p.rule);
    run({"iptables", "-t", "mangle", "-F", "PREROUTING"});
    for (const kroute &r : p.routes)
        kroute_add(r);
    run({"iptables", "-t", "mangle", "-A", "PREROUTING", "-i", "br0", "-j", "MARK", "--set-mark", "1"});
    krule_add(p.rule);
    return 0;
}
