// Management daemons (web server, SSH, telnet, MAC-telnet, SNMP, UPnP) and
// the small system daemons (scheduler, traffic counter, multicast proxy,
// DHCP forwarder and the rest). The service routines themselves are
// declared in service.h; this header holds what the two families share
// with the rest of the system and the text builders their tests check.
#pragma once
#include <string>
#include <sys/types.h>

#include "defaults.h"

// Factory defaults of the settings these daemons read.
extern const nvram_default daemons_defaults[];

// The setting's text into path (mode 0600), with a final newline added when
// it lacks one: 0, or -1 when the setting is empty or the file cannot be
// created.
int write_setting_to_file(const char *key, const char *path);

// Nonzero while the web interface still has its factory user name and
// password: the remote shells stay off until they are changed.
int factory_credentials(void);

// The ports the management daemons listen on, read here for both the daemon
// and the packet filter, so the two never disagree: the port when the
// setting holds one, else the default (a malformed value is logged once).
// For the web ports "0" asks for the default too.
int sshd_listen_port(void);   // sshd_port, 22
int http_listen_port(void);   // http_lanport, 80
int https_listen_port(void);  // https_lanport, 443

// ---- Text builders (settings in, file text out) ------------------------------
// The SSH authorised keys: only lines that hold a public key (optionally
// after key options) and comment lines; CRs are dropped. *dropped counts
// the lines left out.
std::string authorized_keys_text(const char *text, int *dropped);
// /tmp/mactelnetd.users; "" when the password cannot be written safely
// (empty, or it holds a control character that would end its line).
std::string mactelnetd_users_text(const char *passwd);
// snmpd.conf: values that would end their line or, for communities, add a
// field are left out (each one logged).
std::string snmpd_conf_text(void);

// The scheduler line of each /tmp/cron.d job; "" when the job is off or
// one of its time fields is no cron field.
std::string cron_reconnect_text(void);
std::string cron_schedule_text(void);
std::string cron_peer_backup_text(int jffs_mounted);
std::string cron_hotspot_text(int minute, const char *uptime);
// A cron time field: digits, '*', ',', '-', '/' (and names of days and
// months); never a blank or a line break.
int valid_cron_field(const char *text);
// Percent-encoding of everything but letters, digits and "-_.~".
std::string url_encode(const char *text);

// /tmp/igmpproxy.conf for the WAN interface wan; *downstream counts the
// interfaces that pass multicast on. "" when a name would break a line.
std::string igmprt_conf_text(const char *wan, const char *iflist, int *downstream);
// /tmp/dhcp-fwd/dhcp-fwd.conf; "" when an interface name or the server
// address is unusable.
std::string dhcpfwd_conf_text(void);

// The UPnP daemon's /tmp/upnpd.conf; "" when the WAN or LAN interface or
// the LAN address is unusable (logged).
std::string upnpd_conf_text(void);

// ---- Daemon descriptions -----------------------------------------------------------
// One record per daemon whose configuration we generate: what it is called
// in the log, where its file goes and with which mode, the builder of the
// file's text, how it is started, and the daemon's own check of a file.
// DAEMON_CONF in an argument vector stands for the configuration path.
// Deciding whether to start it (settings, a running copy) stays with the
// service routine; writing, starting and logging is daemon_start's.
extern const char DAEMON_CONF[];
struct daemon_desc {
    const char *tag;  // log tag; the program is argv[0]
    const char *conf; // nullptr when it has no file
    mode_t mode;      // 0600 where the file holds a password or key
    std::string (*text)(void);
    const char *argv[10];  // null-terminated
    const char *check[10]; // the daemon's own check of DAEMON_CONF; {nullptr}: none
};
extern const daemon_desc dnsmasq_desc, snmpd_desc, mactelnetd_desc, igmprt_desc, dhcpfwd_desc, upnpd_desc;
// The PPTP server: started by its full path, so that the `pptpd` applet
// never runs in its place.
extern const daemon_desc pptpd_desc;
// Every description, ending with nullptr.
extern const daemon_desc *const daemon_descs[];

// The text into the configuration file (whole, with its mode): 0, or -1
// with one line "cannot write <path>: <reason>" under the tag.
int daemon_write(const daemon_desc &d, const std::string &text);
// Another file of a start (secrets, scripts, a client's configuration),
// whole with its mode. When it cannot be written, the file of an earlier
// start is removed (it would go on serving the settings of before: a user
// taken out of the secrets would still log in), the start is marked failed
// and one line "cannot write <path>: <reason>" goes out under the tag: -1.
int service_file(const char *tag, const char *path, const std::string &text, mode_t mode);
// The argument vector run through the logging runner (each daemon puts
// itself in the background, so its start status is waited for): the status.
// conf, when given, stands for DAEMON_CONF instead of the description's path
// (a file of the user's own that replaces the generated one).
int daemon_launch(const daemon_desc &d, const char *conf = nullptr);
// Both: nothing starts when the file cannot be written (-1).
int daemon_start(const daemon_desc &d, const std::string &text);
// The daemon's own check on the file at path (DAEMON_CONF stands for it),
// both outputs into report ("" to drop them): its exit status, -1 when the
// daemon has no check.
int daemon_check(const daemon_desc &d, const char *path, const char *report);
