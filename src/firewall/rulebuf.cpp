// The rule buffer and its emitters, the deferred filter rules, the firewall
// lock and the schedule state file.
#include "firewall.h"
#include "nvram.h"
#include "service.h"
#include "utils.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

fw_buffer fwbuf;

const char *const ipt_mangle_header = "*mangle\n:PREROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]";
const char *const ipt_nat_header =
    "*nat\n:PREROUTING ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n\n:upnp - [0:0]";
const char *const ipt_filter_header = "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT "
                                      "[0:0]\n:SECURITY - [0:0]\n:tarpit - [0:0]\n:portscan - [0:0]";

void fw_buffer_reset(void)
{
    fwbuf.text.clear();
    fwbuf.deferred.clear();
    fwbuf.deferred_open = false;
    fwbuf.actions.clear();
    fwbuf.aliases.clear();
}

void fw_action_add(fw_action_kind kind, std::vector<std::string> args)
{
    fwbuf.actions.push_back(fw_action{kind, std::move(args)});
}

void fw_actions_run(void)
{
    for (const fw_action &a : fwbuf.actions) {
        switch (a.kind) {
        case FWA_EXEC: {
            std::vector<const char *> argv;
            for (const std::string &s : a.args)
                argv.push_back(s.c_str());
            argv.push_back(nullptr);
            // Deleting a rule first is how the rule is kept single; that the
            // first delete finds nothing is no news for the operator.
            bool deletion = a.args.size() > 3 && a.args[3] == "-D";
            _evalpid(argv.data(), deletion ? ">/dev/null" : nullptr, 0, nullptr);
            break;
        }
        case FWA_INSMOD:
            insmod(a.args[0].c_str());
            break;
        case FWA_PROCNET:
            writeprocsysnet(a.args[0].c_str(), a.args[1].c_str());
            break;
        case FWA_IFCONFIG:
            if (a.args.size() >= 3)
                ifconfig(a.args[0].c_str(), IFUP, a.args[1].c_str(), a.args[2].c_str());
            else
                ifconfig(a.args[0].c_str(), IFUP, nullptr, nullptr);
            break;
        case FWA_VPNMODULES:
            start_vpn_modules();
            break;
        case FWA_NOTRACK:
            raw_notrack_all();
            break;
        case FWA_TRACK:
            raw_notrack_clear();
            break;
        }
    }
    fwbuf.actions.clear();
}

// A rule line is one line: a value that carried a line break would add a
// statement of its own to the loader's input. Only the fixed table headers
// (through ipt_line) hold line breaks.
static void ipt_emit(const char *prefix, bool multiline, const char *fmt, va_list ap) FWFMT(3, 0);
static void ipt_emit(const char *prefix, bool multiline, const char *fmt, va_list ap)
{
    char small[512];
    va_list cp;
    va_copy(cp, ap);
    int n = vsnprintf(small, sizeof(small), fmt, cp);
    va_end(cp);
    if (n < 0)
        return;
    std::string big;
    std::string_view body(small, n < (int)sizeof(small) ? (size_t)n : 0);
    if ((size_t)n >= sizeof(small)) {
        big.resize(n + 1);
        vsnprintf(big.data(), big.size(), fmt, ap);
        big.resize(n);
        body = big;
    }
    for (char ch : body) {
        if ((ch == '\n' && !multiline) || ch == '\r' || ch == '\0') {
            std::string line = prefix ? std::string(prefix) + " " : std::string();
            line += body;
            yl_loginfo("firewall", "rule with a line break left out: %.60s", line.c_str());
            return;
        }
    }
    // straight into the buffer: this runs for every rule of every build
    if (prefix) {
        fwbuf.text += prefix;
        fwbuf.text += ' ';
    }
    fwbuf.text += body;
    fwbuf.text += '\n';
}

#define EMITTER(name, prefix, multi)                                                                         \
    void name(const char *fmt, ...)                                                                          \
    {                                                                                                        \
        va_list ap;                                                                                          \
        va_start(ap, fmt);                                                                                   \
        ipt_emit(prefix, multi, fmt, ap);                                                                    \
        va_end(ap);                                                                                          \
    }

EMITTER(ipt_line, nullptr, true)
EMITTER(ipt_prerouting, "-A PREROUTING", false)
EMITTER(ipt_postrouting, "-A POSTROUTING", false)
EMITTER(ipt_forward, "-A FORWARD", false)
EMITTER(ipt_input, "-A INPUT", false)
EMITTER(ipt_security, "-A SECURITY", false)
EMITTER(ipt_upnp, "-A upnp", false)
EMITTER(ipt_append, "-A", false)

void ipt_ttl_postrouting(const char *ifname)
{
    std::string line = "-I POSTROUTING -o ";
    line += ifname;
    line += " -j TTL --ttl-set 65";
    ipt_line("%s", line.c_str());
}

void deferred_filter_add(const char *text)
{
    if (!fwbuf.deferred_open)
        return;
    // one complete line each; anything else would break the filter section
    size_t len = strlen(text);
    if (len == 0 || text[len - 1] != '\n' || memchr(text, '\n', len - 1) || strchr(text, '\r'))
        return;
    fwbuf.deferred += text;
}

void deferred_filter_addf(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= sizeof(buf))
        return; // a cut line would lose its newline and its target
    deferred_filter_add(buf);
}

// ---- Firewall lock --------------------------------------------------------------

static int lock_fd = -1;
#define FW_LOCK "/tmp/.fw_lock"

// One try per 100 ms for tries: 0 when taken, 1 when still held, -1 when
// the file cannot be made.
static int lock_try(int tries)
{
    for (int t = 0; t < tries; t++) {
        int fd = open_own_file(FW_LOCK, O_RDWR | O_CREAT, 0644);
        if (fd < 0)
            return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The holder before us may have removed the file after we opened
            // it: then our lock is on a file nobody else will see.
            struct stat a, b;
            if (fstat(fd, &a) == 0 && stat(FW_LOCK, &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev) {
                if (ftruncate(fd, 0) == 0 && write(fd, "L", 1) == 1) {
                }
                lock_fd = fd;
                return 0;
            }
            close(fd);
            continue;
        }
        close(fd);
        usleep(100000);
    }
    return 1;
}

int firewall_lock_wait(int seconds)
{
    if (lock_fd >= 0)
        return 0;
    return lock_try(seconds * 10) == 0 ? 0 : -1;
}

int firewall_lock(void)
{
    if (lock_fd >= 0)
        return 0;
    // A live holder is waited for about 10 seconds, as before; a dead one
    // released its flock when it died, so it costs no wait at all.
    int r = lock_try(100);
    if (r <= 0)
        return r;
    // Taken over after the wait: proceed without it.
    yl_loginfo("firewall", "firewall lock taken over after 10 s");
    int fd = open_own_file(FW_LOCK, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        if (write(fd, "L", 1) == 1) {
        }
        close(fd);
    }
    return -1;
}

void firewall_unlock(void)
{
    unlink(FW_LOCK);
    if (lock_fd >= 0) {
        close(lock_fd);
        lock_fd = -1;
    }
}

// ---- Schedule state ---------------------------------------------------------------

int rule_state_set(int value, int n)
{
    if (n < 1 || n > 20)
        return -1;
    FILE *f = fopen("/tmp/.rule", "r");
    if (!f)
        return -1;
    char line[100] = "";
    if (!fgets(line, sizeof(line), f))
        line[0] = 0;
    fclose(f);
    int flags[21] = {0};
    int count = 0, sum = 0;
    // An empty token (",,") cuts the line like any other stray token.
    for (char *tok = line; count < 20;) {
        if (tok[0] != '0' && tok[0] != '1')
            break;
        flags[++count] = tok[0] - '0';
        if (count < n)
            sum += flags[count];
        char *comma = strchr(tok, ',');
        if (!comma)
            break;
        tok = comma + 1;
    }
    // A rule beyond the flags read is recorded with zeros before it.
    if (n > count)
        count = n;
    flags[n] = value ? 1 : 0;
    std::string out;
    for (int k = 1; k <= count; k++)
        strcatf(out, "%d,", flags[k]);
    if (write_file("/tmp/.rule", out, 0644) != 0)
        return -1;
    return sum;
}
