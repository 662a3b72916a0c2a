// Client-bridge relay (relayd) and dual-link policy routing.
#include "lan.h"
#include "nvram.h"
#include "service.h"
#include "utils.h"

#include <arpa/inet.h>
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

// "<network>/<dotted mask>" of an interface's address: the kernel refuses a
// route whose destination has host bits set.
static std::string subnet_of(const char *ip, const char *mask)
{
    struct in_addr a, m;
    if (!inet_aton(ip, &a) || !inet_aton(mask, &m))
        return std::string(ip) + "/" + mask;
    struct in_addr net = inet_netaddr_of(a, m);
    return std::string(inet_ntoa(net)) + "/" + mask;
}

static void run(std::initializer_list<const char *> args)
{
    std::vector<const char *> argv(args);
    argv.push_back(nullptr);
    _evalpid(argv.data(), nullptr, 0, nullptr);
}

int start_duallink(void)
{
    const bool master = nvram_match("duallink", "master");
    if (!master && !nvram_match("duallink", "slave"))
        return 0;
    run({"ip", "route", "flush", "table", "100"});
    run({"ip", "route", "flush", "table", "200"});
    run({"ip", "rule", "del", "fwmark", "1", "table", master ? "200" : "100"});
    run({"iptables", "-t", "mangle", "-F", "PREROUTING"});
    const std::string ip0 = nvram_safe_get("wlan0_ipaddr"), ip1 = nvram_safe_get("wlan1_ipaddr");
    const std::string net0 = subnet_of(ip0.c_str(), nvram_safe_get("wlan0_netmask"));
    const std::string net1 = subnet_of(ip1.c_str(), nvram_safe_get("wlan1_netmask"));
    const std::string gw0 = nvram_safe_get("wlan0_duallink_parent"), gw1 = nvram_safe_get("wlan1_duallink_parent");
    run({"ip", "route", "add", net0.c_str(), "dev", "wlan0", "src", ip0.c_str(), "table", "100"});
    run({"ip", "route", "add", "default", "via", gw0.c_str(), "table", "100"});
    run({"ip", "route", "add", net1.c_str(), "dev", "wlan1", "src", ip1.c_str(), "table", "200"});
    run({"ip", "route", "add", "default", "via", gw1.c_str(), "table", "200"});
    run({"iptables", "-t", "mangle", "-A", "PREROUTING", "-i", "br0", "-j", "MARK", "--set-mark", "1"});
    run({"ip", "rule", "add", "fwmark", "1", "table", master ? "200" : "100"});
    return 0;
}
