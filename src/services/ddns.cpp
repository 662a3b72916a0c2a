// Dynamic DNS: the updater's configuration /tmp/ddns/inadyn.conf from the
// settings, its start and stop, and the applet the updater runs after each
// successful update.
//
// inadyn reads double-quoted values with C-like escapes: every value we
// write is escaped for them (\" and \\), and one holding a control byte is
// refused, so no value can end its line or open a section. Host names are
// domain names: they become cache file names, so they can never hold "/".
// The file holds the account's password: mode 0600.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <netinet/in.h>
#include <cctype>

#include <string>
#include <vector>

#include "core.h"
#include "nvram.h"
#include "quote.h"
#include "service.h"
#include "services.h"
#include "settings.h"
#include "utils.h"

namespace {

const char DDNS_DIR[] = "/tmp/ddns";
const char CONF[] = "/tmp/ddns/inadyn.conf";
const char LOG_FILE[] = "/tmp/ddns/ddns.log";
const char CONTACT[] = "support@tavrel.example";
// Answers with the address the request came from; reachable over IPv6.
const char CHECKIP6_SERVER[] = "ipv6.cloudflare-dns.com";

ddns_names g_names;

// The value of key escaped for a double-quoted inadyn string (the quotes
// are the format's); false (and one log line naming the setting) when it
// holds a control byte or is longer than the updater reads.
bool quoted(const char *key, const std::string &v, std::string &out)
{
    std::string q;
    if (inadyn_quote(v.c_str(), q) != 0) {
        yl_loginfo("ddns", "%s holds a control character or is too long: dynamic DNS not configured", key);
        return false;
    }
    out = q.substr(1, q.size() - 2);
    return true;
}

bool quoted_setting(const char *key, std::string &out) { return quoted(key, nvram_safe_get(key), out); }

// inadyn pastes the account's user name into the shell line of its address
// check command ("INADYN_USER=\"<user>\" <command>"): only plain characters
// may go there.
bool shell_plain(const std::string &s)
{
    for (unsigned char c : s)
        if (!(isalnum(c) || strchr("@._+-", c)))
            return false;
    return true;
}

// One provider section's body lines shared by the IPv4 and IPv6 sections.
struct section_values {
    std::string user, passwd, custom, path, hosts;
    bool ssl, wildcard, wan_ip, user_plain;
};

void write_account(std::string &out, int index, const section_values &v, bool with_user)
{
    if (with_user)
        strcatf(out, "username = \"%s\"\n", v.user.c_str());
    if (index == 27 || index == 32)
        out += "password = \"nopasswd\"\n";
    else
        strcatf(out, "password = \"%s\"\n", v.passwd.c_str());
}

void write_common(std::string &out, int index, const section_values &v)
{
    strcatf(out, "hostname = {%s}\n", v.hosts.c_str());
    strcatf(out, "ssl = %s\n", v.ssl ? "true" : "false");
    if (v.wildcard)
        out += "wildcard = true\n";
    if (index == 5) {
        strcatf(out, "ddns-server = \"%s\"\n", v.custom.c_str());
        strcatf(out, "ddns-path = \"%s\"\n", v.path.c_str());
    }
}

// The updater's log levels; "debug" is left out on purpose: at that level
// it logs every request with its Authorization header.
const char *const LOG_LEVELS[] = {"none", "err", "warning", "notice", "info",
                                  "0",    "1",   "2",       "3",      "4",    "5", "6", nullptr};

} // namespace

// Indexed by ddns_enable. Identifiers are those of Debian's inadyn 2.10;
// the indices it has no provider for are empty and leave the service off.
const char *const ddns_providers[66] = {
    "",                           // 0: off
    "default@dyndns.org",         // 1
    "default@freedns.afraid.org", // 2
    "default@zoneedit.com",       // 3
    "default@no-ip.com",          // 4
    "",                           // 5: custom
    "default@easydns.com",        // 6
    "default@dynu.com",           // 7
    "default@dnsomatic.com",      // 8
    "default@sitelutions.com",    // 9
    "dyndns@he.net",              // 10
    "default@duckdns.org",        // 11: token as password, no user name
    "default@changeip.com",       // 12
    "default@dnsexit.com",        // 13
    "default@dhis.org",           // 14
    "default@gira.de",            // 15
    "default@tunnelbroker.net",   // 16
    "default@duiadns.net",        // 17
    "default@ddnss.de",           // 18
    "default@ipv4.dynv6.com",     // 19
    "default@cloudxns.net",       // 20
    "default@dnspod.cn",          // 21
    "default@pdd.yandex.ru",      // 22
    "default@cloudflare.com",     // 23
    "default@selfhost.de",        // 24
    "default@spdyn.de",           // 25
    "default@strato.com",         // 26
    "default@freemyip.com",       // 27: the token is the host's secret
    "ipv4@nsupdate.info",         // 28: host name as user, secret only
    "default@ovh.com",            // 29
    "default@loopia.com",         // 30
    "default@domains.google.com", // 31
    "dyndns@3322.org",            // 32
    "default@noip.com",           // 33
};

const char *const ddns_providers6[65] = {
    "", "", "", "", "", "", "", "", "", "",
    "dyndns@he.net:6",            // 10
    "default@duckdns.org:6",      // 11
    "", "", "", "",
    "ipv6tb@he.net",              // 16: the tunnel's own update
    "", "",
    "default@dynv6.com",          // 19
    "", "", "",
    "default@cloudflare.com:6",   // 23
};

const ddns_names &ddns_current_names(void) { return g_names; }

int ddns_write_config(std::string *out)
{
    int index = setting_int("ddns_enable", 0, 65, 0);
    if (index < 1 || index > 65)
        return -1;
    const char *p4 = ddns_providers[index] ? ddns_providers[index] : "";
    const char *p6 = index < 65 && ddns_providers6[index] ? ddns_providers6[index] : "";
    if (index != 5 && !*p4) {
        yl_loginfo("ddns", "ddns_enable %d names no provider of this updater", index);
        return -1;
    }

    ddns_names n;
    std::string sfx = index == 1 ? "" : strprintf("_%d", index);
    n.username = "ddns_username" + sfx;
    n.passwd = "ddns_passwd" + sfx;
    n.hostname = "ddns_hostname" + sfx;
    n.wildcard = "ddns_wildcard" + sfx;

    // Host names: each one a domain name of at most 127 characters.
    std::vector<std::string> hosts;
    std::string list = nvram_safe_get(n.hostname.c_str());
    for (size_t i = 0; i < list.size();) {
        size_t j = list.find(' ', i);
        if (j == std::string::npos)
            j = list.size();
        std::string h = list.substr(i, j - i);
        i = j + 1;
        if (h.empty())
            continue;
        if (h.size() > 127 || parse_domain(h.c_str()) != 0) {
            setting_log_bad(n.hostname.c_str(), h.c_str());
            continue;
        }
        hosts.push_back(h);
    }
    if (hosts.empty()) {
        yl_loginfo("ddns", "%s holds no host name: dynamic DNS not configured", n.hostname.c_str());
        return -1;
    }
    // The updater keeps one cache file per host name; the first one stands
    // for the account.
    std::string cache = strprintf("%s/%s.cache", DDNS_DIR, hosts[0].c_str());
    if (cache.size() > 127)
        cache.resize(0);
    n.cache4 = cache;
    n.cache6 = cache;
    bool v6 = *p6 && nvram_matchi("ipv6_enable", 1) && nvram_matchi("ddns_ipv6", 1);
    n.ipv6_only = v6 && (index == 16 || nvram_matchi("ddns_ipv6_only", 1));
    n.ipv6 = v6;
    g_names = n;
    if (!out)
        return 0;

    section_values v;
    if (!quoted_setting(n.username.c_str(), v.user) || !quoted_setting(n.passwd.c_str(), v.passwd))
        return -1;
    v.user_plain = shell_plain(nvram_safe_get(n.username.c_str()));
    for (size_t i = 0; i < hosts.size(); i++)
        strcatf(v.hosts, "%s\"%s\"", i ? ", " : "", hosts[i].c_str());
    v.ssl = nvram_match("ddns_ssl", "1");
    v.wildcard = nvram_match(n.wildcard.c_str(), "1");
    v.wan_ip = nvram_match("ddns_wan_ip", "1");
    if (v.wan_ip && !v.user_plain) {
        // The address check then falls back to the updater's own server.
        yl_loginfo("ddns", "%s holds characters the address check cannot take: router's own WAN address not used",
                   n.username.c_str());
        v.wan_ip = false;
    }
    if (index == 5) {
        std::string server = nvram_safe_get("ddns_custom_5"), path = nvram_safe_get("ddns_path_5");
        if (parse_host_port(server.c_str()) != 0) {
            setting_log_bad("ddns_custom_5", nullptr);
            return -1;
        }
        if (path.empty() || path[0] != '/' || !quoted("ddns_path_5", path, v.path)) {
            setting_log_bad("ddns_path_5", nullptr);
            return -1;
        }
        v.custom = server;
    }

    std::string board, version;
    if (!quoted_setting("YL_BOARD", board))
        board.clear();
    if (!quoted_setting("os_version", version))
        version.clear();
    std::string &o = *out;
    strcatf(o, "user-agent =\"Quivera GmbH %s/%s %s\"\n", board.c_str(), version.c_str(), CONTACT);
    if (v6)
        o += "allow-ipv6 = true\n";
    bool pw_only = index == 28 || index == 11;
    if (!n.ipv6_only) {
        if (index == 5)
            o += "custom namecheap {\n";
        else
            strcatf(o, "provider %s {\n", p4);
        if (pw_only)
            strcatf(o, "password = \"%s\"\n", v.passwd.c_str());
        else
            write_account(o, index, v, true);
        write_common(o, index, v);
        if (v.wan_ip)
            o += "checkip-command = \"/sbin/service checkwanip main\"\n";
        o += "}\n";
    }
    if (!v6)
        return 0;
    strcatf(o, "provider %s {\n", p6);
    if (pw_only)
        strcatf(o, "password = \"%s\"\n", v.passwd.c_str());
    else
        write_account(o, index, v, true);
    write_common(o, index, v);
    if (v.wan_ip) {
        o += "checkip-command = \"/sbin/service checkwanip main\"\n";
    } else {
        strcatf(o, "checkip-server = %s\n", CHECKIP6_SERVER);
        o += "checkip-path = /cdn-cgi/trace\n";
    }
    o += "}\n";
    return 0;
}

int ddns_config_text(std::string &out)
{
    int index = setting_int("ddns_enable", 0, 65, 0);
    std::string body;
    if (ddns_write_config(&body) != 0)
        return -1;
    out = strprintf("period = %s\n", index == 7 ? "900" : "600");
    strcatf(out, "forced-update = %lld\n", (long long)(setting_num("ddns_force", 1, 24855, 10) * 86400));
    out += body;
    out += "\n";
    return 0;
}

// The account settings differ from those of the last successful update.
static bool account_changed(const ddns_names &n)
{
    struct pair {
        const char *buf, *cur;
    } pairs[] = {
        {"ddns_enable_buf", "ddns_enable"},   {"ddns_username_buf", n.username.c_str()},
        {"ddns_ipv6_buf", "ddns_ipv6"},       {"ddns_hostname_buf", n.hostname.c_str()},
        {"ddns_wildcard_buf", n.wildcard.c_str()}, {"ddns_ssl_buf", "ddns_ssl"},
        {"ddns_path_buf", "ddns_path_5"},     {"ddns_custom_buf", "ddns_custom_5"},
    };
    for (const pair &p : pairs)
        if (strcmp(nvram_safe_get(p.buf), nvram_safe_get(p.cur)) != 0)
            return true;
    // The password is remembered as a hash only.
    const char *pw = nvram_safe_get(n.passwd.c_str());
    const char *seen = nvram_safe_get("ddns_passwd_buf");
    if (*pw || *seen)
        return !zcheck(pw, seen);
    return false;
}

int start_ddns(void)
{
    int index = setting_int("ddns_enable", 0, 65, 0);
    if (index < 1 || index > 65)
        return 0;
    mkdir(DDNS_DIR, 0744);
    std::string text;
    if (ddns_config_text(text) != 0)
        return 0;
    if (write_file(CONF, text, 0600) != 0) {
        fprintf(stderr, "%s: %s\n", CONF, strerror(errno));
        return 0;
    }
    const ddns_names &n = g_names;
    if (account_changed(n)) {
        nvram_unset("ddns_cache");
        nvram_unset("ddns_cache_ipv6");
        unlink(LOG_FILE);
        if (!n.cache4.empty())
            unlink(n.cache4.c_str());
        if (!n.cache6.empty())
            unlink(n.cache6.c_str());
    }
    // One cache file per host name: it holds the IPv6 address only when no
    // IPv4 section is written.
    const char *key = n.ipv6_only ? "ddns_cache_ipv6" : "ddns_cache";
    if (!nvram_empty(key) && !n.cache4.empty())
        nvram2file(key, n.cache4.c_str());

    const char *level = setting_choice("ddns_loglevel", LOG_LEVELS, "notice");
    bool first = nvram_matchi("ddns_once", 0) || nvram_empty("ddns_once");
    std::vector<const char *> argv = {"inadyn", "--cache-dir=/tmp/ddns", "-e", "ddns_success", "--exec-mode=compat",
                                      "-f", CONF, "-P", "/var/run/inadyn.pid", "-l", level};
    if (first)
        argv.insert(argv.end(), {"-t", "30"});
    argv.push_back("-C");
    argv.push_back(nullptr);
    yl_logstart("ddns", _log_evalpid(argv.data(), nullptr, 0, nullptr));
    if (first)
        nvram_seti("ddns_once", 1);
    return 0;
}

int stop_ddns(void)
{
    stop_daemon("inadyn", "dynamic dns daemon");
    if (ddns_write_config(nullptr) == 0) {
        if (!g_names.cache4.empty())
            unlink(g_names.cache4.c_str());
        if (!g_names.cache6.empty())
            unlink(g_names.cache6.c_str());
    }
    if (nvram_matchi("ddns_enable", 0))
        unlink(CONF);
    unlink(LOG_FILE);
    return 0;
}

// The first line of the cache file, cut at 79 characters and at the first
// control byte (the updater's file is outside input).
static bool cache_line(const std::string &path, std::string &out)
{
    FILE *f = path.empty() ? nullptr : fopen(path.c_str(), "r");
    if (!f)
        return false;
    char buf[80];
    bool got = fgets(buf, sizeof(buf), f) != nullptr;
    fclose(f);
    out.clear();
    if (!got)
        return true;
    for (const char *p = buf; *p && (unsigned char)*p >= 0x20 && *p != 0x7f; p++)
        out += *p;
    return true;
}

int ddns_success_main(int, char **)
{
    if (ddns_write_config(nullptr) == 0) {
        std::string line;
        if (cache_line(g_names.cache4, line))
            nvram_set(g_names.ipv6_only ? "ddns_cache_ipv6" : "ddns_cache", line.c_str());
    }
    const ddns_names &n = g_names;
    nvram_set("ddns_enable_buf", nvram_safe_get("ddns_enable"));
    if (!n.username.empty()) {
        nvram_set("ddns_username_buf", nvram_safe_get(n.username.c_str()));
        std::string hash = zencrypt(nvram_safe_get(n.passwd.c_str()));
        nvram_set("ddns_passwd_buf", hash.c_str());
        nvram_set("ddns_hostname_buf", nvram_safe_get(n.hostname.c_str()));
        nvram_set("ddns_wildcard_buf", nvram_safe_get(n.wildcard.c_str()));
    }
    nvram_set("ddns_ipv6_buf", nvram_safe_get("ddns_ipv6"));
    nvram_set("ddns_ssl_buf", nvram_safe_get("ddns_ssl"));
    nvram_set("ddns_custom_buf", nvram_safe_get("ddns_custom_5"));
    nvram_set("ddns_path_buf", nvram_safe_get("ddns_path_5"));
    nvram_async_commit();
    return 0;
}
