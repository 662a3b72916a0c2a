// The hotspot gateway: chilli's configuration in the generic mode (every
// value the user's, /tmp/chilli/chilli.conf) or for the hotspot provider
// (its servers, /tmp/chilli/hotss.conf), the interface scripts chilli runs
// when its tunnel comes up and goes down, the user's hook scripts on /jffs,
// the local user list, the router's announcement to the provider, and the
// start or reload of the daemon.
//
// chilli reads "option value" lines whose value is one plain word or a
// double-quoted text (chilli_quote); addresses, names and numbers are
// parsed before they are written. The configuration and the user list hold
// secrets: mode 0600. The interface scripts run as root with chilli's DEV,
// NET and MASK, which they use in double quotes only; the names pasted into
// them are plain interface names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core.h"
#include "daemons.h"
#include "firewall.h"
#include "hotspot.h"
#include "lan.h"
#include "nvram.h"
#include "quote.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

const char HOTSPOT_REGISTER_URL[] = "http://hotspot.tavrel.net/up.php";

namespace {

const char CHILLI_DIR[] = "/tmp/chilli";
const char IPUP[] = "/tmp/chilli/ip-up.sh";
const char IPDOWN[] = "/tmp/chilli/ip-down.sh";
const char CHILLI_CONF[] = "/tmp/chilli/chilli.conf";
const char HOTSS_CONF[] = "/tmp/chilli/hotss.conf";
const char FONUSERS[] = "/tmp/chilli/fonusers.local";
const char CONUP[] = "/jffs/etc/chilli/con-up.sh";
const char CONDOWN[] = "/jffs/etc/chilli/con-down.sh";
const char STATEDIR[] = "/var/run/chilli1";

// The hotspot provider's service: its name in the network name, RADIUS
// servers, customer portal, the domain its clients get, and the walled
// garden its clients reach before they log in (the card-payment service
// and the address ranges and domains of the payment services).
const char PROVIDER_NAME[] = "TavrelSpot";
const char PROVIDER_RADIUS1[] = "radius1.hotspot.tavrel.net";
const char PROVIDER_RADIUS2[] = "radius2.hotspot.tavrel.net";
const char PROVIDER_PORTAL[] = "customer.hotspot.tavrel.net";
const char PROVIDER_DOMAIN[] = "key.hotspot.tavrel.net";
const char PAYMENT_HOST[] = "pay.hotspot.tavrel.net";
const char *const PAYMENT_NETS[] = {
    "192.0.2.0/27,192.0.2.32/27", "192.0.2.64/26", "198.51.100.0/25", "198.51.100.128/25", "203.0.113.0/24",
};
const char *const GARDEN_DOMAINS[] = {".hotspot.tavrel.net", ".payments.tavrel.net", ".cardcheck.tavrel.net"};

bool provider_mode(void) { return nvram_matchi("hotss_enable", 1); }
// The provider mode turns chilli_enable on only after the interface
// scripts are written: either mode counts, so that its first start
// restricts the hotspot interface too.
bool gateway_on(void) { return nvram_matchi("chilli_enable", 1) || provider_mode(); }

// Letters, digits and "._-:@+": what the shell reads as part of a word.
bool plain(const char *s)
{
    for (; *s; s++)
        if (!((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z') || (*s >= '0' && *s <= '9') ||
              std::strchr("._-:@+", *s)))
            return false;
    return true;
}

// An interface name for the scripts (and for chilli.conf, which names the
// same interface): nullptr (logged) when it is none or holds anything the
// shell would read.
const char *script_ifname(const char *key)
{
    const char *v = setting_ifname(key, nullptr);
    if (v && !plain(v)) {
        setting_log_bad(key, nullptr);
        v = nullptr;
    }
    return v;
}

// The setting of the hotspot interface in the mode in force.
const char *hotspot_key(void) { return provider_mode() ? "hotss_interface" : "chilli_interface"; }

struct targets {
    const char *accept, *drop;
};
targets log_targets(void)
{
    int level = fw_log_level();
    return {level >= 2 ? "logaccept" : "ACCEPT", level >= 1 ? "logdrop" : "DROP"};
}

// Only hotspot clients may reach the router on the hotspot interface (the
// LAN bridge keeps its own clients).
void restrict_line(std::string &s, const char *op, const char *ifname, const char *drop)
{
    strcatf(s, "iptables -t filter %s INPUT -i %s ! -s \"$NET/$MASK\" -j %s\n", op, ifname, drop);
}

void nat_line(std::string &s, const char *op)
{
    if (nvram_match("wan_proto", "disabled")) {
        strcatf(s, "iptables -t nat %s POSTROUTING -s \"$NET/$MASK\" -j MASQUERADE\n", op);
        return;
    }
    std::string buf;
    const char *wan = safe_get_wan_face(buf);
    const char *addr = get_wan_ipaddr();
    if (!wan || parse_ifname(wan) != 0 || !plain(wan)) {
        setting_log_bad("wan_ifname", nullptr);
        return;
    }
    // "0.0.0.0": no address to translate to, or none that parses
    if (parse_ipv4(addr, nullptr) != 0 || !strcmp(addr, "0.0.0.0")) {
        setting_log_bad("wan_ipaddr", nullptr);
        return;
    }
    strcatf(s, "iptables -t nat %s POSTROUTING -o %s -s \"$NET/$MASK\" -j SNAT --to-source=%s\n", op, wan, addr);
}

// The tunnel's traffic to the router and through it.
const char *const FORWARD_LINES[] = {"INPUT -i", "FORWARD -i", "FORWARD -o"};

// ---- chilli.conf lines ---------------------------------------------------------------

// "key value" with the setting's text as chilli reads it; nothing when it
// is unset, and one log line when it cannot stand in the file.
void value_line(std::string &o, const char *key, const char *setting)
{
    const char *v = nvram_safe_get(setting);
    std::string q;
    if (!*v)
        return;
    if (chilli_quote(v, q) != 0) {
        setting_log_bad(setting, nullptr);
        return;
    }
    strcatf(o, "%s %s\n", key, q.c_str());
}

bool host_ok(const char *s) { return parse_ipv4(s, nullptr) == 0 || parse_domain(s) == 0; }

// A host name or address; nullptr when unset or bad (logged).
const char *setting_host(const char *setting)
{
    const char *v = nvram_safe_get(setting);
    if (!*v)
        return nullptr;
    if (!host_ok(v)) {
        setting_log_bad(setting, nullptr);
        return nullptr;
    }
    return v;
}

void host_line(std::string &o, const char *key, const char *setting)
{
    if (const char *v = setting_host(setting))
        strcatf(o, "%s %s\n", key, v);
}


void net_line(std::string &o, const char *setting)
{
    if (const char *v = setting_cidr4(setting, nullptr))
        strcatf(o, "net %s\n", v);
}

// uamallowed: hosts and networks joined by commas. A bad item is left out
// alone: the rest of the walled garden stays reachable.
void allowed_line(std::string &o, const char *setting)
{
    std::string list;
    for (const std::string &item : entry_fields(nvram_safe_get(setting), ",")) {
        if (item.empty())
            continue;
        if (!host_ok(item.c_str()) && parse_cidr4(item.c_str(), 1, nullptr, nullptr) != 0) {
            setting_log_bad(setting, item.c_str());
            continue;
        }
        list += (list.empty() ? "" : ",") + item;
    }
    if (!list.empty())
        strcatf(o, "uamallowed %s\n", list.c_str());
}

// One uamdomain line per domain word (a leading dot allowed); a bad word,
// or one longer than max, is left out.
void domain_lines(std::string &o, const char *setting, size_t max)
{
    std::string w;
    foreach(w, nvram_safe_get(setting), next) {
        const char *d = w[0] == '.' ? w.c_str() + 1 : w.c_str();
        if (w.size() > max || parse_domain(d) != 0) {
            setting_log_bad(setting, w.c_str());
            continue;
        }
        strcatf(o, "uamdomain %s\n", w.c_str());
    }
}

// The first two servers of a list.
void dns_words(std::string &o, const char *setting)
{
    std::string w;
    int n = 0;
    foreach(w, nvram_safe_get(setting), next) {
        if (++n > 2)
            break;
        if (parse_ipv4(w.c_str(), nullptr) != 0)
            setting_log_bad(setting, w.c_str());
        else
            strcatf(o, "dns%d %s\n", n, w.c_str());
    }
}

bool dns_set(const char *v) { return *v && std::strcmp(v, "0.0.0.0") != 0; }

// The DNS servers chilli hands its clients: the WAN's, the user's, else
// the LAN's and the alternative server (in the provider mode only after
// the LAN's).
void client_dns(std::string &o, bool provider)
{
    for (const char *key : {"wan_get_dns", "wan_dns"}) {
        if (dns_set(nvram_safe_get(key))) {
            dns_words(o, key);
            return;
        }
    }
    const char *lan = get_lan_dns();
    if (dns_set(lan))
        strcatf(o, "dns1 %s\n", lan);
    else if (provider)
        return;
    const char *alt = setting_ipv4("altdns1", "");
    if (dns_set(alt))
        strcatf(o, "dns2 %s\n", alt);
}

void hook_lines(std::string &o)
{
    strcatf(o, "conup %s\n", CONUP);
    strcatf(o, "condown %s\n", CONDOWN);
}

// The customer portal: the user's host when usable, else the provider's.
const char *portal_host(void)
{
    const char *v = setting_host("hotss_customuam");
    return v ? v : PROVIDER_PORTAL;
}

const char *portal_proto(void)
{
    static const char *const protos[] = {"http", "https", nullptr};
    nvram_default_get("hotss_customuamproto", "https");
    return setting_choice("hotss_customuamproto", protos, "https");
}

// ---- Start steps ------------------------------------------------------------------------

// A hook script the user fills in: created once, never overwritten.
void hook_script(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0)
        return;
    static const char text[] = "#!/bin/sh\n";
    if (write(fd, text, sizeof text - 1) != ssize_t(sizeof text - 1))
        perror(path);
    close(fd);
}

void write_scripts(bool jffs)
{
    if (write_file(IPUP, chilli_ipup_text(), 0700) != 0) {
        perror(IPUP);
        return;
    }
    if (write_file(IPDOWN, chilli_ipdown_text(), 0700) != 0) {
        perror(IPDOWN);
        return;
    }
    if (!jffs)
        return;
    mkdir("/jffs/etc", 0700);
    mkdir("/jffs/etc/chilli", 0700);
    hook_script(CONUP);
    hook_script(CONDOWN);
}

// The announcement runs in the background (the provider may be slow or
// away); what it downloads goes nowhere, and the key stays out of the log.
void announce(void)
{
    std::string url = hotspot_register_url();
    const char *argv[] = {"/usr/bin/wget", "-q", "-T", "10", "-O", "/dev/null", EVAL_SECRET, url.c_str(), nullptr};
    pid_t pid;
    _log_evalpid(argv, nullptr, 0, &pid);
}

void start_provider(bool jffs)
{
    stop_cron();
    if (!nvram_matchi("chilli_enable", 1)) {
        nvram_seti("chilli_enable", 1);
        nvram_seti("chilli_def_enable", 0);
    }
    if (!nvram_matchi("hotss_preconfig", 1)) {
        nvram_seti("hotss_preconfig", 1);
        std::string ssid = strprintf("%s-%s_%s", PROVIDER_NAME, nvram_safe_get("hotss_operatorid"),
                                     nvram_safe_get("hotss_locationid"));
        nvram_set("wl0_ssid", ssid.substr(0, 127).c_str());
    }
    if (std::strlen(nvram_safe_get("hotss_remotekey")) != 12) {
        std::string mac;
        wan_duid_mac(mac);
        if (mac.empty())
            mac = nvram_safe_get("et0macaddr_safe");
        nvram_set("hotss_remotekey", hotspot_remote_key(mac.c_str()).c_str());
        nvram_async_commit();
        announce();
    }
    if (write_file(HOTSS_CONF, chilli_hotss_conf_text(jffs), 0600) != 0)
        perror(HOTSS_CONF);
    start_cron();
}

void start_generic(bool jffs)
{
    nvram_unset("chilli_def_enable");
    if (write_file(FONUSERS, chilli_fonusers_text(), 0600) != 0) {
        perror(FONUSERS);
        return;
    }
    std::string extra = nvram_safe_get("chilli_additional");
    if (extra.find('\r') != std::string::npos) {
        std::string clean;
        for (char c : extra)
            if (c != '\r')
                clean += c;
        nvram_set("chilli_additional", clean.c_str());
        nvram_async_commit();
    }
    if (write_file(CHILLI_CONF, chilli_conf_text(jffs), 0600) != 0)
        perror(CHILLI_CONF);
}

} // namespace

// ---- Text builders -----------------------------------------------------------------------

bool hotspot_jffs(void)
{
    return (nvram_matchi("usb_enable", 1) && nvram_matchi("usb_storage", 1) && nvram_matchi("usb_automnt", 1) &&
            nvram_match("usb_mntpoint", "jffs")) ||
           nvram_matchi("jffs_mounted", 1);
}

std::string chilli_ipup_text(void)
{
    targets t = log_targets();
    std::string s = "#!/bin/sh\n";
    for (const char *op : {"-D", "-I"})
        for (const char *l : FORWARD_LINES)
            strcatf(s, "iptables %s %s \"$DEV\" -j %s\n", op, l, t.accept);
    const char *hs = gateway_on() ? script_ifname(hotspot_key()) : nullptr;
    if (hs && std::strcmp(hs, "br0") != 0) {
        restrict_line(s, "-D", hs, t.drop);
        restrict_line(s, "-I", hs, t.drop);
    }
    nat_line(s, "-D");
    nat_line(s, "-I");
    if (hs)
        strcatf(s, "echo 1 > /proc/sys/net/ipv4/conf/%s/rp_filter\n", hs);
    return s;
}

std::string chilli_ipdown_text(void)
{
    targets t = log_targets();
    std::string s = "#!/bin/sh\n";
    for (const char *l : FORWARD_LINES)
        strcatf(s, "iptables -D %s \"$DEV\" -j %s\n", l, t.accept);
    const char *hs = gateway_on() ? script_ifname(hotspot_key()) : nullptr;
    if (hs && std::strcmp(hs, "br0") != 0)
        restrict_line(s, "-D", hs, t.drop);
    nat_line(s, "-D");
    return s;
}

std::string chilli_fonusers_text(void)
{
    std::string out, w;
    foreach(w, nvram_safe_get("fon_userlist"), next) {
        size_t eq = w.find('=');
        if (eq == std::string::npos || eq + 1 == w.size())
            continue;
        std::string user = w.substr(0, eq), pass = w.substr(eq + 1);
        // One line per user: no field may end its line, and the name no field.
        if (w.size() > 127 || user.empty() || user.find(':') != std::string::npos ||
            !mactelnetd_field_ok(user.c_str()) || !mactelnetd_field_ok(pass.c_str())) {
            setting_log_bad("fon_userlist", user.c_str());
            continue;
        }
        strcatf(out, "%s:%s\n", user.c_str(), pass.c_str());
    }
    return out;
}

std::string chilli_conf_text(bool jffs)
{
    std::string o;
    strcatf(o, "ipup %s\nipdown %s\n", IPUP, IPDOWN);
    host_line(o, "radiusserver1", "chilli_radius");
    host_line(o, "radiusserver2", "chilli_backup");
    value_line(o, "radiussecret", "chilli_pass");
    o += "kname chilli\n";
    if (const char *v = script_ifname("chilli_interface"))
        strcatf(o, "dhcpif %s\n", v);
    value_line(o, "uamserver", "chilli_url");
    if (jffs)
        hook_lines(o);
    if (!nvram_empty("fon_userlist"))
        strcatf(o, "localusers %s\n", FONUSERS);
    const char *dns1 = setting_ipv4("chilli_dns1", "");
    if (dns_set(dns1)) {
        strcatf(o, "dns1 %s\n", dns1);
        const char *lan = get_lan_dns();
        if (dns_set(lan))
            strcatf(o, "dns2 %s\n", lan);
    } else {
        client_dns(o, false);
    }
    value_line(o, "uamsecret", "chilli_uamsecret");
    if (nvram_invmatchi("chilli_uamanydns", 0))
        o += "uamanydns\n";
    allowed_line(o, "chilli_uamallowed");
    domain_lines(o, "chilli_uamdomain", 255);
    net_line(o, "chilli_net");
    if (nvram_matchi("chilli_macauth", 1)) {
        o += "macauth\n";
        value_line(o, "macpasswd", nvram_empty("chilli_macpasswd") ? "chilli_macpasswd_default" : "chilli_macpasswd");
    }
    if (nvram_matchi("chilli_802.1Xauth", 1))
        o += "eapolenable\n";
    value_line(o, "radiusnasid", "chilli_radiusnasid");
    for (const char *p = nvram_safe_get("chilli_additional"); *p; p++)
        if (*p != '\r')
            o += *p;
    return o;
}

std::string chilli_hotss_conf_text(bool jffs)
{
    std::string o;
    if (jffs)
        hook_lines(o);
    strcatf(o, "ipup %s\nipdown %s\n", IPUP, IPDOWN);
    strcatf(o, "radiusserver1 %s\nradiusserver2 %s\n", PROVIDER_RADIUS1, PROVIDER_RADIUS2);
    value_line(o, "radiussecret", "hotss_radiussecret");
    o += "kname chilli\n";
    if (const char *v = script_ifname("hotss_interface"))
        strcatf(o, "dhcpif %s\n", v);
    net_line(o, "hotss_net");
    const char *portal = portal_host(), *proto = portal_proto();
    strcatf(o, "uamserver %s://%s/customer/hotspotlogin.php\n", proto, portal);
    client_dns(o, true);
    value_line(o, "uamsecret", "hotss_radiussecret");
    o += "uamanydns\n";
    std::string op = nvram_safe_get("hotss_operatorid"), loc = nvram_safe_get("hotss_locationid");
    std::string nasid = op + "_" + loc, q;
    if (chilli_quote(nasid.c_str(), q) == 0)
        strcatf(o, "radiusnasid %s\n", q.c_str());
    else
        setting_log_bad(op.empty() || chilli_value_ok(op.c_str()) ? "hotss_locationid" : "hotss_operatorid", nullptr);
    if (!nvram_matchi("hotss_loginonsplash", 1))
        strcatf(o, "uamhomepage %s://%s/customer/index.php?operator=%s&location=%s%s\n", proto, portal,
                url_encode(op.c_str()).c_str(), url_encode(loc.c_str()).c_str(),
                nvram_matchi("hotss_customsplash", 1) ? "&forward=1" : "");
    strcatf(o, "coaport 3799\ncoanoipcheck\ndomain %s\n", PROVIDER_DOMAIN);
    if (nvram_matchi("hotss_uamenable", 1)) {
        allowed_line(o, "hotss_uamallowed");
        domain_lines(o, "hotss_uamdomain", 63);
    }
    strcatf(o, "uamallowed %s,%s\n", PAYMENT_HOST, portal);
    for (const char *nets : PAYMENT_NETS)
        strcatf(o, "uamallowed %s\n", nets);
    for (const char *d : GARDEN_DOMAINS)
        strcatf(o, "uamdomain %s\n", d);
    o += "interval 300\n";
    return o;
}

std::string hotspot_remote_key(const char *mac)
{
    yl_md5_ctx ctx;
    unsigned char d[16];
    yl_md5_begin(&ctx);
    yl_md5_hash(mac, std::strlen(mac), &ctx);
    yl_md5_end(d, &ctx);
    std::string key;
    for (int i = 0; i < 6; i++)
        strcatf(key, "%02d", (unsigned(d[i]) + unsigned(d[i + 1])) % 100);
    return key;
}

std::string hotspot_register_url(void)
{
    std::string mac = nvram_safe_get("wl0_hwaddr");
    for (char &c : mac)
        if (c == ':')
            c = '-';
    return strprintf("%s?mac=%s&operator=%s&location=%s&remotekey=%s", HOTSPOT_REGISTER_URL,
                     url_encode(mac.c_str()).c_str(), url_encode(nvram_safe_get("hotss_operatorid")).c_str(),
                     url_encode(nvram_safe_get("hotss_locationid")).c_str(),
                     url_encode(nvram_safe_get("hotss_remotekey")).c_str());
}

// ---- Service routines ---------------------------------------------------------------------

int start_chilli(void)
{
    if (nvram_matchi("chilli_enable", 1) && nvram_matchi("chilli_def_enable", 0) && !provider_mode()) {
        // The provider mode turned the gateway on and is off now.
        nvram_unset("chilli_def_enable");
        nvram_seti("chilli_enable", 0);
        stop_chilli();
        return 0;
    }
    bool provider = provider_mode();
    if (!provider && !nvram_matchi("chilli_enable", 1)) {
        nvram_unset("chilli_def_enable");
        stop_chilli();
        return 0;
    }
    // After a switch of mode the running chilli reads the other mode's
    // file, and would read it again on a reload: it starts afresh on the
    // file of this mode.
    const char *conf = provider ? HOTSS_CONF : CHILLI_CONF;
    const char *stale = provider ? CHILLI_CONF : HOTSS_CONF;
    if (f_exists(stale)) {
        stop_chilli();
        unlink(stale);
    }

    insmod("tun");
    bool jffs = hotspot_jffs();
    if (nvram_empty("chilli_interface"))
        nvram_set("chilli_interface", get_wdev());
    if (nvram_empty("hotss_interface"))
        nvram_set("hotss_interface", get_wdev());
    if (make_own_dir(CHILLI_DIR, 0700) != 0)
        perror(CHILLI_DIR);
    write_scripts(jffs);
    if (provider)
        start_provider(jffs);
    else
        start_generic(jffs);

    if (reload_daemon("chilli") == 0)
        return 0;
    setenv("CHILLISTATEDIR", STATEDIR, 1);
    if (make_own_dir(STATEDIR, 0700) != 0)
        perror(STATEDIR);
    const char *argv[] = {"chilli", "--statedir=/var/run/chilli1", "--pidfile=/var/run/chilli1/chilli.pid", "-c", conf,
                          nullptr};
    int status = _log_evalpid(argv, nullptr, 0, nullptr);
    yl_logstart("chillispot", status);
    if (provider)
        yl_logstart("hotspotsystem", status);
    return 0;
}

int stop_chilli(void)
{
    if (!stop_daemon("chilli", "daemon"))
        return 0;
    for (const char *f : {CHILLI_CONF, HOTSS_CONF, IPUP, IPDOWN})
        unlink(f);
    return 1;
}

int restart_chilli(void) { return start_chilli(); }
