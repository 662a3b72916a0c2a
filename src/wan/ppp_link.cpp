// PPP links: the kernel modules, the redial daemon, the PPTP and L2TP
// configuration, the dual-access PPPoE link, the second PPPoE client and
// the stop routines of every PPP link.
//
// pppd and xl2tpd run as root and read their files as options: every value
// from the settings is either checked (addresses, host names, numbers) or
// written as one quoted word, so that no value adds an option or a line.
#include "core.h"
#include "kernel.h"
#include "nvram.h"
#include "quote.h"
#include "service.h"
#include "settings.h"
#include "utils.h"
#include "wan.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Stops, configures and starts the PPP links from nvram settings, and turns those settings into
// daemon options. Text builders return strings, while their writers check the server name and put
// the files under /tmp. A full L2TP start stops earlier links, prepares the interface and routes,
// writes its files, launches the daemon and then dials or waits for traffic; a redial reuses the
// modules and files. The routines share nvram and /tmp/ppp, so order matters: old routes go before
// their addresses are overwritten, and directories are made before the files in them.
static const char XL2TPD_CONF[] = "/tmp/xl2tpd/xl2tpd.conf";
static const char XL2TPD_CONTROL[] = "/var/run/xl2tpd/l2tp-control";

// Declared ahead because start_l2tp must choose whether the server route survives the stop, a
// choice the public stop_l2tp does not offer.
static int l2tp_stop(bool keep_server_route);

// One word of a pppd file in single quotes.
static std::string pq(const std::string &text) { return pppd_quote(text.c_str(), '\''); }

// The configuration interface limits both fields to 79 characters.
static std::string ppp_user(void) { return std::string(nvram_safe_get("ppp_username")).substr(0, 79); }
static std::string ppp_pass(void) { return std::string(nvram_safe_get("ppp_passwd")).substr(0, 79); }

static void link_to(const char *target, const char *path)
{
    // symlink() fails when the path already exists, so the old entry goes first. Nothing to remove
    // is the normal first-run case, hence the ignored result. A failed link is logged and the
    // caller goes on.
    unlink(path);
    if (symlink(target, path) < 0)
        yl_loginfo("pppd", "cannot link %s to %s: %s", path, target, strerror(errno));
}

// A directory only root writes, made again when something else (a planted
// link, a file) stands in its place.
static int root_dir(const char *path)
{
    struct stat st;
    // lstat looks at the entry itself: with stat, a link to a root-owned directory would pass as
    // the directory.
    if (lstat(path, &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())) {
        yl_loginfo("pppd", "%s is no directory of our own: replaced", path);
        // unlink takes away files and links but fails on a directory, which rmdir then tries.
        // rmdir removes empty directories only, so a filled one of another owner ends in -1.
        if (unlink(path) < 0 && rmdir(path) < 0) {
            yl_loginfo("pppd", "cannot remove %s: %s", path, strerror(errno));
            return -1;
        }
    }
    return make_own_dir(path, 0755);
}

int ppp_dir(void) { return root_dir("/tmp/ppp"); }

static void hook_links(void)
{
    // The directory has to exist before links can be put in it. Its result is not checked here; if
    // it is missing, each link_to below logs its own failure.
    ppp_dir();
    link_to("/sbin/rc", "/tmp/ppp/ip-up");
    link_to("/sbin/rc", "/tmp/ppp/ip-down");
    link_to("/dev/null", "/tmp/ppp/connect-errors");
}

int ppp_idle_seconds(void)
{
    long minutes = setting_num("ppp_idletime", 0, LONG_MAX, 5);
    // The bound keeps the seconds, and twice the seconds, within an int: 17895697 minutes give
    // 1073741820 seconds, doubled 2147483640, just under INT_MAX. The default of 5 minutes returns
    // 300. pppoe_options_text clamps the same way because it writes the doubled value.
    if (minutes > INT_MAX / 120)
        minutes = INT_MAX / 120;
    return static_cast<int>(minutes) * 60;
}

int ppp_server_ok(const char *text)
{
    // Null and empty text fail before either parser sees them. A name that passes is later placed
    // unquoted in the pptp command, the xl2tpd configuration and its control line, so loosening
    // this test affects all three.
    return text && *text && (parse_ipv4(text, nullptr) == 0 || parse_domain(text) == 0);
}

// ---- Modules and redial ---------------------------------------------------------------

int start_pppmodules(void)
{
    // The order follows the dependencies: slhc and ppp_generic come before the PPP compressors and
    // line disciplines, and pppox before pppoe, which builds on it.
    insmod("zlib_inflate zlib_deflate slhc crc-ccitt ppp_generic bsd_comp ppp_deflate ppp_async ppp_synctty ppp_mppe "
           "pppox pppoe");
    return 0;
}

int stop_pppmodules(void)
{
    // Dependents go before what they use, so pppoe precedes pppox and ppp_generic precedes slhc.
    // The two zlib modules are not in the list and stay loaded.
    rmmod("pppoe pppox ppp_mppe ppp_synctty ppp_async ppp_deflate bsd_comp ppp_generic slhc crc-ccitt");
    return 0;
}

int start_redial(void)
{
    // A running redial is stopped first, so that a second start replaces it, with the current
    // period, instead of adding another.
    if (pidof("redial") > 0)
        stop_redial();
    ppp_dir();
    link_to("/sbin/redial", "/tmp/ppp/redial");
    std::string period = std::to_string(setting_int("ppp_redialperiod", 1, 86400, 30));
    const char *argv[] = {"/tmp/ppp/redial", period.c_str(), nullptr};
    pid_t pid = 0;
    yl_logstart("ppp_redial", _evalpid(argv, nullptr, 0, &pid));
    return 0;
}

// ---- Dialling now ---------------------------------------------------------------------

int start_listener(void)
{
    // The interface name is a required word of the listen command, so an unset or bad setting ends
    // here with -1 and no process.
    const char *lan = setting_ifname("lan_ifname", "");
    if (!*lan)
        return -1;
    // The listener stays until the link dials: the caller never waits for it.
    const char *argv[] = {"listen", lan, nullptr};
    pid_t pid = 0;
    return _evalpid(argv, nullptr, 0, &pid);
}

int xl2tpd_control(const char *command)
{
    // Without a reader a plain open would wait for one forever.
    int fd = open(XL2TPD_CONTROL, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        yl_loginfo("xl2tpd", "cannot write its control pipe %s: %s", XL2TPD_CONTROL,
                   errno == ENXIO ? "no xl2tpd reads it" : strerror(errno));
        return -1;
    }
    struct stat st;
    std::string line = std::string(command) + "\n";
    // The type is tested on the open descriptor, so the test and the write concern the same
    // object: a regular file left at this path receives nothing. A short write counts as failure.
    // For "c vpn.example.com" all 18 bytes, newline included, must go out.
    int ok = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && write(fd, line.data(), line.size()) == (ssize_t)line.size();
    close(fd);
    if (!ok) {
        yl_loginfo("xl2tpd", "cannot write its control pipe %s", XL2TPD_CONTROL);
        return -1;
    }
    return 0;
}

static int l2tp_connect(void)
{
    const char *server = nvram_safe_get("l2tp_server_name");
    if (!ppp_server_ok(server)) {
        setting_log_bad("l2tp_server_name", nullptr);
        return -1;
    }
    // The word after "c" names a lac section. xl2tpd_conf_text titles its section with the same
    // l2tp_server_name, so the two must keep using one setting or xl2tpd will not find the
    // connection.
    return xl2tpd_control((std::string("c ") + server).c_str());
}

int start_force_to_dial(void)
{
    std::string gw = nvram_safe_get("wan_gateway");
    sleep(1);
    std::string proto = nvram_safe_get("wan_proto");
    if (proto == "l2tp") {
        l2tp_connect();
    } else if (proto == "heartbeat") {
        start_heartbeat_boot();
    } else if (parse_ipv4(gw.c_str(), nullptr) == 0) {
        // One packet towards the gateway is the traffic that makes an on-demand link dial. Whether
        // an answer comes is not looked at.
        const char *argv[] = {"ping", "-c", "1", gw.c_str(), nullptr};
        _evalpid(argv, nullptr, 3, nullptr);
    } else {
        yl_loginfo("wan", "no gateway to dial: wan_gateway is no address");
    }
    return 0;
}

// ---- PPTP -------------------------------------------------------------------------------

std::string pptp_options_text(const char *server, const char *user)
{
    std::string o = "defaultroute\nusepeerdns\n";
    // pptp binds to the WAN address when there is one; an empty or bad
    // address would make it take the next word for the address.
    const char *local = nvram_safe_get("wan_ipaddr");
    // Opens the single-quoted pty command, which stays open until the sync choice below closes it.
    // The server stands in it unquoted, so callers must have passed it through ppp_server_ok, as
    // write_pptp_options does.
    strcatf(o, "pty 'pptp %s", server);
    if (parse_ipv4(local, nullptr) == 0)
        strcatf(o, " --localbind %s", local);
    o += " --nolaunchpppd";
    if (nvram_matchi("pptp_reorder", 0))
        o += " --nobuffer";
    // Both branches must close the quote. Synchronous mode is set at both ends: --sync inside the
    // quote is for pptp, and sync on its own line is for pppd.
    if (nvram_matchi("pptp_synchronous", 1))
        o += " --sync'\nsync\n";
    else
        o += "'\n";
    strcatf(o, "user %s\n", pq(user).c_str());
    if (nvram_matchi("mtu_enable", 1)) {
        int mtu = setting_int("wan_mtu", 1, 65535, 0);
        if (mtu > 0)
            strcatf(o, "mtu %d\n", mtu);
    }
    // On demand, pppd brings the interface up before any connection exists and needs addresses for
    // it. The 10.x pair fills that place, and the two ipcp-accept options let the server's real
    // addresses replace it.
    if (nvram_matchi("ppp_demand", 1))
        strcatf(o,
                "idle %d\ndemand\npersist\n10.64.64.64:10.112.112.112\nipcp-accept-remote\nipcp-accept-local\n"
                "connect true\nnoipdefault\nktune\n",
                ppp_idle_seconds());
    // MPPE is negotiated through CCP, so noccp may only stand beside nomppe; together with
    // required encryption it would keep the link from coming up.
    if (nvram_matchi("pptp_encrypt", 0))
        o += "nomppe\nnoccp\n";
    else
        o += "mppe required,stateless\n";
    // Twenty unanswered echoes at 3-second intervals drop a dead link after about 60 seconds. The
    // adaptive option skips echoes while traffic is arriving.
    o += "default-asyncmap\nnopcomp\nnoaccomp\nnovj\nnobsdcomp\nnodeflate\nlcp-echo-failure 20\n"
         "lcp-echo-interval 3\nlcp-echo-adaptive\nnoipdefault\nlock\nnoauth\n";
    // The administrator's own pppd options, written as given: this field
    // exists to add options.
    const char *extra = nvram_safe_get("pptp_extraoptions");
    if (*extra) {
        o += extra;
        if (o.back() != '\n')
            o += "\n";
    }
    return o;
}

int write_pptp_options(const char *server, const char *user)
{
    hook_links();
    if (!ppp_server_ok(server)) {
        // No pty line at all rather than one that runs something else.
        yl_loginfo("pppd", "the PPTP server is no host name or address: no PPTP options written");
        // A file left by an earlier start would still carry the old server's pty line, so it is
        // removed as well.
        unlink("/tmp/ppp/options.pptp");
        return -1;
    }
    if (write_file("/tmp/ppp/options.pptp", pptp_options_text(server, user ? user : ""), 0644) < 0) {
        perror("/tmp/ppp/options.pptp");
        return -1;
    }
    // A demand link has its pppd waiting for traffic and dials by itself; other links need the
    // redial daemon to bring them back.
    if (!nvram_matchi("ppp_demand", 1))
        start_redial();
    return 0;
}

// ---- L2TP -------------------------------------------------------------------------------

static const char *no_yes(const char *key) { return nvram_matchi(key, 0) ? "no" : "yes"; }

std::string xl2tpd_conf_text(const char *user)
{
    std::string o;
    // The server name and address go in as they stand, so write_l2tp_files checks both before it
    // calls this. no_yes turns 0 into "no" and other values into "yes": l2tp_req_chap=0 gives
    // "require chap = no".
    strcatf(o,
            "[global]\nport = 1701\ndebug avp = no\ndebug network = no\ndebug packet = no\ndebug state = no\n"
            "debug tunnel = no\n[lac %s]\nlns = %s\nrequire chap = %s\nrefuse pap = %s\nredial = yes\n"
            "redial timeout = 15\nrequire authentication = %s\n",
            nvram_safe_get("l2tp_server_name"), nvram_safe_get("l2tp_server_ip"), no_yes("l2tp_req_chap"),
            no_yes("l2tp_ref_pap"), no_yes("l2tp_req_auth"));
    // The xl2tpd line takes the name unquoted, so one that does not fit is left out. pppd still
    // receives it, quoted, from l2tp_options_text. user must not be null here.
    if (xl2tpd_value_ok(user))
        strcatf(o, "name = %s\n", user);
    else if (*user)
        yl_loginfo("xl2tpd", "the user name does not fit on an xl2tpd line: no name line");
    o += "pppoptfile = /tmp/ppp/options.l2tp\nlength bit = yes\n";
    return o;
}

std::string l2tp_options_text(const char *user)
{
    std::string o;
    // The accepted range starts at 1, so the default 0 can stand for "no MTU given", and the line
    // is then left out.
    int mtu = setting_int("wan_mtu", 1, 65535, 0);
    if (nvram_matchi("mtu_enable", 1) && mtu > 0)
        strcatf(o, "mtu %d\nmru %d\n", mtu, mtu);
    strcatf(o, "defaultroute\nusepeerdns\nuser %s\n", pq(user).c_str());
    // Unlike the PPTP text this one has no demand or persist: for an on-demand L2TP link
    // start_l2tp runs the listener, and the dialling goes through xl2tpd.
    if (nvram_matchi("ppp_demand", 1))
        strcatf(o, "idle %d\nipcp-accept-remote\nipcp-accept-local\nnoipdefault\nconnect true\nktune\n",
                ppp_idle_seconds());
    o += "default-asyncmap\ncrtscts\nnopcomp\nrefuse-eap\nnoaccomp\n";
    // MPPE takes its keys from the MS-CHAP exchange, so required encryption also requires
    // mschap-v2. Without encryption, CCP is refused too.
    if (nvram_matchi("l2tp_encrypt", 0))
        o += "nomppe\nnoccp\n";
    else
        o += "mppe required,stateless\nrequire-mschap-v2\n";
    // Twelve missed echoes 30 seconds apart give about 360 seconds before a dead link is dropped,
    // against about 60 for PPTP.
    o += "novj\nnobsdcomp\nnodeflate\nlcp-echo-failure 12\nlcp-echo-interval 30\nlcp-echo-adaptive\nlock\nnoauth\n";
    if (nvram_matchi("ipv6_enable", 1)) {
        o += "+ipv6\n";
        // pppd refuses to dial on demand without interface identifiers to
        // put on the idle link: the same pair as the PPPoE link.
        if (nvram_matchi("ppp_demand", 1))
            o += "ipv6 ,::123\n";
    }
    return o;
}

// The tunnel server over a static underlay: the WAN interface gets its
// address, the server's name is resolved through the WAN's DNS servers
// with temporary routes, and a host route to the server stays.
static void static_underlay(const char *ifn, const char *gw_key, const char *name_key, const char *ip_key)
{
    const char *gw = setting_ipv4(gw_key, "");
    ifconfig(ifn, IFUP, nvram_safe_get("wan_ipaddr"), nvram_safe_get("wan_netmask"));
    dns_to_resolv();
    dns_lists *dns = get_dns_list(0);
    for (int i = 0; dns && i < dns->num_servers; i++)
        route_add(ifn, 0, dns->dns_server[i].ip.c_str(), gw, "255.255.255.255");
    // Opened just for the lookup below and taken away again at once. If it stayed, it would
    // compete with the default route pppd is told to set by defaultroute.
    route_add(ifn, 0, "0.0.0.0", gw, "0.0.0.0");
    std::string server;
    const char *name = nvram_safe_get(name_key);
    if (ppp_server_ok(name))
        getIPFromName(name, server);
    else
        setting_log_bad(name_key, nullptr);
    route_del(ifn, 0, "0.0.0.0", gw, "0.0.0.0");
    // Mirrors the loop that added the routes, with the same list and gateway, so the list may be
    // freed only after it. A null list skips both loops.
    for (int i = 0; dns && i < dns->num_servers; i++)
        route_del(ifn, 0, dns->dns_server[i].ip.c_str(), gw, "255.255.255.255");
    free_dns_list(dns);
    if (parse_ipv4(server.c_str(), nullptr) < 0)
        server.clear();
    // A failed lookup stores an empty address instead of leaving the previous one, so
    // write_l2tp_files stops rather than configure a tunnel to an outdated server.
    nvram_set(ip_key, server.c_str());
    // This route keeps the tunnel's own packets on the WAN. Once the PPP link holds the default
    // route, they would otherwise be sent into the tunnel they carry.
    if (*gw && std::strcmp(gw, "0.0.0.0") && !server.empty())
        wan_host_route(ifn, server.c_str(), gw, "the tunnel server");
}

static int write_l2tp_files(void)
{
    std::string user = ppp_user(), pass = ppp_pass();
    const char *server = nvram_safe_get("l2tp_server_name");
    if (!ppp_server_ok(server)) {
        setting_log_bad("l2tp_server_name", nullptr);
        return -1;
    }
    if (parse_ipv4(nvram_safe_get("l2tp_server_ip"), nullptr) < 0) {
        yl_loginfo("xl2tpd", "no address for the L2TP server %s", server);
        return -1;
    }
    // The two configuration files carry the user name but not the password, hence 0644. The
    // password goes only through write_ppp_secrets, which creates its files 0600.
    if (write_file(XL2TPD_CONF, xl2tpd_conf_text(user.c_str()), 0644) < 0) {
        perror(XL2TPD_CONF);
        return -1;
    }
    if (write_file("/tmp/ppp/options.l2tp", l2tp_options_text(user.c_str()), 0644) < 0) {
        perror("/tmp/ppp/options.l2tp");
        return -1;
    }
    if (write_ppp_secrets(user.c_str(), pass.c_str()) < 0)
        return -1;
    // Failure to turn forwarding on is reported but does not fail the start, since the tunnel can
    // come up without it.
    if (writeprocsysnet("ipv4/ip_forward", "1") < 0)
        perror("/proc/sys/net/ipv4/ip_forward");
    return 0;
}

int start_l2tp(int redial)
{
    const char *sta = getSTA();
    std::string ifn = sta ? sta : nvram_safe_get("wan_ifname");
    stop_pppoe();
    stop_pptp();
    // Over a DHCP underlay the lease's hook has just made the route to the
    // server the tunnel needs: the stop of an earlier link leaves it.
    l2tp_stop(nvram_matchi("l2tp_use_dhcp", 1));
    insmod("n_hdlc");
    // Must follow l2tp_stop: that call reads the old l2tp_server_ip to delete its route, and
    // static_underlay overwrites the setting.
    if (!nvram_matchi("l2tp_use_dhcp", 1) && parse_ifname(ifn.c_str()) == 0)
        static_underlay(ifn.c_str(), "l2tp_wan_gateway", "l2tp_server_name", "l2tp_server_ip");

    // A redial (1) relies on the modules, directories and files of an earlier full start. Changed
    // settings therefore reach xl2tpd's files only through a start with another value.
    if (redial != 1) {
        start_pppmodules();
        insmod("ipv6 udp_tunnel ip6_udp_tunnel l2tp_core l2tp_netlink l2tp_ppp");
        ppp_dir();
        root_dir("/var/run/xl2tpd");
        root_dir("/tmp/xl2tpd");
        hook_links();
        if (!nvram_matchi("ppp_demand", 1))
            start_redial();
        // xl2tpd is not started without valid files. The return value is still 0, so the log is
        // where such a stop shows.
        if (write_l2tp_files() < 0)
            return 0;
    }
    // The configuration lives under /tmp: xl2tpd is told where.
    log_eval_va("xl2tpd", "-c", XL2TPD_CONF, nullptr);
    // Gives xl2tpd time to open its control pipe: xl2tpd_control does not wait for a reader but
    // fails at once.
    sleep(1);
    // Three cases: a permanent link dials now, an on-demand link dials now if the user's action
    // asked for it, and otherwise the listener waits for LAN traffic. The action is cleared so
    // that a later start does not dial again because of it.
    if (!nvram_matchi("ppp_demand", 1)) {
        l2tp_connect();
    } else if (nvram_match("action_service", "start_l2tp")) {
        start_force_to_dial();
        nvram_unset("action_service");
    } else {
        start_listener();
    }
    return 0;
}

int start_l2tp_boot(void) { return start_l2tp(0); }
int start_l2tp_redial(void) { return start_l2tp(1); }

// ---- Dual-access PPPoE ------------------------------------------------------------------

static void remove_vlan(const std::string &parent, int vid)
{
    // The number is padded to four digits: parent eth2 with 7 gives "eth2.0007". An interface that
    // does not exist is skipped.
    std::string name = strprintf("%s.%04d", parent.c_str(), vid);
    if (ifexists(name.c_str()))
        eval_va("vconfig", "rem", name.c_str(), nullptr);
}

int start_pppoe_dual(int redial)
{
    const char *sta = getSTA();
    std::string ifn = sta ? sta : nvram_safe_get("wan_ifname");
    stop_pppoe();
    stop_pptp();
    stop_l2tp();
    stop_pppoe_dual();
    if (!nvram_matchi("pptp_use_dhcp", 1) && parse_ifname(ifn.c_str()) == 0)
        ifconfig(ifn.c_str(), IFUP, nvram_safe_get("wan_ipaddr_static"), nvram_safe_get("wan_netmask_static"));

    std::string wan_ifname = nvram_safe_get("wan_ifname");
    // When the WAN interface is itself a VLAN, numbers 7 and 8 are removed from eth2 instead of
    // from it. compare copes with names shorter than four characters, which simply differ.
    if (wan_ifname.compare(0, 4, "vlan") != 0) {
        remove_vlan(wan_ifname, 8);
        remove_vlan(wan_ifname, 7);
    } else {
        remove_vlan("eth2", 7);
        remove_vlan("eth2", 8);
    }
    // pppoe_options_text writes this name unquoted into its nic- line, so it has to be a proper
    // interface name before the file is built.
    if (parse_ifname(wan_ifname.c_str()) < 0) {
        setting_log_bad("wan_ifname", nullptr);
        return 0;
    }
    // The options hold the password: created 0600 in a directory of root's.
    if (ppp_dir() < 0 ||
        write_file("/tmp/ppp/options.pppoe", pppoe_options_text(wan_ifname.c_str(), 1), 0600) < 0) {
        perror("/tmp/ppp/options.pppoe");
        return 0;
    }
    link_to("/sbin/rc", "/tmp/ppp/ip-up");
    link_to("/sbin/rc", "/tmp/ppp/ip-down");
    unlink("/tmp/ppp/log");
    unlink("/tmp/ppp/connect-log");
    unlink("/tmp/ppp/set-pppoepid");
    stop_dhcpc();
    stop_pptp();
    stop_daemon("pppd", "daemon");
    start_pppmodules();
    log_eval_va("pppd", "file", "/tmp/ppp/options.pppoe", nullptr);
    // start_redial stops a redial that is already running, so a caller passing 1 leaves that one
    // alone.
    if (redial != 1)
        start_redial();
    // The plain WAN address is live at once. Before pppd has named its
    // link there is no PPP interface yet: the WAN interface carries it.
    const char *face = setting_ifname("pppoe_ifname", "");
    wan_done(*face ? face : ifn.c_str());
    return 0;
}

// ---- The second PPPoE client ------------------------------------------------------------

static std::string idx_key(const char *key, int index) { return index ? std::string(key) + "_1" : key; }

std::vector<std::string> pppoecd_argv(int index, const char *ifname)
{
    // idx_key picks the connection's own setting: index 0 reads ppp_username, index 1 reads
    // ppp_username_1. MTU, idle time, redial period and static address are read without a suffix
    // and so are shared by both connections.
    std::string user = std::string(nvram_safe_get(idx_key("ppp_username", index).c_str())).substr(0, 79);
    std::string pass = std::string(nvram_safe_get(idx_key("ppp_passwd", index).c_str())).substr(0, 79);
    std::string mtu = std::to_string(setting_int("wan_mtu", 1, 65535, 1492));
    int demand = nvram_matchi(idx_key("ppp_demand", index).c_str(), 1);
    std::string idle = demand ? std::to_string(ppp_idle_seconds()) : "0";
    // Used below for -N as a fifth of the period less one: the default 30 gives 30 / 5 - 1 = 5.
    int redial = setting_int("ppp_redialperiod", 0, 86400, 30);
    std::vector<std::string> v = {"pppoecd", ifname, "-u", user, "-p", EVAL_SECRET, pass, "-r", mtu, "-t", mtu,
                                  "-i", idle, "-I", "10", "-T", "20", "-P", std::to_string(index),
                                  "-N", std::to_string(redial / 5 - 1), "-C", "disconnected_pppoe"};
    if (index == 0)
        v.push_back("-R");
    const char *service = nvram_safe_get(idx_key("ppp_service", index).c_str());
    const char *ac = nvram_safe_get(idx_key("ppp_ac", index).c_str());
    if (*service)
        v.insert(v.end(), {"-s", service});
    if (*ac)
        v.insert(v.end(), {"-a", ac});
    if (nvram_matchi("ppp_static", 1)) {
        const char *ip = setting_ipv4("ppp_static_ip", "");
        if (*ip)
            v.insert(v.end(), {"-L", ip});
    }
    v.push_back("-k");
    return v;
}

// A PPP link's own address or its peer's, tried for a few seconds while
// pppd brings the link up; "" when it never shows.
static std::string read_addr(const char *name, bool peer)
{
    // Four tries with a second after each failure, so a missing address costs about four seconds
    // before "" is returned.
    for (int i = 0; i < 4; i++) {
        struct in_addr a;
        if ((peer ? kaddr4_get_peer(name, &a) : kaddr4_get_primary(name, &a, nullptr)) == 0) {
            char text[INET_ADDRSTRLEN];
            return inet_ntop(AF_INET, &a, text, sizeof text);
        }
        fprintf(stderr, "%s: no %s address yet\n", name, peer ? "peer" : "IPv4");
        sleep(1);
    }
    return "";
}

int start_pppoecd(int index)
{
    if (index != 0 && index != 1)
        return -1;
    std::string ifkey = strprintf("pppoe_ifname%d", index);
    // Cleared before the daemon starts, so that the wait further down cannot mistake the previous
    // run's link name for the new one.
    nvram_set(ifkey.c_str(), "");
    const char *sta = getSTA();
    std::string ifn = sta ? sta : nvram_safe_get("wan_ifname");
    if (parse_ifname(ifn.c_str()) < 0) {
        setting_log_bad("wan_ifname", nullptr);
        return -1;
    }
    std::vector<std::string> args = pppoecd_argv(index, ifn.c_str());
    ppp_dir();
    link_to("/sbin/rc", "/tmp/ppp/ip-up");
    link_to("/sbin/rc", "/tmp/ppp/ip-down");
    link_to("/sbin/rc", "/tmp/ppp/set-pppoepid");
    unlink("/tmp/ppp/log");
    unlink("/tmp/ppp/options.pppoe");
    unlink("/tmp/ppp/connect-errors");
    start_pppmodules();
    // These pointers refer to the strings held by args, which must stay alive and unchanged until
    // the call below. The closing null marks the end of the list.
    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_t pid = 0;
    _log_evalpid(argv.data(), nullptr, 0, &pid);

    // Without dialling on demand the routine ends here, and the address settings below are not
    // touched.
    if (!nvram_matchi(idx_key("ppp_demand", index).c_str(), 1))
        return 0;
    std::string link;
    // Up to six tries a second apart. The name must be both valid and that of an existing
    // interface; link is cleared after each miss, so an empty link after the loop means none was
    // found.
    for (int i = 0; i < 6; i++) {
        link = nvram_safe_get(ifkey.c_str());
        if (parse_ifname(link.c_str()) == 0 && ifexists(link.c_str()))
            break;
        link.clear();
        sleep(1);
    }
    if (link.empty()) {
        yl_loginfo("pppoecd", "no PPPoE link of connection %d came up", index);
        return -1;
    }
    nvram_set(idx_key("wan_ipaddr", index).c_str(), read_addr(link.c_str(), false).c_str());
    // A point-to-point link has a single address at each end, hence the host mask, and the peer's
    // address serves as gateway.
    nvram_set(idx_key("wan_netmask", index).c_str(), "255.255.255.255");
    nvram_set(idx_key("wan_gateway", index).c_str(), read_addr(link.c_str(), true).c_str());
    wan_done(link.c_str());
    if (nvram_match("action_service", "start_pppoe") || nvram_match("action_service", "start_pppoe_1")) {
        sleep(3);
        start_force_to_dial();
        nvram_unset("action_service");
    }
    return 0;
}

// ---- Stop routines ----------------------------------------------------------------------

int stop_pppoe(void)
{
    unlink("/tmp/ppp/link");
    stop_daemon("pppd", "pppoe process");
    // On VDSL the WAN runs over a VLAN interface of its own: it is taken down first and then
    // removed. An empty or bad wan_iface leaves the interfaces alone.
    if (nvram_matchi("wan_vdsl", 1)) {
        const char *vlan = setting_ifname("wan_iface", "");
        if (*vlan) {
            ifconfig(vlan, 0, nullptr, nullptr);
            eval_va("vconfig", "rem", vlan, nullptr);
        }
    }
    return 0;
}

int stop_pppoe_dual(void)
{
    unlink("/tmp/ppp/link");
    stop_daemon("pppd", "pppoe daemon");
    return 0;
}

static void del_server_route(const char *ip_key)
{
    const char *ip = setting_ipv4(ip_key, "");
    const char *wan = setting_ifname("wan_ifname", "");
    // Works from the address still in the settings, so it must run before a new lookup replaces
    // it; otherwise the old host route would stay behind. Nothing is deleted when either value is
    // missing or bad.
    if (*ip && *wan)
        route_del(wan, 0, ip, nullptr, "255.255.255.255");
}

int stop_pptp(void)
{
    del_server_route("pptp_server_ip");
    unlink("/tmp/ppp/link");
    stop_daemon("pppd", "daemon");
    stop_daemon("pptp", "daemon");
    // The listener belongs to the on-demand state, so it ends with the link; left running, it
    // could still react to LAN traffic.
    stop_daemon("listen", "activity daemon");
    return 0;
}

static int l2tp_stop(bool keep_server_route)
{
    if (!keep_server_route)
        del_server_route("l2tp_server_ip");
    unlink("/tmp/ppp/link");
    stop_daemon("pppd", "daemon");
    stop_daemon("xl2tpd", "daemon");
    stop_daemon("listen", "connectivity listener");
    return 0;
}

// A plain stop drops the server route as well; keeping it is reserved for start_l2tp over a DHCP
// underlay.
int stop_l2tp(void) { return l2tp_stop(false); }
