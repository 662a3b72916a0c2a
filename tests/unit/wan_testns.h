// A throwaway router root for in-process WAN tests: the body runs in a
// grandchild with its own mount, network, PID and UTS namespaces, tmpfs on
// /tmp and /run, a private /dev whose /dev/log is a socket the test reads,
// a fresh /proc and /sys, the settings store under /tmp, and recording
// shims on PATH for the programs that would act on the host kernel
// (modules) or on hardware. Nothing reaches the host; every process started
// dies with the PID namespace.
#pragma once
#include "utils.h"
#include "support/private_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace wantest {

inline int log_fd = -1;

// Programs replaced by a shim that appends "name args..." to /tmp/calls.
inline const char *const shims[] = {"insmod", "rmmod", "modprobe", "ledtool", "vconfig", "wl", "gratarp",
                                    "listen", "wget", "stopservice", "startservice", "swconfig", "pppd"};

inline bool setup_root()
{
    auto ok = [](int r, const char *what) {
        if (r < 0)
            fprintf(stderr, "%s: %s\n", what, strerror(errno));
        return r >= 0;
    };
    if (!ok(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "private /") ||
        !ok(mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"), "tmpfs /tmp") ||
        !ok(mount("tmpfs", "/run", "tmpfs", 0, "mode=755"), "tmpfs /run") ||
        !ok(mount("proc", "/proc", "proc", 0, nullptr), "proc") ||
        !ok(mount("sysfs", "/sys", "sysfs", 0, nullptr), "sysfs") ||
        // the loaded modules are a test's own: none unless it says so
        !ok(mount("tmpfs", "/sys/module", "tmpfs", 0, "mode=755"), "tmpfs /sys/module"))
        return false;
    mkdir("/tmp/.hostdev", 0700);
    if (!ok(mount("/dev", "/tmp/.hostdev", nullptr, MS_BIND | MS_REC, nullptr), "bind dev") ||
        !ok(mount("tmpfs", "/dev", "tmpfs", 0, "mode=755"), "tmpfs /dev"))
        return false;
    const char *nodes[] = {"null", "zero", "full", "random", "urandom", "tty"};
    for (const char *n : nodes) {
        std::string dst = std::string("/dev/") + n, src = std::string("/tmp/.hostdev/") + n;
        close(open(dst.c_str(), O_CREAT | O_WRONLY, 0666));
        mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr);
    }
    symlink("/proc/self/fd", "/dev/fd");
    umount2("/tmp/.hostdev", MNT_DETACH);
    rmdir("/tmp/.hostdev");

    // The system log: a collector process drains /dev/log into /run/.wantest.log at
    // once, so that no logging process ever waits on a full socket.
    int srv = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, "/dev/log");
    if (!ok(bind(srv, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), "bind /dev/log"))
        return false;
    pid_t collector = fork();
    if (collector == 0) {
        int out = open("/run/.wantest.log", O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
        char buf[8192];
        for (;;) {
            ssize_t n = recv(srv, buf, sizeof(buf) - 1, 0);
            if (n <= 0)
                continue;
            buf[n++] = '\n';
            if (write(out, buf, n) < 0)
                _exit(1);
        }
    }
    close(srv);
    log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!ok(connect(log_fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), "connect /dev/log"))
        return false;

    mkdir("/tmp/shims", 0755);
    for (const char *s : shims) {
        std::string path = std::string("/tmp/shims/") + s;
        std::string script = "#!/bin/sh\necho \"${0##*/} $*\" >> /tmp/calls\n";
        // the module tools keep /sys/module true, as the kernel would
        if (!strcmp(s, "insmod") || !strcmp(s, "rmmod"))
            script += std::string("m=$(echo \"${1##*/}\" | sed 's/\\.ko$//; s/-/_/g')\n") +
                      (!strcmp(s, "insmod") ? "mkdir -p \"/sys/module/$m\"\n" : "rm -rf \"/sys/module/$m\"\n");
        write_file(path.c_str(), script, 0755);
    }
    std::string path = std::string("/tmp/shims:") + (getenv("PATH") ? getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin");
    setenv("PATH", path.c_str(), 1);
    setenv("NVRAM_LIVE_DIR", "/tmp/nvram", 1);
    setenv("NVRAM_PERSIST_DIR", "/tmp/nvram_persist", 1);
    mkdir("/var/run", 0755); // /var/run is a link to /run here
    eval_va("ip", "link", "set", "lo", "up", nullptr);
    return true;
}

// Runs body in the throwaway root; a failure inside fails the test.
inline void in_router(const std::function<void()> &body)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare_as_root(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWUTS | CLONE_NEWIPC) < 0) {
            perror("unshare");
            _exit(2);
        }
        pid_t init = fork();
        if (init < 0)
            _exit(2);
        if (init == 0) {
            if (!setup_root())
                _exit(2);
            body();
            fflush(stdout);
            fflush(stderr);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        int st = 0;
        waitpid(init, &st, 0);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "cannot make the private root";
    ASSERT_NE(WEXITSTATUS(status), 3) << "test body crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

inline std::string slurp(const char *path);

// Log lines written since the last call, one per line. A marker sent
// through the log shows when everything logged before has been collected.
inline std::string take_log()
{
    static size_t seen = 0;
    static int seq = 0;
    std::string mark = "<wantest-mark-" + std::to_string(++seq) + ">";
    send(log_fd, mark.data(), mark.size(), 0);
    std::string text;
    for (int i = 0; i < 500; i++) {
        text = slurp("/run/.wantest.log");
        if (text.find(mark) != std::string::npos)
            break;
        usleep(10000);
    }
    size_t at = text.find(mark);
    if (at == std::string::npos)
        at = text.size();
    std::string out = seen <= at ? text.substr(seen, at - seen) : std::string();
    seen = at + mark.size() + 1;
    return out;
}

inline std::string slurp(const char *path)
{
    std::string s;
    if (read_file(path, s) < 0)
        return "<missing>";
    return s;
}

// Output of a command (stdout and stderr).
inline std::string run_out(const std::vector<const char *> &args)
{
    std::vector<const char *> argv = args;
    argv.push_back(nullptr);
    unlink("/tmp/.out");
    _evalpid(argv.data(), ">/tmp/.out", 10, nullptr);
    return slurp("/tmp/.out");
}

inline void make_veth(const char *a, const char *b)
{
    ASSERT_EQ(eval_va("ip", "link", "add", a, "type", "veth", "peer", "name", b, nullptr), 0);
    eval_va("ip", "link", "set", b, "up", nullptr);
}

} // namespace wantest
