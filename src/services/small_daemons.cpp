// The small daemons that keep the router running: the scheduler and its job
// files, the traffic counter, the process monitor, wake-on-LAN, the
// multicast proxy, the DHCP forwarder, the connection notifier, the
// watchdog, the queue daemon and the reset-button daemon.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "daemons.h"
#include "hotspot.h"
#include "nvram.h"
#include "service.h"
#include "services.h"
#include "settings.h"
#include "utils.h"

namespace {

const char CRON_DIR[] = "/tmp/cron.d";

// Callers pass the program name and arguments without a terminator. The copy gets the null pointer
// an argv array must end with, so the caller's list stays unchanged.
void launch(const std::vector<const char *> &args)
{
    std::vector<const char *> argv(args);
    argv.push_back(nullptr);
    _log_evalpid(argv.data(), nullptr, 0, nullptr);
}

// The blanks around "/jffs" make the search match a whole mount-point field. A mount on "/jffs2"
// or "/mnt/jffs" does not count, and neither does an unreadable or empty /proc/mounts.
bool jffs_mounted(void)
{
    std::string mounts;
    return read_file("/proc/mounts", mounts) > 0 && mounts.find(" /jffs ") != std::string::npos;
}

} // namespace

// ---- Scheduler ---------------------------------------------------------------------

int valid_cron_field(const char *text)
{
    // An empty field would shift the ones after it by one place, so it is refused along with
    // anything over 64 characters.
    size_t n = strlen(text);
    if (n == 0 || n > 64)
        return 0;
    for (const char *s = text; *s; s++)
        if (!isalnum((unsigned char)*s) && !strchr("*,-/", *s))
            return 0;
    return 1;
}

// Works byte by byte and unsigned, so a byte above 127 gives two hex digits and is a valid
// argument for isalnum. For example, "a b" becomes "a%20b".
std::string url_encode(const char *text)
{
    std::string out;
    for (const unsigned char *s = (const unsigned char *)text; *s; s++) {
        if (isalnum(*s) || strchr("-_.~", *s))
            out += (char)*s;
        else
            strcatf(out, "%%%02X", *s);
    }
    return out;
}

namespace {

// Stops at the first bad field and logs its key. Callers test their enable setting first, so a job
// that is switched off logs nothing here.
bool cron_fields_ok(const char *job, std::initializer_list<const char *> keys)
{
    for (const char *k : keys)
        if (!valid_cron_field(nvram_safe_get(k))) {
            yl_loginfo("cron", "%s is no cron time field: job %s left out", k, job);
            return false;
        }
    return true;
}

// The uptime command's line (" 15:01:26 up 2 days,  3:04,  load average:
// 0.00, 0.01, 0.05"), made here instead of running the program.
std::string uptime_text(void)
{
    struct sysinfo si;
    if (sysinfo(&si) != 0)
        return "";
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    std::string out;
    strcatf(out, " %02d:%02d:%02d up ", tm.tm_hour, tm.tm_min, tm.tm_sec);
    long up = si.uptime;
    // Each remainder is taken before the next division. 183840 seconds give 2 days, then 11040 /
    // 3600 = 3 hours and 240 / 60 = 4 minutes, printed as "2 days,  3:04, ".
    long days = up / 86400, hours = up % 86400 / 3600, mins = up % 3600 / 60;
    if (days)
        strcatf(out, "%ld day%s, ", days, days == 1 ? "" : "s");
    if (hours)
        strcatf(out, "%2ld:%02ld, ", hours, mins);
    else
        strcatf(out, "%ld min, ", mins);
    // The kernel gives loads as fixed-point numbers with 16 fraction bits. 98304 is 1 whole and
    // 32768 left over, and 32768 * 100 >> 16 is 50, so it prints "1.50". Further digits are cut
    // off, not rounded.
    auto load = [&](unsigned long l) { strcatf(out, "%lu.%02lu", l >> 16, ((l & 0xffff) * 100) >> 16); };
    out += " load average: ";
    load(si.loads[0]);
    out += ", ";
    load(si.loads[1]);
    out += ", ";
    load(si.loads[2]);
    return out;
}

} // namespace

// An empty result means "no job": cron_file then removes the old file and writes none. The other
// cron text functions follow the same convention.
std::string cron_reconnect_text(void)
{
    if (!nvram_matchi("reconnect_enable", 1) ||
        !cron_fields_ok("pppoe_reconnect", {"reconnect_minutes", "reconnect_hours"}))
        return "";
    return strprintf("%s %s * * * root /sbin/service wan_redial start\n", nvram_safe_get("reconnect_minutes"),
                     nvram_safe_get("reconnect_hours"));
}

std::string cron_schedule_text(void)
{
    if (!nvram_matchi("schedule_enable", 1) || !nvram_matchi("schedule_hour_time", 2) ||
        !cron_fields_ok("check_schedules", {"schedule_minutes", "schedule_hours", "schedule_weekdays"}))
        return "";
    // The semicolon makes the shell wait for the shutdown service command to return before it runs
    // the reboot, whatever that command's exit status.
    return strprintf("%s %s * * %s root /sbin/service run_rc_shutdown start; /sbin/reboot\n",
                     nvram_safe_get("schedule_minutes"), nvram_safe_get("schedule_hours"),
                     nvram_safe_get("schedule_weekdays"));
}

// Both copies run at 00:01 and 12:01. They share one job file, so either line can stand alone, and
// without a mounted /jffs there is no target and no job.
std::string cron_peer_backup_text(int jffs)
{
    std::string out;
    if (!jffs)
        return out;
    if (nvram_matchi("pppoeserver_enabled", 1))
        out += "1 0,12 * * * root /bin/cp /tmp/pppoe_peer.db /jffs/etc/freeradius/\n";
    if (nvram_matchi("pptpd_enable", 1))
        out += "1 0,12 * * * root /bin/cp /tmp/pptp_peer.db /jffs/etc/freeradius/\n";
    return out;
}

std::string cron_hotspot_text(int minute, const char *uptime)
{
    if (!nvram_matchi("hotss_enable", 1))
        return "";
    std::string mac = nvram_safe_get("wl0_hwaddr");
    // '-' passes url_encode unchanged, whereas each ':' would become "%3A".
    for (char &c : mac)
        if (c == ':')
            c = '-';
    std::string nasid = std::string(nvram_safe_get("hotss_operatorid")) + "_" + nvram_safe_get("hotss_locationid");
    std::string date = nvram_safe_get("os_date");
    for (char &c : date)
        if (c == ' ')
            c = '-';
    std::string url = strprintf("%s?mac=%s&nasid=%s&os_date=%s&install=2&uptime=%s", HOTSPOT_REGISTER_URL,
                                url_encode(mac.c_str()).c_str(), url_encode(nasid.c_str()).c_str(),
                                url_encode(date.c_str()).c_str(), url_encode(uptime).c_str());
    // cron turns a bare '%' of a command into a line break; the URL holds
    // nothing else that cron or the shell would read (everything outside
    // letters, digits and "-_.~:/?&=" is percent-encoded).
    std::string escaped;
    // Escaping comes after the whole URL is built, so it reaches the '%' signs that url_encode put
    // in: "%20" is written as "\%20" and cron hands "%20" to the shell.
    for (char c : url) {
        if (c == '%')
            escaped += '\\';
        escaped += c;
    }
    // The caller passes the current minute plus 3, which can exceed 59. At minute 58 the sum is
    // 61, and 61 % 60 sets the hourly job to minute 1.
    return strprintf("%d * * * * root /usr/bin/wget '%s' -O /tmp/lastup.html\n", minute % 60, escaped.c_str());
}

namespace {

// The system needs the cron user in its user database.
void ensure_cron_user(void)
{
    std::string passwd;
    if (read_file("/etc/passwd", passwd) >= 0 && passwd.find("crontabs") != std::string::npos)
        return;
    FILE *f = fopen("/etc/passwd", "a");
    if (!f)
        return;
    // Without this line end the new entry would be glued to an unterminated last line, spoiling
    // both entries.
    if (!passwd.empty() && passwd.back() != '\n')
        fputc('\n', f);
    fputs("crontabs:*:0:0:Contab User,,,:/var:/bin/false\n", f);
    fclose(f);
}

void cron_file(const char *name, const std::string &text)
{
    std::string path = std::string(CRON_DIR) + "/" + name;
    // Removing the old file first makes a job vanish once its setting is switched off, since an
    // empty text writes nothing back. If the name is a symbolic link, unlink removes the link and
    // not its target.
    unlink(path.c_str());
    if (!text.empty())
        write_file(path.c_str(), text, 0644);
}

// The user's own job files: every regular file not starting with '.', as a
// shell pattern "dir/*" would give them. Their jobs run as root, so only
// from a directory of root's own (/tmp is open to every user), and links
// are not followed.
void copy_user_cron(const char *dir)
{
    struct stat ds;
    // lstat looks at the name itself, so a symbolic link to a directory fails the S_ISDIR test
    // below.
    if (lstat(dir, &ds) != 0)
        return;
    // The mask 022 covers write permission for group and others: mode 0755 passes, 0775 does not.
    // The owner must be the user this process runs as.
    if (!S_ISDIR(ds.st_mode) || ds.st_uid != geteuid() || (ds.st_mode & 022)) {
        yl_loginfo("cron", "%s is not root's own directory: its jobs left out", dir);
        return;
    }
    DIR *d = opendir(dir);
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        // This also skips the entries "." and "..".
        if (e->d_name[0] == '.')
            continue;
        std::string from = std::string(dir) + "/" + e->d_name;
        std::string text;
        mode_t mode;
        if (read_regular_file(from.c_str(), text, &mode) < 0)
            continue;
        // The file keeps its own name, so a user's job file called "cron_jobs" lands on the path
        // of the generated one.
        std::string to = std::string(CRON_DIR) + "/" + e->d_name;
        // The mask keeps the read, write and execute bits and drops set-user-ID, set-group-ID and
        // sticky.
        write_file(to.c_str(), text, mode & 0777);
    }
    closedir(d);
}

} // namespace

// Runs in a fixed order: stop the old cron, make sure of the directory, write the generated jobs,
// copy the user's files, then launch. A changed setting therefore takes effect by calling this
// again.
int start_cron(void)
{
    if (nvram_matchi("cron_enable", 0))
        return 0;
    ensure_cron_user();
    stop_cron();
    update_timezone();
    if (!f_exists("/var/spool")) {
        // mkdir creates one level at a time, so the parent has to come first.
        mkdir("/var/spool", 0700);
        mkdir("/var/spool/cron", 0700);
    }
    // cron runs what it finds there as root: a directory planted in /tmp
    // by someone else is not used.
    if (make_own_dir(CRON_DIR, 0700) != 0) {
        yl_loginfo("cron", "%s is not root's own directory: not started", CRON_DIR);
        return 0;
    }
    write_file("/tmp/cron.d/check_ps", "*/2 * * * * root /sbin/check_ps\n", 0644);

    cron_file("pppoe_reconnect", cron_reconnect_text());
    cron_file("check_schedules", cron_schedule_text());
    cron_file("ppp_peer_backup", cron_peer_backup_text(jffs_mounted()));
    std::string jobs;
    // Carriage returns from text with DOS line ends are dropped, as cron would take them as part
    // of the command.
    for (char c : std::string(nvram_safe_get("cron_jobs")))
        if (c != '\r')
            jobs += c;
    // The added line end completes the last job if the setting lacks one. Empty text stays empty,
    // so that cron_file removes the file instead of leaving a blank one.
    if (!jobs.empty())
        jobs += '\n';
    cron_file("cron_jobs", jobs);
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // The uptime is worked out now and written into the job as fixed text, and the plus 3 puts the
    // first call about three minutes ahead.
    cron_file("hotss_checkalive", cron_hotspot_text(tm.tm_min + 3, uptime_text().c_str()));

    // User files are copied after the generated ones, and the directories are taken in this order,
    // so for equal names the later copy is written last.
    copy_user_cron("/tmp/mycron.d");
    copy_user_cron("/jffs/mycron.d");
    copy_user_cron("/mmc/mycron.d");
    launch({"cron"});
    return 0;
}

// ---- Simple daemons ---------------------------------------------------------------------

int start_ttraff(void)
{
    // Stopping comes before the setting is tested, so a call after switching the counter off ends
    // the running copy.
    stop_ttraff();
    if (!nvram_matchi("ttraff_enable", 1))
        return 0;
    // A named interface is enough by itself. Without one, the WAN must be in use and getWET() must
    // report nothing.
    if (!nvram_empty("ttraff_iface") || (nvram_invmatch("wan_proto", "disabled") && !getWET()))
        launch({"ttraff"});
    return 0;
}

// The routines below stop a running copy first: their callers (the WAN
// coming up again, the boot) may run them more than once.
int start_process_monitor(void)
{
    stop_process_monitor();
    // The daemon runs unless the setting matches 0, while the notifier further down needs exactly
    // "1".
    if (nvram_invmatchi("pmonitor_enable", 0))
        launch({"process_monitor"});
    return 0;
}

int start_wol(void)
{
    stop_wol();
    if (nvram_invmatchi("wol_enable", 0))
        launch({"wol"});
    return 0;
}

int start_notifier(void)
{
    stop_notifier();
    if (nvram_match("warn_enabled", "1"))
        launch({"notifier"});
    return 0;
}

int start_watchdog(void)
{
    // Unlike its neighbours, this one leaves a running copy alone and launches only when pidof
    // finds no process.
    if (pidof("watchdog") < 1)
        launch({"watchdog"});
    return 0;
}

int start_iptqueue(void)
{
    stop_iptqueue();
    if (nvram_invmatchi("iptqueue_enable", 0))
        launch({"iptqueue"});
    return 0;
}

int start_resetbutton(void)
{
    stop_resetbutton();
    launch({"resetbutton"});
    return 0;
}

// ---- Multicast proxy -------------------------------------------------------------------

std::string igmprt_conf_text(const char *wan, const char *iflist, int *downstream)
{
    *downstream = 0;
    // The text names one upstream interface and marks the others downstream or disabled. The count
    // in *downstream tells start_igmprt whether there is anyone to forward to, and it is 0 when
    // the text is empty.
    const char *lan = nvram_safe_get("lan_ifname");
    const char *tv = nvram_safe_get("tvnicfrom");
    const char *proto = nvram_safe_get("wan_proto");
    // tvnicfrom may be empty, meaning no separate TV interface, but a malformed name stops the
    // whole configuration.
    if (!valid_ifname(wan) || !valid_ifname(lan) || (*tv && !valid_ifname(tv))) {
        yl_loginfo("igmprt", "an interface name is unusable (WAN, lan_ifname or tvnicfrom): not configured");
        return "";
    }
    // Two separate cases ask for a TV interface: both VDSL settings at 1, or one of four WAN
    // protocols with tvnicfrom present.
    bool iptv = (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) ||
                ((!strcmp(proto, "pptp") || !strcmp(proto, "l2tp") || !strcmp(proto, "pppoe_dual") ||
                  !strcmp(proto, "dhcp_auth")) &&
                 nvram_exists("tvnicfrom"));
    bool bng = nvram_matchi("dtag_bng", 1) && nvram_matchi("wan_vdsl", 1) && !strcmp(proto, "pppoe");
    std::string out;
    // tvnicfrom can exist and still be empty, hence the extra test of *tv. In that case, or with
    // bng set, the WAN interface becomes the upstream.
    if (iptv && *tv && !bng) {
        strcatf(out, "quickleave\nphyint %s upstream  ratelimit 0  threshold 1 altnet 0.0.0.0/0\n", tv);
        strcatf(out, "phyint %s disabled\n", wan);
    } else {
        strcatf(out, "quickleave\nphyint %s upstream  ratelimit 0  threshold 1\n", wan);
    }
    if (nvram_matchi("block_multicast", 0)) {
        strcatf(out, "phyint %s downstream  ratelimit 0  threshold 1\n", lan);
        (*downstream)++;
    } else {
        strcatf(out, "phyint %s disabled\nphyint %s:0 disabled\n", lan, lan);
    }
    std::string name;
    foreach (name, iflist, next) {
        // The WAN and LAN already have their phyint lines above, and a second one here could
        // contradict them.
        if (name.size() > 79 || !valid_ifname(name.c_str()) || name == wan || name == lan || name == tv)
            continue;
        const char *n = name.c_str();
        // The brackets matter: an interface must be unbridged or a bridge itself, and in both
        // cases its own "_multicast" setting must be 1.
        bool pass = (nvram_nmatch("0", "%s_bridged", n) || isbridge(n)) && nvram_nmatch("1", "%s_multicast", n);
        if (pass) {
            strcatf(out, "phyint %s downstream  ratelimit 0  threshold 1\n", n);
            (*downstream)++;
        } else {
            strcatf(out, "phyint %s disabled\n", n);
        }
    }
    out += "phyint lo disabled\n";
    return out;
}

int start_igmprt(void)
{
    std::string face;
    // This call also fills face, which is used below as the WAN name, so it has to run before the
    // text is made.
    if (nvram_match("wan_proto", "disabled") || !*safe_get_wan_face(face))
        return 0;
    std::string iflist;
    getIfLists(iflist);
    int downstream = 0;
    std::string text = igmprt_conf_text(face.c_str(), iflist.c_str(), &downstream);
    // The file is written even when no interface is downstream; only the launch depends on the
    // count.
    if (text.empty() || daemon_write(igmprt_desc, text) != 0)
        return 0;
    if (downstream > 0 && pidof("igmprt") < 1)
        daemon_launch(igmprt_desc);
    return 0;
}

// ---- DHCP forwarder --------------------------------------------------------------------

namespace {

// Interfaces of the extra DHCP ranges whose mode is "fwd".
std::vector<std::string> forwarded_ranges(void)
{
    std::vector<std::string> out;
    int count = mdhcpd_count();
    std::string buf;
    for (int i = 0; i < count; i++)
        if (!strcmp(mdhcpd_field(1, i, buf), "fwd"))
            out.push_back(mdhcpd_field(0, i, buf));
    return out;
}

} // namespace

std::string dhcpfwd_conf_text(void)
{
    // A client side that cannot be named is left out alone: the other
    // networks keep their forwarder.
    std::vector<std::string> clients;
    // The key serves only the log entry, so a bad name is reported under the setting it came from.
    auto client = [&clients](const std::string &name, const char *key) {
        if (valid_ifname(name.c_str()))
            clients.push_back(name);
        else
            setting_log_bad(key, name.c_str());
    };
    if (nvram_matchi("dhcpfwd_enable", 1))
        client(nvram_safe_get("lan_ifname"), "lan_ifname");
    for (const std::string &r : forwarded_ranges())
        client(r, "mdhcpd");
    if (clients.empty())
        return "";

    std::string server;
    const char *proto = nvram_safe_get("wan_proto");
    // An explicit interface wins, then ppp0 for the dial-up and tunnel protocols, then the station
    // interface or wan_ifname. If getWET() is set and none of the earlier cases applies, server
    // stays empty and its "if" line is left out below.
    if (!nvram_empty("dhcpfwd_ifname"))
        server = nvram_safe_get("dhcpfwd_ifname");
    else if (!strcmp(proto, "pppoe") || !strcmp(proto, "pptp") || !strcmp(proto, "pppoe_dual") ||
             !strcmp(proto, "l2tp") || !strcmp(proto, "heartbeat"))
        server = "ppp0";
    else if (!getWET())
        server = getSTA() ? getSTA() : nvram_safe_get("wan_ifname");

    if (!server.empty() && !valid_ifname(server.c_str())) {
        yl_loginfo("dhcpfwd", "server interface is unusable: not configured");
        return "";
    }
    const char *ip = nvram_safe_get("dhcpfwd_ip");
    if (!valid_ipv4(ip)) {
        yl_loginfo("dhcpfwd", "dhcpfwd_ip is no IPv4 address: not configured");
        return "";
    }

    std::string out = "user\t\troot\ngroup\t\troot\nchroot\t\t/var/run/dhcp-fwd\nlogfile\t\t/tmp/dhcp-fwd.log\n"
                      "loglevel\t1\npidfile\t\t/var/run/dhcp-fwd.pid\nulimit core\t0\nulimit stack\t64K\n"
                      "ulimit data\t32K\nulimit rss\t200K\nulimit nproc\t0\nulimit nofile\t0\nulimit as\t0\n";
    // Client and server lines differ in their first two flags, which are swapped.
    for (const std::string &c : clients)
        strcatf(out, "if\t%s\ttrue\tfalse\ttrue\n", c.c_str());
    if (!server.empty())
        strcatf(out, "if\t%s\tfalse\ttrue\ttrue\n", server.c_str());
    for (const std::string &c : clients)
        strcatf(out, "name\t%s\tws-c\n", c.c_str());
    strcatf(out, "server\tip\t%s\n", ip);
    return out;
}

int start_dhcpfwd(void)
{
    // In this mode no forwarder is started, but lan_proto is still set to static.
    if (getWET()) {
        nvram_set("lan_proto", "static");
        return 0;
    }
    // Leaving here when nothing asks for forwarding keeps dhcpfwd_conf_text from being called at
    // all.
    if (!nvram_matchi("dhcpfwd_enable", 1) && forwarded_ranges().empty())
        return 0;
    // The router's own DHCP server steps back for the forwarder, but only
    // for one that can run: else the LAN would be left without either.
    std::string text = dhcpfwd_conf_text();
    if (text.empty())
        return 0;
    nvram_set("lan_proto", "static");
    mkdir("/tmp/dhcp-fwd", 0700);
    // This is the chroot directory named in the configuration, so it must exist before the daemon
    // starts. If it is already there, mkdir fails and the result is ignored.
    mkdir("/var/run/dhcp-fwd", 0700);
    daemon_start(dhcpfwd_desc, text);
    return 0;
}
