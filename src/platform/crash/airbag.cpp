// Crash reports: a fatal signal writes the step in progress and a backtrace
// to the system log, then the process dies of that signal as it would have.
// Everything the handler does is async-signal-safe: fixed buffers, write,
// send, pipe; backtrace() is primed at set-up so it does not load its
// unwinder (and allocate) inside the handler.
#include "utils.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

char prog[32] = "service";
char postinfo[256];
char altstack[16384];
const int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};

struct Line {
    char buf[512];
    size_t len = 0;
    void add(const char *s)
    {
        while (*s && len < sizeof buf - 1)
            buf[len++] = *s++;
    }
    void num(long v)
    {
        char tmp[24];
        int n = 0;
        bool neg = v < 0;
        unsigned long u = neg ? 0ul - (unsigned long)v : (unsigned long)v;
        do {
            tmp[n++] = (char)('0' + u % 10);
            u /= 10;
        } while (u);
        if (neg)
            tmp[n++] = '-';
        while (n && len < sizeof buf - 1)
            buf[len++] = tmp[--n];
    }
};

// One message to syslogd's socket (priority daemon.crit), or standard
// error when there is no system log. Never blocks: a crashing process must
// not hang on a busy or stuck syslogd.
void emit(const char *text, size_t textlen)
{
    Line l;
    l.add("<26>");
    l.add(prog);
    l.add("[");
    l.num(getpid());
    l.add("]: ");
    size_t room = sizeof l.buf - 1 - l.len;
    if (textlen > room)
        textlen = room;
    std::memcpy(l.buf + l.len, text, textlen);
    l.len += textlen;
    bool sent = false;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, "/dev/log", sizeof "/dev/log");
        sent = sendto(fd, l.buf, l.len, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) >= 0;
        if (!sent) {
            // syslogd may listen on a stream socket.
            close(fd);
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0)
                sent = send(fd, l.buf, l.len + 1, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0; // NUL ends a stream record
        }
        if (fd >= 0)
            close(fd);
    }
    if (!sent) {
        l.buf[l.len++] = '\n';
        ssize_t r = write(2, l.buf + 4, l.len - 4);
        (void)r;
    }
}

void on_fatal(int sig, siginfo_t *info, void *)
{
    int saved = errno;
    Line l;
    l.add("crashed with signal ");
    l.num(sig);
    if (info && info->si_code > 0) {
        // Raised by the kernel for a fault: where it happened.
        l.add(" at address 0x");
        unsigned long a = (unsigned long)info->si_addr;
        char hex[2 * sizeof a + 1];
        int n = 0;
        do {
            hex[n++] = "0123456789abcdef"[a & 15];
            a >>= 4;
        } while (a);
        char rev[sizeof hex];
        int k = 0;
        while (n)
            rev[k++] = hex[--n];
        rev[k] = '\0';
        l.add(rev);
    } else if (info) {
        l.add(" sent by pid ");
        l.num(info->si_pid);
    }
    l.add(", step: ");
    l.add(postinfo[0] ? postinfo : "(none)");
    emit(l.buf, l.len);

    void *frames[32];
    int count = backtrace(frames, 32);
    int p[2];
    if (count > 0 && pipe(p) == 0) {
        // The symbol lines are made by backtrace_symbols_fd (no allocation)
        // and read back, one log line each.
        fcntl(p[0], F_SETFL, O_NONBLOCK);
        backtrace_symbols_fd(frames, count, p[1]);
        close(p[1]);
        char text[4096];
        ssize_t got = read(p[0], text, sizeof text - 1);
        close(p[0]);
        if (got > 0) {
            size_t start = 0;
            int frame = 0;
            for (size_t i = 0; i < (size_t)got; i++) {
                if (text[i] != '\n')
                    continue;
                Line f;
                f.add("backtrace #");
                f.num(frame++);
                f.add(": ");
                text[i] = '\0';
                f.add(text + start);
                emit(f.buf, f.len);
                start = i + 1;
            }
        }
    }
    errno = saved;
    // SA_RESETHAND restored the default action: die of the signal.
    raise(sig);
}

} // namespace

void airbag_init(int argc, char **argv, char **envp)
{
    (void)envp;
    if (argc > 0 && argv && argv[0]) {
        const char *base = std::strrchr(argv[0], '/');
        base = base ? base + 1 : argv[0];
        std::strncpy(prog, base, sizeof prog - 1);
        prog[sizeof prog - 1] = '\0';
    }
    void *prime[2];
    backtrace(prime, 2);

    stack_t ss = {};
    ss.ss_sp = altstack;
    ss.ss_size = sizeof altstack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa = {};
    sa.sa_sigaction = on_fatal;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : fatal_signals)
        sigaction(s, &sa, nullptr);
}

void airbag_setpostinfo(const char *text)
{
    // Written in one pass without a terminator gap: the handler may read it
    // at any point and always finds a NUL within the buffer.
    size_t n = 0;
    if (text)
        for (; text[n] && n < sizeof postinfo - 1; n++)
            postinfo[n] = text[n];
    postinfo[n] = '\0';
}
