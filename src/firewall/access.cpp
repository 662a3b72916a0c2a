// Access restrictions: up to 20 rules, each a client selector chain grp_N
// and a service chain advgrp_N, in force while lan2wan jumps to grp_N.
// The build writes the chains and links what is in force now; the
// scheduler links and unlinks scheduled rules later through "filter", and
// "filtersync" repairs the links against the clock.
#include "firewall.h"
#include "nvram.h"
#include "qos.h"
#include "service.h"
#include "settings.h"
#include "utils.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// One "0," or "1," per rule, rule 1 first, telling whether lan2wan jumps to that rule's chain. A
// build writes it and filtersync compares it with the clock.
#define RULE_STATE "/tmp/.rule"
#define CRONTAB "/tmp/crontab"
// This exact text closes each piece in the service and web settings and in the service catalogue;
// web_rules also puts it after each piece it hands to the webstr match.
#define SEP "<&nbsp;>"

// ---- Clock ----------------------------------------------------------------------------

static acl_clock test_clock = {-1, 0};

// A weekday of 0 or more replaces the system clock in every later access_clock call. A negative
// weekday goes back to real time.
void access_clock_set(int wday, int hhmm)
{
    test_clock = acl_clock{wday, hhmm};
}

// The time is local and packed as hour * 100 + minute, so 14:05 is 1405. Such values can be
// compared with each other, but their difference is not a number of minutes.
acl_clock access_clock(void)
{
    if (test_clock.wday >= 0)
        return test_clock;
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    return acl_clock{tm.tm_wday, tm.tm_hour * 100 + tm.tm_min};
}

// ---- Schedules ----------------------------------------------------------------------------

int parse_days(const char *days, unsigned *mask)
{
    // The list holds days 0 (Sunday) to 6 and ranges of them, separated by commas: "1-3,5" sets
    // bits 1, 2, 3 and 5, which is 0x2e. An absent or empty list is an error, not an empty set.
    if (!days || !*days)
        return -1;
    unsigned m = 0;
    std::string s(days);
    size_t pos = 0;
    while (true) {
        size_t comma = s.find(',', pos);
        std::string tok = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t dash = tok.find('-');
        uint64_t a, b;
        if (dash == std::string::npos) {
            if (parse_uint(tok.c_str(), 0, 6, &a) < 0)
                return -1;
            b = a;
        } else if (parse_uint(tok.substr(0, dash).c_str(), 0, 6, &a) < 0 ||
                   parse_uint(tok.substr(dash + 1).c_str(), 0, 6, &b) < 0) {
            return -1;
        }
        // a range whose first day is after its last selects nothing
        for (uint64_t d = a; d <= b; d++)
            m |= 1u << d;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    // The caller's mask changes only once the whole list has parsed. A null mask just checks the
    // text.
    if (mask)
        *mask = m;
    return 0;
}

// The reverse of parse_days, with neighbouring days joined: 0x2e becomes "1-3,5". Runs do not wrap
// round the week, so Saturday and Sunday come out as "0,6". An empty mask gives empty text, which
// cannot stand as a cron field, so callers test the mask first.
std::string days_text(unsigned mask)
{
    std::string out;
    for (int d = 0; d < 7; d++) {
        if (!(mask & (1u << d)))
            continue;
        int e = d;
        while (e < 6 && (mask & (1u << (e + 1))))
            e++;
        if (!out.empty())
            out += ',';
        if (e == d)
            strcatf(out, "%d", d);
        else
            strcatf(out, "%d-%d", d, e);
        // The loop's own increment then moves past the end of the run just written, so no day is
        // written twice.
        d = e;
    }
    return out;
}

int day_in_list(const char *days, int wday)
{
    unsigned m;
    // A malformed list matches no day. The range of wday is tested before it is used as a shift
    // count.
    return parse_days(days, &m) == 0 && wday >= 0 && wday < 7 && (m & (1u << wday));
}

static int parse_hm(const std::string &t, int *hhmm)
{
    // Gives the same packed form as access_clock, so "7:05" becomes 705. Hours stop at 23, so
    // "24:00" is refused.
    size_t colon = t.find(':');
    uint64_t h, m;
    if (colon == std::string::npos || parse_uint(t.substr(0, colon).c_str(), 0, 23, &h) < 0 ||
        parse_uint(t.substr(colon + 1).c_str(), 0, 59, &m) < 0)
        return -1;
    *hhmm = int(h * 100 + m);
    return 0;
}

// The text is "start end days": "22:00 6:00 1-5" gives start 2200, end 600 and the days 0x3e.
// Empty text succeeds and leaves the default schedule. The result is reset first and filled in
// only on success, so a caller never sees half of a malformed schedule.
int parse_schedule(const char *text, acl_schedule *out)
{
    acl_schedule s;
    if (out)
        *out = s;
    if (!text || !*text)
        return 0;
    // Both spellings mean no time limit. Taken as ordinary windows they would behave otherwise:
    // the end minute is excluded, so the rule would lapse at 23:59, and "0-0" would select Sunday
    // alone.
    if (!strcmp(text, "0:0 23:59 0-0") || !strcmp(text, "0:0 23:59 0-6")) {
        s.kind = ACL_ALWAYS;
        if (out)
            *out = s;
        return 0;
    }
    std::string t(text);
    size_t a = t.find(' ');
    // Exactly two blanks must split the text into three fields. When the first blank is missing, b
    // takes over its npos, so one test covers both cases.
    size_t b = a == std::string::npos ? a : t.find(' ', a + 1);
    if (b == std::string::npos || t.find(' ', b + 1) != std::string::npos)
        return -1;
    if (parse_hm(t.substr(0, a), &s.start) < 0 || parse_hm(t.substr(a + 1, b - a - 1), &s.end) < 0 ||
        parse_days(t.substr(b + 1).c_str(), &s.days) < 0)
        return -1;
    s.kind = ACL_SCHEDULED;
    if (out)
        *out = s;
    return 0;
}

int time_in_window(int sh, int sm, int eh, int em, int hhmm)
{
    int start = sh * 100 + sm, end = eh * 100 + em;
    // The end minute is outside the window: from 8:00 to 17:00, 1659 is in and 1700 is out.
    if (start < end)
        return start <= hhmm && hhmm < end;
    return 1; // across midnight or the whole day: the day decides (schedule_active)
}

// The selected days are those on which a window begins. For 22:00 to 6:00 on Monday only, Tuesday
// 05:30 is active: Tuesday's bit is clear, but Monday's is set and 530 is below 600. Monday 05:30
// is not, since that night would belong to Sunday.
int schedule_active(const acl_schedule &s, const acl_clock &now)
{
    if (s.kind == ACL_ALWAYS)
        return 1;
    if (s.kind != ACL_SCHEDULED || now.wday < 0 || now.wday > 6)
        return 0;
    bool today = s.days & (1u << now.wday);
    // Adding 6 modulo 7 steps back one day without going negative, so Sunday (0) gives Saturday
    // (6).
    bool yesterday = s.days & (1u << ((now.wday + 6) % 7));
    if (s.start < s.end)
        return today && s.start <= now.hhmm && now.hhmm < s.end;
    if (s.start > s.end) // the part after midnight belongs to the day before
        return (today && now.hhmm >= s.start) || (yesterday && now.hhmm < s.end);
    // Equal start and end times stand for whole days, so the weekday alone decides.
    return today;
}

// ACL_SCHEDULED here means a scheduled rule that is inside its window now. A malformed schedule,
// no schedule and a closed window all come back as ACL_NONE, so a caller cannot tell these apart.
int rule_time_state(int n)
{
    acl_schedule s;
    if (parse_schedule(nvram_nget("filter_tod%d", n), &s) < 0 || s.kind == ACL_NONE)
        return ACL_NONE;
    if (s.kind == ACL_ALWAYS)
        return ACL_ALWAYS;
    return schedule_active(s, access_clock()) ? ACL_SCHEDULED : ACL_NONE;
}

static unsigned next_days(unsigned m)
{
    // Rotates the seven day bits by one: Saturday's bit 6 comes round to Sunday's bit 0, so 0x40
    // becomes 0x01. The mask drops the bit shifted out of the week.
    return ((m << 1) | (m >> 6)) & 0x7f;
}

// Writes one line that links the rule when a window opens and one that unlinks it when it closes.
// For rule 3, 22:00 to 6:00 on days 1-5, the add line runs at 22:00 on 1-5 and the del line at
// 6:00 on 2-6. Times come from the packed form, so 2230 splits into hour 22 and minute 30.
std::string schedule_cron_lines(const acl_schedule &s, int n)
{
    std::string out;
    if (s.kind != ACL_SCHEDULED || !s.days)
        return out;
    int sh = s.start / 100, sm = s.start % 100, eh = s.end / 100, em = s.end % 100;
    unsigned add = s.days, del = s.days;
    if (s.start > s.end) {
        del = next_days(s.days); // the window ends on the day after it began
    } else if (s.start == s.end) {
        // whole days: linked at midnight, unlinked at the first midnight
        // that starts a day off (never in the minute another day begins)
        sh = sm = eh = em = 0;
        // With Monday and Tuesday selected (0x06) the following days are 0x0c; taking out the
        // selected ones leaves 0x08, so the only unlink is at midnight on Wednesday.
        del = next_days(s.days) & ~s.days;
    }
    strcatf(out, "%02d %2d * * %s root /sbin/filter add %d\n", sm, sh, days_text(add).c_str(), n);
    // Seven whole days leave no day to unlink on. The line is then left out, because its day field
    // would be empty.
    if (del)
        strcatf(out, "%02d %2d * * %s root /sbin/filter del %d\n", em, eh, days_text(del).c_str(), n);
    return out;
}

// ---- Build-time pass --------------------------------------------------------------------

static std::vector<std::string> split_sep(const std::string &text, const char *sep, bool *unterminated)
{
    // Text after the last separator is still returned as a piece, with *unterminated set. Text
    // that ends in a separator gives no empty last piece, but two separators in a row do give an
    // empty one, which callers have to expect.
    std::vector<std::string> out;
    size_t pos = 0, len = strlen(sep);
    if (unterminated)
        *unterminated = false;
    while (pos < text.size()) {
        size_t e = text.find(sep, pos);
        if (e == std::string::npos) {
            out.push_back(text.substr(pos));
            if (unterminated)
                *unterminated = true;
            break;
        }
        out.push_back(text.substr(pos, e - pos));
        pos = e + len;
    }
    return out;
}

// The interfaces of "$IF:" that are valid names; *bad when some were not.
static std::vector<std::string> rule_interfaces(const char *list, int n, bool *bad)
{
    // An empty result has two meanings. With *bad clear the rule holds on any interface; with *bad
    // set, no named interface was usable. The caller must look at both before it writes selectors.
    std::vector<std::string> out;
    *bad = false;
    if (!*list || !strcmp(list, "Any"))
        return out;
    std::string w;
    foreach (w, list, next) {
        if (w.size() <= 31 && fw_valid_ifname(w.c_str())) {
            out.push_back(w);
        } else {
            char key[24];
            snprintf(key, sizeof(key), "filter_rule%d", n);
            fw_log_bad(key, w.c_str());
            *bad = true;
        }
    }
    return out;
}

// One selector of grp_N per interface (or once without any).
static void grp_rule(int n, const std::vector<std::string> &ifs, const std::string &match, const char *target)
{
    // Without an interface the selector carries no -i option and so matches traffic from all of
    // them.
    if (ifs.empty()) {
        ipt_append("grp_%d %s -j %s", n, match.c_str(), target);
        return;
    }
    for (const std::string &i : ifs)
        ipt_append("grp_%d -i %s %s -j %s", n, i.c_str(), match.c_str(), target);
}

static std::string ntoa(const struct in_addr &a)
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof(buf));
    return buf;
}

// A host number that completes the LAN prefix, or a whole address.
static int ip_item(const char *prefix, const std::string &item, struct in_addr *out)
{
    // The host number is appended straight to the prefix, so the prefix has to end in its dot:
    // "192.168.1." and "50" make 192.168.1.50. Anything with a dot is taken as a whole address and
    // ignores the prefix.
    if (item.find('.') != std::string::npos)
        return parse_ipv4(item.c_str(), out);
    uint64_t host;
    if (parse_uint(item.c_str(), 0, 255, &host) < 0)
        return -1;
    std::string full = std::string(prefix) + std::to_string(host);
    return parse_ipv4(full.c_str(), out);
}

// An item is a host number, an address, or a range of two of the same kind. Each is first turned
// into a list of addresses or prefixes and only then written, so a bad item is logged and leaves
// no partial selectors, while the items after it still count.
void access_ip_rules(const char *prefix, int n, const std::vector<std::string> &ifs, const char *target)
{
    char key[24];
    snprintf(key, sizeof(key), "filter_ip_grp%d", n);
    std::string item;
    foreach (item, nvram_safe_get(key), next) {
        std::vector<std::string> addrs;
        size_t dash = item.find('-');
        bool ok = item.size() <= 255;
        if (ok && dash != std::string::npos) {
            std::string a = item.substr(0, dash), b = item.substr(dash + 1);
            // A zero range is an unused entry: it is passed over without a log line.
            if ((a == "0" && b == "0") || (a == "0.0.0.0" && b == "0.0.0.0"))
                continue;
            struct in_addr ia, ib;
            bool hosts = a.find('.') == std::string::npos || b.find('.') == std::string::npos;
            if (hosts && (a.find('.') != std::string::npos || b.find('.') != std::string::npos))
                ok = false; // one host number and one address: no range of either kind
            // The addresses are compared in host byte order, because in network order a
            // little-endian machine would weigh the last octet most.
            ok = ok && ip_item(prefix, a, &ia) == 0 && ip_item(prefix, b, &ib) == 0 &&
                 ntohl(ia.s_addr) <= ntohl(ib.s_addr);
            if (ok) {
                std::string list, w;
                range_to_cidr(ntoa(ia).c_str(), ntoa(ib).c_str(), list);
                foreach (w, list.c_str(), next2)
                    addrs.push_back(w);
                ok = !addrs.empty();
            }
        } else if (ok) {
            struct in_addr ia;
            uint64_t host;
            bool number = item.find('.') == std::string::npos;
            // A lone host number starts at 1, whereas a range may begin at host 0. A dotted
            // address skips this limit and is judged by ip_item alone.
            ok = (!number || (parse_uint(item.c_str(), 1, 255, &host) == 0)) && ip_item(prefix, item, &ia) == 0;
            if (ok)
                addrs.push_back(ntoa(ia));
        }
        if (!ok) {
            fw_log_bad(key, item.c_str());
            continue;
        }
        // Each address is matched as source and as destination, so the rule catches packets in
        // either direction.
        for (const std::string &a : addrs) {
            grp_rule(n, ifs, "-s " + a, target);
            grp_rule(n, ifs, "-d " + a, target);
        }
    }
}

static void mac_rules(int n, const std::vector<std::string> &ifs, const char *target)
{
    char key[24];
    snprintf(key, sizeof(key), "filter_mac_grp%d", n);
    const char *list = nvram_safe_get(key);
    if (!*list)
        return;
    // The match modules are queued only when the list has something in it, so a build without MAC
    // selectors does not ask for them.
    fw_action_add(FWA_INSMOD, {"ipt_mac xt_mac"});
    std::string w;
    foreach (w, list, next) {
        unsigned char m[6];
        if (w.size() > 254 || parse_mac(w.c_str(), m) < 0) {
            fw_log_bad(key, w.c_str());
            continue;
        }
        char mac[18];
        // The address is written again from its parsed bytes, so the rule line has one form and
        // carries none of the setting's own text.
        snprintf(mac, sizeof(mac), "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
        // The mac match sees the sender of a frame only; a destination
        // option would make the loader refuse the whole table.
        grp_rule(n, ifs, std::string("-m mac --mac-source ") + mac, target);
    }
}

static void port_rules(int n, const std::vector<std::string> &ifs, const char *target)
{
    // The order of these words matters: the code below compares the parsed choice with their
    // positions, 0 for tcp, 1 for udp, 2 for both and 3 for disable.
    static const char *const protos[] = {"tcp", "udp", "both", "disable", nullptr};
    static const entry_field fields[] = {{FT_CHOICE, 0, 0, false, protos}, {FT_PORT}, {FT_PORT}};
    char key[24];
    snprintf(key, sizeof(key), "filter_dport_grp%d", n);
    std::string entry;
    foreach (entry, nvram_safe_get(key), next) {
        std::vector<entry_value> v;
        // A range whose first port is above its last is refused here like any malformed entry.
        if (entry.size() > 254 || parse_entry(entry.c_str(), "><:,", fields, 3, v) < 0 || v[1].num > v[2].num) {
            fw_log_bad(key, entry.c_str());
            continue;
        }
        // A disabled entry is well formed, so it is passed over without being logged.
        if (v[0].num == 3)
            continue;
        char ports[16];
        snprintf(ports, sizeof(ports), "%d:%d", int(v[1].num), int(v[2].num));
        if (v[0].num == 0 || v[0].num == 2)
            grp_rule(n, ifs, std::string("-p tcp --dport ") + ports, target);
        if (v[0].num == 1 || v[0].num == 2)
            grp_rule(n, ifs, std::string("-p udp --dport ") + ports, target);
    }
}

// Works in two passes over the rules. The first decides which chains lan2wan jumps to now and
// collects the flags and the scheduler table; the second fills the chains. A scheduled rule
// outside its window still gets its chains, so that the scheduler later only has to add or remove
// the jump.
void access_rules_pass(const char *lan_prefix)
{
    // The clock is read once, so all rules of a build are judged at the same moment even if a
    // minute passes meanwhile.
    acl_clock now = access_clock();
    std::string state, cron;
    for (int n = 1; n <= 20; n++) {
        int linked = 0;
        if (*nvram_nget("filter_rule%d", n)) {
            acl_schedule s;
            char key[24];
            snprintf(key, sizeof(key), "filter_tod%d", n);
            if (parse_schedule(nvram_safe_get(key), &s) < 0) {
                fw_log_bad(key, nullptr); // neither linked nor scheduled
            } else {
                if (s.kind == ACL_SCHEDULED)
                    cron += schedule_cron_lines(s, n);
                if (s.kind != ACL_SCHEDULED || schedule_active(s, now)) {
                    // Jumps are appended in rule order, the same order link_locked keeps when it
                    // adds one later.
                    ipt_append("lan2wan -j grp_%d", n);
                    linked = 1;
                }
            }
        }
        // one flag per rule: the jump is in lan2wan
        strcatf(state, "%d,", linked);
    }
    // The results wait in fwbuf until access_write_state stores them. This flag tells it that the
    // pass has run, since an empty table is also a valid result.
    fwbuf.schedule_made = true;
    fwbuf.rule_state = state;
    fwbuf.crontab = cron;

    // Both switches are cleared before the second pass, because service_rule sets them to "1" for
    // the services it meets. Clearing them later would lose that; not clearing them would keep the
    // choice of an earlier build.
    nvram_set("dnsmasq_ms_telemetry", "0");
    nvram_set("dnsmasq_ubnt_telemetry", "0");
    for (int n = 1; n <= 20; n++) {
        const char *rule = nvram_nget("filter_rule%d", n);
        if (!*rule)
            continue;
        std::string b1, b2;
        std::string ifl = find_match_pattern(b1, rule, "$IF:", "");
        std::string stat = find_match_pattern(b2, rule, "$STAT:", "");
        if (stat.empty())
            continue;
        char target[24];
        // State "1" sends what the selectors match straight to the drop target, and state "2"
        // sends it to the rule's service chain for a closer look. A rule in another state gets no
        // selectors.
        if (stat == "1")
            snprintf(target, sizeof(target), "%s", log_drop.c_str());
        else if (stat == "2")
            snprintf(target, sizeof(target), "advgrp_%d", n);
        else
            continue;
        bool bad;
        std::vector<std::string> ifs = rule_interfaces(ifl.c_str(), n, &bad);
        if (bad && ifs.empty())
            continue; // never widen a rule to every interface
        mac_rules(n, ifs, target);
        access_ip_rules(lan_prefix, n, ifs, target);
        port_rules(n, ifs, target);
        access_service_rules(n);
    }
}

// ---- Services of advgrp_N ---------------------------------------------------------------

// Telemetry destinations blocked with the services of the same name, on top
// of the names the DNS server refuses. Only addresses known to belong to
// the vendor's telemetry; the DNS block does the rest.
struct net4 {
    // Four octets and a prefix length. A row with a length of 0 is a placeholder that keeps a
    // table from being empty, and telemetry_rules passes over it.
    unsigned char a, b, c, d, bits;
};
static const net4 windows_telemetry[] = {
    {2, 22, 61, 43, 32},      {2, 22, 61, 66, 32},      {13, 68, 31, 193, 32},  {13, 66, 56, 243, 32},
    {64, 4, 54, 254, 32},     {65, 39, 117, 230, 32},   {65, 52, 108, 33, 32},  {65, 55, 108, 23, 32},
    {134, 170, 30, 202, 32},  {137, 116, 81, 24, 32},   {157, 56, 106, 189, 32}, {184, 86, 53, 99, 32},
    {204, 79, 197, 200, 32},  {23, 218, 212, 69, 32},   {65, 55, 252, 0, 24},   {111, 221, 29, 177, 32},
};
static const net4 ad_telemetry[] = {
    {0, 0, 0, 0, 0}, // none known by address; the DNS block covers them
};
static const net4 ubnt_telemetry[] = {
    {0, 0, 0, 0, 0}, // none known by address; the DNS block covers them
};

static void telemetry_rules(int n, const net4 *t, size_t count, bool single)
{
    for (size_t i = 0; i < count; i++) {
        if (!t[i].bits)
            continue;
        if (single)
            ipt_append("advgrp_%d -d %d.%d.%d.%d -j %s", n, t[i].a, t[i].b, t[i].c, t[i].d, log_reject.c_str());
        else
            ipt_append("advgrp_%d -d %d.%d.%d.%d/%d -j %s", n, t[i].a, t[i].b, t[i].c, t[i].d, t[i].bits,
                       log_reject.c_str());
    }
}

struct catalogue_def {
    std::string name, proto, port;
};

// "$NAME:003:ftp" and the like: three digits of length, a colon, the value.
static bool item(const std::string &def, const char *marker, std::string &out)
{
    // For "$NAME:003:ftp" p ends up at "003", the colon is at p + 3 and the value is the 3 bytes
    // from p + 4. As the length is given, the value may itself contain colons or dollar signs.
    size_t p = def.find(marker);
    if (p == std::string::npos)
        return false;
    p += strlen(marker);
    // The three digits and the colon must all be present before they are read; the next test makes
    // sure that the announced length fits in the text too.
    if (p + 4 > def.size() || def[p + 3] != ':')
        return false;
    uint64_t len;
    if (parse_uint(def.substr(p, 3).c_str(), 0, 999, &len) < 0 || p + 4 + len > def.size())
        return false;
    out = def.substr(p + 4, len);
    return true;
}

// The text from get_filter_services belongs to this function and is freed after the split has
// copied it. A definition that lacks its name, protocol or port is left out, and no text at all
// gives an empty catalogue.
static std::vector<catalogue_def> catalogue(int n)
{
    std::vector<catalogue_def> out;
    char *text = get_filter_services(n);
    if (!text)
        return out;
    for (const std::string &d : split_sep(text, SEP, nullptr)) {
        catalogue_def c;
        if (item(d, "$NAME:", c.name) && item(d, "$PROT:", c.proto) && item(d, "$PORT:", c.port))
            out.push_back(c);
    }
    free(text);
    return out;
}

static const char *p2p_option(const std::string &name)
{
    static const char *const map[][2] = {
        {"bittorrent", "bit"}, {"edonkey", "edk"},       {"gnutella", "gnu"}, {"ares", "ares"},
        {"applejuice", "apple"}, {"bearshare", "gnu"},   {"directconnect", "dc"}, {"kazaa", "kazaa"},
        {"mute", "mute"},      {"soulseek", "soul"},     {"waste", "waste"},  {"winmx", "winmx"},
        {"xdcc", "xdcc"},
    };
    // Names are compared without regard to case. Two names may share an option, as gnutella and
    // bearshare do, and an unknown name gives null, for which the caller writes no rule.
    for (auto &m : map)
        if (!strcasecmp(name.c_str(), m[0]))
            return m[1];
    return nullptr;
}

static void load_layer7(void) { fw_action_add(FWA_INSMOD, {"ipt_layer7 xt_layer7"}); }

// Writes the rules of one catalogue entry in two steps: first those its protocol calls for by port
// or for icmp, then those chosen by a telemetry name or by the l7 and p2p protocols. A telemetry
// entry can therefore get both port and address rules.
static void service_rule(int n, const catalogue_def &d)
{
    const char *R = log_reject.c_str(), *RT = log_tcpreject.c_str();
    const std::string &P = d.proto;
    if (P == "tcp" || P == "udp" || P == "both") {
        int first, last;
        // A bad port ends the whole entry, including the telemetry rules further down.
        if (parse_portrange(d.port.c_str(), &first, &last) < 0) {
            yl_loginfo("firewall", "service %.40s has no valid port: left out", d.name.c_str());
            return;
        }
        // Testing for "not udp" and "not tcp" lets "both" pass each test and get two rules. The
        // TCP reject target is used only on rules limited to tcp.
        if (P != "udp")
            ipt_append("advgrp_%d -p tcp --dport %d:%d -j %s", n, first, last, RT);
        if (P != "tcp")
            ipt_append("advgrp_%d -p udp --dport %d:%d -j %s", n, first, last, R);
    } else if (P == "icmp") {
        ipt_append("advgrp_%d -p icmp -j %s", n, R);
    }
    nvram_set("dnsmasq_telemetry", "0");
    if (d.name == "windows-telemetry") {
        nvram_set("dnsmasq_ms_telemetry", "1");
        telemetry_rules(n, windows_telemetry, sizeof(windows_telemetry) / sizeof(*windows_telemetry), false);
    } else if (d.name == "ad-telemetry") {
        telemetry_rules(n, ad_telemetry, sizeof(ad_telemetry) / sizeof(*ad_telemetry), false);
    } else if (d.name == "ubnt-telemetry") {
        nvram_set("dnsmasq_ubnt_telemetry", "1");
        telemetry_rules(n, ubnt_telemetry, sizeof(ubnt_telemetry) / sizeof(*ubnt_telemetry), true);
    } else if (P == "l7") {
        std::string lower;
        for (char ch : d.name)
            lower += char(tolower((unsigned char)ch));
        // The name becomes a word of the rule line, so one that parse_word refuses gets no rule.
        if (parse_word(lower.c_str()) < 0)
            return;
        load_layer7();
        ipt_append("advgrp_%d -m layer7 --l7proto %s -j %s", n, lower.c_str(), R);
    } else if (P == "p2p") {
        const char *opt = p2p_option(d.name);
        if (!opt)
            return;
        fw_action_add(FWA_INSMOD, {"ipt_ipp2p xt_ipp2p"});
        ipt_append("advgrp_%d -m ipp2p --%s -j %s", n, opt, R);
        // BitTorrent also gets layer7 patterns beside the ipp2p match; the first of them looks
        // only at packets of up to 550 bytes.
        if (!strcmp(opt, "bit")) {
            load_layer7();
            ipt_append("advgrp_%d -m length --length 0:550 -m layer7 --l7proto bt -j %s", n, R);
            ipt_append("advgrp_%d -m layer7 --l7proto bt1 -j %s", n, R);
            ipt_append("advgrp_%d -m layer7 --l7proto bt2 -j %s", n, R);
        }
    }
}

static void p2p_rules(int n)
{
    const char *R = log_reject.c_str(), *RT = log_tcpreject.c_str();
    fw_action_add(FWA_INSMOD, {"ipt_layer7 xt_layer7 ipt_ipp2p xt_ipp2p"});
    for (const char *o : {"edk", "dc", "gnu", "kazaa", "bit", "apple", "soul", "winmx", "ares", "mute", "waste", "xdcc"})
        ipt_append("advgrp_%d -m ipp2p --%s -j %s", n, o, R);
    ipt_append("advgrp_%d -m length --length 0:550 -m layer7 --l7proto bt -j %s", n, R);
    // The flag limits a pattern to tcp and selects the TCP reject target. Patterns without it
    // apply to any protocol and take the general one, so a new entry needs the flag only if its
    // traffic is TCP alone.
    static const struct {
        const char *proto;
        bool tcp;
    } l7[] = {{"ares", true},       {"bt4", false},        {"bt1", false},        {"bittorrent", false},
              {"bt2", false},       {"gnutella", true},    {"applejuice", false}, {"directconnect", true},
              {"soulseek", true},   {"openft", true},      {"fasttrack", false},  {"imesh", false},
              {"audiogalaxy", false}, {"bearshare", true}, {"edonkey", false},    {"freenet", false},
              {"gnucleuslan", false}, {"goboogy", false},  {"hotline", false},    {"mute", true},
              {"napster", true},    {"soribada", true},    {"tesla", false}};
    for (auto &p : l7) {
        if (p.tcp)
            ipt_append("advgrp_%d -p tcp -m layer7 --l7proto %s -j %s", n, p.proto, RT);
        else
            ipt_append("advgrp_%d -m layer7 --l7proto %s -j %s", n, p.proto, R);
    }
}

// A web host or URL piece as the string match's bytes: 1 to 128 of them,
// no control byte; plain ones as text, anything a rule line could read
// otherwise (quotes, blanks, backslashes, non-ASCII) as hex.
static int string_match(const std::string &piece, std::string &out)
{
    // Returns 0 for plain text, 1 for hex and -1 for a refused piece, and web_rules acts on that
    // difference. The piece "a b" holds a blank and becomes --hex-string "|612062|". The limit of
    // 128 counts bytes, not characters.
    if (piece.empty() || piece.size() > 128)
        return -1;
    bool plain = true;
    for (unsigned char ch : piece) {
        if (ch < 0x20 || ch == 0x7f)
            return -1;
        if (ch == '"' || ch == '\\' || ch == ' ' || ch == '\'' || ch > 0x7e)
            plain = false;
    }
    if (plain) {
        out = "--string \"" + piece + "\"";
        return 0;
    }
    out = "--hex-string \"|";
    for (unsigned char ch : piece)
        strcatf(out, "%02x", ch);
    out += "|\"";
    return 1;
}

// The word passed in what serves twice: it completes the setting's name and is the option of the
// webstr match, so it must be valid as both.
static void web_rules(int n, const char *what)
{
    char key[32];
    snprintf(key, sizeof(key), "filter_web_%s%d", what, n);
    const char *value = nvram_safe_get(key);
    if (!*value)
        return;
    std::vector<std::string> pieces;
    std::string webstr; // the accepted plain pieces, for the web string match
    // A last piece without its closing separator is blocked like the
    // others: an owner who typed one host name means that host.
    for (std::string piece : split_sep(value, SEP, nullptr)) {
        if (piece.empty())
            continue;
        // The scheme is cut off so that the match looks for the host itself. A piece that was
        // nothing but the scheme is then empty, and string_match refuses it.
        if (!piece.compare(0, 8, "https://"))
            piece.erase(0, 8);
        std::string m;
        int kind = string_match(piece, m);
        if (kind < 0) {
            fw_log_bad(key, piece.c_str());
            continue;
        }
        pieces.push_back(m);
        // Only plain pieces join the webstr list, which is written between quotes in the rule
        // line. Pieces in hex form are matched by the string rules below alone.
        if (kind == 0)
            webstr += piece + SEP;
    }
    const char *RT = log_tcpreject.c_str();
    if (!webstr.empty()) {
        fw_action_add(FWA_INSMOD, {"ipt_webstr"});
        ipt_append("advgrp_%d -p tcp -m webstr --%s \"%s\" -j %s", n, what, webstr.c_str(), RT);
    }
    // Each accepted piece also gets its own string rule, searched for from byte 1 to byte 600 of
    // the packet.
    for (const std::string &m : pieces)
        ipt_append("advgrp_%d -p tcp -m string %s --algo bm --from 1 --to 600 -j %s", n, m.c_str(), RT);
}

void access_service_rules(int n)
{
    char key[24];
    snprintf(key, sizeof(key), "filter_port_grp%d", n);
    std::string wanted = nvram_safe_get(key);
    if (wanted.size() > 1023)
        wanted.resize(1023);
    if (!wanted.empty()) {
        // The catalogue is read once for the rule, and only when a service was chosen.
        std::vector<catalogue_def> cat = catalogue(n);
        for (const std::string &name : split_sep(wanted, SEP, nullptr)) {
            if (name.empty())
                continue;
            // The search goes on after a hit: a service with several definitions of the same name
            // gets the rules of each.
            for (const catalogue_def &d : cat)
                if (d.name == name)
                    service_rule(n, d);
        }
    }
    snprintf(key, sizeof(key), "filter_p2p_grp%d", n);
    if (nvram_match(key, "1"))
        p2p_rules(n);
    web_rules(n, "host");
    web_rules(n, "url");
}

// ---- Run-time links ----------------------------------------------------------------------

// The state files of a build that loaded: /tmp/.rule, the scheduler table
// and its copy where the scheduler reads it.
void access_write_state(void)
{
    // Without a finished rules pass there is nothing to store, and the files of the earlier build
    // stay as they are.
    if (!fwbuf.schedule_made)
        return;
    if (write_file(RULE_STATE, fwbuf.rule_state, 0644) < 0)
        yl_loginfo("firewall", "cannot write " RULE_STATE ": scheduled rules stay as built");
    write_file(CRONTAB, fwbuf.crontab, 0644);
    // With no scheduled rule left the scheduler's copy is removed, otherwise it would go on
    // switching rules by the former table.
    if (fwbuf.crontab.empty()) {
        unlink(ACCESS_CRON_FILE);
        return;
    }
    // a directory someone else planted there is not the scheduler's
    if (make_own_dir(ACCESS_CRON_DIR, 0700) != 0) {
        yl_loginfo("firewall", ACCESS_CRON_DIR " is not root's own directory: schedules do not run");
        return;
    }
    if (write_file(ACCESS_CRON_FILE, fwbuf.crontab, 0644) < 0) {
        // The table of an earlier build would keep switching rules at its
        // old times.
        unlink(ACCESS_CRON_FILE);
        yl_loginfo("firewall", "cannot write " ACCESS_CRON_FILE ": schedules do not run");
    }
}

static int iptables_quiet(const std::vector<std::string> &args)
{
    // The arguments go to iptables as a vector, and -w makes it wait for the xtables lock instead
    // of failing. The pointers borrow from args, which outlives the call. A result of 0 means
    // success.
    std::vector<const char *> argv = {"iptables", "-w"};
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return _evalpid(argv.data(), ">/dev/null", 30, nullptr);
}

// Under the lock: flag and jump of rule n.
static int link_locked(int add, int n)
{
    // The new flag is recorded first, and the result serves as the number of linked rules below n.
    // With rules 2 and 5 linked, adding 7 gives 2, so the jump goes in at position 3.
    int below = rule_state_set(add ? 1 : 0, n);
    if (below < 0)
        return -1;
    char grp[20];
    snprintf(grp, sizeof(grp), "grp_%d", n);
    // every jump left from before goes, so exactly one stays
    for (int i = 0; i < 20 && iptables_quiet({"-D", "lan2wan", "-j", grp}) == 0; i++) {
    }
    if (add) {
        // in numeric order among the linked rules
        std::string pos = std::to_string(below + 1);
        // iptables refuses a position beyond the end of the chain. The jump is then appended, so
        // that the rule still takes effect.
        if (iptables_quiet({"-I", "lan2wan", pos, "-j", grp}) != 0 &&
            iptables_quiet({"-A", "lan2wan", "-j", grp}) != 0) {
            yl_loginfo("firewall", "cannot link access rule %d", n);
            return -1;
        }
    }
    return 0;
}

// Takes the firewall lock round link_locked, for callers that do not hold it. filtersync_main
// holds the lock for its whole pass and calls link_locked directly.
int access_rule_link(int add, int n)
{
    if (n < 1 || n > 20)
        return -1;
    if (firewall_lock_wait(60) < 0) {
        yl_loginfo("firewall", "access rule %d not %s: the firewall lock stays held", n, add ? "linked" : "unlinked");
        return -1;
    }
    int ret = link_locked(add, n);
    firewall_unlock();
    return ret;
}

// The scheduler runs its jobs with a short PATH ("/usr/bin:/bin"): the
// firewall's programs live in the sbin directories.
static void sbin_path(void)
{
    const char *p = getenv("PATH");
    std::string path = p && *p ? p : "/bin:/usr/bin";
    for (const char *dir : {"/sbin", "/usr/sbin"}) {
        // Colons on both ends let the search compare whole entries, so "/usr/sbin" does not pass
        // for "/sbin". Missing directories go at the end and existing ones keep precedence:
        // "/usr/bin:/bin" becomes "/usr/bin:/bin:/sbin:/usr/sbin".
        std::string padded = ":" + path + ":";
        if (padded.find(std::string(":") + dir + ":") == std::string::npos)
            path += std::string(":") + dir;
    }
    setenv("PATH", path.c_str(), 1);
}

// The scheduler lines made by schedule_cron_lines end up here as "filter add 3" or "filter del 3".
// The number is checked before the verb, and a failed link or unlink gives exit status 1.
int filter_main(int argc, char **argv)
{
    sbin_path();
    if (argc < 3) {
        fputs("usage: filter [add|del] number\n", stderr);
        return -1;
    }
    int n;
    if (parse_intr(argv[2], 1, 20, &n) < 0) {
        fprintf(stderr, "filter: no access rule %.20s (1 to 20)\n", argv[2]);
        return 1;
    }
    if (!strcmp(argv[1], "add"))
        return access_rule_link(1, n) < 0 ? 1 : 0;
    if (!strcmp(argv[1], "del"))
        return access_rule_link(0, n) < 0 ? 1 : 0;
    return 0;
}

// The linked flags of /tmp/.rule (index 1..20); -1 when it is missing.
static int read_rule_state(int flags[21])
{
    // Reading stops at the first thing that is not a flag, and the rules from there on count as
    // unlinked. "1,0,1," sets flags 1 and 3 and leaves the other rules at 0.
    std::string text;
    if (read_regular_file(RULE_STATE, text) < 0)
        return -1;
    for (int k = 0; k <= 20; k++)
        flags[k] = 0;
    size_t pos = 0;
    for (int k = 1; k <= 20 && pos < text.size(); k++) {
        if (text[pos] != '0' && text[pos] != '1')
            break;
        flags[k] = text[pos] - '0';
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return 0;
}

// Works out the wanted state of each scheduled rule, compares it with the recorded flags and
// switches only those that differ. The comparison uses the state file, not the loaded table. The
// lock is held from reading the flags to the last switch, so that no other holder changes them in
// between.
int filtersync_main(int, char **)
{
    sbin_path();
    // Without the state file there are no recorded links to compare with, so this is a quiet
    // success.
    if (!f_exists(RULE_STATE))
        return 0;
    acl_clock now = access_clock();
    if (firewall_lock_wait(60) < 0) {
        yl_loginfo("firewall", "filtersync: the firewall lock stays held");
        return 1;
    }
    int flags[21];
    if (read_rule_state(flags) < 0) {
        firewall_unlock();
        return 0;
    }
    // Only scheduled rules move; a rule without a schedule, always on, or
    // with a malformed one stays as the build left it.
    int want[21] = {0};
    bool due = false;
    for (int n = 1; n <= 20; n++) {
        acl_schedule s;
        // -1 marks a rule to leave alone; it stays that way unless the schedule parses and is a
        // timed one.
        want[n] = -1;
        if (!*nvram_nget("filter_rule%d", n) || parse_schedule(nvram_nget("filter_tod%d", n), &s) < 0 ||
            s.kind != ACL_SCHEDULED)
            continue;
        want[n] = schedule_active(s, now);
        if (want[n] != flags[n])
            due = true;
    }
    // SFE is stopped only when at least one link will change, so a run that finds everything in
    // place does not disturb it. The same variable decides whether it is started again, after the
    // lock is released.
    bool sfe = due && nvram_invmatch("sfe", "0");
    if (sfe)
        stop_sfe();
    for (int n = 1; n <= 20; n++) {
        if (want[n] < 0)
            continue;
        // This setting is refreshed for each scheduled rule, even when its link is already right.
        if (want[n])
            nvram_nset("1", "tod%d_enabled", n);
        else
            nvram_unset(strprintf("tod%d_enabled", n).c_str());
        if (want[n] != flags[n])
            link_locked(want[n], n);
    }
    firewall_unlock();
    if (sfe)
        start_sfe();
    return 0;
}
