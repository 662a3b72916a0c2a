// Board facts, time zone, configuration paths and the change-in-progress
// marker.
#include "nvram.h"
#include "parse.h"
#include "utils.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

// Board codes name the boards whose set-up differs (switch layout,
// drivers, flash offsets). How the code is known, first match wins:
//   1. the setting `router_brand_override` (a positive decimal code), for
//      development and for boards this table does not know;
//   2. the setting `router_brand`, written when the firmware is built for a
//      board (flash defaults);
//   3. the first line of /proc/device-tree/compatible (or the "machine"
//      line of /proc/cpuinfo) looked up in brand_table;
//   4. ROUTER_BOARD_GENERIC (0).
// A board port adds its compatible string with its code to the table.
static const struct {
    const char *compatible;
    int code;
} brand_table[] = {
    {"tavrel,generic-mt7621", ROUTER_BOARD_GENERIC},
};

static int positive(const char *s)
{
    int v = 0;
    parse_intr(s, 1, 0x7ffffffe, &v);
    return v;
}

int getRouterBrand(void)
{
    if (int v = positive(nvram_safe_get("router_brand_override")))
        return v;
    if (int v = positive(nvram_safe_get("router_brand")))
        return v;
    std::string text;
    if (read_file("/proc/device-tree/compatible", text) > 0) {
        // A list of NUL-terminated strings, the most specific first.
        for (size_t at = 0; at < text.size(); at = text.find('\0', at) + 1) {
            const char *c = text.c_str() + at;
            for (const auto &b : brand_table)
                if (!std::strcmp(c, b.compatible))
                    return b.code;
            if (text.find('\0', at) == std::string::npos)
                break;
        }
    }
    if (read_file("/proc/cpuinfo", text) > 0) {
        size_t m = text.find("\nmachine");
        if (m != std::string::npos) {
            size_t colon = text.find(':', m);
            size_t eol = text.find('\n', m + 1);
            if (colon != std::string::npos && colon < eol) {
                std::string machine = text.substr(colon + 1, eol - colon - 1);
                while (!machine.empty() && machine[0] == ' ')
                    machine.erase(0, 1);
                for (const auto &b : brand_table)
                    if (machine == b.compatible)
                        return b.code;
            }
        }
    }
    return ROUTER_BOARD_GENERIC;
}

// A POSIX TZ rule as the C library reads it from /etc/TZ: printable, no
// blanks, 1..63 characters.
static bool valid_tz_rule(const std::string &s)
{
    if (s.empty() || s.size() > 63)
        return false;
    for (unsigned char c : s)
        if (c <= ' ' || c >= 0x7f)
            return false;
    return true;
}

// `time_zone` holds a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3") or a
// zone name ("Europe/Berlin") whose rule is the last line of its zoneinfo
// file. The rule goes to /tmp/TZ (/etc/TZ links there) and into this
// process's TZ. An unusable value gives "UTC0".
int update_timezone(void)
{
    std::string rule = nvram_safe_get("time_zone");
    // A zone name has a '/' and no ','; a POSIX rule has '/' only after a ','.
    if (rule.find('/') != std::string::npos && rule.find(',') == std::string::npos) {
        std::string tzif;
        if (rule.find("..") == std::string::npos && valid_tz_rule(rule) &&
            read_file(("/usr/share/zoneinfo/" + rule).c_str(), tzif) > 0 && tzif.compare(0, 4, "TZif") == 0) {
            // Version 2+ files end with "\n<rule>\n".
            size_t end = tzif.size();
            if (end >= 2 && tzif[end - 1] == '\n') {
                size_t start = tzif.rfind('\n', end - 2);
                rule = start == std::string::npos ? "" : tzif.substr(start + 1, end - start - 2);
            } else {
                rule.clear();
            }
        } else {
            rule.clear();
        }
    }
    if (!valid_tz_rule(rule))
        rule = "UTC0";
    setenv("TZ", rule.c_str(), 1);
    tzset();
    return write_file("/tmp/TZ", rule + "\n", 0644);
}

// A daemon's configuration file lives under /tmp, where each start
// writes it afresh; no other path is substituted. Only the base name of
// file is used.
const char *getdefaultconfig(const char *service, std::string &buf, const char *file)
{
    (void)service;
    const char *base = file ? std::strrchr(file, '/') : nullptr;
    base = base ? base + 1 : (file ? file : "");
    buf = std::string("/tmp/") + base;
    return buf.c_str();
}

// A configuration change in progress is marked by ACTION_FILE holding the
// decimal pid of the process that applies it. The mark counts only while
// that process lives; a stale file counts as none.
static pid_t action_holder(void)
{
    std::string text;
    if (read_file(ACTION_FILE, text) <= 0)
        return 0;
    char *end;
    long pid = std::strtol(text.c_str(), &end, 10);
    if (pid <= 0 || (*end && *end != '\n'))
        return 0;
    if (kill((pid_t)pid, 0) < 0 && errno == ESRCH)
        return 0;
    return (pid_t)pid;
}

int check_action(void)
{
    return action_holder() != 0;
}

int set_action(void)
{
    return write_file(ACTION_FILE, std::to_string(getpid()) + "\n", 0644);
}

int clear_action(void)
{
    pid_t holder = action_holder();
    if (holder && holder != getpid())
        return -1;
    unlink(ACTION_FILE);
    return 0;
}
