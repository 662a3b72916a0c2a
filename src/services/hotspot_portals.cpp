// The two captive portals beside the hotspot gateway: wifidog, which sends
// its clients to an outside authentication server, and nodogsplash, which
// shows a local splash page. Their files, their start, and wifidog's one
// forward rule towards its server.
//
// Both daemons read "Option value" lines and take the first word after the
// option (a blank inside a value makes the rest a bad option and stops the
// daemon): numbers and ports are written as parsed, names and addresses
// after their parser, the rest only when it is one word (portal_word_ok).
// wifidog.conf may hold the server's login password: mode 0600.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core.h"
#include "daemons.h"
#include "hotspot.h"
#include "nvram.h"
#include "quote.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

namespace {

const char WD_DIR[] = "/tmp/wifidog";
const char WD_CONF[] = "/tmp/wifidog/wifidog.conf";
// The forward rule in place ("<interface> <server>"), so that stop removes
// that rule even when the settings changed since.
const char WD_FORWARD[] = "/tmp/wifidog/forward";
const char ND_CONF[] = "/tmp/nodogsplash.conf";

// Writes one option line from a free-text setting. Unset writes nothing, so the daemon keeps its
// built-in value; a text that is not one word is dropped and logged. Callers pass the separator: a
// blank for wifidog, a tab for nodogsplash.
void word_line(std::string &o, const char *name, const char *sep, const char *key)
{
    const char *v = nvram_safe_get(key);
    if (!*v)
        return;
    if (!portal_word_ok(v)) {
        // The log call gets the setting's name without its text, because wd_password comes through
        // here too.
        setting_log_bad(key, nullptr);
        return;
    }
    strcatf(o, "%s%s%s\n", name, sep, v);
}

void num_line(std::string &o, const char *name, const char *sep, const char *key, long min, long max)
{
    if (nvram_empty(key))
        return;
    // The fallback -1 lies below every minimum passed in this file (0 or 1), so a negative result
    // means no usable number and the line is left out. A permitted 0 is still written, as for
    // ND_dl.
    long n = setting_num(key, min, max, -1);
    if (n >= 0)
        strcatf(o, "%s%s%ld\n", name, sep, n);
}

void port_line(std::string &o, const char *name, const char *sep, const char *key)
{
    if (nvram_empty(key))
        return;
    // 0 is no usable port, so it serves as the mark for a bad setting and the option is left out.
    int p = setting_port(key, 0);
    if (p)
        strcatf(o, "%s%s%d\n", name, sep, p);
}

void ifname_line(std::string &o, const char *name, const char *sep, const char *key)
{
    if (const char *v = setting_ifname(key, nullptr))
        strcatf(o, "%s%s%s\n", name, sep, v);
}

bool host_ok(const char *s) { return parse_ipv4(s, nullptr) == 0 || parse_domain(s) == 0; }

// MAC addresses separated by commas (or blanks), written joined by commas.
void mac_list_line(std::string &o, const char *name, const char *sep, const char *key)
{
    std::string list, w;
    // An empty w ends the walk. The step to the next word sits in the loop header, so the continue
    // for a bad address still advances. "00:11:22:33:44:55 zz,00:11:22:33:44:66" logs zz and gives
    // "00:11:22:33:44:55,00:11:22:33:44:66".
    for (const char *n = foreach_first(nvram_safe_get(key), w, ", "); !w.empty(); n = foreach_last(n, w, ", ")) {
        if (parse_mac(w.c_str(), nullptr) != 0) {
            setting_log_bad(key, w.c_str());
            continue;
        }
        // The comma depends on what was accepted so far, not on the position in the setting, so a
        // bad first entry leaves no leading comma.
        if (!list.empty())
            list += ',';
        list += w;
    }
    if (!list.empty())
        strcatf(o, "%s%s%s\n", name, sep, list.c_str());
}

// The text of key, or def when unset (stored as the setting, as a
// read-with-default does).
void with_default(const char *key, const char *def) { nvram_default_get(key, def); }

// ---- wifidog's forward rule ------------------------------------------------------------

int forward_rule(const char *op, const char *ifname, const char *host)
{
    // Insert and delete share this one argument list: iptables -D removes a rule only when its
    // specification matches the one inserted. The result is iptables' status, 0 on success.
    return eval_va("iptables", op, "FORWARD", "-i", ifname, "-d", host, "-j", "ACCEPT", nullptr);
}

// Removes the rule the last start recorded.
void forward_forget(void)
{
    // Without a record there is nothing to remove, which is the normal case on a first start.
    std::string rec, ifname, host;
    if (read_regular_file(WD_FORWARD, rec) < 0)
        return;
    const char *next = foreach_first(rec.c_str(), ifname, " \n");
    foreach_last(next, host, " \n");
    // Both words are parsed again before they reach iptables. The record is unlinked whether or
    // not they pass, so a damaged one is not tried again.
    if (parse_ifname(ifname.c_str()) == 0 && host_ok(host.c_str()))
        forward_rule("-D", ifname.c_str(), host.c_str());
    unlink(WD_FORWARD);
}

// Portal clients reach the authentication server: the rule once, and a
// record of it for stop.
void forward_add(void)
{
    // This comes before the settings are checked, so the rule of an earlier start goes away even
    // when the new interface or host is unusable and no new rule follows.
    forward_forget();
    const char *ifname = setting_ifname("wd_iface", nullptr);
    const char *host = nvram_safe_get("wd_hostname");
    if (!ifname)
        return;
    if (!host_ok(host)) {
        setting_log_bad("wd_hostname", nullptr);
        return;
    }
    // An identical rule may be in place without a record. Deleting it first keeps the insert from
    // adding a second copy, of which stop would remove just one.
    forward_rule("-D", ifname, host);
    // The record is written only after a successful insert, so it does not name a rule that was
    // refused.
    if (forward_rule("-I", ifname, host) == 0)
        write_file(WD_FORWARD, strprintf("%s %s\n", ifname, host), 0600);
}

} // namespace

// Builds the file in three parts: the gateway's own options, the AuthServer block, then the
// firewall rule sets. Helpers leave out lines whose setting is unset or bad, so the result can
// lack options but keeps its braces paired.
std::string wifidog_conf_text(void)
{
    const char *S = " ";
    std::string o;
    word_line(o, "GatewayID", S, nvram_empty("wd_gwid") ? "router_name" : "wd_gwid");
    // With the WAN disabled there is no WAN interface to look up, so the user names the outside
    // interface; otherwise the current WAN interface is used if its name parses.
    if (nvram_match("wan_proto", "disabled")) {
        ifname_line(o, "ExternalInterface", S, "wd_extiface");
    } else {
        std::string buf;
        const char *wan = safe_get_wan_face(buf);
        if (wan && parse_ifname(wan) == 0)
            strcatf(o, "ExternalInterface %s\n", wan);
    }
    ifname_line(o, "GatewayInterface", S, "wd_iface");
    port_line(o, "GatewayPort", S, "wd_gwport");
    num_line(o, "HTTPDMaxConn", S, "wd_httpdcon", 1, 65535);
    word_line(o, "HTTPDName", S, "wd_httpdname");
    num_line(o, "CheckInterval", S, "wd_interval", 1, 2147483647);
    num_line(o, "ClientTimeout", S, "wd_timeout", 1, 2147483647);
    mac_list_line(o, "TrustedMACList", S, "wd_maclist");
    word_line(o, "HtmlMessageFile", S, "wd_messagefile");

    // The options up to the closing brace describe the server, so a new server option must be
    // added before that brace.
    o += "AuthServer {\n";
    const char *host = nvram_safe_get("wd_hostname");
    if (host_ok(host))
        strcatf(o, "Hostname %s\n", host);
    else if (*host)
        setting_log_bad("wd_hostname", nullptr);
    strcatf(o, "SSLAvailable %s\n", nvram_matchi("wd_sslavailable", 1) ? "yes" : "no");
    port_line(o, "SSLPort", S, "wd_sslport");
    port_line(o, "HTTPPort", S, "wd_httpport");
    if (nvram_matchi("wd_auth", 1)) {
        word_line(o, "HTTPDRealm", S, "wd_realm");
        word_line(o, "HTTPDUserName", S, "wd_username");
        word_line(o, "HTTPDPassword", S, "wd_password");
    }
    word_line(o, "Path", S, "wd_path");
    o += "}\n";

    // The user's text replaces the default rule sets rather than adding to them, and is appended
    // as stored.
    if (!nvram_empty("wd_config")) {
        o += nvram_safe_get("wd_config");
        return o;
    }
    // Validating and known clients reach everything, unknown ones just DNS (port 53) and DHCP
    // (port 67), which they need to get an address and resolve names before login. Locked clients
    // are blocked entirely.
    o += "FirewallRuleSet validating-users {\n"
         "FirewallRule allow to 0.0.0.0/0\n"
         "}\n"
         "FirewallRuleSet known-users {\n"
         "FirewallRule allow to 0.0.0.0/0\n"
         "}\n"
         "FirewallRuleSet unknown-users {\n"
         "FirewallRule allow udp port 53\n"
         "FirewallRule allow tcp port 53\n"
         "FirewallRule allow udp port 67\n"
         "FirewallRule allow tcp port 67\n"
         "}\n"
         "FirewallRuleSet locked-users {\n"
         "FirewallRule block to 0.0.0.0/0\n"
         "}\n";
    return o;
}

// Building this text also changes settings: with_default stores a default before the line helper
// reads it. Keep that order, since the helpers write nothing for an unset setting.
std::string nodogsplash_conf_text(void)
{
    const char *T = "\t";
    std::string o = "#\n";
    std::string lan = nvram_safe_get("lan_ifname");
    with_default("ND_ifname", lan.c_str());
    ifname_line(o, "GatewayInterface", T, "ND_ifname");
    o += "FirewallRuleSet authenticated-users {\n"
         "\tFirewallRule allow all\n"
         "}\n"
         "FirewallRuleSet preauthenticated-users {\n"
         "\tFirewallRule allow udp port 53\n"
         "\tFirewallRule allow tcp port 53\n";
    std::string w;
    // These ports open before login, so the loop must run while the preauthenticated-users block
    // is still open. "8080 x 443" gives four rules, tcp and udp for 8080 and for 443, and logs x.
    foreach(w, nvram_safe_get("ND_ExcludePorts"), next) {
        int port;
        if (w.size() > 63 || parse_port(w.c_str(), &port) != 0) {
            setting_log_bad("ND_ExcludePorts", w.c_str());
            continue;
        }
        strcatf(o, "\tFirewallRule allow tcp port %d\n\tFirewallRule allow udp port %d\n", port, port);
    }
    o += "}\n"
         "FirewallRuleSet users-to-router {\n"
         "\tFirewallRule allow udp port 53\n"
         "\tFirewallRule allow tcp port 53\n"
         "\tFirewallRule allow udp port 67\n"
         "\tFirewallRule allow tcp port 22\n"
         "\tFirewallRule allow tcp port 80\n"
         "\tFirewallRule allow tcp port 443\n"
         "}\n";
    word_line(o, "GatewayName", T, "ND_GatewayName");
    with_default("ND_GatewayAddr", "0.0.0.0");
    const char *addr = setting_ipv4("ND_GatewayAddr", "0.0.0.0");
    if (std::strcmp(addr, "0.0.0.0") != 0)
        strcatf(o, "GatewayAddress\t%s\n", addr);
    const char *range = nvram_safe_get("ND_GatewayIPRange"), *mask = nvram_safe_get("ND_GatewayIPRange_mask");
    if (*range && std::strcmp(range, "0.0.0.0") != 0 && *mask) {
        std::string net = strprintf("%s/%s", range, mask);
        if (net.size() <= 63 && parse_cidr4(net.c_str(), 0, nullptr, nullptr) == 0)
            strcatf(o, "GatewayIPRange\t%s\n", net.c_str());
        else
            setting_log_bad("ND_GatewayIPRange", nullptr);
    }
    word_line(o, "WebRoot", T, "ND_DocumentRoot");
    with_default("ND_StatusPage", "status.html");
    word_line(o, "StatusPage", T, "ND_StatusPage");
    with_default("ND_SplashPage", "splash.html");
    word_line(o, "SplashPage", T, "ND_SplashPage");
    if (nvram_match("ND_ForcedRedirect", "1"))
        word_line(o, "RedirectURL", T, "ND_HomePage");
    with_default("ND_GatewayPort", "2050");
    port_line(o, "GatewayPort", T, "ND_GatewayPort");
    with_default("ND_MaxClients", "250");
    num_line(o, "MaxClients", T, "ND_MaxClients", 1, 2147483647);
    with_default("ND_PreAuthIdleTimeout", "30");
    // 0 is accepted for both idle timeouts and both traffic limits and written as such, while
    // MaxClients and CheckInterval start at 1.
    num_line(o, "PreAuthIdleTimeout", T, "ND_PreAuthIdleTimeout", 0, 2147483647);
    with_default("ND_LoginTimeout", "120");
    // The setting's name differs from the option's: ND_LoginTimeout sets the idle time of clients
    // already logged in.
    num_line(o, "AuthIdleTimeout", T, "ND_LoginTimeout", 0, 2147483647);
    with_default("ND_CheckInterval", "600");
    num_line(o, "CheckInterval", T, "ND_CheckInterval", 1, 2147483647);
    o += "TrafficControl yes\n";
    with_default("ND_dl", "0");
    num_line(o, "DownloadLimit", T, "ND_dl", 0, 2147483647);
    with_default("ND_ul", "0");
    num_line(o, "UploadLimit", T, "ND_ul", 0, 2147483647);
    mac_list_line(o, "AllowedMACList", T, "ND_MACWhiteList");
    return o;
}

// The directory comes first, because both the configuration and the forward record live in it. The
// result is 0 on every path, so callers cannot tell a failed start from a disabled portal.
int start_wifidog(void)
{
    if (!nvram_matchi("wd_enable", 1))
        return 0;
    insmod("ipt_mark ipt_mac xt_mark xt_mac");
    if (make_own_dir(WD_DIR, 0744) != 0) {
        yl_loginfo("wifidog", "%s is not root's own directory: wifidog not started", WD_DIR);
        return 0;
    }
    // Never started on the file of an earlier start (its old portal).
    if (service_file("wifidog", WD_CONF, wifidog_conf_text(), 0600) != 0)
        return 0;
    const char *argv[] = {"wifidog", "-c", WD_CONF, nullptr};
    _log_evalpid(argv, nullptr, 0, nullptr);
    forward_add();
    return 0;
}

int stop_wifidog(void)
{
    stop_daemon("wifidog", "daemon");
    // Runs whether or not a daemon was stopped, so the rule of a wifidog that died by itself is
    // removed as well.
    forward_forget();
    return 0;
}

int start_splashd(void)
{
    if (!nvram_matchi("ND_enable", 1))
        return 0;
    insmod("ifb ipt_mark ipt_mac xt_mark xt_mac");
    if (write_file(ND_CONF, nodogsplash_conf_text(), 0644) != 0)
        perror(ND_CONF);
    std::string buf;
    const char *argv[] = {"nodogsplash", "-c", getdefaultconfig("nodogsplash", buf, "nodogsplash.conf"), nullptr};
    int status = _evalpid(argv, nullptr, 0, nullptr);
    // The outcome shows only in the log; the function returns 0 either way.
    if (status == 0)
        yl_loginfo("nodogsplash", "nocatsplash daemon successfully started");
    else
        yl_loginfo("nodogsplash", "nocatsplash daemon failed to start (status %d)", status);
    return 0;
}
