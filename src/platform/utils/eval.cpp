// The command runner: every program this system starts goes through here,
// from an argument vector, never through a shell line built from values.
#include "utils.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

const char EVAL_SECRET[] = "\001secret";

static bool is_secret_marker(const char *arg)
{
    return arg == EVAL_SECRET || (arg && std::strcmp(arg, EVAL_SECRET) == 0);
}

// The vector without secret markers: what the program really receives.
static std::vector<const char *> strip_markers(const char *const argv[])
{
    std::vector<const char *> out;
    for (int i = 0; argv[i]; i++)
        if (!is_secret_marker(argv[i]))
            out.push_back(argv[i]);
    out.push_back(nullptr);
    return out;
}

// The program's path as exec would find it on PATH; empty when there is
// none. Looked up here so that a missing program is reported as -1 by
// every C library (some report a failed exec of a spawned child only as
// exit status 127).
static std::string find_program(const char *name)
{
    if (std::strchr(name, '/'))
        return access(name, X_OK) == 0 ? std::string(name) : std::string();
    const char *path = getenv("PATH");
    if (!path || !*path)
        path = "/bin:/usr/bin:/sbin:/usr/sbin";
    std::string dir;
    for (const char *p = path;; p++) {
        if (*p == ':' || *p == '\0') {
            std::string full = (dir.empty() ? std::string(".") : dir) + "/" + name;
            struct stat st;
            if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0)
                return full;
            dir.clear();
            if (!*p)
                break;
        } else {
            dir += *p;
        }
    }
    return "";
}

static int status_of(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// A run over its limit ends with everything it started: the child leads a
// group of its own (see spawn), and the group is killed while the child is
// not yet reaped, so that its number cannot have gone to another group.
static int kill_run(pid_t pid)
{
    int status = 0;
    if (kill(-pid, SIGKILL) < 0)
        kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status_of(status);
}

static int wait_child(pid_t pid, int timeout)
{
    int status = 0;
    if (timeout <= 0) {
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR)
                return -1;
        }
        return status_of(status);
    }
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
#ifdef SYS_pidfd_open
    // Where the kernel offers process descriptors, sleep until the child
    // ends or time is up.
    int pfd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (pfd >= 0) {
        for (;;) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            long spent_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            long left = (long)timeout * 1000 - spent_ms;
            if (left <= 0)
                break;
            struct pollfd p = {pfd, POLLIN, 0};
            int r = poll(&p, 1, (int)left);
            if (r > 0)
                break;
            if (r < 0 && errno != EINTR)
                break;
        }
        close(pfd);
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status_of(status);
        return kill_run(pid);
    }
#endif
    long nap_ns = 100000; // 0.1 ms, growing to 50 ms: short commands return quickly
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status_of(status);
        if (r < 0 && errno != EINTR)
            return -1;
        clock_gettime(CLOCK_MONOTONIC, &now);
        double spent = (double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9;
        if (spent >= timeout)
            return kill_run(pid);
        struct timespec nap = {0, nap_ns};
        nanosleep(&nap, nullptr);
        if (nap_ns < 50000000)
            nap_ns *= 2;
    }
}

// Start a program the one way every command starts: secret markers
// dropped, looked up on PATH, no blocked signals and default dispositions
// in the child (a caller that ignores SIGPIPE or blocks SIGCHLD must not
// pass that on). in/out: descriptors for its standard input and for its
// standard output and error (-1 to keep them), redirect as _evalpid's.
// own_group: the child leads a new process group, for runs with a time
// limit; the others stay in the caller's (daemons that fork away, a
// terminal's job control). 0 and *pid, or -1 with errno.
static int spawn(const char *const argv[], int in, int out, const char *redirect, bool own_group, pid_t *pid)
{
    if (!argv || !argv[0])
        return -1;
    std::vector<const char *> args = strip_markers(argv);
    if (!args[0])
        return -1;
    std::string prog = find_program(args[0]);
    if (prog.empty()) {
        errno = ENOENT;
        return -1;
    }

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);

    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    if (in >= 0)
        posix_spawn_file_actions_adddup2(&fa, in, 0);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&fa, out, 1);
        posix_spawn_file_actions_adddup2(&fa, out, 2);
    }
    if (redirect && *redirect == '>') {
        const char *path = redirect + 1;
        int oflags = O_WRONLY | O_CREAT | O_TRUNC;
        if (*path == '>') {
            path++;
            oflags = O_WRONLY | O_CREAT | O_APPEND;
        }
        while (*path == ' ')
            path++;
        // Output files live in /tmp: never through a link planted there.
        // Descriptors and devices are named through the kernel's own links.
        if (strncmp(path, "/proc/self/fd/", 14) != 0 && strncmp(path, "/dev/", 5) != 0)
            oflags |= O_NOFOLLOW;
        posix_spawn_file_actions_addopen(&fa, 1, path, oflags, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }

    int err = posix_spawn(pid, prog.c_str(), &fa, &attr, const_cast<char *const *>(args.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        errno = err;
        return -1;
    }
    // Also from this side: a C library whose posix_spawn returns before
    // the child has run must not leave a moment when the group is not
    // there yet (EACCES: the child has exec'd, so it made the group).
    if (own_group)
        setpgid(*pid, *pid);
    return 0;
}

int _evalpid(const char *const argv[], const char *redirect, int timeout, pid_t *ppid)
{
    pid_t pid = -1;
    if (spawn(argv, -1, -1, redirect, timeout > 0 && !ppid, &pid) < 0)
        return -1;
    if (ppid) {
        *ppid = pid;
        return 0;
    }
    return wait_child(pid, timeout);
}

// "argv 2>&1 | sink" without a shell, both started by the one spawn above.
int _evalpipe(const char *const argv[], const char *const sink[], pid_t *ppid)
{
    if (!argv || !argv[0] || !sink || !sink[0])
        return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        return -1;
    pid_t spid = -1, pid = -1;
    int r = -1;
    if (spawn(sink, fds[0], -1, nullptr, false, &spid) == 0 && spawn(argv, -1, fds[1], nullptr, false, &pid) == 0)
        r = 0;
    close(fds[0]);
    close(fds[1]);
    if (r == 0 && ppid)
        *ppid = pid;
    return r;
}

// Flags whose following argument carries a secret, by program (nullptr: any
// program). Only the logged line is masked; the program gets the value.
static const struct {
    const char *prog;
    const char *flag;
} secret_flags[] = {
    {"pppoecd", "-p"},
    {"pppd", "password"},
    {"chpasswd", nullptr},
    {nullptr, "--password"},
    {nullptr, "--passwd"},
    {nullptr, "--pass"},
    {nullptr, "--key"},
    {nullptr, "--secret"},
    {nullptr, "--psk"},
};

static bool flag_hides_next(const char *prog, const char *arg)
{
    for (const auto &s : secret_flags) {
        if (!s.flag)
            continue;
        if (s.prog && std::strcmp(s.prog, prog) != 0)
            continue;
        if (std::strcmp(s.flag, arg) == 0)
            return true;
    }
    return false;
}

// "--password=x", "--radiussecret=x": an option whose name carries one of
// these words shows its value as "***".
static bool secret_option_name(const char *arg, size_t len)
{
    static const char *const words[] = {"pass", "secret", "psk", "key"};
    std::string name(arg, len);
    for (const char *w : words)
        if (name.find(w) != std::string::npos)
            return true;
    return false;
}

std::string eval_logline(const char *const argv[])
{
    std::string line;
    if (!argv || !argv[0])
        return line;
    const char *prog = std::strrchr(argv[0], '/') ? std::strrchr(argv[0], '/') + 1 : argv[0];
    bool hide_all = false;
    for (const auto &s : secret_flags)
        if (!s.flag && std::strcmp(s.prog, prog) == 0)
            hide_all = true;
    bool hide_next = false;
    bool first = true;
    for (int i = 0; argv[i]; i++) {
        if (is_secret_marker(argv[i])) {
            hide_next = true;
            continue;
        }
        if (!first)
            line += ' ';
        const char *eq = argv[i][0] == '-' ? std::strchr(argv[i], '=') : nullptr;
        if (hide_next || (hide_all && i > 0)) {
            line += "***";
            hide_next = false;
        } else if (i > 0 && eq && secret_option_name(argv[i], (size_t)(eq - argv[i]))) {
            line.append(argv[i], (size_t)(eq - argv[i]) + 1);
            line += "***";
        } else {
            line += argv[i];
            hide_next = i > 0 && flag_hides_next(prog, argv[i]);
        }
        first = false;
    }
    return line;
}

int _log_evalpid(const char *const argv[], const char *redirect, int timeout, pid_t *ppid)
{
    if (!argv || !argv[0])
        return -1;
    const char *tag = std::strrchr(argv[0], '/') ? std::strrchr(argv[0], '/') + 1 : argv[0];
    std::string line = eval_logline(argv);
    yl_loginfo(tag, "%s", line.c_str());
    return _evalpid(argv, redirect, timeout, ppid);
}

static std::vector<const char *> collect(const char *prog, va_list ap)
{
    std::vector<const char *> v;
    v.push_back(prog);
    while (const char *a = va_arg(ap, const char *))
        v.push_back(a);
    v.push_back(nullptr);
    return v;
}

int eval_va(const char *prog, ...)
{
    va_list ap;
    va_start(ap, prog);
    std::vector<const char *> v = collect(prog, ap);
    va_end(ap);
    return _evalpid(v.data(), nullptr, 0, nullptr);
}

int log_eval_va(const char *prog, ...)
{
    va_list ap;
    va_start(ap, prog);
    std::vector<const char *> v = collect(prog, ap);
    va_end(ap);
    return _log_evalpid(v.data(), nullptr, 0, nullptr);
}

int yl_system(const char *line)
{
    if (!line)
        return -1;
    const char *argv[] = {"/bin/sh", "-c", line, nullptr};
    return _evalpid(argv, nullptr, 0, nullptr);
}

int sysprintf(const char *fmt, ...)
{
    std::string line;
    va_list ap;
    va_start(ap, fmt);
    char small[256];
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(ap2);
        va_end(ap);
        return -1;
    }
    if ((size_t)n < sizeof small) {
        line.assign(small, (size_t)n);
    } else {
        line.resize((size_t)n + 1);
        vsnprintf(line.data(), line.size(), fmt, ap2);
        line.resize((size_t)n);
    }
    va_end(ap2);
    va_end(ap);
    return yl_system(line.c_str());
}

static int words_run(const std::vector<std::string> &words, bool logged)
{
    if (words.empty())
        return -1;
    std::vector<const char *> argv;
    argv.reserve(words.size() + 1);
    for (const std::string &w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    return logged ? _log_evalpid(argv.data(), nullptr, 0, nullptr) : _evalpid(argv.data(), nullptr, 0, nullptr);
}

int eval_words(const std::vector<std::string> &words) { return words_run(words, false); }
int log_eval_words(const std::vector<std::string> &words) { return words_run(words, true); }
