// The routing suite: zebra with ripd, ospfd, ospf6d and bgpd, started
// together under the watchquagga supervisor for the modes of `wk_mode`, and
// the copy of the daemons' running files back into the settings.
//
// The files are written in the commands frr's daemons accept: the daemons
// refuse a dotted netmask where a prefix length belongs, know OSPFv3 only
// as "router ospf6", and take an OSPFv3 interface's cost, passive switch
// and area on the interface itself. bgpd has no "neighbor <interface>
// local-as <the router's own AS>": it would refuse the whole file for the
// LAN's and the WAN's lines, and the router's AS is already the one of
// "router bgp", so those lines are not written.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "nvram.h"
#include "quote.h"
#include "routing.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

namespace {

const char TAG[] = "zebra";
const char ZEBRA_LOG_LINE[] = "log file /var/log/zebra.log";
// OSPF runs in the backbone area alone: the networks and interfaces of
// both versions join it.
const char AREA[] = "0.0.0.0";

std::string zebra_text(void) { return zebra_conf_text(); }

std::string ripd_text(void)
{
    std::string t;
    ripd_conf_text(t);
    return t;
}

std::string bgpd_text(void)
{
    std::string t;
    bgpd_conf_text(t);
    return t;
}

std::string ospf6d_text(void) { return ospf6d_conf_text(getdevicecount()); }

// The bridges among the interfaces of list.
std::string bridges_of(const std::string &list)
{
    std::string out, name;
    foreach (name, list.c_str(), next)
        if (isbridge(name.c_str()))
            strspcattach(out, name.c_str());
    return out;
}

std::string ospfd_text(void)
{
    std::string iflist;
    getIfLists(iflist);
    return ospfd_conf_text(iflist.c_str(), bridges_of(iflist).c_str());
}

// A name from the settings or the kernel that may stand as an interface
// word of a suite file.
bool ifname_ok(const char *name) { return parse_ifname(name) == 0 && frr_word_ok(name); }

// The interface name stored under key, or nullptr (logged when set but unusable).
const char *setting_frr_ifname(const std::string &key)
{
    const char *v = setting_ifname(key.c_str(), nullptr);
    if (v && !frr_word_ok(v)) {
        setting_log_bad(key.c_str(), nullptr);
        return nullptr;
    }
    return v;
}

// A usable, non-zero IPv4 address.
bool address_set(const char *addr)
{
    struct in_addr a;
    return addr && parse_ipv4(addr, &a) == 0 && a.s_addr != 0;
}

// The RIP version of a send or receive setting: "0" (none), "1", "2" or
// "1 2"; nullptr when unset or malformed (logged): the daemon's default.
bool is_none(const char *version) { return version && !strcmp(version, "0"); }
bool is_version(const char *version) { return version && strcmp(version, "0"); }

void rip_interface(std::string &out, const char *ifname, const char *tx, const char *rx)
{
    strcatf(out, "interface %s\n", ifname);
    if (is_version(tx))
        strcatf(out, "  ip rip send version %s\n", tx);
    if (is_version(rx))
        strcatf(out, "  ip rip receive version %s\n", rx);
}

void rip_filters(std::string &out, const char *ifname, const char *tx, const char *rx)
{
    if (is_none(tx))
        strcatf(out, "  distribute-list private out %s\n", ifname);
    if (is_none(rx))
        strcatf(out, "  distribute-list private in  %s\n", ifname);
}

// The text of <daemon>_conf when <daemon>_copt is 1.
bool custom_text(const char *daemon, std::string &out)
{
    if (!nvram_nmatch("1", "%s_copt", daemon))
        return false;
    out = nvram_nget("%s_conf", daemon);
    return true;
}

// A network statement for an address and its dotted netmask ("a.b.c.d/n"),
// or "" when either is unusable or the address is unset.
std::string network_of(const char *addr, const char *mask)
{
    int bits;
    if (!addr || !mask || !address_set(addr) || parse_netmask(mask, &bits) < 0)
        return "";
    return strprintf("%s/%d", addr, bits);
}

// The same from the settings <prefix>_ipaddr and <prefix>_netmask
// (malformed ones logged).
std::string network_of_settings(const char *prefix)
{
    std::string a = strprintf("%s_ipaddr", prefix), m = strprintf("%s_netmask", prefix);
    return network_of(setting_ipv4(a.c_str(), nullptr), setting_netmask(m.c_str(), nullptr));
}

bool address_setting(const char *prefix)
{
    return address_set(setting_ipv4(strprintf("%s_ipaddr", prefix).c_str(), nullptr));
}

// The whole file from its description: 0 or the system error number, with
// the error for its path on standard error (and the log line of daemon_write).
int write_conf(const daemon_desc &d, const std::string &text)
{
    if (daemon_write(d, text) == 0)
        return 0;
    int err = errno ? errno : EIO;
    fprintf(stderr, "%s: %s\n", d.conf, strerror(err));
    return err;
}

// Whether text has line as one of its lines.
bool has_line(const char *text, const char *line)
{
    size_t n = strlen(line);
    for (const char *p = text; (p = strstr(p, line)); p += n)
        if ((p == text || p[-1] == '\n') && (p[n] == '\n' || !p[n]))
            return true;
    return false;
}

// The daemon of each mode ("ospf", "ospf6", "bgp", "router").
const char *const SUITE[] = {"ospfd", "ospf6d", "bgpd", "ripd"};

} // namespace

const char *rip_version(const char *key)
{
    static const char *const versions[] = {"0", "1", "2", "1 2", nullptr};
    return setting_choice(key, versions, nullptr);
}

const daemon_desc zebra_desc = {
    "zebra", "/tmp/zebra.conf", 0600, zebra_text, {"zebra", "-d", nullptr}, {"vtysh", "-C", "-f", DAEMON_CONF, nullptr},
};
const daemon_desc ripd_desc = {
    "ripd", "/tmp/ripd.conf", 0600, ripd_text, {"ripd", "-d", nullptr}, {"vtysh", "-C", "-f", DAEMON_CONF, nullptr},
};
const daemon_desc ospfd_desc = {
    "ospfd", "/tmp/ospfd.conf", 0600, ospfd_text, {"ospfd", "-d", nullptr}, {"vtysh", "-C", "-f", DAEMON_CONF, nullptr},
};
const daemon_desc ospf6d_desc = {
    "ospf6d", "/tmp/ospf6d.conf", 0600, ospf6d_text, {"ospf6d", "-d", nullptr},
    {"vtysh", "-C", "-f", DAEMON_CONF, nullptr},
};
const daemon_desc bgpd_desc = {
    "bgpd", "/tmp/bgpd.conf", 0600, bgpd_text, {"bgpd", "-d", nullptr}, {"vtysh", "-C", "-f", DAEMON_CONF, nullptr},
};

std::string routing_wan_face(void)
{
    if (nvram_match("wan_proto", "disabled"))
        return "";
    std::string face;
    safe_get_wan_face(face);
    if (face.empty() || face == nvram_safe_get("lan_ifname"))
        return "";
    if (!ifname_ok(face.c_str())) {
        yl_loginfo(TAG, "the WAN interface name is unusable: left out of the routing files");
        return "";
    }
    return face;
}

namespace {

std::string zebra_text_of(const char *text)
{
    std::string out;
    // The stored text is often a copy of an earlier file that has the line
    // already: it is added once, so that storing and restarting never makes
    // the file grow.
    if (nvram_matchi("zebra_copt", 1) && nvram_matchi("zebra_log", 1) && !has_line(text, ZEBRA_LOG_LINE))
        strcatf(out, "%s\n", ZEBRA_LOG_LINE);
    out += text;
    return out;
}

// zebra_conf is the user's whole zebra file, the one text nothing checked:
// when the suite's own check refuses it, zebra starts on a file without it,
// so that the other daemons of the suite still get their routes.
int write_zebra_conf(void)
{
    const char *text = nvram_safe_get("zebra_conf");
    int err = write_conf(zebra_desc, zebra_text_of(text));
    if (err || !*text)
        return err;
    // 1..126 is vtysh's answer about the file; -1 or 127: it did not run.
    int st = daemon_check(zebra_desc, zebra_desc.conf, "");
    if (st < 1 || st > 126)
        return 0;
    yl_loginfo(TAG, "vtysh rejects the file with zebra_conf: left out");
    return write_conf(zebra_desc, zebra_text_of(""));
}

} // namespace

std::string zebra_conf_text(void) { return zebra_text_of(nvram_safe_get("zebra_conf")); }

int ripd_conf_text(std::string &out)
{
    if (custom_text("ripd", out))
        return 0;
    const char *lan = setting_frr_ifname("lan_ifname");
    if (!lan) {
        yl_loginfo(TAG, "ripd not configured: no usable lan_ifname");
        return -1;
    }
    std::string wan = routing_wan_face();
    const char *W = wan.empty() ? nullptr : wan.c_str();
    const char *lan_tx = rip_version("dr_lan_tx"), *lan_rx = rip_version("dr_lan_rx");
    const char *wan_tx = rip_version("dr_wan_tx"), *wan_rx = rip_version("dr_wan_rx");
    // Routes from the WAN side are taken only when the setting asks for
    // them: unset or malformed, none (the daemon's default takes them all).
    if (!wan_rx)
        wan_rx = "0";

    std::string t = "router rip\n";
    strcatf(t, "  network %s\n", lan);
    if (W)
        strcatf(t, "  network %s\n", W);
    t += "redistribute connected\n";
    rip_interface(t, lan, lan_tx, lan_rx);
    if (W)
        rip_interface(t, W, wan_tx, wan_rx);
    t += "router rip\n";
    rip_filters(t, lan, lan_tx, lan_rx);
    if (W)
        rip_filters(t, W, wan_tx, wan_rx);
    t += "access-list private deny any\n";
    out = t;
    return 0;
}

int bgpd_conf_text(std::string &out)
{
    if (custom_text("bgpd", out))
        return 0;
    int64_t as = setting_num("routing_bgp_as", 1, 4294967295LL, 0);
    if (!as) {
        yl_loginfo(TAG, "bgpd not configured: no usable routing_bgp_as");
        return -1;
    }
    std::string t = strprintf("router bgp %lld\n", (long long)as);
    std::string net = network_of(get_lan_ipaddr(), get_lan_netmask());
    if (!net.empty())
        strcatf(t, "  network %s\n", net.c_str());
    if (!routing_wan_face().empty() && strcmp(get_wan_ipaddr(), "0.0.0.0")) {
        net = network_of(get_wan_ipaddr(), setting_netmask("wan_netmask", nullptr));
        if (!net.empty())
            strcatf(t, "  network %s\n", net.c_str());
    }
    // A peer's address is IPv4 or IPv6; its AS a 32-bit AS number.
    const char *peer = nvram_safe_get("routing_bgp_neighbor_ip");
    int64_t peer_as = setting_num("routing_bgp_neighbor_as", 1, 4294967295LL, 0);
    if (*peer && parse_ipv4(peer, nullptr) < 0 && parse_ipv6(peer, nullptr) < 0) {
        setting_log_bad("routing_bgp_neighbor_ip", nullptr);
        peer = "";
    }
    if (*peer && peer_as)
        strcatf(t, "neighbor %s remote-as %lld\n", peer, (long long)peer_as);
    t += "access-list all permit any\n";
    out = t;
    return 0;
}

std::string ospf6d_conf_text(int radios)
{
    std::string t;
    if (custom_text("ospf6d", t))
        return t;
    auto interface = [&t](const char *name) { strcatf(t, "interface %s\n ipv6 ospf6 area %s\n", name, AREA); };
    t = "!\n!\n!\n!\n";
    if (const char *lan = setting_frr_ifname("lan_ifname")) {
        interface(lan);
        t += "!\n";
    }
    std::string wan = routing_wan_face();
    if (!wan.empty())
        interface(wan.c_str());
    for (int i = 0; i < radios; i++) {
        if (nvram_nmatch("1", "wlan%d_br1_enable", i)) {
            t += "!\n! 'Subnet' WDS bridge\n";
            interface("br1");
        }
        if (nvram_nmatch("ap", "wlan%d_mode", i)) {
            for (int j = 1; j <= 10; j++) {
                if (!nvram_nmatch("1", "wlan%d_wds%d_enable", i, j))
                    continue;
                const char *ifname = setting_frr_ifname(strprintf("wlan%d_wds%d_if", i, j));
                if (!ifname)
                    continue;
                std::string key = strprintf("wlan%d_wds%d_desc", i, j);
                const char *desc = nvram_safe_get(key.c_str());
                if (*desc && !frr_comment_ok(desc)) {
                    setting_log_bad(key.c_str(), nullptr);
                    desc = "";
                }
                strcatf(t, "!\n! WDS: %s\n", desc);
                interface(ifname);
                int cost = setting_int(strprintf("wlan%d_wds%d_ospf", i, j).c_str(), -65535, 65535, 0);
                if (cost > 0)
                    strcatf(t, " ipv6 ospf6 cost %d\n", cost);
            }
        }
        t += "!\n";
    }
    // Passive interfaces are switched on the interface, before the router
    // section (where "interface" would be the area statement).
    for (int j = 1; j <= 10; j++) {
        if (setting_int(strprintf("wl_wds%d_ospf", j).c_str(), -65535, 65535, 0) >= 0)
            continue;
        if (const char *ifname = setting_frr_ifname(strprintf("wl_wds%d_if", j)))
            strcatf(t, "interface %s\n ipv6 ospf6 passive\n!\n", ifname);
    }
    t += "router ospf6\n redistribute kernel\n redistribute connected\n redistribute static\n";
    if (nvram_matchi("zebra_log", 1))
        t += "!\nlog file /var/log/ospf6.log\n";
    t += "!\nline vty\n!\n";
    return t;
}

std::string ospfd_conf_text(const char *iflist, const char *bridges)
{
    std::string t;
    if (custom_text("ospfd", t))
        return t;
    std::string wan = routing_wan_face();
    bool wan_up = address_setting("wan");
    bool lan_up = address_set(get_lan_ipaddr());
    auto unbridged = [](const std::string &n) { return nvram_nmatch("0", "%s_bridged", n.c_str()); };

    // The interfaces of both lists that the file may name.
    std::vector<std::string> A, B;
    std::string name;
    foreach (name, iflist, next)
        if (name.size() <= 79 && ifname_ok(name.c_str()))
            A.push_back(name);
    foreach (name, bridges, next)
        if (name.size() <= 79 && ifname_ok(name.c_str()))
            B.push_back(name);

    // Each interface and network once: a bridge is in both lists.
    std::vector<std::string> named, networks;
    auto once = [](std::vector<std::string> &seen, const std::string &v) {
        for (const std::string &m : seen)
            if (m == v)
                return false;
        seen.push_back(v);
        return true;
    };
    auto interface = [&](const std::string &n) {
        if (once(named, n))
            strcatf(t, "interface %s\n", n.c_str());
    };
    auto network = [&](const std::string &net) {
        if (!net.empty() && once(networks, net))
            strcatf(t, " network %s area %s\n", net.c_str(), AREA);
    };

    for (const std::string &n : A)
        if (n != "etherip0" && ((unbridged(n) && address_setting(n.c_str())) || (n == wan && wan_up)))
            interface(n);
    for (const std::string &n : B)
        if (n == "br0" ? lan_up : (address_setting(n.c_str()) || (n == wan && wan_up)))
            interface(n);

    t += "router ospf\n passive-interface lo\n passive-interface br0:0\n";
    if (lan_up)
        strcatf(t, " ospf router-id %s\n", get_lan_ipaddr());
    t += " redistribute kernel metric-type 1\n redistribute connected metric-type 1\n"
         " redistribute static metric-type 1\n";
    for (const std::string &n : A) {
        if (n == wan)
            network(network_of_settings("wan"));
        else if (unbridged(n))
            network(network_of_settings(n.c_str()));
    }
    for (const std::string &n : B) {
        if (n == wan && wan != "br0")
            network(network_of_settings("wan"));
        else if (n == "br0")
            network(network_of(get_lan_ipaddr(), get_lan_netmask()));
        else
            network(network_of_settings(n.c_str()));
    }

    t += nvram_match("ospfd_default_route", "1") ? " default-information originate\n"
                                                  : " no default-information originate\n";
    if (const char *host = setting_hostname("router_name", nullptr))
        strcatf(t, "hostname %s\n", host);
    if (nvram_matchi("zebra_log", 1))
        t += "!\nlog file /var/log/ospf.log\n";
    t += "!\nline vty\n!\n";
    return t;
}

std::string routing_command_line(const std::string &daemons)
{
    return "watchquagga -dz -r '%s -d' zebra" + daemons;
}

int write_ospf_config(void)
{
    if (int err = write_zebra_conf())
        return err;
    return write_conf(ospfd_desc, ospfd_text());
}

int start_routing_suite(void)
{
    static const char *const modes[] = {"ospf", "ospf6", "bgp", "router", nullptr};
    // ripd and bgpd need a RIP setting in use or the user's own zebra file.
    bool rip = !nvram_match("dr_lan_tx", "0") || !nvram_match("dr_lan_rx", "0") || !nvram_match("dr_wan_tx", "0") ||
               !nvram_match("dr_wan_rx", "0") || nvram_matchi("zebra_copt", 1);

    bool zebra_written = false;
    auto zebra = [&zebra_written]() {
        if (!zebra_written)
            zebra_written = write_zebra_conf() == 0;
        return zebra_written;
    };
    std::vector<const char *> argv = {"watchquagga", "-dz", "-r", "%s -d", "zebra"};
    std::string daemons, text, mode;
    int count = 0;
    bool done[4] = {false, false, false, false};
    foreach (mode, nvram_safe_get("wk_mode"), next) {
        int k;
        // A daemon is configured and watched once, however often its mode
        // is named.
        if (parse_choice(mode.c_str(), modes, &k) < 0 || done[k])
            continue;
        done[k] = true;
        bool ok = false;
        if (k == 0) {
            ok = write_ospf_config() == 0;
        } else if (k == 1) {
            ok = zebra() && write_conf(ospf6d_desc, ospf6d_text()) == 0;
        } else if (k == 2) {
            ok = rip && zebra() && bgpd_conf_text(text) == 0 && write_conf(bgpd_desc, text) == 0;
        } else if (!rip) {
            fprintf(stderr, "zebra disabled.\n");
        } else {
            ok = zebra() && ripd_conf_text(text) == 0 && write_conf(ripd_desc, text) == 0;
        }
        if (ok) {
            daemons += std::string(" ") + SUITE[k];
            argv.push_back(SUITE[k]);
            count++;
        }
    }
    if (daemons.empty())
        return 0;
    argv.push_back(nullptr);
    // The supervisor puts itself in the background and starts each daemon
    // with its restart command.
    int status = _evalpid(argv.data(), nullptr, 0, nullptr);
    std::string line = routing_command_line(daemons);
    if (status == 0)
        yl_loginfo(TAG, "(%s) successfully initiated", line.c_str());
    else
        yl_loginfo(TAG, "(%s) failed to start (status %d)", line.c_str(), status);
    return count;
}

int start_zebra(void)
{
    start_routing_suite();
    return 0;
}

int start_quagga_writememory(void)
{
    for (const char *d : {"zebra", "ospfd", "ospf6d", "bgpd", "ripd"}) {
        std::string path = strprintf("/tmp/%s.conf", d), text;
        std::string copt = strprintf("%s_copt", d), conf = strprintf("%s_conf", d);
        if (read_regular_file(path.c_str(), text) >= 0) {
            nvram_set(conf.c_str(), text.c_str());
            nvram_set(copt.c_str(), "1");
        } else {
            nvram_set(copt.c_str(), "0");
            nvram_unset(conf.c_str());
        }
    }
    nvram_async_commit();
    return 0;
}
