// The PPPoE access concentrator for LAN clients (pppoe-server, one pppd
// per connection) and the PPPoE discovery relay between LAN and WAN.
//
// pppd runs as root with our options and scripts: every value from the
// settings is checked by type or written as one quoted pppd word, so no
// user name, password or option value adds an option or a secrets line.
// The scripts are fixed texts; what pppd tells them about a connection
// reaches the accounting applets as quoted arguments, never as a pattern
// or a command. They live in a directory only root may enter.
#include "core.h"
#include "daemons.h"
#include "nvram.h"
#include "quote.h"
#include "service.h"
#include "services.h"
#include "settings.h"
#include "utils.h"
#include "wanproto.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char DIR_[] = "/tmp/pppoeserver";
const char RADIUS_DIR[] = "/tmp/pppoeserver/radius";
const char OPTIONS[] = "/tmp/pppoeserver/pppoe-server-options";
const char SECRETS[] = "/tmp/pppoeserver/chap-secrets";
const char RADIUS_CONF[] = "/tmp/pppoeserver/radius/radiusclient.conf";
const char RADIUS_SERVERS[] = "/tmp/pppoeserver/radius/servers";
const char IPUP[] = "/tmp/pppoeserver/ip-up.sh";
const char IPDOWN[] = "/tmp/pppoeserver/ip-down.sh";
const char JFFS_DIR[] = "/jffs/etc/pppoeserver";
const char JFFS_DB[] = "/jffs/etc/pppoeserver/pppoe_peer.db";
const char PEER_DB[] = "/tmp/pppoe_peer.db";

bool radius(void) { return nvram_matchi("pppoeradius_enabled", 1); }

// The WAN itself is a PPP link (PPPoE, PPTP, L2TP, 3G, PPPoA...):
// forwarding is opened per connection, since "ppp+" would open the WAN too.
bool wan_is_ppp(void) { return wan_proto_is(nvram_safe_get("wan_proto"), WANP_PPP); }

bool on_lan_bridge(void) { return nvram_match("pppoeserver_interface", "br0"); }

void num_line(std::string &o, const char *word, const char *key, long min, long max)
{
    long v = setting_num(key, min, max, -1);
    if (v >= 0)
        strcatf(o, "%s %ld\n", word, v);
}

void forward_rules(const char *op)
{
    eval_va("/usr/sbin/iptables", op, "FORWARD", "-i", "ppp+", "-j", "ACCEPT", nullptr);
    eval_va("/usr/sbin/iptables", op, "FORWARD", "-o", "ppp+", "-j", "ACCEPT", nullptr);
}

// A RADIUS server "address[:port]"; the port is left out (the client then
// asks for the radius service) when the setting holds none.
std::string radius_server(const char *ip, const char *port_key)
{
    int port = setting_port(port_key, 0);
    return port ? strprintf("%s:%d", ip, port) : std::string(ip);
}

const char *backup_server(void)
{
    const char *ip = nvram_safe_get("pppoeserver_authserverip_backup");
    if (!*ip || !strcmp(ip, "0.0.0.0"))
        return nullptr;
    return setting_ipv4("pppoeserver_authserverip_backup", nullptr);
}

void server_line(std::string &o, const char *ip, const char *key_setting)
{
    const char *key = nvram_safe_get(key_setting);
    if (!radiusclient_word_ok(key)) {
        setting_log_bad(key_setting, nullptr);
        return;
    }
    strcatf(o, "%s %s\n", ip, key);
}

void restore_peer_db(void)
{
    if (!ppp_jffs_available())
        return;
    mkdir("/jffs/etc", 0700);
    make_own_dir(JFFS_DIR, 0700);
    ppp_copy_file(JFFS_DB, PEER_DB);
}

} // namespace

std::string pppoeserver_options_text(void)
{
    std::string o;
    o += setting_bool("pppoeserver_bsdcomp", 0) ? "bsdcomp 12\n" : "nobsdcomp\n";
    o += setting_bool("pppoeserver_deflate", 0) ? "deflate 12\n" : "nodeflate\n";
    o += setting_bool("pppoeserver_lzs", 0) ? "lzs\n" : "nolzs\n";
    o += setting_bool("pppoeserver_mppc", 0) ? "mppc\n" : "nomppc\n";
    o += setting_bool("pppoeserver_encryption", 0) ? "require-mppe-128\n" : "nomppe\n";
    // Only MS-CHAPv2 is accepted.
    o += "auth\nrefuse-eap\nrefuse-pap\nrefuse-chap\nrefuse-mschap\nrequire-mschap-v2\nnopcomp\ndefault-mru\n";
    // pppd refuses a whole file for one size outside its range.
    num_line(o, "mtu", "pppoeserver_mtu", 128, 16384);
    num_line(o, "mru", "pppoeserver_mru", 128, 16384);
    o += "default-asyncmap\nnoipdefault\ndefaultroute\nnetmask 255.255.255.255\n"
         "ip-up-script /tmp/pppoeserver/ip-up.sh\nip-down-script /tmp/pppoeserver/ip-down.sh\nlcp-echo-adaptive\n";
    num_line(o, "lcp-echo-interval", "pppoeserver_lcpechoint", 0, 0x7fffffff);
    num_line(o, "lcp-echo-failure", "pppoeserver_lcpechofail", 0, 0x7fffffff);
    o += "lcp-echo-adaptive\n";
    num_line(o, "idle", "pppoeserver_idle", 0, 0x7fffffff);
    o += on_lan_bridge() ? "proxyarp\nktune\n" : "noktune\n";
    const char *wins = setting_ipv4("wan_wins", "0.0.0.0");
    if (strcmp(wins, "0.0.0.0"))
        strcatf(o, "ms-wins %s\n", wins);
    dns_lists *dns = get_dns_list(0);
    for (int i = 0; i < dns->num_servers; i++)
        strcatf(o, "ms-dns %s\n", dns->dns_server[i].ip.c_str());
    free_dns_list(dns);
    if (radius())
        o += "login\nplugin radius.so\nplugin radattr.so\nradius-config-file /tmp/pppoeserver/radius/radiusclient.conf\n";
    else
        o += "chap-secrets /tmp/pppoeserver/chap-secrets\n";
    return o;
}

std::string pppoeserver_secrets_text(void)
{
    static const entry_field fields[] = {{FT_TEXT}, {FT_TEXT}, {FT_IPV4}, {FT_TEXT}};
    std::string o, word;
    foreach (word, nvram_safe_get("pppoeserver_chaps"), next) {
        std::vector<entry_value> e;
        if (word.size() > 255 || parse_entry(word.c_str(), "><:,", fields, 4, e, true) < 0) {
            // The entry holds the user's password: the log names the user alone.
            setting_log_bad("pppoeserver_chaps", entry_fields(word.c_str(), "><:,")[0].c_str());
            continue;
        }
        if (e[3].text != "on")
            continue;
        const char *ip = e[2].text == "0.0.0.0" ? "*" : e[2].text.c_str();
        strcatf(o, "%s * %s %s\n", pppd_quote(e[0].text.c_str(), '"').c_str(),
                pppd_quote(e[1].text.c_str(), '"').c_str(), ip);
    }
    return o;
}

std::string pppoeserver_radius_conf_text(void)
{
    std::string o = "auth_order\tradius\nlogin_tries\t4\nlogin_timeout\t60\nnologin\t/etc/nologin\nissue\t/etc/issue\n"
                    "servers\t/tmp/pppoeserver/radius/servers\ndictionary\t/etc/dictionary\n"
                    "login_radius\t/usr/local/sbin/login.radius\nseqfile\t/var/run/radius.seq\n"
                    "mapfile\t/etc/port-id-map\ndefault_realm\nradius_timeout\t10\nradius_retries\t3\n"
                    "login_local\t/bin/login\n";
    const char *ip = setting_ipv4("pppoeserver_authserverip", nullptr);
    if (!ip)
        return o;
    const char *backup = backup_server();
    std::string auth = radius_server(ip, "pppoeserver_authserverport");
    std::string acct = radius_server(ip, "pppoeserver_acctserverport");
    if (backup)
        strcatf(o, "authserver %s, %s\nacctserver %s, %s\n", auth.c_str(),
                radius_server(backup, "pppoeserver_authserverport_backup").c_str(), acct.c_str(),
                radius_server(backup, "pppoeserver_acctserverport_backup").c_str());
    else
        strcatf(o, "authserver %s\nacctserver %s\n", auth.c_str(), acct.c_str());
    return o;
}

std::string pppoeserver_radius_servers_text(void)
{
    std::string o;
    const char *ip = setting_ipv4("pppoeserver_authserverip", nullptr);
    if (ip)
        server_line(o, ip, "pppoeserver_sharedkey");
    if (const char *backup = backup_server())
        server_line(o, backup, "pppoeserver_sharedkey_backup");
    return o;
}

std::string pppoeserver_ipup_text(void)
{
    std::string o = "#!/bin/sh\n";
    if (nvram_match("filter", "on"))
        o += "iptables -I INPUT -i \"$1\" -j ACCEPT\n";
    if (wan_is_ppp())
        o += "iptables -I FORWARD -i \"$1\" -j ACCEPT\niptables -I FORWARD -o \"$1\" -j ACCEPT\n";
    o += "addpppoeconnected \"$PPPD_PID\" \"$1\" \"$5\" \"$PEERNAME\"\n";
    // Per-user rate limits from the RADIUS reply.
    if (radius())
        o += "IN=`grep -i RP-Upstream-Speed-Limit \"/var/run/radattr.$1\" | awk '{print $2}'`\n"
             "OUT=`grep -i RP-Downstream-Speed-Limit \"/var/run/radattr.$1\" | awk '{print $2}'`\n"
             "if [ ! -z \"$IN\" ] && [ \"$IN\" -gt 0 ]\n"
             "then tc qdisc del dev \"$1\" ingress\n"
             "\t tc qdisc add dev \"$1\" handle ffff: ingress\n"
             "\t tc filter add dev \"$1\" parent ffff: protocol ip prio 50 u32 match ip src 0.0.0.0/0 police rate "
             "\"$IN\"kbit burst \"$IN\"kbit drop flowid :1\n"
             "fi\n"
             "if [ ! -z \"$OUT\" ] && [ \"$OUT\" -gt 0 ]\n"
             "then\ttc qdisc del root dev \"$1\"\n"
             "\t tc qdisc add dev \"$1\" root tbf rate \"$OUT\"kbit latency 50ms burst \"$OUT\"kbit\n"
             "fi\n";
    return o;
}

std::string pppoeserver_ipdown_text(void)
{
    // The connection's time and traffic are added to the user's totals.
    std::string o = "#!/bin/sh\n"
                    "delpppoeconnected \"$PPPD_PID\" \"$PEERNAME\"\n"
                    "addpppoetime -a \"$PEERNAME\" \"$CONNECT_TIME\" \"$BYTES_SENT\" \"$BYTES_RCVD\"\n";
    if (wan_is_ppp())
        o += "iptables -D FORWARD -i \"$1\" -j ACCEPT\niptables -D FORWARD -o \"$1\" -j ACCEPT\n";
    if (nvram_match("filter", "on"))
        o += "iptables -D INPUT -i \"$1\" -j ACCEPT\n";
    if (radius())
        o += "tc qdisc del root dev \"$1\"\ntc qdisc del dev \"$1\" ingress\n";
    return o;
}

std::vector<std::string> pppoeserver_argv(void)
{
    std::vector<std::string> v;
    const char *ifname = setting_ifname("pppoeserver_interface", nullptr);
    if (!ifname)
        return v;
    // The server's end of every link.
    const char *local = nullptr;
    if (on_lan_bridge()) {
        local = get_lan_ipaddr();
        if (!strcmp(local, "0.0.0.0") || parse_ipv4(local, nullptr) != 0)
            local = nullptr;
    } else {
        local = setting_ipv4(strprintf("%s_ipaddr", ifname).c_str(), nullptr);
    }
    v = {"pppoe-server", "-k", "-I", ifname};
    if (local)
        v.insert(v.end(), {"-L", local});
    v.push_back("-i");
    // In the server's own ranges: it refuses to start on any other value.
    struct {
        const char *flag, *key;
        int min, max;
    } nums[] = {{"-x", "pppoeserver_sessionlimit", 0, 65535}, {"-N", "pppoeserver_clcount", 1, 65534}};
    for (const auto &n : nums) {
        int k = setting_int(n.key, n.min, n.max, -1);
        if (k >= 0)
            v.insert(v.end(), {n.flag, std::to_string(k)});
    }
    if (const char *pool = setting_ipv4("pppoeserver_pool", nullptr))
        v.insert(v.end(), {"-R", pool});
    // Without -O the server would hand pppd its built-in options file, and
    // none of ours (authentication among them) would apply.
    v.insert(v.end(), {"-X", "/var/run/pppoeserver.pid", "-O", OPTIONS});
    return v;
}

int start_pppoeserver(void)
{
    if (!nvram_matchi("pppoeserver_enabled", 1))
        return 0;
    // Without its interface the server would answer on another one; and
    // nothing may open forwarding that no running server closes again.
    std::vector<std::string> args = pppoeserver_argv();
    if (args.empty()) {
        yl_loginfo("pppoe-server", "no usable pppoeserver_interface: not started");
        return 0;
    }
    // pppd runs the scripts in here as root: nobody else may enter.
    if (make_own_dir(DIR_, 0700) < 0)
        yl_loginfo("pppoe-server", "cannot create %s: %s", DIR_, strerror(errno));
    service_file("pppoe-server", OPTIONS, pppoeserver_options_text(), 0644);
    if (!radius()) {
        service_file("pppoe-server", SECRETS, pppoeserver_secrets_text(), 0600);
    } else {
        if (make_own_dir(RADIUS_DIR, 0700) < 0)
            yl_loginfo("pppoe-server", "cannot create %s: %s", RADIUS_DIR, strerror(errno));
        service_file("pppoe-server", RADIUS_CONF, pppoeserver_radius_conf_text(), 0644);
        service_file("pppoe-server", RADIUS_SERVERS, pppoeserver_radius_servers_text(), 0600);
    }
    service_file("pppoe-server", IPUP, pppoeserver_ipup_text(), 0700);
    service_file("pppoe-server", IPDOWN, pppoeserver_ipdown_text(), 0700);
    restore_peer_db();
    if (!wan_is_ppp())
        forward_rules("-I");
    start_pppmodules();
    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    _log_evalpid(argv.data(), nullptr, 0, nullptr);
    return 0;
}

int stop_pppoeserver(void)
{
    if (stop_daemon("pppoe-server", "daemon") != 1)
        return 0;
    for (const char *f : {"/tmp/pppoe_connected", RADIUS_CONF, RADIUS_SERVERS, IPUP, IPDOWN, OPTIONS})
        unlink(f);
    if (ppp_jffs_available()) {
        mkdir("/jffs/etc", 0700);
        make_own_dir(JFFS_DIR, 0700);
        ppp_copy_file(PEER_DB, JFFS_DB);
    }
    if (!wan_is_ppp())
        forward_rules("-D");
    return 0;
}

int start_pppoerelay(void)
{
    stop_pppoerelay();
    if (!nvram_matchi("pppoerelay_enable", 1))
        return 0;
    const char *wan = getSTA();
    if (!wan)
        wan = setting_ifname("wan_ifname", nullptr);
    if (!wan) {
        yl_loginfo("pppoe-relay", "no usable wan_ifname: not started");
        return 0;
    }
    log_eval_va("pppoe-relay", "-S", wan, "-C", "br0", nullptr);
    return 0;
}

int stop_pppoerelay(void)
{
    stop_daemon("pppoe-relay", "daemon");
    return 0;
}
