// Packet filter: the IPv4 rule buffer, its emitters, the firewall context and
// the table builders. The whole rule set is built as one text in memory,
// written to /tmp/.ipt and loaded with a single iptables-restore.
#pragma once
#include <string>
#include <vector>

#define FWFMT(a, b) __attribute__((format(printf, a, b)))

// ---- Rule buffer -------------------------------------------------------------
// Side effects a build needs besides its rules (module loads, kernel values,
// address aliases, raw-table commands). The text builders only record them,
// so the rule text can be produced without touching the running system;
// start_firewall carries them out in order before it loads the rules.
enum fw_action_kind {
    FWA_EXEC,      // args: argument vector
    FWA_INSMOD,    // args[0]: space-separated module list
    FWA_PROCNET,   // args[0]: path below /proc/sys/net/, args[1]: value
    FWA_IFCONFIG,  // args[0]: interface, args[1]/[2]: address, netmask (optional)
    FWA_VPNMODULES, // start_vpn_modules
    FWA_NOTRACK,    // raw_notrack_all
    FWA_TRACK       // raw_notrack_clear
};
struct fw_action {
    fw_action_kind kind;
    std::vector<std::string> args;
};

struct fw_alias {
    std::string name, addr; // "vlan2:0", "198.51.100.7"
};
struct fw_buffer {
    std::string text;          // the rule buffer (what /tmp/.ipt receives)
    std::vector<fw_alias> aliases; // one-to-one NAT addresses this build wants
    std::string deferred;      // deferred filter rules, written by the filter pass
    bool deferred_open = false;
    std::vector<fw_action> actions;
    // What the access-restriction pass wants in /tmp/.rule and in the
    // scheduler table; written only once the rules are loaded, so the state
    // files never describe a rule set that is not in force.
    bool schedule_made = false;
    std::string rule_state, crontab;
};
extern fw_buffer fwbuf;
void fw_buffer_reset(void);
void fw_action_add(fw_action_kind kind, std::vector<std::string> args);
// Carry out (and forget) the recorded side effects.
void fw_actions_run(void);

void ipt_line(const char *fmt, ...) FWFMT(1, 2);
void ipt_prerouting(const char *fmt, ...) FWFMT(1, 2);
void ipt_postrouting(const char *fmt, ...) FWFMT(1, 2);
void ipt_forward(const char *fmt, ...) FWFMT(1, 2);
void ipt_input(const char *fmt, ...) FWFMT(1, 2);
void ipt_security(const char *fmt, ...) FWFMT(1, 2);
void ipt_upnp(const char *fmt, ...) FWFMT(1, 2);
void ipt_append(const char *fmt, ...) FWFMT(1, 2);
void ipt_ttl_postrouting(const char *ifname);
void deferred_filter_add(const char *text);
void deferred_filter_addf(const char *fmt, ...) FWFMT(1, 2);

extern const char *const ipt_mangle_header;
extern const char *const ipt_nat_header;
extern const char *const ipt_filter_header;

// Firewall lock: an flock on /tmp/.fw_lock, so a holder that dies releases it
// at once. Returns 0 when taken, -1 when it could not be (the caller goes on).
int firewall_lock(void);
// The same, waiting up to seconds for a live holder and never taking the
// lock over: -1 when it stays held (the caller must not go on).
int firewall_lock_wait(int seconds);
// Removes /tmp/.fw_lock and releases the lock.
void firewall_unlock(void);
// Schedule state in /tmp/.rule (flags of access rules 1..20).
int rule_state_set(int value, int n);

// ---- Extensions --------------------------------------------------------------
// Which iptables matches and targets the running kernel and iptables offer.
struct fw_extensions {
    bool v6 = false;         // ip6tables: ip6_tables_* and libip6t_* as well
    std::string kernel;      // " NAME NAME ... " from /proc/net/ip_tables_{targets,matches}
    std::string moddir;      // /lib/modules/<release>, empty when absent
    std::string xtdir;       // the iptables extension library directory, empty when unknown
    std::string moddep;      // modules.dep and modules.alias text
    std::vector<std::string> missing_seen;
};
void fw_extensions_probe(fw_extensions &ext);
void fw_extensions_probe6(fw_extensions &ext);
int fw_extension_available(fw_extensions &ext, const char *name);
// Drop every rule line that needs an extension that is not available; log
// one line per missing extension. Returns the filtered text.
std::string fw_filter_unsupported(const std::string &text, fw_extensions &ext);

// Ranges the kernel takes: xt_recent keeps at most 255 hits per address,
// xt_limit at most 10000 per second.
#define FW_RECENT_MAXHIT 255
#define FW_LIMIT_MAXRATE 10000

// ---- Reading settings (over the typed getters of settings.h) ------------------
// A single setting that must be a port / a word / an interface name / an
// address: its text, or nullptr when it is unset, and (with one log line
// naming the setting) when it is malformed.
const char *fw_get_port(const char *key);
const char *fw_get_word(const char *key);
const char *fw_get_ifname(const char *key);
const char *fw_get_addr(const char *key);
// A number in min..max; def when unset or (logged) out of range.
int fw_get_num(const char *key, long min, long max, long def);
// A kernel value from its setting (stored with def when missing): a
// decimal number, else def with the one log line.
const char *fw_sysctl_value(const char *key, const char *def);
// An interface name that is also one word of a rule.
int fw_valid_ifname(const char *s);
int fw_is_proto(const char *s); // tcp, udp or both
// One log line per bad setting (entry null) or skipped entry, per build.
void fw_log_bad(const char *key, const char *entry_or_null);
void fw_log_bad_reset(void);

// ---- Firewall context (computed once per build) ------------------------------------
struct fw_context {
    std::string wanif;    // WAN interface (W)
    std::string wanaddr;  // WAN address (A)
    std::string face;     // the WAN face as read again for interface loops
    std::string lanif;    // lan_ifname (L)
    std::string lanaddr;  // LAN address ("" when malformed)
    std::string lanmask;  // LAN netmask, dotted
    int lanbits = 24;
    std::string lanprefix; // "a.b.c." or "xxx.xxx.xxx."
    std::string iflist;
    // Every interface on the WAN side: the face, the interface carrying it
    // (the physical port of PPPoE, PPTP and L2TP), the station interface.
    std::vector<std::string> wanside;
    bool wan_active = false;
    bool gateway = true;
    bool dmz = false;
    bool remote_web = false;
    bool remote_ssh = false;
    bool remote_telnet = false;
    int webfilter = 0;
    int web_lanport = 80;
    int log_level = 0;
};
extern std::string log_drop, log_accept, log_reject, log_tcpreject;
void fw_context_fill(fw_context &c);
void fw_set_targets(int log_level);
int fw_log_level(void);

// The whole rule text for a context; records the side effects in fwbuf.
void firewall_build_rules(const fw_context &c);
void mangle_table_rules(const fw_context &c);
void nat_table_rules(const fw_context &c);

int is_routed_if(const char *name);
int fw_is_wanside(const fw_context &c, const std::string &name);
// The filter that stands when no built rule set can be loaded: the LAN and
// the loopback reach the router and the Internet, everything else of INPUT
// and FORWARD is dropped.
std::string closed_filter_rules(const char *lanif);
int raw_notrack_all(void);
int raw_notrack_clear(void);
int clear_forward_ip_aliases(const char *wanif);

// ---- Filter table -----------------------------------------------------------------
void filter_table_rules(const fw_context &c);
void forward_chain_rules(const fw_context &c);
void extra_bridge_rules(const fw_context &c, const char *chain, int forward);

// ---- NAT table ----------------------------------------------------------------------
void nat_prerouting_rules(const fw_context &c);
void nat_postrouting_rules(const fw_context &c);
void dns_redirect_rules(const fw_context &c, const char *skip);
void forward_ip_rules(const fw_context &c, int postrouting);
void port_forward_rule(const fw_context &c, const char *proto, const char *src, const char *ext_port,
                       const char *int_addr, const char *int_port, int disabled);
void port_trigger_rules(const char *list);
// Smallest CIDR cover of an inclusive range, "a.b.c.d/n " each; empty when
// the addresses do not parse or first > last.
void range_to_cidr(const char *first, const char *last, std::string &out);

// ---- Access restrictions and schedules --------------------------------------------
// The access-restriction pass at the end of FORWARD: grp_N/advgrp_N, the
// links of lan2wan, and (in fwbuf) the schedule state and scheduler table.
void access_rules_pass(const char *lan_prefix);
void access_ip_rules(const char *prefix, int n, const std::vector<std::string> &ifs, const char *target);
void access_service_rules(int n);
// Where the scheduler looks for the table (Debian's cron, /etc/cron.d).
#define ACCESS_CRON_DIR "/tmp/cron.d"
#define ACCESS_CRON_FILE ACCESS_CRON_DIR "/access_schedule"

// The clock of the schedules: day of the week (0 Sunday) and hour*100+minute.
struct acl_clock {
    int wday, hhmm;
};
// Local time, or the instant a test set (wday < 0 clears it).
acl_clock access_clock(void);
void access_clock_set(int wday, int hhmm);

// A schedule "h:m h:m days". Windows are [start, end): one whose end is not
// after its start runs across midnight and ends on the next day; start
// equal to end is the whole of each listed day.
enum { ACL_NONE = 0, ACL_ALWAYS = 1, ACL_SCHEDULED = 2 };
struct acl_schedule {
    int kind = ACL_NONE; // ACL_NONE also for a malformed schedule
    int start = 0, end = 0; // hour*100+minute
    unsigned days = 0;      // bit d: day d
};
// 0 and mask of a days list ("1-5", "0,6", "3"), -1 when malformed.
int parse_days(const char *days, unsigned *mask);
// The days of a mask as a cron day-of-week field ("1-5", "0,6").
std::string days_text(unsigned mask);
int day_in_list(const char *days, int wday);
// 0 and the schedule; -1 (kind ACL_NONE) when text is neither empty nor
// a valid schedule.
int parse_schedule(const char *text, acl_schedule *out);
int time_in_window(int sh, int sm, int eh, int em, int hhmm);
int schedule_active(const acl_schedule &s, const acl_clock &now);
// ACL_NONE, ACL_ALWAYS, or ACL_SCHEDULED when the window is open now.
int rule_time_state(int n);
// The two scheduler lines of rule n (empty for other kinds).
std::string schedule_cron_lines(const acl_schedule &s, int n);
// Run-time link (add 1) or unlink of rule n under the firewall lock;
// exactly one jump to grp_n stays when linked. 0, or -1 when refused.
int access_rule_link(int add, int n);
// Writes /tmp/.rule and the scheduler table of the build that just loaded.
void access_write_state(void);

// ---- IPv6 packet filter ---------------------------------------------------------------
// The ip6tables-restore text of the filter table for the current settings.
std::string firewall6_rules(const fw_context &c);
// The IPv6 filter that stands when the built one cannot be loaded.
std::string closed_filter6_rules(const char *lanif);
// Applies the IPv6 filter after the IPv4 rules are loaded (the build's
// context, or one of its own).
void firewall6_apply(const fw_context &c);
void start_firewall6(void);
// The closed IPv6 filter (as closed_filter6_rules) when no IPv6 rule set
// was loaded since boot: the stack may come up before the first build.
void firewall6_close_unbuilt(const char *lanif);
// The closed IPv4 filter when no rule set was loaded since boot: the boot
// brings the WAN port and the services up before the WAN start builds the
// first rule set. That first build then loads it no second time.
void firewall_close_unbuilt(void);
// Runs a restore program (iptables-restore, ip6tables-restore) on text
// held in memory; err gets what it printed. Its exit status, -1 when it
// could not run.
int fw_restore(const char *prog, const std::string &text, std::string &err);
