// Utility layer: commands, logging, processes, kernel files, interfaces,
// bridges, addresses, lists, DNS, board facts, lamps and crash reports.
// Our own implementation on Linux interfaces (socket requests, /proc, /sys).
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <vector>
#include <sys/types.h>

#define UFMT(a, b) __attribute__((format(printf, a, b)))

// ---- Commands ---------------------------------------------------------------
// All commands run from argument vectors; nothing reaches a shell. The
// program is looked up on PATH (default "/bin:/usr/bin:/sbin:/usr/sbin").
// The child starts with no blocked signals and default signal
// dispositions, and inherits the environment.
// Returns the exit status when waited (128 + signal number when the child
// was killed, so a timeout gives 137), 0 when not waited (ppid given), -1
// when the program cannot be started (ppid then stays untouched).
// redirect: nullptr, ">file" or ">>file" (truncate or append; stdout and
// stderr both go there). timeout: seconds before SIGKILL, 0 for none; a
// run with a timeout leads a process group of its own, and the SIGKILL goes
// to the whole group, so nothing the program started outlives the limit.
// Runs without one stay in the caller's group.
// ppid: when non-null, do not wait; store the child's pid (the caller reaps
// it or lets it run on as a daemon).
int _evalpid(const char *const argv[], const char *redirect, int timeout, pid_t *ppid);
// The same, and the command line goes to the system log first (tag: base
// name of argv[0]). Secrets never reach the log; an argument is shown as
// "***" when
//   - it follows the marker EVAL_SECRET in the vector (the marker itself is
//     dropped before the program runs, by _evalpid too), or
//   - it follows a flag of the built-in secret-flag table: "--password",
//     "--passwd", "--pass", "--key", "--secret", "--psk" for any program,
//     "-p" of pppoecd, "password" of pppd; every argument of chpasswd; or
//   - it is the value of "-name=value" where name holds "pass", "secret",
//     "psk" or "key" ("--radiussecret=***").
// Example: {"pppoecd", ifname, "-u", user, "-p", EVAL_SECRET, pass, nullptr}.
int _log_evalpid(const char *const argv[], const char *redirect, int timeout, pid_t *ppid);
extern const char EVAL_SECRET[];
std::string eval_logline(const char *const argv[]); // the masked line logged
// Start argv in the background with its standard output and error piped into
// sink (another argument vector), like "argv 2>&1 | sink" without a shell.
// Stores argv's pid in *ppid when given; 0 on success, -1 on failure.
int _evalpipe(const char *const argv[], const char *const sink[], pid_t *ppid);
int eval_va(const char *prog, ...) __attribute__((sentinel));
int log_eval_va(const char *prog, ...) __attribute__((sentinel));
// The same for an argument vector built as words; empty: -1.
int eval_words(const std::vector<std::string> &words);
int log_eval_words(const std::vector<std::string> &words);
// Constant shell lines only (/bin/sh -c): never paste a value from
// settings, the environment or a file into them.
int yl_system(const char *line);
int sysprintf(const char *fmt, ...) UFMT(1, 2);

// ---- Logging ----------------------------------------------------------------
// A system log line "<tag>: <message>", facility daemon, priority info,
// sent to syslogd's /dev/log as syslog(3) would, but never blocking for
// long on a stuck syslogd (log.cpp).
void yl_loginfo(const char *tag, const char *fmt, ...) UFMT(2, 3);
// Debug classes: bit (1 << class) of the setting "debug_classes" (decimal,
// or hex with 0x) enables a class; read once per process. Lines go to
// syslog at debug priority under the tag "service". Class 2: the
// dispatcher's trace ("debug_classes=4" shows it).
void yl_debug(int cls, const char *fmt, ...) UFMT(2, 3);
int yl_debug_enabled(int cls);
// Launch result of a daemon: status 0 logs "daemon successfully started",
// anything else "daemon failed to start (status N)".
void yl_logstart(const char *tag, int status);
// A system log line at a syslog(3) priority (LOG_ERR, LOG_DEBUG ...).
void yl_logprio(int prio, const char *tag, const char *fmt, ...) UFMT(3, 4);

// ---- Processes --------------------------------------------------------------
// A process's name is its kernel name (comm, cut at 15 characters, so a
// longer name matches on its first 15) or the base name of its argv[0].
// Zombies and the calling process itself never match.
pid_t pidof(const char *name); // the lowest pid; -1 when none runs
int killall(const char *name, int sig); // 0 when at least one was signalled
// Poll every 50 ms: 0 once no such process remains, -1 when time is up.
int waitfordead(const char *name, int seconds);

// ---- Kernel files -----------------------------------------------------------
// Run the insmod/rmmod programs once per module of a space-separated list;
// -1 when any of them failed (an already loaded module counts as failed).
int insmod(const char *modules);
int rmmod(const char *modules);
// One value into a kernel file: 0 on success, -1 (quietly) when the file
// does not exist or refuses the value.
int writeproc(const char *path, const char *text);
int writeprocsys(const char *path, const char *text);    // under /proc/sys/
int writeprocsysnet(const char *path, const char *text); // under /proc/sys/net/
// Forgets the tracked connections: by reading the kernel's flush files where
// it has them, else by netfilter netlink. 0, or -1 when neither worked.
int conntrack_flush(void);
int writeint(const char *path, int value);
int writestr(const char *path, const char *text);
int writevaproc(const char *value, const char *pathfmt, ...) UFMT(2, 3);
int f_exists(const char *path);

// ---- Files --------------------------------------------------------------------
// Append printf output to a text: generated files are built in memory with it.
void strcatf(std::string &out, const char *fmt, ...) UFMT(2, 3);
void vstrcatf(std::string &out, const char *fmt, va_list ap) UFMT(2, 0);
std::string strprintf(const char *fmt, ...) UFMT(1, 2);
// Write a whole file in one step: a temporary file in the same directory,
// given the mode before it is renamed over the path. 0 or -1 (errno set).
int write_file(const char *path, const std::string &text, mode_t mode = 0644);
// The whole file into out: its size, or -1 (out untouched) when unreadable.
int read_file(const char *path, std::string &out);
// Root's files in directories others may write to (/tmp, /var/run,
// /var/log): nobody may have planted a link or a file of their own there.
// open_own_file opens path (flags as for open, O_CREAT allowed) never
// through a link, and only when it is a regular file owned by us: the
// descriptor, or -1 (errno EPERM for a file of another owner).
int open_own_file(const char *path, int flags, mode_t mode = 0644);
// read_file that never follows a link at the last step and reads regular
// files only; *mode (when given) gets the permission bits.
int read_regular_file(const char *path, std::string &out, mode_t *mode = nullptr);
// mkdir path with mode, or take the one there when it is a real directory
// (no link) owned by us; its mode is then set to mode. 0, or -1 (errno
// EPERM when something else is in the way).
int make_own_dir(const char *path, mode_t mode);

// ---- Interfaces ---------------------------------------------------------------
// Thin wrappers over the kernel interface (kernel.h), never the ifconfig
// program. Results: 0 or -1 (errno set).
enum { IFUP = 4163 }; // IFF_UP|IFF_BROADCAST|IFF_RUNNING|IFF_MULTICAST
// Like "ifconfig name [addr [netmask mask]] up|down": flags 0 takes the link
// down, any other value brings it up and adds those flags (4675 adds
// all-multicast); other flags stay as they are. An address replaces the
// primary IPv4 address ("0.0.0.0" removes it); with a netmask the broadcast
// becomes address | ~mask.
int ifconfig(const char *name, int flags, const char *addr, const char *netmask);
// Configured MTU and queue length (policy from the settings, defined in
// src/core/net_settings.cpp with the WAN face and the bridge choices): the settings "<name>_mtu"/"<name>_txq"
// when they hold a number, else the kernel's current value, else
// "1500"/"1000".
std::string getMTU(const char *name);
std::string getTXQ(const char *name);
int set_mtu(const char *name, int mtu);
int set_txqueuelen(const char *name, int len);
int set_hwaddr(const char *name, const char *mac);
int set_promisc(const char *name, int on); // ifconfig <name> [-]promisc
int get_hwaddr(const char *name, std::string &mac); // "AA:BB:..."; 1 when read
// Exactly "xx:xx:xx:xx:xx:xx" (hex digits of either case): 1 and the
// bytes; 0 (bytes untouched) for anything else.
int ether_atoe(const char *text, unsigned char *bytes);
std::string ether_etoa(const unsigned char *bytes); // upper case
// A kernel 802.1Q device (/proc/net/vlan/<name> or DEVTYPE=vlan in sysfs).
// The name alone decides nothing: "wlan0.1" is a radio's virtual interface.
int isvlan(const char *name);
int isbridge(const char *name); // /sys/class/net/<name>/bridge exists
int ifexists(const char *name);
// Valid kernel interface name: 1..15 characters, not "." or "..", no '/',
// blank or control character (':' of alias names is allowed).
int valid_ifname(const char *name);
int get_broadcast(const char *addr, const char *netmask, std::string &out);
int getIfLists(std::string &out); // all interface names, blank-separated
std::string get_ipfrominterface(const char *name); // "a.b.c.d/len" or ""
// The interface's address of a family (AF_INET, AF_INET6) as text in buf,
// or nullptr. IPv6 link-local addresses only with GIF_LINKLOCAL.
enum { GIF_LINKLOCAL = 1 };
const char *getifaddr(std::string &buf, const char *name, int family, int flags);
const char *getifaddr_any(std::string &buf, const char *name, int family);

// ---- Bridges ------------------------------------------------------------------
// Thin wrappers over the kernel interface; the configured choices below
// read settings (src/core/net_settings.cpp).
// The bridge the settings assign an interface to: its `bridgesif` entry
// (field 0 of the entry whose field 1 is the interface); else the bridge it
// is a port of now; else `lan_ifname`; nullptr when that is empty too.
const char *getBridge(const char *name, std::string &buf);
int br_add_bridge(const char *bridge);
int br_del_bridge(const char *bridge); // takes it down first
int br_add_interface(const char *bridge, const char *name);
int br_del_interface(const char *bridge, const char *name);
int br_set_stp_state(const char *bridge, int on);
int br_set_bridge_forward_delay(const char *bridge, int seconds);
int br_set_bridge_max_age(const char *bridge, int seconds);
int br_set_bridge_prio(const char *bridge, const char *prio);
int br_set_port_prio(const char *bridge, const char *port, const char *prio);
int br_set_path_cost(const char *bridge, const char *port, const char *cost);
int br_set_port_hairpin(const char *bridge, const char *port, int on);
// -1 always: the kernel bridge has no per-port spanning-tree switch.
int br_set_port_stp(const char *bridge, const char *port, int on);
// Configured spanning tree: the LAN bridge by `lan_stp` (1 on, default
// off), other bridges by their `bridges` entry (field 1, "Off" for off;
// forward delay field 4, default "15"; maximum age field 5, default "20").
std::string getBridgeSTPType(const char *bridge); // "Off" or "STP"
std::string getBridgeSTP(const char *bridge);     // "1"/"0"
std::string getBridgeMaxAge(const char *bridge);
std::string getBridgeForwardDelay(const char *bridge);

// ---- Addresses ----------------------------------------------------------------
// The WAN face by the protocol's record (wanproto.h): "br0" for no WAN;
// for PPP protocols (pppoe, pppoe_dual, pptp, l2tp, pppoa, 3g)
// `pppd_pppifname`, for PPPoE then `pppoe_ifname`, else "ppp0"; otherwise
// the station (getSTA) or `wan_ifname`. Defined in src/core/net_settings.cpp
// with the WAN and LAN addresses, wanactive, has_gateway and doMultiCast.
const char *safe_get_wan_face(std::string &buf);
// Dotted texts, "0.0.0.0" when unset. WAN: `pptp_get_ip` for pptp,
// `l2tp_get_ip` for l2tp, `wan_ipaddr` otherwise. LAN: `lan_dhcpaddr`/
// `lan_dhcpmask` when the LAN took a DHCP lease, else `lan_ipaddr`/
// `lan_netmask`. Each call reuses its own buffer.
const char *get_wan_ipaddr(void);
const char *get_lan_ipaddr(void);
const char *get_lan_netmask(void);
int getmask(const char *netmask); // prefix length of a contiguous mask, else -1
// Nonzero when the WAN is on and the address is a real (non-zero) IPv4.
int wanactive(const char *addr);
// Nonzero when the router is a NAT gateway: a WAN exists and `wk_mode` is
// "gateway" or empty (routing modes and access points are not).
int has_gateway(void);
// Networks with multicast passed on (the WAN, interfaces with <name>_multicast 1).
int doMultiCast(void);
// "a.b.c.d/len", "a.b.c.d/m.m.m.m" or a bare address (mask /32): 0 and both
// filled, or -1 (nothing touched) when malformed.
int inet_cidr_to_addr(const char *text, struct in_addr *addr, struct in_addr *mask);
std::string inet_addr_to_cidr(struct in_addr addr, struct in_addr mask);
struct in_addr inet_netaddr_of(struct in_addr addr, struct in_addr mask);
struct in_addr inet_bcastaddr_of(struct in_addr net, struct in_addr mask);
int valid_ipv4(const char *text); // inet_pton
int valid_ipv6(const char *text);
// RFC 1123: labels of letters, digits and '-', 1..63 characters, no '-' at
// either end; a domain is dotted labels of 253 characters at most.
int valid_hostname(const char *text);
int valid_domain(const char *text);

// ---- Routes ------------------------------------------------------------------------
// IPv4 routes through the kernel interface, as "route add|del": null or "" texts mean 0.0.0.0
// (any), a null or empty name any device; a 255.255.255.255 mask makes a host
// route; metric 0 on delete matches every metric. 0 on success, -1 (errno).
int route_add(const char *name, int metric, const char *dst, const char *gateway, const char *genmask);
int route_del(const char *name, int metric, const char *dst, const char *gateway, const char *genmask);

// ---- DNS ------------------------------------------------------------------------
// Upstream servers, in this order without duplicates: `wan_dns` (set by
// the user), `wan_get_dns` (learned by DHCP/PPP; skipped when
// `ignore_wan_dns` is 1), `lan_dhcpdns` (learned on the LAN), and
// `ipv6_get_dns` (DHCPv6) when `ipv6_enable` is 1. Every word is checked
// with inet_pton; anything else never reaches a file or a list.
struct dns_entry {
    std::string ip;
    int port; // always 53
    int ipv6;
};
struct dns_lists {
    int num_servers;
    dns_entry *dns_server;
};
// /tmp/resolv.conf (the router's own resolver): "search <domain>" when
// `wan_domain` (else `wan_get_domain`) is a valid domain, then a
// "nameserver" line per server, or "nameserver 127.0.0.1" when there is
// none. /tmp/resolv.dnsmasq (the DNS server's upstream list): a
// "nameserver" line per server, or per `openvpn_get_dns` server while the
// VPN client has replaced the list. Both written whole; 0 or -1.
int dns_to_resolv(void);
// Selector 0: IPv4 servers (host routes, "ms-dns"); 1: all servers (DHCP
// options); 2: IPv6 servers (router advertisements). Never nullptr.
dns_lists *get_dns_list(int selector);
void free_dns_list(dns_lists *list); // accepts nullptr
// The DNS server the LAN is told to use: the first IPv4 address among the
// words of `lan_dns`; "" when there is none.
const char *get_lan_dns(void);

// ---- Lists ------------------------------------------------------------------------
// Walk the words of a list: an empty word ends the walk. Words are
// separated by runs of any of seps (empty seps: a blank).
//   std::string w; for (const char *n = foreach_first(list, w, " "); !w.empty(); n = foreach_last(n, w, " "))
const char *foreach_first(const char *list, std::string &word, const char *seps);
const char *foreach_last(const char *next, std::string &word, const char *seps);
#define foreach(word, list, next) \
    for (const char *next = foreach_first((list), (word), " "); !(word).empty(); next = foreach_last(next, (word), " "))
// Field n (from 0) of a packed entry whose fields are separated by any of
// "><:,"; nullptr when the entry has fewer fields. Empty fields count
// ("a::c" has field 1 ""). The result points into buf.
const char *getentrybyidx(std::string &buf, const char *entry, int n);
// The same with an explicit separator set.
const char *getentrybyidx_d(std::string &buf, const char *entry, int n, const char *seps);

// ---- Wireless and board -------------------------------------------------------------
int getdevicecount(void); // phys under /sys/class/ieee80211
int is_mac80211(const char *name); // /sys/class/net/<name>/phy80211 exists
// The first of wlan0..wlan2 (net mode not "disabled") whose "<if>_mode" is a
// station mode ("sta", "wdssta", "wdssta_mtik") or a client-bridge mode
// ("wet", "apstawet"); nullptr when none. From the settings only.
const char *getSTA(void);
const char *getWET(void);
const char *get_wdev(void); // the default wireless device, "wlan0"
// Associated peers of a wireless interface (nl80211 station dump); -1 when
// it is no nl80211 interface.
int getassoclist(const char *ifname);
// Selector 1: signal of the (first) associated peer in dBm; 2: noise floor
// of the channel in use in dBm; 0 when unknown.
int getwifiinfo(const char *ifname, int selector);

// Board code: the setting `router_brand_override` (a positive number) wins;
// then the setting `router_brand`; then the device tree's compatible
// string (or cpuinfo "machine") looked up in the table of board.cpp; else
// ROUTER_BOARD_GENERIC.
enum { ROUTER_BOARD_GENERIC = 0 };
int getRouterBrand(void);
// `time_zone` (a POSIX TZ rule, or a zone name whose rule is taken from
// /usr/share/zoneinfo) into /tmp/TZ and this process's TZ; "UTC0" when
// unusable. 0 or -1.
int update_timezone(void);
// A daemon's configuration path: always "/tmp/<base name of file>" (each
// start writes it afresh); no other path is substituted.
const char *getdefaultconfig(const char *service, std::string &buf, const char *file);
// A configuration change is being applied: ACTION_FILE holds the pid of the
// process applying it (set_action writes ours, clear_action removes it
// unless another live process holds it). A dead holder counts as none.
// Event hooks drop their events while check_action() is nonzero.
#define ACTION_FILE "/tmp/.action"
int check_action(void);
int set_action(void);
int clear_action(void);

// ---- Small helpers ---------------------------------------------------------------
// IPv4 address of a host name (getaddrinfo) into buf; "0.0.0.0" when none.
const char *getIPFromName(const char *name, std::string &buf);
// Host name `wan_hostname` (else `router_name`) and domain `wan_domain`
// (else `wan_get_domain`) into the kernel; invalid names are skipped.
int set_host_domain_name(void);
// Base MAC: `et0macaddr_safe`, `et0macaddr`, else eth0's; nullptr if none.
const char *getSystemMac(std::string &buf);
// Add or subtract 1 from a MAC text in place (the low three bytes count,
// with carry); -1 and unchanged when it is no MAC.
int MAC_ADD(std::string &mac);
int MAC_SUB(std::string &mac);
// WAN connection index (only 0, the main one) is up: its face exists and is
// up, and for a PPP face /tmp/ppp/link exists, otherwise it has an address.
int check_wan_link(int index);
// "a.b.c.d" and "e" give "a.b.c.e"; the first address when that is invalid.
std::string get_complete_ip(const char *from, const char *to);
// The text after marker up to the next '$' (item markers are "$NAME:"), or
// def when the marker is absent.
const char *find_match_pattern(std::string &buf, const char *text, const char *marker, const char *def);
int get_single_ip(const char *addr, int index); // octet 0..3, -1 if none
unsigned long getmemfree(void);  // bytes
unsigned long getmemtotal(void); // bytes
int strhas(const char *list, const char *word); // word in a blank list
void strspcattach(std::string &list, const char *word); // append with a blank

// ---- Digests ---------------------------------------------------------------------
// MD5 (RFC 1321), for identities derived from a text; begin, hash any
// number of pieces, end.
struct yl_md5_ctx {
    uint32_t h[4];
    uint64_t bytes;
    unsigned char buf[64];
};
void yl_md5_begin(yl_md5_ctx *ctx);
void yl_md5_hash(const void *data, size_t len, yl_md5_ctx *ctx);
void yl_md5_end(unsigned char digest[16], yl_md5_ctx *ctx);

// ---- Crash reports ---------------------------------------------------------------
// airbag_init at entry: a fatal signal (SEGV, BUS, ILL, FPE, ABRT, SYS,
// TRAP) then logs "crashed with signal N at address 0x..., step: <text>"
// and one "backtrace #k: ..." line per frame (daemon.crit, tag: base name
// of argv[0]) and the process dies of the signal.
void airbag_init(int argc, char **argv, char **envp);
void airbag_setpostinfo(const char *text); // the step in progress

// ---- Lamps and pins ----------------------------------------------------------------
// Lamp numbers. Each maps to /sys/class/leds/<name> by the board's lamp
// table (leds.cpp); boards without a table use the names power, diag, wan,
// bridge, wlan0, wlan1, wlan2, sec, sec0, sec1. A lamp the board lacks is
// skipped (-1, nothing written).
enum {
    LED_POWER = 0,
    LED_DIAG = 1,
    LED_CONNECTED = 4, // WAN up
    LED_BRIDGE = 6,    // client bridge
    LED_WLAN0 = 11,
    LED_WLAN1 = 12,
    LED_WLAN2 = 13,
    LED_SEC = 29,
    LED_SEC0 = 30, // encryption on radio 0
    LED_SEC1 = 31, // encryption on radio 1
};
enum { LED_ON = 0, LED_OFF = 1 };
int led_control(int lamp, int action); // action 0 lights, 1 puts out
// /sys/class/gpio/gpioN (exported when missing): level 0/1, -1 on failure.
int get_gpio(int pin);
int set_gpio(int pin, int value); // makes the pin an output

// ---- Passwords ------------------------------------------------------------------------
// crypt(3) hash for the router's logins: SHA-512 crypt ("$6$") with a random
// salt from /dev/urandom; "" when no hash can be made (never the plain text).
std::string zencrypt(const char *text);
// Nonzero when text matches a stored crypt hash ("$6$", and older "$1$").
int zcheck(const char *text, const char *hash);
// Nonzero for a text of crypt(3)'s "$id$salt$hash" form (which never holds
// ':' or a line break); 0 for anything else, the empty text included.
int is_crypt_hash(const char *text);
