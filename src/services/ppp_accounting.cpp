// Connection lists and per-user accounting of the PPPoE and PPTP servers,
// run by their connection scripts.
//
// pppd hands the scripts the peer's name in PEERNAME: a name the remote
// client chose. The scripts pass it on as one argument, and it is matched
// here as a whole field: "bob" never touches "bobby", "." is no pattern,
// and no name can turn into a command of sed or an option of grep. A pid
// matches only the same number. A name that cannot stand in its line (a
// control byte ends the line or the field) is refused.
//
// Every change is read, edited and written whole under one lock: two
// connections that end at the same moment must both be counted.
#include "nvram.h"
#include "parse.h"
#include "service.h"
#include "services.h"
#include "utils.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

const char LOCK_FILE[] = "/tmp/.ppp_acct_lock";
const char PPPOE_CONNECTED[] = "/tmp/pppoe_connected";
const char PPPOE_PEER_DB[] = "/tmp/pppoe_peer.db";
const char PPPOE_UPTIME[] = "/tmp/pppoe_uptime";
const char PPTP_CONNECTED[] = "/tmp/pptp_connected";
const char PPTP_PEER_DB[] = "/tmp/pptp_peer.db";

struct acct_lock {
    int fd;
    acct_lock() : fd(open_own_file(LOCK_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        while (fd >= 0 && flock(fd, LOCK_EX) < 0 && errno == EINTR)
            ;
    }
    ~acct_lock()
    {
        if (fd >= 0)
            close(fd);
    }
    acct_lock(const acct_lock &) = delete;
    acct_lock &operator=(const acct_lock &) = delete;
};

std::vector<std::string> lines_of(const char *path)
{
    std::string text;
    std::vector<std::string> lines;
    if (read_regular_file(path, text) < 0)
        return lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        if (end > pos)
            lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

int put_lines(const char *path, const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    if (write_file(path, text, 0644) < 0) {
        yl_loginfo("pppd", "cannot write %s: %s", path, strerror(errno));
        return -1;
    }
    return 0;
}

// The fields of line between separators sep.
std::vector<std::string> split(const std::string &line, const char *sep)
{
    std::vector<std::string> out;
    size_t n = strlen(sep), pos = 0;
    for (;;) {
        size_t at = line.find(sep, pos);
        if (at == std::string::npos) {
            out.push_back(line.substr(pos));
            return out;
        }
        out.push_back(line.substr(pos, at - pos));
        pos = at + n;
    }
}

std::string first_field(const std::string &line, char sep) { return line.substr(0, line.find(sep)); }

// Removes the lines for which drop holds; the file is rewritten only when
// one went.
template <typename F> void remove_lines(const char *path, F drop)
{
    std::vector<std::string> lines = lines_of(path), kept;
    for (const std::string &l : lines)
        if (!drop(l))
            kept.push_back(l);
    if (kept.size() != lines.size())
        put_lines(path, kept);
}

void append_line(const char *path, const std::string &line)
{
    std::vector<std::string> lines = lines_of(path);
    lines.push_back(line);
    put_lines(path, lines);
}

bool pid_arg(const char *text, const char *applet)
{
    if (parse_uint(text, 1, 0x7fffffff, nullptr) == 0)
        return true;
    yl_loginfo(applet, "refused: no process id");
    return false;
}

bool name_arg(const char *text, const char *applet)
{
    if (ppp_peer_name_ok(text))
        return true;
    yl_loginfo(applet, "refused: a user name with control characters");
    return false;
}

// A counter from pppd's environment: empty counts as 0.
bool count_arg(const char *text, uint64_t *out, const char *applet)
{
    if (!*text) {
        *out = 0;
        return true;
    }
    if (parse_uint(text, 0, UINT64_MAX, out) == 0)
        return true;
    yl_loginfo(applet, "refused: \"%s\" is no number", ppp_peer_name_ok(text) ? text : "?");
    return false;
}

uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t stored_num(const std::string &text)
{
    uint64_t v = 0;
    return parse_uint(text.c_str(), 0, UINT64_MAX, &v) == 0 ? v : 0;
}

// The PPPoE database: "time\t\tsent\t\treceived\t\tuser"; the user is the
// rest of the line after the third separator.
bool pppoe_db_fields(const std::string &line, std::vector<std::string> &f)
{
    f = split(line, "\t\t");
    if (f.size() < 4)
        return false;
    for (size_t i = 4; i < f.size(); i++)
        f[3] += "\t\t" + f[i];
    f.resize(4);
    return true;
}

// The PPTP database: "user seconds sent received" (kilobytes); the user
// is everything before the last three fields, blanks included.
bool pptp_db_fields(const std::string &line, std::vector<std::string> &f)
{
    f.clear();
    size_t end = line.size();
    std::vector<std::string> nums;
    for (int i = 0; i < 3; i++) {
        size_t at = end ? line.rfind(' ', end - 1) : std::string::npos;
        if (at == std::string::npos)
            return false;
        nums.insert(nums.begin(), line.substr(at + 1, end - at - 1));
        end = at;
    }
    f.push_back(line.substr(0, end));
    f.insert(f.end(), nums.begin(), nums.end());
    return true;
}

} // namespace

int ppp_peer_name_ok(const char *name)
{
    if (!name)
        return 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        if (*p < 0x20 || *p == 0x7f)
            return 0;
    return 1;
}

int ppp_jffs_available(void)
{
    if (nvram_matchi("usb_enable", 1) && nvram_matchi("usb_storage", 1) && nvram_matchi("usb_automnt", 1) &&
        nvram_match("usb_mntpoint", "jffs"))
        return 1;
    std::string mounts;
    return read_file("/proc/mounts", mounts) > 0 && mounts.find(" /jffs ") != std::string::npos;
}

int ppp_copy_file(const char *from, const char *to)
{
    std::string text;
    if (read_regular_file(from, text) < 0)
        return -1;
    return write_file(to, text, 0644);
}

// ---- PPPoE server applets ---------------------------------------------------------------

int addpppoeconnected_main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: addpppoeconnected <pid> <interface> <address> <user>\n");
        return 1;
    }
    const char *me = "addpppoeconnected";
    if (!pid_arg(argv[1], me) || !name_arg(argv[4], me))
        return 1;
    if (parse_ifname(argv[2]) != 0 || parse_ipv4(argv[3], nullptr) != 0) {
        yl_loginfo(me, "refused: no interface or peer address");
        return 1;
    }
    acct_lock lock;
    append_line(PPPOE_CONNECTED, std::string(argv[1]) + "\t" + argv[2] + "\t" + argv[3] + "\t" + argv[4]);
    return 0;
}

int delpppoeconnected_main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: delpppoeconnected <pid> <user>\n");
        return 1;
    }
    const char *me = "delpppoeconnected";
    bool pid_ok = pid_arg(argv[1], me), name_ok = name_arg(argv[2], me);
    std::string pid = argv[1], user = argv[2];
    acct_lock lock;
    if (pid_ok)
        remove_lines(PPPOE_CONNECTED, [&](const std::string &l) { return first_field(l, '\t') == pid; });
    if (!name_ok)
        return 1;
    remove_lines(PPPOE_UPTIME, [&](const std::string &l) {
        for (const std::string &f : split(l, "\t"))
            if (f == user)
                return true;
        return false;
    });
    return 0;
}

// "addpppoetime user seconds sent received" makes these the user's totals;
// with "-a" first (what the connection script runs) they are added to
// them, so the sum needs no script arithmetic on what the file holds.
int addpppoetime_main(int argc, char **argv)
{
    bool add = argc == 6 && !strcmp(argv[1], "-a");
    if (argc != 5 && !add) {
        fprintf(stderr, "usage: addpppoetime [-a] <user> <seconds> <bytes sent> <bytes received>\n");
        return 1;
    }
    char **a = argv + (add ? 2 : 1);
    const char *me = "addpppoetime";
    uint64_t v[3];
    if (!name_arg(a[0], me) || !count_arg(a[1], &v[0], me) || !count_arg(a[2], &v[1], me) ||
        !count_arg(a[3], &v[2], me))
        return 1;
    std::string user = a[0];
    acct_lock lock;
    std::vector<std::string> lines = lines_of(PPPOE_PEER_DB), kept, f;
    for (const std::string &l : lines) {
        if (pppoe_db_fields(l, f) && f[3] == user) {
            for (int i = 0; add && i < 3; i++)
                v[i] = add_sat(v[i], stored_num(f[i]));
            continue;
        }
        kept.push_back(l);
    }
    kept.push_back(strprintf("%" PRIu64 "\t\t%" PRIu64 "\t\t%" PRIu64 "\t\t%s", v[0], v[1], v[2], user.c_str()));
    return put_lines(PPPOE_PEER_DB, kept) < 0;
}

// ---- PPTP server ----------------------------------------------------------------------------

int pptp_peer_up(int argc, char **argv)
{
    const char *me = "pptpd";
    if (argc != 5) {
        fprintf(stderr, "usage: pptpd peer-up <pid> <interface> <address> <ipparam> <user>\n");
        return 1;
    }
    if (!pid_arg(argv[0], me) || !name_arg(argv[4], me))
        return 1;
    if (parse_ifname(argv[1]) != 0 || parse_ipv4(argv[2], nullptr) != 0 ||
        (*argv[3] && parse_ipv4(argv[3], nullptr) != 0)) {
        yl_loginfo(me, "refused: no interface or peer address");
        return 1;
    }
    // Blank-separated as the list has always been, an empty ipparam left out.
    std::string line;
    for (int i = 0; i < 5; i++) {
        if (!*argv[i])
            continue;
        if (!line.empty())
            line += ' ';
        line += argv[i];
    }
    acct_lock lock;
    append_line(PPTP_CONNECTED, line);
    return 0;
}

int pptp_peer_down(int argc, char **argv)
{
    const char *me = "pptpd";
    if (argc != 5) {
        fprintf(stderr, "usage: pptpd peer-down <pid> <user> <seconds> <bytes sent> <bytes received>\n");
        return 1;
    }
    uint64_t secs, sent, rcvd;
    std::string pid = argv[0], user = argv[1];
    acct_lock lock;
    if (pid_arg(argv[0], me))
        remove_lines(PPTP_CONNECTED, [&](const std::string &l) { return first_field(l, ' ') == pid; });
    if (!name_arg(argv[1], me) || !count_arg(argv[2], &secs, me) || !count_arg(argv[3], &sent, me) ||
        !count_arg(argv[4], &rcvd, me))
        return 1;
    uint64_t v[3] = {secs, sent / 1024, rcvd / 1024};
    std::vector<std::string> lines = lines_of(PPTP_PEER_DB), kept, f;
    for (const std::string &l : lines) {
        if (pptp_db_fields(l, f) && f[0] == user) {
            for (int i = 0; i < 3; i++)
                v[i] = add_sat(v[i], stored_num(f[i + 1]));
            continue;
        }
        kept.push_back(l);
    }
    kept.push_back(strprintf("%s %" PRIu64 " %" PRIu64 " %" PRIu64, user.c_str(), v[0], v[1], v[2]));
    return put_lines(PPTP_PEER_DB, kept) < 0;
}
