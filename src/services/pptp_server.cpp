// The PPTP VPN server (pptpd, one pppd per connection, bcrelay for LAN
// broadcasts), its connection scripts and the `pptpd` applet.
//
// The applet and the daemon share a name: the daemon is always started by
// its full path, so the applet never runs in its place, and stopping the
// daemon by name never stops the applet doing it (a process never matches
// itself). The connection scripts reach the accounting through the
// dispatcher ("service pptpd main ..."), a name no daemon has.
//
// Values from the settings are checked by type before they reach pptpd.conf
// (where a line names the pppd program and its options file) or pppd's
// options; the chap-secrets text and the extra script lines are the
// administrator's own and are written as given.
#include "core.h"
#include "daemons.h"
#include "nvram.h"
#include "quote.h"
#include "service.h"
#include "services.h"
#include "settings.h"
#include "utils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char DIR_[] = "/tmp/pptpd";
const char RADIUS_DIR[] = "/tmp/pptpd/radius";
const char OPTIONS[] = "/tmp/pptpd/options.pptpd";
const char SECRETS[] = "/tmp/pptpd/chap-secrets";
const char RADIUS_CONF[] = "/tmp/pptpd/radius/radiusclient.conf";
const char RADIUS_SERVERS[] = "/tmp/pptpd/radius/servers";
const char IPUP[] = "/tmp/pptpd/ip-up";
const char IPDOWN[] = "/tmp/pptpd/ip-down";
const char PEER_DB[] = "/tmp/pptp_peer.db";
const char JFFS_DB[] = "/jffs/etc/pptpd/pptp_peer.db";

bool radius(void) { return nvram_matchi("pptpd_radius", 1); }

void num_line(std::string &o, const char *word, const char *key, long min, long max)
{
    long v = setting_num(key, min, max, -1);
    if (v >= 0)
        strcatf(o, "%s %ld\n", word, v);
}

void addr_line(std::string &o, const char *word, const char *key)
{
    if (const char *a = setting_ipv4(key, nullptr))
        strcatf(o, "%s %s\n", word, a);
}

// The RADIUS server: an address or a host name.
const char *radius_host(void)
{
    const char *h = nvram_safe_get("pptpd_radserver");
    if (parse_ipv4(h, nullptr) == 0 || parse_domain(h) == 0)
        return h;
    if (*h)
        setting_log_bad("pptpd_radserver", nullptr);
    return nullptr;
}

bool radius_files(void) { return radius() && !nvram_empty("pptpd_radserver") && !nvram_empty("pptpd_radpass"); }

const char RADIUS_LIMITS_UP[] =
    "IN=`grep -i RP-Upstream-Speed-Limit \"/var/run/radattr.$1\" | awk '{print $2}'`\n"
    "OUT=`grep -i RP-Downstream-Speed-Limit \"/var/run/radattr.$1\" | awk '{print $2}'`\n"
    "if [ ! -z \"$IN\" ] && [ \"$IN\" -gt 0 ]\n"
    "then\ttc qdisc del root dev \"$1\"\n"
    "\t tc qdisc add dev \"$1\" handle ffff: ingress\n"
    "\t tc filter add dev \"$1\" parent ffff: protocol ip prio 50 u32 match ip src 0.0.0.0/0 police rate "
    "\"$IN\"kbit burst \"$IN\"kbit drop flowid :1\n"
    "fi\n"
    "if [ ! -z \"$OUT\" ] && [ \"$OUT\" -gt 0 ]\n"
    "then tc qdisc del dev \"$1\" ingress\n"
    "\t tc qdisc add dev \"$1\" root tbf rate \"$OUT\"kbit latency 50ms burst \"$OUT\"kbit\n"
    "fi\n";

// Wake-on-LAN packets from VPN clients (UDP source port 9) go to the LAN
// broadcast address.
void wol_rule(std::string &o, const char *op, const char *bcast)
{
    if (bcast && *bcast)
        strcatf(o, "iptables -t nat %s PREROUTING -i \"$1\" -p udp -m udp --sport 9 -j DNAT --to-destination %s\n", op,
                bcast);
}

std::string lan_broadcast(void)
{
    std::string b;
    if (get_broadcast(get_lan_ipaddr(), get_lan_netmask(), b) < 0 || parse_ipv4(b.c_str(), nullptr) != 0)
        return "";
    return b;
}

} // namespace

int pptpd_ip_spec_ok(const char *text)
{
    if (!text || !*text)
        return 0;
    std::string s = text;
    size_t pos = 0;
    for (;;) {
        size_t end = s.find(',', pos);
        std::string item = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // Four octets, each a number or a range of numbers.
        int octets = 0;
        size_t p = 0;
        for (;;) {
            size_t dot = item.find('.', p);
            std::string oct = item.substr(p, dot == std::string::npos ? std::string::npos : dot - p);
            size_t dash = oct.find('-');
            uint64_t lo, hi;
            if (parse_uint(oct.substr(0, dash).c_str(), 0, 255, &lo) != 0)
                return 0;
            if (dash != std::string::npos &&
                (parse_uint(oct.substr(dash + 1).c_str(), 0, 255, &hi) != 0 || hi < lo))
                return 0;
            octets++;
            if (dot == std::string::npos)
                break;
            p = dot + 1;
        }
        if (octets != 4)
            return 0;
        if (end == std::string::npos)
            return 1;
        pos = end + 1;
    }
}

std::string pptpd_options_text(void)
{
    std::string o;
    if (radius())
        o += "plugin radius.so\nplugin radattr.so\nradius-config-file /tmp/pptpd/radius/radiusclient.conf\n";
    o += "lock\nname *\nnobsdcomp\nnodeflate\nauth\nrefuse-pap\nrefuse-eap\nrefuse-chap\nrefuse-mschap\n"
         "require-mschap-v2\n";
    o += nvram_matchi("pptpd_forcemppe", 1) ? "mppe required,stateless,no40,no56\n" : "mppe stateless\n";
    o += "mppc\ndebug\nlogfd 2\nms-ignore-domain\nchap-secrets /tmp/pptpd/chap-secrets\n"
         "ip-up-script /tmp/pptpd/ip-up\nip-down-script /tmp/pptpd/ip-down\nproxyarp\nipcp-accept-local\n"
         "ipcp-accept-remote\nlcp-echo-failure 15\nlcp-echo-interval 4\nlcp-echo-adaptive\n";
    // pppd refuses a whole file for one size outside its range.
    num_line(o, "mtu", "pptpd_mtu", 128, 16384);
    num_line(o, "mru", "pptpd_mru", 128, 16384);
    const char *wins = setting_ipv4("wan_wins", "0.0.0.0");
    if (strcmp(wins, "0.0.0.0"))
        strcatf(o, "ms-wins %s\n", wins);
    addr_line(o, "ms-wins", "pptpd_wins1");
    addr_line(o, "ms-wins", "pptpd_wins2");
    if (nvram_matchi("dnsmasq_enable", 1)) {
        // The router's own DNS server is the clients' only automatic one.
        // The LAN address as stored: only an address may stand in the line.
        const char *lan = get_lan_ipaddr();
        if (parse_ipv4(lan, nullptr) == 0 && strcmp(lan, "0.0.0.0"))
            strcatf(o, "ms-dns %s\n", lan);
        else if (strcmp(lan, "0.0.0.0"))
            setting_log_bad("lan_ipaddr", nullptr);
    } else {
        dns_lists *dns = get_dns_list(0);
        for (int i = 0; i < dns->num_servers; i++)
            strcatf(o, "ms-dns %s\n", dns->dns_server[i].ip.c_str());
        free_dns_list(dns);
    }
    addr_line(o, "ms-dns", "pptpd_dns1");
    addr_line(o, "ms-dns", "pptpd_dns2");
    if (nvram_matchi("ipv6_enable", 1))
        o += "+ipv6\n";
    return o;
}

std::string pptpd_radius_conf_text(void)
{
    const char *host = radius_host();
    if (!host)
        return "";
    std::string o = "auth_order radius\nlogin_tries 4\nlogin_timeout 60\nradius_timeout 10\nnologin /etc/nologin\n"
                    "servers /tmp/pptpd/radius/servers\ndictionary /etc/dictionary\nseqfile /var/run/radius.seq\n"
                    "mapfile /etc/port-id-map\nradius_retries 3\n";
    // Without a port the client asks for the radius service's.
    int port = setting_port("pptpd_radport", 0);
    if (port)
        strcatf(o, "authserver %s:%d\n", host, port);
    else
        strcatf(o, "authserver %s:radius\n", host);
    int acct = setting_port("pptpd_acctport", 0);
    if (acct)
        strcatf(o, "acctserver %s:%d\n", host, acct);
    return o;
}

std::string pptpd_radius_servers_text(void)
{
    const char *host = radius_host();
    const char *pass = nvram_safe_get("pptpd_radpass");
    if (!host)
        return "";
    if (!radiusclient_word_ok(pass)) {
        setting_log_bad("pptpd_radpass", nullptr);
        return "";
    }
    return strprintf("%s\t%s\n", host, pass);
}

std::string pptpd_conf_text(void)
{
    std::string o;
    if (nvram_matchi("pptpd_bcrelay", 1))
        if (const char *lan = setting_ifname("lan_ifname", nullptr))
            strcatf(o, "bcrelay %s\n", lan);
    num_line(o, "connections", "pptpd_conn", 1, 0xffff);
    struct {
        const char *word, *key;
    } lists[] = {{"localip", "pptpd_lip"}, {"remoteip", "pptpd_rip"}};
    for (const auto &l : lists) {
        const char *v = nvram_safe_get(l.key);
        if (pptpd_ip_spec_ok(v))
            strcatf(o, "%s %s\n", l.word, v);
        else if (*v)
            setting_log_bad(l.key, nullptr);
    }
    return o;
}

std::string pptpd_ipup_text(const char *bcast)
{
    std::string o = "#!/bin/sh\nstartservice set_routes -f\n"
                    "service pptpd main peer-up \"$PPPD_PID\" \"$1\" \"$5\" \"$6\" \"$PEERNAME\"\n"
                    "iptables -I INPUT -i \"$1\" -j ACCEPT\niptables -I FORWARD -i \"$1\" -j ACCEPT\n";
    wol_rule(o, "-I", bcast);
    strcatf(o, "%s\n", nvram_safe_get("pptpd_ipdown_script"));
    if (radius())
        o += RADIUS_LIMITS_UP;
    return o;
}

std::string pptpd_ipdown_text(const char *bcast)
{
    // The connection's time and traffic (in kilobytes) are added to the
    // user's line.
    std::string o = "#!/bin/sh\n"
                    "service pptpd main peer-down \"$PPPD_PID\" \"$PEERNAME\" \"$CONNECT_TIME\" \"$BYTES_SENT\" "
                    "\"$BYTES_RCVD\"\n"
                    "iptables -D INPUT -i \"$1\" -j ACCEPT\niptables -D FORWARD -i \"$1\" -j ACCEPT\n";
    wol_rule(o, "-D", bcast);
    strcatf(o, "%s\n", nvram_safe_get("pptpd_ipdown_script"));
    if (radius())
        o += "tc qdisc del root dev \"$1\"\ntc qdisc del ingress dev \"$1\"\n";
    return o;
}

const daemon_desc pptpd_desc = {
    "pptpd", "/tmp/pptpd/pptpd.conf", 0644, pptpd_conf_text,
    {"/usr/sbin/pptpd", "-c", DAEMON_CONF, "-o", OPTIONS, nullptr}, {nullptr},
};

int start_pptpd(void)
{
    if (!nvram_matchi("pptpd_enable", 1))
        return 0;
    stop_pptpd();
    insmod("gre pptp");
    mkdir("/jffs/etc", 0700);
    mkdir("/jffs/etc/pptpd", 0700);
    if (ppp_jffs_available())
        ppp_copy_file(JFFS_DB, PEER_DB);
    // pppd runs the scripts in here as root: nobody else may enter.
    if (make_own_dir(DIR_, 0700) < 0)
        yl_loginfo("pptpd", "cannot create %s: %s", DIR_, strerror(errno));
    service_file("pptpd", OPTIONS, pptpd_options_text(), 0644);
    if (radius_files()) {
        if (make_own_dir(RADIUS_DIR, 0700) < 0)
            yl_loginfo("pptpd", "cannot create %s: %s", RADIUS_DIR, strerror(errno));
        service_file("pptpd", RADIUS_CONF, pptpd_radius_conf_text(), 0644);
        service_file("pptpd", RADIUS_SERVERS, pptpd_radius_servers_text(), 0600);
    }
    daemon_write(pptpd_desc, pptpd_conf_text());
    std::string bcast = lan_broadcast();
    service_file("pptpd", IPUP, pptpd_ipup_text(bcast.c_str()), 0744);
    service_file("pptpd", IPDOWN, pptpd_ipdown_text(bcast.c_str()), 0744);
    const char *auth = nvram_safe_get("pptpd_auth");
    service_file("pptpd", SECRETS, *auth ? std::string(auth) + "\n" : std::string(), 0600);
    start_pppmodules();
    daemon_launch(pptpd_desc);
    return 0;
}

int stop_pptpd(void)
{
    stop_daemon("pptpd", "pptp server");
    stop_daemon("bcrelay", "pptp broadcast relay");
    unlink("/tmp/pptp_connected");
    if (ppp_jffs_available())
        ppp_copy_file(PEER_DB, JFFS_DB);
    yl_loginfo("pptpd", "daemon successfully stopped");
    return 0;
}

int pptpd_main(int argc, char **argv)
{
    if (argc > 1) {
        // From the connection scripts.
        if (!strcmp(argv[1], "peer-up"))
            return pptp_peer_up(argc - 2, argv + 2);
        if (!strcmp(argv[1], "peer-down"))
            return pptp_peer_down(argc - 2, argv + 2);
        // start_pptpd stops first: "restart" lands here too.
        if (strstr(argv[1], "start")) {
            start_pptpd();
            return 0;
        }
        if (strstr(argv[1], "stop")) {
            stop_pptpd();
            return 0;
        }
    }
    fprintf(stderr, "usage: poptop [start|stop|restart]\n");
    return 22;
}
