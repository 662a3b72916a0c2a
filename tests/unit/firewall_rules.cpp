// The rule text of the firewall for settings combinations, loaded with the
// real iptables-legacy-restore into the kernel inside a private network
// namespace of a forked child (the host's tables are never touched).
#include "defaults.h"
#include "firewall.h"
#include "nvram.h"
#include "utils.h"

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

struct StoreDirs {
    std::string dir;
    StoreDirs()
    {
        char tmpl[] = "/tmp/firewall_rules.XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("NVRAM_LIVE_DIR", (dir + "/live").c_str(), 1);
        setenv("NVRAM_PERSIST_DIR", (dir + "/persist").c_str(), 1);
        setenv("XTABLES_LOCKFILE", (dir + "/xtables.lock").c_str(), 1);
    }
    ~StoreDirs() { eval_va("rm", "-rf", dir.c_str(), nullptr); }
} store_dirs;

using Settings = std::vector<std::pair<const char *, const char *>>;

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

std::string slurp_fd(int fd)
{
    std::string s;
    char b[4096];
    ssize_t n;
    while ((n = read(fd, b, sizeof(b))) > 0)
        s.append(b, n);
    return s;
}

// Probes the extensions and loads the filtered text inside a fresh network
// namespace; returns the loader's status and what iptables-save shows.
Load load(const std::string &text)
{
    Load r;
    std::string in = store_dirs.dir + "/ipt", out = store_dirs.dir + "/save", err = store_dirs.dir + "/err";
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) < 0)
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

struct Case {
    const char *name;
    Settings settings;
    std::vector<const char *> in_save; // lines iptables-save must show
    std::vector<const char *> not_in_save;
};

const std::vector<Case> cases = {
    {"factory defaults",
     {},
     {"-A POSTROUTING -s 192.168.1.0/24 -o vlan2 -j SNAT --to-source 10.0.0.2",
      "-A POSTROUTING -s 192.168.1.0/24 -d 192.168.1.0/24 -o br0 -j MASQUERADE",
      "-A PREROUTING -d 10.0.0.2/32 -p icmp -j DNAT --to-destination 192.168.1.1",
      "-A INPUT -i vlan2 -p icmp -j DROP", "-A INPUT -i vlan2 -p igmp -j DROP",
      "-A INPUT -i vlan2 -p udp -m udp --sport 67 --dport 68 -j ACCEPT",
      "-A INPUT -i br0 -m state --state NEW -j ACCEPT",
      "-A FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT",
      "-A FORWARD -i br0 -m state --state NEW -j ACCEPT",
      "-A INPUT -j tarpit\n", "-A tarpit -j DROP", "-A FORWARD -j tarpit\n",
      "-A FORWARD -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu",
      "-A SECURITY -i vlan2 -m recent --rcheck --seconds 60 --reap --name synflood"},
     {"--dport 8080", "logdrop", "TRIGGER", "-A INPUT -i vlan2 -p tcp -m tcp --dport 113"}},
    {"wan down",
     {{"wan_ipaddr", "0.0.0.0"}},
     {"-A INPUT -j SECURITY", "-A tarpit -j DROP", ":FORWARD ACCEPT"},
     {"SNAT", "-A FORWARD -j", "-A FORWARD -i", "MASQUERADE", "-A INPUT -i br0"}},
    {"wan down, DNS redirect and an isolated routed interface",
     {{"wan_ipaddr", "0.0.0.0"}, {"dns_redirect", "1"}, {"br1_bridged", "0"}, {"br1_isolation", "1"}},
     {"-A PREROUTING -i br0 -p udp -m udp --dport 53 -j DNAT --to-destination 192.168.1.1",
      "-A PREROUTING -i br0 -p tcp -m tcp --dport 53 -j DNAT --to-destination 192.168.1.1",
      "-A INPUT -i br1 -p udp -m udp --dport 67 -j ACCEPT", "-A INPUT -i br1 -m state --state NEW -j DROP",
      "-A INPUT -i br1 -j ACCEPT"},
     {"SNAT"}},
    {"DMZ",
     {{"dmz_enable", "1"}, {"dmz_ipaddr", "100"}},
     {"-A PREROUTING -d 10.0.0.2/32 -j DNAT --to-destination 192.168.1.100",
      "-A FORWARD -d 192.168.1.100/32 -o br0 -j ACCEPT"},
     {}},
    {"remote web, SSH and telnet, any source",
     {{"remote_management", "1"}, {"http_wanport", "8080"}, {"remote_mgt_ssh", "1"}, {"sshd_wanport", "2222"},
      {"remote_mgt_telnet", "1"}, {"telnet_wanport", "2323"}},
     {"-A PREROUTING -d 10.0.0.2/32 -p tcp -m tcp --dport 8080 -j DNAT --to-destination 192.168.1.1:80",
      "-A PREROUTING -d 10.0.0.2/32 -p tcp -m tcp --dport 2222 -j DNAT --to-destination 192.168.1.1:22",
      "-A PREROUTING -d 10.0.0.2/32 -p tcp -m tcp --dport 2323 -j DNAT --to-destination 192.168.1.1:23",
      "-A INPUT -d 192.168.1.1/32 -i vlan2 -p tcp -m tcp --dport 80 -j ACCEPT",
      "-A INPUT -d 192.168.1.1/32 -i vlan2 -p tcp -m tcp --dport 22 -j ACCEPT",
      "-A INPUT -d 192.168.1.1/32 -i vlan2 -p tcp -m tcp --dport 23 -j ACCEPT"},
     {}},
    {"remote web over https, restricted to a range, SSH with brute-force limit",
     {{"remote_management", "1"}, {"remote_mgt_https", "1"}, {"https_lanport", "0"}, {"remote_ip_any", "0"},
      {"remote_ip", "192.168.5.10 20"}, {"remote_mgt_ssh", "1"}, {"limit_ssh", "1"}},
     {"-A PREROUTING -s 192.168.5.10/31 -d 10.0.0.2/32 -p tcp -m tcp --dport 8080 -j DNAT --to-destination 192.168.1.1:443",
      "-A PREROUTING -s 192.168.5.12/30 -d 10.0.0.2/32 -p tcp -m tcp --dport 8080",
      "-A PREROUTING -s 192.168.5.16/30 -d 10.0.0.2/32 -p tcp -m tcp --dport 8080",
      "-A PREROUTING -s 192.168.5.20/32 -d 10.0.0.2/32 -p tcp -m tcp --dport 8080",
      "-A PREROUTING -s 192.168.5.20/32 -d 10.0.0.2/32 -p tcp -m tcp --dport 22 -j DNAT --to-destination 192.168.1.1:22",
      "-A INPUT -d 192.168.1.1/32 -i vlan2 -p tcp -m tcp --dport 22 -j logbrute",
      "-A logbrute -m recent --set --name BRUTEFORCE", "-A logbrute -j DROP"},
     {"-A PREROUTING -d 10.0.0.2/32 -p tcp -m tcp --dport 8080"}},
    {"remote range given by its full last address",
     {{"remote_management", "1"}, {"remote_ip_any", "0"}, {"remote_ip", "192.168.5.10 192.168.5.11"}},
     {"-A PREROUTING -s 192.168.5.10/31 -d 10.0.0.2/32 -p tcp -m tcp --dport 8080"},
     {"-A PREROUTING -d 10.0.0.2/32 -p tcp -m tcp --dport 8080"}},
    {"unparsable remote range: no management rule at all, never an open one",
     {{"remote_management", "1"}, {"remote_ip_any", "0"}, {"remote_ip", "192.168.5.10 abc"}},
     {},
     {"--dport 8080 -j DNAT"}},
    {"filter off: only the tarpit rules of closed management ports",
     {{"filter", "off"}, {"block_portscan", "1"}},
     {"-A INPUT -i vlan2 -p tcp -m tcp --dport 8080 -j tarpit", "-A INPUT -i vlan2 -p tcp -m tcp --dport 23 -j tarpit",
      "-A INPUT -i vlan2 -m recent --rcheck --seconds 86400 --name portscan",
      "-A FORWARD -i vlan2 -m recent --rcheck --seconds 3600 --name portscan"},
     {"-A FORWARD -j tarpit", "-A INPUT -i br0 -m state --state NEW"}},
    {"port forwards: single ports of each protocol, with source, disabled, to the router",
     {{"forward_spec", "web:on:tcp:80>192.168.1.10:8080 dns:on:udp:53>192.168.1.11:53 "
                       "game:on:both:3000>192.168.1.12:3001<10.9.0.0/16 old:off:tcp:21>192.168.1.13:21 "
                       "mgmt:on:tcp:8443>192.168.1.1:443"}},
     {"-A PREROUTING -d 10.0.0.2/32 -p tcp -m tcp --dport 80 -j DNAT --to-destination 192.168.1.10:8080",
      "-A PREROUTING -d 10.0.0.2/32 -p udp -m udp --dport 53 -j DNAT --to-destination 192.168.1.11:53",
      "-A PREROUTING -s 10.9.0.0/16 -d 10.0.0.2/32 -p tcp -m tcp --dport 3000 -j DNAT --to-destination 192.168.1.12:3001",
      "-A PREROUTING -s 10.9.0.0/16 -d 10.0.0.2/32 -p udp -m udp --dport 3000 -j DNAT --to-destination 192.168.1.12:3001",
      "-A FORWARD -d 192.168.1.10/32 -i vlan2 -p tcp -m tcp --dport 8080 -j ACCEPT",
      "-A FORWARD -s 10.9.0.0/16 -d 192.168.1.12/32 -p udp -m udp --dport 3001 -j ACCEPT",
      "-A FORWARD -d 192.168.1.13/32 -i vlan2 -p tcp -m tcp --dport 21 -j tarpit",
      "-A INPUT -d 192.168.1.1/32 -i vlan2 -p tcp -m tcp --dport 443 -j ACCEPT"},
     {"--dport 21 -j DNAT"}},
    {"range forwards, host number, disabled one to the DMZ host",
     {{"forward_port", "r1:on:both:6000:6010:192.168.1.20 r2:on:tcp:7000:7001:250 r3:off:udp:8000:8001:100"},
      {"dmz_enable", "1"}, {"dmz_ipaddr", "100"}},
     {"-A PREROUTING -d 10.0.0.2/32 -p tcp -m tcp --dport 6000:6010 -j DNAT --to-destination 192.168.1.20",
      "-A PREROUTING -d 10.0.0.2/32 -p udp -m udp --dport 6000:6010 -j DNAT --to-destination 192.168.1.20",
      "-A PREROUTING -d 10.0.0.2/32 -p tcp -m tcp --dport 7000:7001 -j DNAT --to-destination 192.168.1.250",
      "-A FORWARD -d 192.168.1.250/32 -i vlan2 -p tcp -m tcp --dport 7000:7001 -j ACCEPT"},
     {"--dport 8000:8001"}},
    {"one-to-one NAT",
     {{"forward_ip", "srv:on:10.0.0.5:192.168.1.50 gone:off:10.0.0.6:192.168.1.51"}},
     {"-A PREROUTING -d 10.0.0.5/32 -i vlan2 -j DNAT --to-destination 192.168.1.50",
      "-A POSTROUTING -s 192.168.1.50/32 -o vlan2 -j SNAT --to-source 10.0.0.5",
      "-A FORWARD -d 192.168.1.50/32 -i vlan2 -j ACCEPT", "-A FORWARD -d 192.168.1.51/32 -i vlan2 -j tarpit"},
     {"10.0.0.6/32"}},
    {"UPnP mappings",
     {{"upnp_enable", "1"}, {"forward_port0", "5000-5001>192.168.1.30:5000-5001,tcp,on,desc"},
      {"forward_port1", "6000>192.168.1.31:6001:both:off"}, {"forward_port2", "7000>192.168.1.0:7000:tcp:on"}},
     {"-A upnp -d 10.0.0.2/32 -i vlan2 -p tcp -m tcp --dport 5000 -j DNAT --to-destination 192.168.1.30:5000",
      "-A upnp -d 192.168.1.30/32 -i vlan2 -p tcp -m tcp --dport 5000 -j ACCEPT",
      "-A upnp -d 192.168.1.31/32 -i vlan2 -p tcp -m tcp --dport 6001 -j tarpit",
      "-A upnp -d 192.168.1.31/32 -i vlan2 -p udp -m udp --dport 6001 -j DROP"},
     {"--dport 6000 -j DNAT", "192.168.1.0/32"}},
    {"port triggers need TRIGGER, which this kernel lacks: left out, the rest loads",
     {{"port_trigger", "irc:on:tcp:6660:6669:113:113 voip:on:both:5060:5060:10000:10100"}},
     {"-A FORWARD -i br0 -j trigger_out"},
     {"TRIGGER"}},
    {"log level 1: drops logged, accepts not",
     {{"log_enable", "1"}, {"log_level", "1"}, {"log_dropped", "1"}, {"log_rejected", "1"}},
     {"-A INPUT -i vlan2 -p icmp -j logdrop", "-A logdrop -m state --state NEW -j LOG --log-prefix \"DROP \"",
      "-A logdrop -j DROP", "-A INPUT -i br0 -m state --state NEW -j ACCEPT",
      "-A logreject_tcp -p tcp -j REJECT --reject-with tcp-reset"},
     {"logaccept -m state"}},
    {"log level 2: accepts logged too",
     {{"log_enable", "1"}, {"log_level", "2"}, {"log_accepted", "1"}},
     {"-A INPUT -i br0 -m state --state NEW -j logaccept", "-A logaccept -m state --state NEW -j LOG",
      "-A logaccept -j ACCEPT", "-A tarpit -j logdrop"},
     {}},
    {"access point: no NAT, no forwarding rules",
     {{"wk_mode", "router"}},
     {"-A INPUT -j SECURITY"},
     {"SNAT", "MASQUERADE", "DNAT --to-destination 192.168.1.1:", "-A INPUT -i br0 -m state"}},
    {"flood limits, portscan, invalid, ident, pass-through blocks, filtered ports",
     {{"block_udpflood", "1"}, {"block_pod", "1"}, {"block_portscan", "1"}, {"filter_invalid", "1"},
      {"block_ident", "0"}, {"pptp_pass", "0"}, {"l2tp_pass", "0"}, {"ipsec_pass", "0"},
      {"filter_port", "tcp:135:139 both:445:445 disable:1:2"}, {"block_wan", "0"}},
     {"-A SECURITY -i vlan2 -p udp -m limit --limit 5/sec -j RETURN", "-A SECURITY -i vlan2 -p udp -j DROP",
      "-A SECURITY -i vlan2 -p icmp -m icmp --icmp-type 8 -j DROP", "-A INPUT -m state --state INVALID -j DROP",
      "-A INPUT -i vlan2 -p tcp -m tcp --dport 113 -j ACCEPT", "-A INPUT -i vlan2 -p icmp -j ACCEPT",
      "-A FORWARD ! -s 10.0.0.2/32 -o vlan2 -p tcp -m state --state INVALID -j tarpit",
      "-A FORWARD -o vlan2 -p udp -m udp --dport 1701 -j tarpit",
      "-A FORWARD -i br0 -p tcp -m tcp --dport 135:139 -j tarpit",
      "-A FORWARD -i br0 -p udp -m udp --dport 445 -j DROP"},
     {"psd", "--dport 1:2"}},
    {"an isolated routed interface: DHCP and DNS of the router only, no new connections to or from the LAN",
     {{"br1_bridged", "0"}, {"br1_isolation", "1"}, {"br1_ipaddr", "192.168.2.1"}, {"br1_netmask", "255.255.255.0"}},
     {"-A INPUT -i br1 -p udp -m udp --dport 67 -j ACCEPT", "-A INPUT -i br1 -p udp -m udp --dport 53 -j ACCEPT",
      "-A INPUT -i br1 -p tcp -m tcp --dport 53 -j ACCEPT", "-A INPUT -i br1 -m state --state NEW -j DROP",
      "-A FORWARD -d 192.168.1.0/24 -i br1 -m state --state NEW -j DROP",
      "-A FORWARD -i br0 -o br1 -m state --state NEW -j DROP"},
     {}},
    {"VPN servers and IPv6 tunnels reach the router",
     {{"pptpd_enable", "1"}, {"openvpn_enable", "1"}, {"openvpn_proto", "udp"}, {"openvpn_port", "1194"},
      {"openvpn_tuntap", "tun"}, {"ipv6_enable", "1"}, {"snmpd_enable", "1"}, {"block_snmp", "0"}},
     {"-A INPUT -i vlan2 -p tcp -m tcp --dport 1723 -j ACCEPT", "-A INPUT -i vlan2 -p gre -j ACCEPT",
      "-A INPUT -i vlan2 -p udp -m udp --dport 1194 -j ACCEPT", "-A INPUT -i tun2 -j ACCEPT",
      "-A FORWARD -i tun2 -j ACCEPT", "-A INPUT -i vlan2 -p ipv6 -j ACCEPT",
      "-A INPUT -i vlan2 -p udp -m udp --dport 161 -j ACCEPT"},
     {}},
    {"a routed interface with its own network: NAT, loopback and lan2wan",
     {{"br1_bridged", "0"}, {"br1_ipaddr", "192.168.2.1"}, {"br1_netmask", "255.255.255.0"}},
     {"-A POSTROUTING -s 192.168.2.0/24 -o vlan2 -j SNAT --to-source 10.0.0.2",
      "-A POSTROUTING -s 192.168.2.0/24 -d 192.168.2.0/24 -o br1 -j MASQUERADE", "-A FORWARD -i br1 -j lan2wan",
      "-A INPUT -i br1 -j ACCEPT"},
     {}},
};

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

TEST(FirewallLoad, SettingsCombinations)
{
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

} // namespace
