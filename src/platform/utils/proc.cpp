// Processes by name, as the busybox pidof/killall applets find them.
#include "utils.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

// One process's name facts: the kernel's comm (15 characters at most) and
// the base name of argv[0]. Zombies are skipped: they are already dead.
static bool proc_matches(pid_t pid, const char *name)
{
    char path[64];
    std::string stat;
    // A process can exit between the directory scan and this read. The read then fails and the pid
    // simply doesn't match.
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    if (read_file(path, stat) < 0)
        return false;
    size_t open = stat.find('(');
    // The name may itself contain parentheses, so it ends at the last ')' of the line: "42 (a) b)
    // S" yields "a) b".
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    std::string comm = stat.substr(open + 1, close - open - 1);
    // The state letter stands one blank after the closing parenthesis, hence the offset of 2.
    if (close + 2 < stat.size() && stat[close + 2] == 'Z')
        return false;
    size_t len = std::strlen(name);
    if (comm == name)
        return true;
    // comm is cut at 15 characters: a longer name matches its first 15.
    if (len > 15 && comm.size() == 15 && std::strncmp(comm.c_str(), name, 15) == 0)
        return true;
    std::string cmdline;
    snprintf(path, sizeof path, "/proc/%d/cmdline", (int)pid);
    // Kernel threads have an empty cmdline, so they can match only by comm above.
    if (read_file(path, cmdline) <= 0)
        return false;
    const char *argv0 = cmdline.c_str(); // up to the first NUL
    const char *base = std::strrchr(argv0, '/');
    base = base ? base + 1 : argv0;
    return std::strcmp(base, name) == 0;
}

// Takes the entries of /proc whose whole name is a positive number. The caller's own pid is left
// out, so killall never signals the process that runs it. A null or empty name matches nothing.
static std::vector<pid_t> pids_of(const char *name)
{
    std::vector<pid_t> out;
    if (!name || !*name)
        return out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    pid_t self = getpid();
    while (struct dirent *e = readdir(d)) {
        char *end;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end || pid <= 0 || pid == self)
            continue;
        if (proc_matches((pid_t)pid, name))
            out.push_back((pid_t)pid);
    }
    closedir(d);
    return out;
}

// Returns the lowest matching pid, or -1 if there is none.
pid_t pidof(const char *name)
{
    pid_t best = -1;
    for (pid_t p : pids_of(name))
        if (best < 0 || p < best)
            best = p;
    return best;
}

// Succeeds if at least one process took the signal; no match and failure of every kill both give
// -1.
int killall(const char *name, int sig)
{
    int n = 0;
    for (pid_t p : pids_of(name))
        if (kill(p, sig) == 0)
            n++;
    return n > 0 ? 0 : -1;
}

// Polls every 50 ms. The check comes before the deadline test, so 0 seconds still gives one look.
int waitfordead(const char *name, int seconds)
{
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (pidof(name) < 1)
            return 0;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative: from 10.9 s to 12.1 s gives 2 - 0.8 = 1.2.
        if (now.tv_sec - start.tv_sec + (now.tv_nsec - start.tv_nsec) / 1e9 >= seconds)
            return -1;
        struct timespec nap = {0, 50000000};
        nanosleep(&nap, nullptr);
    }
}
