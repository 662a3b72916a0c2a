// The rule text of the firewall for settings combinations, loaded with the
// real iptables-legacy-restore into the kernel inside a private network
// namespace of a forked child (the host's tables are never touched).
#include "defaults.h"
#include "firewall_cases.h"
#include "firewall.h"
#include "nvram.h"
#include "utils.h"
#include "support/private_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

PrivateStore store_dirs("firewall_rules");
const bool xtables_lock_set = setenv("XTABLES_LOCKFILE", (store_dirs.root + "/xtables.lock").c_str(), 1) == 0;


// Factory defaults plus a DHCP WAN on vlan2 with an address.
void factory(const Settings &extra)
{
    nvram_clear();
    for (const nvram_default *d = firewall_defaults; d->name; d++)
        nvram_set(d->name, d->value);
    const Settings base = {
        {"lan_ifname", "br0"},   {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
        {"wan_proto", "dhcp"},   {"wan_ifname", "vlan2"},       {"wan_ipaddr", "10.0.0.2"},
        {"wan_netmask", "255.255.255.0"}, {"wan_gateway", "10.0.0.1"}, {"sshd_enable", "1"},
        {"sshd_port", "22"},     {"telnetd_enable", "1"},       {"dnsmasq_enable", "1"},
        {"vlan1_bridged", "1"},  {"vlan2_bridged", "1"},
    };
    for (auto &kv : base)
        nvram_set(kv.first, kv.second);
    for (auto &kv : extra)
        nvram_set(kv.first, kv.second);
}

std::string build(const Settings &extra, const char *iflist = "lo br0 br1 vlan1 vlan2")
{
    factory(extra);
    fw_context c;
    fw_context_fill(c);
    c.iflist = iflist;
    firewall_build_rules(c);
    return fwbuf.text;
}

struct Load {
    int status = -1;
    std::string save; // iptables-save after the load
    std::string err;
};

// Probes the extensions and loads the filtered text inside a fresh network
// namespace; returns the loader's status and what iptables-save shows.
Load load(const std::string &text)
{
    Load r;
    std::string in = store_dirs.root + "/ipt", out = store_dirs.root + "/save", err = store_dirs.root + "/err";
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare_as_root(CLONE_NEWNET) < 0)
            _exit(200);
        fw_extensions ext;
        fw_extensions_probe(ext);
        write_file(in.c_str(), fw_filter_unsupported(text, ext));
        const char *argv[] = {"iptables-legacy-restore", in.c_str(), nullptr};
        int st = _evalpid(argv, (">" + err).c_str(), 20, nullptr);
        const char *sv[] = {"iptables-legacy-save", nullptr};
        _evalpid(sv, (">" + out).c_str(), 20, nullptr);
        _exit(st);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    read_file(out.c_str(), r.save);
    read_file(err.c_str(), r.err);
    return r;
}

bool has(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

// The whole rule buffer of a few representative cases, so that a change to
// any rule shows in review. FIREWALL_GOLDEN_UPDATE=1 rewrites them.
std::string fixture(const std::string &name)
{
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/unit/")) + "/fixtures/firewall/" + name + ".ipt";
}

struct Golden {
    const char *name;
    Settings settings;
};

const std::vector<Golden> goldens = {
    {"factory", {}},
    {"wan_down", {{"wan_ipaddr", "0.0.0.0"}, {"dns_redirect", "1"}}},
    {"pppoe", {{"wan_proto", "pppoe"}, {"pppoe_ifname", "ppp0"}, {"vlan2_bridged", "0"}}},
    {"forwards",
     {{"remote_management", "1"}, {"remote_mgt_ssh", "1"}, {"sshd_wanport", "2222"}, {"remote_ip_any", "0"},
      {"remote_ip", "192.168.5.10 20"}, {"dmz_enable", "1"}, {"dmz_ipaddr", "100"},
      {"forward_spec", "web:on:tcp:80>192.168.1.10:8080 game:on:both:3000>192.168.1.12:3001<10.9.0.0/16 "
                       "old:off:udp:21>192.168.1.13:21"},
      {"forward_port", "r1:on:both:6000:6010:192.168.1.20 r2:on:tcp:7000:7001:250 r3:off:udp:8000:8001:100"},
      {"forward_ip", "srv:on:10.0.0.5:192.168.1.50 gone:off:10.0.0.6:192.168.1.51"}, {"upnp_enable", "1"},
      {"forward_port0", "5000-5001>192.168.1.30:5000-5001,tcp,on,desc"},
      {"port_trigger", "irc:on:tcp:6660:6669:113:113 voip:on:both:5060:5060:10000:10100"},
      {"br1_bridged", "0"}, {"br1_ipaddr", "192.168.2.1"}, {"br1_netmask", "255.255.255.0"}}},
    {"logging_and_protection",
     {{"log_enable", "1"}, {"log_level", "2"}, {"log_accepted", "1"}, {"log_dropped", "1"}, {"log_rejected", "1"},
      {"block_udpflood", "1"}, {"block_pod", "1"}, {"block_portscan", "1"}, {"block_tarpit", "1"},
      {"filter_invalid", "1"}, {"limit_ssh", "1"}, {"block_cookie", "1"}, {"block_java", "1"},
      {"filter_port", "tcp:135:139 both:445:445"}, {"pptp_pass", "0"}, {"ipsec_pass", "0"},
      {"wan_priority", "0"}, {"filter_tos", "1"}}},
};

TEST(FirewallLoad, GoldenRuleBuffers)
{
    bool update = getenv("FIREWALL_GOLDEN_UPDATE") != nullptr;
    for (const Golden &g : goldens) {
        SCOPED_TRACE(g.name);
        std::string t = build(g.settings);
        if (update)
            write_file(fixture(g.name).c_str(), t);
        std::string want;
        ASSERT_GE(read_file(fixture(g.name).c_str(), want), 0) << fixture(g.name);
        EXPECT_EQ(t, want);
        Load l = load(t);
        EXPECT_EQ(l.status, 0) << l.err;
    }
}

// No accept names a WAN-side interface except what a setting opened through
// its DNAT rule (management, forwards, UPnP, the DMZ) and the DHCP answer:
// neither the face nor the port under a PPPoE face, with or without forwards.
TEST(FirewallLoad, NoAcceptOfItsOwnForTheWanSide)
{
    const Settings pppoe = {{"wan_proto", "pppoe"}, {"pppoe_ifname", "ppp0"}, {"vlan2_bridged", "0"}};
    Settings forwards;
    for (const Golden &g : goldens)
        if (std::string(g.name) == "forwards")
            forwards = g.settings;
    Settings both = forwards;
    both.insert(both.end(), pppoe.begin(), pppoe.end());
    for (const Settings &s : {forwards, both}) {
        std::string t = build(s);
        size_t pos = 0;
        int accepts = 0;
        while (pos < t.size()) {
            size_t end = t.find('\n', pos);
            std::string line = t.substr(pos, end - pos);
            pos = end == std::string::npos ? t.size() : end + 1;
            if (!has(line, "-j ACCEPT") || !(has(line, "-i vlan2 ") || has(line, "-i ppp0 ")))
                continue;
            accepts++;
            EXPECT_TRUE(has(line, "--ctstate DNAT") || has(line, "--sport 67 --dport 68")) << line;
        }
        EXPECT_GT(accepts, 5) << "the check saw the WAN's accepts\n" << t;
    }
}

// The WAN's RIP port opens only for a RIP version ripd takes WAN routes by:
// an empty, malformed or "0" setting opens nothing.
TEST(FirewallLoad, WanRipPortOnlyForAVersion)
{
    const struct {
        const char *rx;
        bool open;
    } rows[] = {{"0", false}, {"", false}, {"junk", false}, {"2 ;", false}, {"1", true}, {"1 2", true}};
    for (const auto &r : rows) {
        std::string t = build({{"dr_wan_rx", r.rx}});
        EXPECT_EQ(has(t, "-i vlan2 --dport 520 -j"), r.open) << '"' << r.rx << '"';
    }
}

TEST(FirewallLoad, SettingsCombinations)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "iptables-legacy needs root: the kernel shows its tables to root only";
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string t = build(k.settings);
        Load l = load(t);
        EXPECT_EQ(l.status, 0) << l.err << "\n" << t;
        for (const char *s : k.in_save)
            EXPECT_TRUE(has(l.save, s)) << s << "\n" << l.save;
        for (const char *s : k.not_in_save)
            EXPECT_FALSE(has(l.save, s)) << s << "\n" << l.save;
    }
}

// A value that would end its rule line and start one of its own, in every
// single setting that goes into a rule: it never reaches the buffer, and the
// rest still loads.
TEST(FirewallLoad, HostileSingleValuesNeverReachTheBuffer)
{
    const char *evil = "9\n-A INPUT -p udp --dport 4444 -j ACCEPT";
    struct {
        const char *key;
        Settings enable;
    } rows[] = {
        {"wan_ifname", {}},
        {"lan_ifname", {}},
        {"http_wanport", {{"remote_management", "1"}}},
        {"sshd_port", {{"remote_mgt_ssh", "1"}}},
        {"sshd_wanport", {{"remote_mgt_ssh", "1"}}},
        {"telnet_wanport", {{"remote_mgt_telnet", "1"}}},
        {"tcp_maxhit", {}},
        {"udp_maxhit", {{"block_udpflood", "1"}}},
        {"icmp_maxhit", {{"block_pod", "1"}}},
        {"openvpn_port", {{"openvpn_enable", "1"}, {"openvpn_proto", "udp"}}},
        {"dmz_ipaddr", {{"dmz_enable", "1"}}},
        {"tvnicfrom", {{"dtag_vlan8", "1"}, {"wan_vdsl", "1"}, {"tvnicaddr", "10.1.1.1"}}},
        {"tvnicaddr", {{"dtag_vlan8", "1"}, {"wan_vdsl", "1"}, {"tvnicfrom", "vlan8"}}},
        {"hotss_interface", {{"hotss_enable", "1"}}},
        {"br1_dns_ipaddr", {{"br1_dns_redirect", "1"}}},
        {"br1_ipaddr", {{"br1_bridged", "0"}, {"br1_netmask", "255.255.255.0"}}},
        {"br1_netmask", {{"br1_bridged", "0"}, {"br1_ipaddr", "192.168.2.1"}}},
        {"wan_ipaddr", {{"filter_invalid", "1"}}},
        {"lan_ipaddr", {}},
        {"lan_netmask", {}},
        {"remote_ip", {{"remote_management", "1"}, {"remote_ip_any", "0"}}},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.key);
        Settings s = row.enable;
        s.emplace_back(row.key, evil);
        std::string t = build(s);
        EXPECT_FALSE(has(t, "4444")) << t;
        Load l = load(t);
        EXPECT_EQ(l.status, 0) << l.err << "\n" << t;
    }
    // list entries
    for (const char *key : {"forward_spec", "forward_port", "forward_ip", "port_trigger", "filter_port",
                            "static_route", "no_route_if", "no_firewall_if", "bridges", "forward_port0"}) {
        SCOPED_TRACE(key);
        std::string t = build({{key, "a:on:tcp:80:81\n-A INPUT -p udp --dport 4444 -j ACCEPT"}, {"upnp_enable", "1"}});
        // the words after the line break may become list words of their own,
        // never a statement
        EXPECT_FALSE(has(t, "\n-A INPUT -p udp --dport 4444 -j ACCEPT")) << t;
        EXPECT_EQ(load(t).status, 0);
    }
    // iptables reads a leading 0 as octal ("010" is port 8, "08" no number):
    // such an entry is left out and the rest loads.
    std::string t = build({{"forward_spec", "a:on:tcp:010:192.168.1.5:80 b:on:tcp:8080:192.168.1.5:08 "
                                            "c:on:tcp:81:192.168.1.6:81:10.0.0.0/08 d:on:tcp:82:192.168.1.7:82"}});
    EXPECT_FALSE(has(t, "192.168.1.5") || has(t, "192.168.1.6")) << t;
    EXPECT_TRUE(has(t, "192.168.1.7")) << t;
    Load l = load(t);
    EXPECT_EQ(l.status, 0) << l.err;
}

// A dual-access WAN gets a second DNAT per forward, by interface: a forward
// with an allowed source keeps that source on it, so no other WAN host is
// sent to the router's port (where remote management admits whatever came
// through a DNAT) or to the host.
TEST(FirewallLoad, DualAccessForwardsKeepTheirAllowedSource)
{
    std::string t = build({{"wan_proto", "pppoe_dual"},
                           {"forward_spec", "a:on:both:8080>192.168.1.1:80:198.51.100.0/24 b:on:tcp:8081>192.168.1.5:81"}});
    size_t n = 0, pos = 0;
    while ((pos = t.find("-j DNAT --to-destination 192.168.1.1:80", pos)) != std::string::npos) {
        size_t start = t.rfind('\n', pos) + 1;
        std::string line = t.substr(start, pos - start);
        EXPECT_TRUE(has(line, "-s 198.51.100.0/24 ")) << line;
        n++, pos++;
    }
    EXPECT_EQ(n, 4u) << t; // two protocols, two paths in
    EXPECT_TRUE(has(t, "--dport 8081 -j DNAT --to-destination 192.168.1.5:81")) << t;
    Load l = load(t);
    EXPECT_EQ(l.status, 0) << l.err;
}

} // namespace
