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

std::string build(const Settings &extra, const char *iflist = "lo br0 vlan1 vlan2")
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
      "-A INPUT -i vlan2 -p icmp -j DROP",
      "-A INPUT -i br0 -m state --state NEW -j ACCEPT",
      "-A FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT",
      "-A FORWARD -i br0 -o vlan2 -p tcp -m tcp --dport 1723 -j ACCEPT",
      "-A INPUT -j tarpit", "-A tarpit -j DROP",
      "-A FORWARD -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu",
      "-A SECURITY -i vlan2 -m recent --rcheck --seconds 60 --reap --name synflood --mask 255.255.255.255 --rsource"},
     {"DNAT --to-destination 192.168.1.1:80", "logdrop"}},
    {"wan down",
     {{"wan_ipaddr", "0.0.0.0"}},
     {"-A INPUT -j SECURITY", "-A tarpit -j DROP"},
     {"SNAT", "-A FORWARD"}},
};

TEST(FirewallLoad, FactoryDefaultsText)
{
    std::string t = build({});
    EXPECT_EQ(t.rfind("*mangle\n:PREROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n", 0), 0u) << t;
    Load l = load(t);
    EXPECT_EQ(l.status, 0) << l.err << "\n" << t;
    printf("%s\n----\n%s\n", t.c_str(), l.save.c_str());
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
