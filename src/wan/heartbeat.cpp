// Heartbeat login: a cable service whose access stays open while the login
// daemon runs. The address comes from DHCP; the DHCP hook starts this.
#include "core.h"
#include "nvram.h"
#include "quote.h"
#include "service.h"
#include "settings.h"
#include "utils.h"
#include "wan.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

static const char CONF[] = "/tmp/bpalogin.conf";
static const char TAG[] = "heartbeat";

// The provider's regional domains, and the host label of its login server
// in each of them; the settings hb_regional_domains (blank-separated) and
// hb_login_label replace them when the provider changes them.
static const char *const default_domains[] = {"nsw.bigpond.net.au", "vic.bigpond.net.au", "qld.bigpond.net.au",
                                               "sa.bigpond.net.au", "wa.bigpond.net.au", nullptr};
static const char DEFAULT_LABEL[] = "sm-server";

static bool regional_domain(const char *dom)
{
    if (!*dom || parse_domain(dom) < 0)
        return false;
    const char *list = nvram_safe_get("hb_regional_domains");
    if (!*list) {
        int idx = 0;
        return parse_choice(dom, default_domains, &idx) == 0;
    }
    std::string w;
    for (const char *next = foreach_first(list, w, " "); !w.empty(); next = foreach_last(next, w, " "))
        if (!strcasecmp(w.c_str(), dom))
            return true;
    return false;
}

int heartbeat_server(std::string &server, std::string &domain)
{
    const char *ip = setting_ipv4("hb_server_ip", "");
    const char *dom = nvram_safe_get("wan_get_domain");
    if (*ip && std::strcmp(ip, "0.0.0.0")) {
        server = ip;
        domain.clear();
        return 0;
    }
    if (regional_domain(dom)) {
        server = setting_hostname("hb_login_label", DEFAULT_LABEL);
        domain = dom;
        return 0;
    }
    yl_logprio(LOG_ERR, TAG, "Can't find HB server from domain! Use gateway.");
    const char *gw = setting_ipv4("wan_gateway", "");
    if (!*gw)
        return -1;
    server = gw;
    domain.clear();
    return 0;
}

std::string heartbeat_conf_text(const char *server, const char *domain)
{
    std::string o;
    strcatf(o, "username %s\npassword %s\nauthserver %s\n", nvram_safe_get("ppp_username"),
            nvram_safe_get("ppp_passwd"), server);
    if (domain && *domain)
        strcatf(o, "authdomain %s\n", domain);
    o += "localport 5050\nlogging syslog\ndebuglevel 2\nminheartbeatinterval 60\nmaxheartbeatinterval 420\n"
         "connectedprog hb_connect\ndisconnectedprog hb_disconnect\n";
    return o;
}

int start_heartbeat(int redial)
{
    if (!nvram_match("wan_proto", "heartbeat"))
        return 0;
    yl_logprio(LOG_DEBUG, TAG, "hb_server_ip[%s] wan_get_domain[%s]", nvram_safe_get("hb_server_ip"),
               nvram_safe_get("wan_get_domain"));
    std::string server, domain;
    if (heartbeat_server(server, domain) < 0) {
        yl_logprio(LOG_ERR, TAG, "no login server: neither hb_server_ip nor wan_gateway is an address");
        return 0;
    }
    nvram_set("hb_server_name", strprintf("%s%s%s", server.c_str(), domain.empty() ? "" : ".", domain.c_str()).c_str());
    yl_loginfo(TAG, "Connecting to HB server [%s]", nvram_safe_get("hb_server_name"));

    const char *keys[] = {"ppp_username", "ppp_passwd"};
    for (const char *k : keys)
        if (!bpalogin_value_ok(nvram_safe_get(k))) {
            setting_log_bad(k, nullptr);
            return 0;
        }
    // Every lease renewal lands here: one login daemon, not one more each time.
    stop_heartbeat();
    // The file holds the password: created 0600, never through a planted link.
    if (write_file(CONF, heartbeat_conf_text(server.c_str(), domain.c_str()), 0600) < 0) {
        yl_logprio(LOG_ERR, TAG, "Can't write %s", CONF);
        perror(CONF);
        return 0;
    }
    ppp_dir();
    const char *argv[] = {"bpalogin", "-c", CONF, f_exists("/tmp/hb_connect_success") ? "-t" : nullptr, nullptr};
    pid_t pid = 0;
    _log_evalpid(argv, nullptr, 0, &pid);
    if (!nvram_matchi("ppp_demand", 1) && redial != 1)
        start_redial();
    return 0;
}

int start_heartbeat_boot(void) { return start_heartbeat(0); }
int start_heartbeat_redial(void) { return start_heartbeat(1); }

int stop_heartbeat(void)
{
    stop_daemon("bpalogin", "bpalogin");
    unlink("/tmp/ppp/link");
    return 0;
}

// The login the daemon reported, as run-time settings: the firewall build
// admits the login server's heartbeats from them, so every rebuild keeps
// that one accept while the login stands and none after it ends.
void heartbeat_login_record(const char *server, int port)
{
    nvram_set("hb_login_ip", server);
    nvram_set("hb_login_port", std::to_string(port).c_str());
}

bool heartbeat_login_clear(void)
{
    bool was = !nvram_empty("hb_login_ip") || !nvram_empty("hb_login_port");
    nvram_unset("hb_login_ip");
    nvram_unset("hb_login_port");
    return was;
}

int stop_heartbeat_boot(void) { return stop_heartbeat(); }
int stop_heartbeat_redial(void) { return stop_heartbeat(); }
