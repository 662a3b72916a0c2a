// Firewall build and apply: the context of a build, the verdict targets, the
// mangle section, loading the rule buffer, the teardown, module loading and
// the fast-path engine.
#include "boot.h"
#include "daemons.h"
#include "firewall.h"
#include "kernel.h"
#include "nvram.h"
#include "qos.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

std::string log_drop = "DROP", log_accept = "ACCEPT", log_reject = "REJECT",
            log_tcpreject = "REJECT --reject-with tcp-reset";

int fw_log_level(void)
{
    return nvram_matchi("log_enable", 1) ? fw_get_num("log_level", 0, 10, 0) : 0;
}

void fw_set_targets(int level)
{
    if (level <= 0) {
        log_drop = "DROP";
        log_accept = "ACCEPT";
        log_reject = "REJECT";
        log_tcpreject = "REJECT --reject-with tcp-reset";
    } else {
        log_drop = "logdrop";
        log_accept = level >= 2 ? "logaccept" : "ACCEPT";
        log_reject = "logreject";
        log_tcpreject = "logreject_tcp";
    }
}

int is_routed_if(const char *name)
{
    return nvram_nmatch("0", "%s_bridged", name) || isbridge(name);
}

int fw_is_wanside(const fw_context &c, const std::string &name)
{
    for (const std::string &w : c.wanside)
        if (w == name)
            return 1;
    return 0;
}

static void add_wanside(fw_context &c, const char *name)
{
    if (name && *name && fw_valid_ifname(name) && !fw_is_wanside(c, name) && c.lanif != name)
        c.wanside.push_back(name);
}

const char *fw_sysctl_value(const char *key, const char *def)
{
    const char *v = nvram_default_get(key, def);
    if (parse_uint(v, 0, INT32_MAX, nullptr) == 0)
        return v;
    fw_log_bad(key, nullptr);
    return def;
}

static bool set_nonzero(const char *key)
{
    const char *v = nvram_safe_get(key);
    return *v && strcmp(v, "0") != 0;
}

void fw_context_fill(fw_context &c)
{
    c = fw_context();
    fw_log_bad_reset();
    std::string buf;
    const char *face = safe_get_wan_face(buf);
    c.face = face ? face : "";
    c.wanif = c.face;
    if (nvram_match("wan_proto", "pptp") && nvram_empty("pptp_get_ip")) {
        const char *sta = getSTA();
        c.wanif = sta ? sta : nvram_safe_get("wan_ifname");
    }
    if (!c.wanif.empty() && !fw_valid_ifname(c.wanif.c_str())) {
        fw_log_bad("wan_ifname", nullptr);
        c.wanif.clear();
    }
    if (!c.face.empty() && !fw_valid_ifname(c.face.c_str()))
        c.face.clear();
    const char *a = get_wan_ipaddr();
    c.wanaddr = (a && parse_ipv4(a, nullptr) == 0) ? a : "";
    const char *l = fw_get_ifname("lan_ifname");
    c.lanif = l ? l : "br0";

    // The WAN side, so that no loop over "every other interface" opens it:
    // with PPPoE the physical port is not the face, yet its neighbours
    // reach it directly.
    add_wanside(c, c.face.c_str());
    add_wanside(c, c.wanif.c_str());
    if (!nvram_match("wan_proto", "disabled")) {
        add_wanside(c, nvram_safe_get("wan_ifname"));
        add_wanside(c, nvram_safe_get("wan_iface"));
        add_wanside(c, getSTA());
        add_wanside(c, nvram_safe_get("tvnicfrom"));
    }

    const char *la = get_lan_ipaddr();
    struct in_addr lin;
    // 0.0.0.0 is what a LAN address that is none reads as.
    if (la && parse_ipv4(la, &lin) == 0 && lin.s_addr != 0) {
        const unsigned char *o = reinterpret_cast<const unsigned char *>(&lin.s_addr);
        char p[16];
        snprintf(p, sizeof(p), "%d.%d.%d.", o[0], o[1], o[2]);
        c.lanprefix = p;
        c.lanaddr = la;
    } else {
        c.lanprefix = "xxx.xxx.xxx.";
        fw_log_bad("lan_ipaddr", nullptr);
    }
    const char *lm = get_lan_netmask();
    int bits;
    if (lm && parse_netmask(lm, &bits) == 0) {
        c.lanmask = lm;
        c.lanbits = bits;
    } else {
        c.lanmask = "255.255.255.0";
        c.lanbits = 24;
    }

    getIfLists(c.iflist);
    c.wan_active = wanactive(c.wanaddr.c_str());
    c.gateway = has_gateway();

    if (c.gateway && nvram_matchi("dmz_enable", 1) && set_nonzero("dmz_ipaddr")) {
        // the host number that completes the LAN prefix
        if (parse_uint(nvram_safe_get("dmz_ipaddr"), 1, 254, nullptr) == 0)
            c.dmz = true;
        else
            fw_log_bad("dmz_ipaddr", nullptr);
    }
    if (nvram_matchi("remote_management", 1) && set_nonzero("http_wanport"))
        c.remote_web = fw_get_port("http_wanport") != nullptr;
    if (nvram_matchi("remote_mgt_ssh", 1) && set_nonzero("sshd_wanport") && nvram_matchi("sshd_enable", 1))
        c.remote_ssh = fw_get_port("sshd_wanport") != nullptr;
    if (nvram_matchi("remote_mgt_telnet", 1) && set_nonzero("telnet_wanport") && nvram_matchi("telnetd_enable", 1))
        c.remote_telnet = fw_get_port("telnet_wanport") != nullptr;
    if (nvram_matchi("block_cookie", 1))
        c.webfilter |= 4;
    if (nvram_matchi("block_java", 1))
        c.webfilter |= 1;
    if (nvram_matchi("block_activex", 1))
        c.webfilter |= 2;
    if (nvram_matchi("block_proxy", 1))
        c.webfilter |= 8;
    // The ports the web server and dropbear are started with: one reading
    // for the daemons and the rules.
    if (nvram_matchi("remote_mgt_https", 1))
        c.web_lanport = https_listen_port();
    else
        c.web_lanport = http_listen_port();
    c.log_level = fw_log_level();
}

// ---- Mangle section ----------------------------------------------------------------

void mangle_table_rules(const fw_context &c)
{
    const char *w = c.wanif.c_str();
    ipt_line("%s", ipt_mangle_header);
    bool marked = false;
    if (nvram_matchi("wan_priority", 1) && !c.wanif.empty() && isvlan(w)) {
        fw_action_add(FWA_EXEC, {"vconfig", "set_egress_map", w, "0", "6"});
        fw_action_add(FWA_EXEC, {"vconfig", "set_egress_map", w, "1", "0"});
        fw_action_add(FWA_INSMOD, {"nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter "
                                   "ip6table_mangle xt_DSCP xt_CLASSIFY"});
        ipt_prerouting("-i %s -j MARK --set-mark 0x100000", w);
        ipt_postrouting("-o %s -j MARK --set-mark 0x100000", w);
        ipt_postrouting("-m mark --mark 0x100000 -j CLASSIFY --set-class 0:1");
        ipt_postrouting("-o %s -p udp --dport 67 -j CLASSIFY --set-class 0:0", w);
        marked = true;
        if (nvram_match("ipv6_enable", "1")) {
            const std::vector<std::vector<std::string>> six = {
                {"PREROUTING", "-i", w, "-j", "MARK", "--set-mark", "0x100000"},
                {"POSTROUTING", "-o", w, "-j", "MARK", "--set-mark", "0x100000"},
                {"POSTROUTING", "-m", "mark", "--mark", "0x100000", "-j", "CLASSIFY", "--set-class", "0:1"},
                {"POSTROUTING", "-o", w, "-p", "udp", "--dport", "547", "-j", "CLASSIFY", "--set-class", "0:0"}};
            for (const auto &r : six) {
                for (const char *op : {"-D", "-A"}) {
                    std::vector<std::string> argv = {"ip6tables", "-t", "mangle", op};
                    argv.insert(argv.end(), r.begin(), r.end());
                    fw_action_add(FWA_EXEC, argv);
                }
            }
        }
    }
    if (nvram_matchi("filter_tos", 1)) {
        fw_action_add(FWA_INSMOD, {"xt_DSCP"});
        if (!marked && !c.wanif.empty()) {
            ipt_prerouting("-i %s -j MARK --set-mark 0x100000", w);
            ipt_postrouting("-o %s -j MARK --set-mark 0x100000", w);
        }
        ipt_postrouting("-m mark --mark 0x100000 -j TOS --set-tos 0x00");
        if (nvram_match("ipv6_enable", "1")) {
            for (const char *op : {"-D", "-A"})
                fw_action_add(FWA_EXEC, {"ip6tables", "-t", "mangle", op, "POSTROUTING", "-m", "mark", "--mark",
                                         "0x100000", "-j", "TOS", "--set-tos", "0x00"});
        }
    }
    ipt_forward("-p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu");
    if ((nvram_match("wan_proto", "iphone") || nvram_match("wan_proto", "android") || nvram_match("wan_proto", "3g")) &&
        !c.wanif.empty()) {
        fw_action_add(FWA_INSMOD, {"xt_HL"});
        ipt_ttl_postrouting(w);
    }
    ipt_line("COMMIT");
}

void nat_table_rules(const fw_context &c)
{
    ipt_line("%s", ipt_nat_header);
    if (c.wan_active) {
        nat_prerouting_rules(c);
        nat_postrouting_rules(c);
    } else {
        dns_redirect_rules(c, nullptr);
        fw_action_add(FWA_NOTRACK, {});
    }
    ipt_line("COMMIT");
}

void firewall_build_rules(const fw_context &c)
{
    fw_buffer_reset();
    fw_set_targets(c.log_level);
    mangle_table_rules(c);
    nat_table_rules(c);
    filter_table_rules(c);
}

// ---- Helpers of the other tables -----------------------------------------------------

// The raw table is not part of the rule buffer: one command keeps its one
// rule. A raw table with no rule in it (or none loaded) has nothing to
// delete, and the delete is not spawned then; when the kernel cannot say,
// it is.
static void raw_notrack_del(void)
{
    int extra = 0;
    int r = kxt_extra_entries("raw", &extra);
    if (r == -ENOENT || (r == 0 && extra == 0))
        return;
    static const char *const del[] = {"iptables", "-t", "raw", "-D", "PREROUTING", "-j", "NOTRACK", nullptr};
    _evalpid(del, ">/dev/null", 0, nullptr);
}

int raw_notrack_all(void)
{
    if (nvram_match("sfe", "1") || nvram_match("sfe", "4") || nvram_match("sfe", "5"))
        return 0;
    raw_notrack_del();
    eval_va("iptables", "-t", "raw", "-A", "PREROUTING", "-j", "NOTRACK", nullptr);
    return 0;
}

int raw_notrack_clear(void)
{
    raw_notrack_del();
    return 0;
}

int clear_forward_ip_aliases(const char *wanif)
{
    int n = 0;
    std::string word;
    foreach (word, nvram_safe_get("forward_ip"), next) {
        if (word.size() > 255)
            continue;
        char alias[64];
        snprintf(alias, sizeof(alias), "%s:%d", wanif, n);
        if (wanif && *wanif && fw_valid_ifname(wanif) && fw_valid_ifname(alias))
            ifconfig(alias, IFUP, "0.0.0.0", nullptr);
        n++;
    }
    return n;
}

// ---- Loading ------------------------------------------------------------------------

#define IPT_FILE "/tmp/.ipt"
#define IPT_GOOD "/tmp/.ipt.good"
// The closed filter was loaded at boot, before any rule set.
#define IPT_CLOSED "/tmp/.ipt.closed"
#define ALIAS_FILE "/tmp/.fw_aliases"

std::string closed_filter_rules(const char *lanif)
{
    const char *L = lanif && fw_valid_ifname(lanif) ? lanif : "br0";
    std::string t = "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n"
                    "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n-A INPUT -i lo -j ACCEPT\n";
    strcatf(t, "-A INPUT -i %s -j ACCEPT\n", L);
    t += "-A FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT\n";
    strcatf(t, "-A FORWARD -i %s -j ACCEPT\n", L);
    t += "COMMIT\n";
    return t;
}

// Runs iptables-restore on text held in memory (a memory file, so a full
// /tmp can neither keep the rules out nor lose the loader's words); err gets
// what it printed. Falls back to a file in /tmp where memory files are
// missing.
int fw_restore(const char *prog, const std::string &text, std::string &err)
{
    err.clear();
    int in = memfd_create("ipt", 0);
    int out = in >= 0 ? memfd_create("ipt-err", 0) : -1;
    if (in < 0 || out < 0) {
        if (in >= 0)
            close(in);
        // each loader its own file: the IPv4 buffer stays what it was
        const char *file = strncmp(prog, "ip6", 3) ? IPT_FILE : "/tmp/.ip6t";
        if (write_file(file, text, 0644) < 0) {
            err = std::string("cannot write ") + file + ": " + strerror(errno);
            return -1;
        }
        const char *argv[] = {prog, file, "-w", nullptr};
        return _evalpid(argv, ">/dev/null", 60, nullptr);
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(in, text.data() + done, text.size() - done);
        if (n <= 0) {
            close(in);
            close(out);
            err = std::string("cannot hold the rules in memory: ") + strerror(errno);
            return -1;
        }
        done += size_t(n);
    }
    char src[40], dst[48];
    snprintf(src, sizeof(src), "/proc/self/fd/%d", in);
    snprintf(dst, sizeof(dst), ">/proc/self/fd/%d", out);
    const char *argv[] = {prog, src, "-w", nullptr};
    // a loader that hangs must not keep the lock and the router without forwarding
    int ret = _evalpid(argv, dst, 60, nullptr);
    char buf[1024];
    ssize_t n;
    lseek(out, 0, SEEK_SET);
    while ((n = read(out, buf, sizeof(buf))) > 0 && err.size() < 4096)
        err.append(buf, size_t(n));
    close(in);
    close(out);
    return ret;
}

// The rule of the line the loader names, with its table.
static std::string failing_rule(const std::string &text, const std::string &err)
{
    // "line 12 failed" (kernel refusal) or "Error occurred at line: 12" (parse)
    int lineno = 0;
    for (size_t at = err.find("line"); at != std::string::npos && !lineno; at = err.find("line", at + 4)) {
        size_t p = at + 4;
        if (p < err.size() && err[p] == ':')
            p++;
        while (p < err.size() && err[p] == ' ')
            p++;
        size_t e = p;
        while (e < err.size() && isdigit((unsigned char)err[e]) && e - p < 9)
            e++;
        if (e > p)
            parse_intr(err.substr(p, e - p).c_str(), 1, 999999999, &lineno);
    }
    std::string rule;
    if (lineno > 0) {
        size_t pos = 0;
        for (int k = 1; k < lineno && pos != std::string::npos; k++) {
            pos = text.find('\n', pos);
            if (pos != std::string::npos)
                pos++;
        }
        if (pos != std::string::npos && pos < text.size()) {
            rule = text.substr(pos, text.find('\n', pos) - pos);
            // the kernel refuses a table as a whole, at its COMMIT line
            size_t hdr = text.rfind("\n*", pos);
            if (hdr != std::string::npos || text.compare(0, 1, "*") == 0) {
                hdr = (hdr == std::string::npos) ? 0 : hdr + 1;
                rule += " (table " + text.substr(hdr + 1, text.find('\n', hdr) - hdr - 1) + ")";
            }
        }
    }
    return rule;
}

// Last resort when not even the closed filter loads: no forwarding, and
// the policies of INPUT and FORWARD drop.
static void close_by_policy(void)
{
    writeprocsysnet("ipv4/ip_forward", "0");
    eval_va("iptables", "-P", "INPUT", "DROP", nullptr);
    eval_va("iptables", "-P", "FORWARD", "DROP", nullptr);
}

static int load_closed(const char *lanif)
{
    std::string err;
    if (fw_restore("iptables-restore", closed_filter_rules(lanif), err) == 0)
        return 0;
    yl_loginfo("firewall", "the closed filter did not load either: %.200s", err.c_str());
    close_by_policy();
    return -1;
}

void firewall_close_unbuilt(void)
{
    // /tmp starts empty: no record, no rule set loaded since boot; the
    // closed filter stands once loaded here.
    if (f_exists(IPT_GOOD) || f_exists(IPT_CLOSED))
        return;
    const char *lanif = fw_get_ifname("lan_ifname");
    if (load_closed(lanif ? lanif : "br0") == 0)
        write_file(IPT_CLOSED, "", 0644);
}

// Loads the text; on failure logs the loader's words and the rule of the
// failing line, and puts the last rule set that loaded back in place (the
// loader commits table by table, so a failure in the filter table would
// otherwise leave new mangle and nat tables with the old filter table).
// With no such set, the closed filter: never no filter at all.
// Returns 0 when the new rules are in, 1 when a fallback stands, -1 when
// nothing could be loaded (the filter is then closed by its policies).
static int load_rules(const std::string &text, const char *lanif)
{
    // The buffer file is for whoever looks; the load does not depend on it.
    unlink(IPT_FILE);
    if (write_file(IPT_FILE, text, 0644) < 0)
        yl_loginfo("firewall", "cannot write %s: %s", IPT_FILE, strerror(errno));
    std::string err;
    int ret = fw_restore("iptables-restore", text, err);
    if (ret == 0) {
        if (write_file(IPT_GOOD, text, 0644) < 0)
            unlink(IPT_GOOD); // an older set is no "last good" one any more
        return 0;
    }
    while (!err.empty() && (err.back() == '\n' || err.back() == ' '))
        err.pop_back();
    for (char &ch : err)
        if (ch == '\n')
            ch = ' ';
    std::string rule = failing_rule(text, err);
    yl_loginfo("firewall", "iptables-restore failed (status %d): %s%s%s", ret, err.c_str(),
               rule.empty() ? "" : "; rule: ", rule.c_str());
    std::string good;
    if (read_file(IPT_GOOD, good) >= 0 && !good.empty() && fw_restore("iptables-restore", good, err) == 0) {
        yl_loginfo("firewall", "previous rule set kept");
        return 1;
    }
    if (load_closed(lanif) == 0) {
        yl_loginfo("firewall", "no previous rule set: closed filter loaded (only the LAN reaches the router)");
        return 1;
    }
    return -1;
}

// One-to-one NAT addresses: those of the last build are recorded, so an
// entry turned off or deleted loses its address even though the numbering
// of the entries moved on.
static std::vector<fw_alias> recorded_aliases(void)
{
    std::vector<fw_alias> out;
    std::string text;
    if (read_file(ALIAS_FILE, text) < 0)
        return out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t sp = line.find(' ');
        if (sp == std::string::npos)
            continue;
        fw_alias a{line.substr(0, sp), line.substr(sp + 1)};
        if (fw_valid_ifname(a.name.c_str()) && parse_ipv4(a.addr.c_str(), nullptr) == 0)
            out.push_back(a);
    }
    return out;
}

static void remove_alias(const fw_alias &a)
{
    ifconfig(a.name.c_str(), IFUP, "0.0.0.0", nullptr);
}

static bool same_alias(const fw_alias &a, const fw_alias &b) { return a.name == b.name && a.addr == b.addr; }

static void sync_aliases(const std::vector<fw_alias> &wanted)
{
    std::vector<fw_alias> recorded = recorded_aliases();
    for (const fw_alias &old : recorded) {
        bool keep = false;
        for (const fw_alias &w : wanted)
            keep = keep || same_alias(w, old);
        if (!keep)
            remove_alias(old);
    }
    std::string text;
    for (const fw_alias &w : wanted)
        text += w.name + " " + w.addr + "\n";
    if (text.empty()) {
        unlink(ALIAS_FILE);
        return;
    }
    if (write_file(ALIAS_FILE, text, 0644) == 0)
        return;
    // An address added without its record would never be taken away again
    // (the router would go on answering for it after its entry is gone):
    // only the recorded ones are set, the new ones wait for a build that
    // can record them.
    int e = errno;
    auto &acts = fwbuf.actions;
    for (size_t i = 0; i < acts.size();) {
        const fw_action &a = acts[i];
        bool unrecorded = false;
        if (a.kind == FWA_IFCONFIG && a.args.size() >= 2) {
            fw_alias x{a.args[0], a.args[1]};
            bool is_alias = false, was = false;
            for (const fw_alias &w : wanted)
                is_alias = is_alias || same_alias(w, x);
            for (const fw_alias &r : recorded)
                was = was || same_alias(r, x);
            unrecorded = is_alias && !was;
        }
        if (unrecorded) {
            yl_loginfo("firewall", "cannot write %s: %s; one-to-one NAT address %s left out", ALIAS_FILE, strerror(e),
                       a.args[1].c_str());
            acts.erase(acts.begin() + long(i));
        } else {
            i++;
        }
    }
}

// The VPN's rules, kept by its scripts in /tmp: never a file planted there.
static void run_script_if(const char *path)
{
    if (f_exists(path))
        run_rc_file(path, nullptr);
}

int start_firewall(void)
{
    firewall_lock();
    writeprocsysnet("ipv4/ip_forward", "0");
    if (nvram_matchi("ipv6_enable", 1))
        writeprocsysnet("ipv6/conf/all/forwarding", "0");
    if (nvram_invmatch("sfe", "0"))
        stop_sfe();
    // At the first build no rule set stands yet: the hooks (and every step
    // up to the load) run behind the closed filter, not in front of an
    // empty one.
    firewall_close_unbuilt();
    run_user_scripts(".prewall");
    start_loadfwmodules();
    writeproc("/proc/net/arp_spoofing_enable", nvram_matchi("arp_spoofing", 1) ? "1" : "0");
    writeint("/sys/fast_classifier/skip_to_bridge_ingress", 1);

    static const char *const sysctls[][3] = {
        {"core/netdev_max_backlog", "net.core.netdev_max_backlog", "2048"},
        {"ipv4/tcp_fin_timeout", "net.ipv4.tcp_fin_timeout", "40"},
        {"ipv4/tcp_keepalive_intvl", "net.ipv4.tcp_keepalive_intvl", "30"},
        {"ipv4/tcp_keepalive_probes", "net.ipv4.tcp_keepalive_probes", "5"},
        {"ipv4/tcp_keepalive_time", "net.ipv4.tcp_keepalive_time", "120"},
        {"ipv4/tcp_retries2", "net.ipv4.tcp_retries2", "5"},
        {"ipv4/tcp_syn_retries", "net.ipv4.tcp_syn_retries", "3"},
        {"ipv4/tcp_synack_retries", "net.ipv4.tcp_synack_retries", "3"},
        {"ipv4/tcp_tw_recycle", "net.ipv4.tcp_tw_recycle", "0"},
        {"ipv4/tcp_tw_reuse", "net.ipv4.tcp_tw_reuse", "1"},
        {"ipv4/icmp_ignore_bogus_error_responses", "net.ipv4.icmp_ignore_bogus_error_responses", "1"},
        {"ipv4/icmp_echo_ignore_broadcasts", "net.ipv4.icmp_echo_ignore_broadcasts", "1"},
        {"ipv4/tcp_rfc1337", "net.ipv4.tcp_rfc1337", "1"},
        {"ipv4/tcp_syncookies", "net.ipv4.tcp_syncookies", "1"},
        {"netfilter/nf_conntrack_checksum", "net.netfilter.nf_conntrack_checksum", "0"},
        {"ipv4/conf/default/arp_ignore", "net.ipv4.conf.default.arp_ignore", "1"},
        {"ipv4/conf/all/arp_ignore", "net.ipv4.conf.all.arp_ignore", "1"},
    };
    for (const auto &s : sysctls)
        writeprocsysnet(s[0], fw_sysctl_value(s[1], s[2]));

    fw_context c;
    fw_context_fill(c);
    firewall_build_rules(c);
    // Side effects first: the optional modules they load decide what the
    // probe below finds.
    sync_aliases(fwbuf.aliases);
    fw_actions_run();
    fw_extensions ext;
    fw_extensions_probe(ext);
    std::string text = fw_filter_unsupported(fwbuf.text, ext);
    // The new tables replace the old ones in this one load; nothing is
    // flushed before, so no instant passes without a filter.
    int loaded = load_rules(text, c.lanif.c_str());
    if (loaded == 0)
        access_write_state();

    if (nvram_invmatch("ipv6_enable", "0"))
        firewall6_apply(c);
    // Flows tracked under the rules of before (through a forward just taken
    // out, too) meet the new ones as new flows: flushed once both loaded,
    // and while forwarding is still off.
    conntrack_flush();
    run_user_scripts(".firewall");
    if (!nvram_empty("rc_firewall") || f_exists("/tmp/.rc_firewall")) {
        setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
        run_setting_script("rc_firewall", nullptr);
    }
    start_wanup();
    // Forwarding only over a filter that stands (the new rules or a
    // fallback); with none at all it stays off.
    FILE *f = loaded >= 0 ? fopen("/proc/sys/net/ipv4/ip_forward", "r+") : nullptr;
    if (f) {
        fputc('1', f);
        fclose(f);
    } else if (loaded >= 0) {
        perror("/proc/sys/net/ipv4/ip_forward");
    }
    if (nvram_matchi("ipv6_enable", 1))
        writeprocsysnet("ipv6/conf/all/forwarding", fw_sysctl_value("net.ipv6.conf.all.forwarding", "1"));
    if (nvram_matchi("wd_enable", 1)) {
        stop_wifidog();
        start_wifidog();
    }
    if (nvram_matchi("chilli_enable", 1) || nvram_matchi("hotss_enable", 1)) {
        stop_chilli();
        start_chilli();
    }
    if (nvram_matchi("openvpncl_enable", 1))
        run_script_if("/tmp/openvpncl_fw.sh");
    if (nvram_matchi("openvpn_enable", 1))
        run_script_if("/tmp/openvpnsrv_fw.sh");
    if (nvram_matchi("pppoeserver_enabled", 1)) {
        stop_pppoeserver();
        start_pppoeserver();
    }
    start_sfe();
    stop_splashd();
    start_splashd();
    start_sysctl_config();
    eval_va("wrtbwmon", "setup", "/tmp/bw.db", nullptr);
    qos_start(0); // the firewall hooks ran above: once per build
    firewall_unlock();
    if (loaded != 0)
        service_failed(); // a fallback stands, not the rules the settings ask for
    return loaded == 0 ? 0 : 1;
}

// The teardown never opens the router: in place of flushing the filter
// (which leaves ACCEPT policies with forwarding on), the closed filter
// replaces it in one load; nat and mangle are emptied in the same load.
int stop_firewall(void)
{
    firewall_lock();
    stop_qos();
    eval_va("iptables", "-t", "raw", "-F", nullptr);
    if (nvram_invmatch("sfe", "0"))
        stop_sfe();
    const char *lanif = fw_get_ifname("lan_ifname");
    std::string text = closed_filter_rules(lanif ? lanif : "br0");
    text += "*nat\n:PREROUTING ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\nCOMMIT\n"
            "*mangle\n:PREROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\nCOMMIT\n";
    std::string err;
    if (fw_restore("iptables-restore", text, err) != 0) {
        yl_loginfo("firewall", "the closed filter did not load: %.200s", err.c_str());
        close_by_policy();
        eval_va("iptables", "-F", nullptr);
        eval_va("iptables", "-t", "nat", "-F", nullptr);
        eval_va("iptables", "-t", "mangle", "-F", nullptr);
    }
    rmmod("ipt_webstr");
    rmmod("ipt_layer7");
    rmmod("xt_layer7");
    rmmod("ipt_ipp2p");
    rmmod("xt_ipp2p");
    if (nvram_invmatch("apd_enable", "0")) {
        rmmod("ipt_mark");
        rmmod("xt_mark");
        rmmod("ipt_mac");
        rmmod("xt_mac");
    }
    std::string buf;
    const char *face = safe_get_wan_face(buf);
    clear_forward_ip_aliases(face ? face : "");
    sync_aliases({});
    start_sfe();
    firewall_unlock();
    eval_va("wrtbwmon", "setup", "/tmp/bw.db", nullptr);
    return 0;
}

int start_loadfwmodules(void)
{
    insmod("iptable_raw iptable_mangle nf_conntrack_h323 xt_NFLOG xt_length xt_REDIRECT xt_CT xt_limit xt_TCPMSS "
           "xt_connbytes xt_connlimit xt_CLASSIFY xt_recent ipv6 xt_geoip xt_TARPIT xt_lscan xt_psd ipt_recent "
           "xt_conntrack xt_state xt_string xt_LOG xt_iprange xt_tcpmss xt_NETMAP compat_xtables ipt_MASQUERADE "
           "iptable_filter nf_reject_ipv4 ipt_REJECT nf_nat_h323 ipt_TRIGGER nf_nat_masquerade_ipv4 ipt_ah");
    return 0;
}

// ---- Fast-path engine -----------------------------------------------------------------

static void sfe_unload(void)
{
    rmmod("fast-classifier");
    rmmod("shortcut-fe-ipv6");
    rmmod("shortcut-fe");
}

int stop_sfe(void)
{
    sfe_unload();
    writeproc("/proc/ctf", "0");
    yl_loginfo("sfe", "shortcut forwarding engine successfully stopped");
    return 0;
}

int start_sfe(void)
{
    const char *sfe = nvram_safe_get("sfe");
    if (!strcmp(sfe, "1")) {
        eval_va("modprobe", "ipv6", nullptr);
        insmod("shortcut-fe");
        insmod("shortcut-fe-ipv6");
        insmod("fast-classifier");
        writeproc("/proc/ctf", "0");
        writeint("/sys/fast_classifier/skip_to_bridge_ingress", 1);
        yl_loginfo("sfe", "shortcut (SFE) forwarding engine successfully started");
        return 0;
    }
    sfe_unload();
    if (!strcmp(sfe, "2")) {
        writeproc("/proc/ctf", "1");
        yl_loginfo("ctf", "fast path (CTF) forwarding successfully started");
        return 0;
    }
    writeproc("/proc/ctf", "0");
    if (!strcmp(sfe, "3"))
        yl_loginfo("ecm-nss", "Enhanced Connection Manager (ECM) forwarding engine successfully started");
    else if (!strcmp(sfe, "4"))
        yl_loginfo("ecm-nss", "shortcut (NSS-SFE) forwarding engine successfully started");
    else if (!strcmp(sfe, "5"))
        yl_loginfo("ecm-nss", "Enhanced Connection Manager (ECM+NSS-SFE) forwarding engine successfully started");
    return 0;
}
