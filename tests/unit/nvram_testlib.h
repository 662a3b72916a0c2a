// Shared by the settings-store tests: a private store per test and a way to
// run the real nvram command against it.
#pragma once
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../../src/platform/nvram/store.h"
#include "nvram.h"

// Handed to the spawned programs, so that directories set with setenv in a test reach the nvram
// command.
extern char **environ;

namespace nvtest {

inline std::string read_file(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    // A file that cannot be opened reads as empty, so callers cannot tell it from an empty one.
    if (!f)
        return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

inline void write_file(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    // The assertion leaves only this helper: the calling test records the failure but runs on.
    ASSERT_TRUE(f) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

inline void rm_rf(const std::string &dir)
{
    pid_t pid;
    // The path is passed as an argument without a shell, so no character in it is interpreted, and
    // -f accepts a directory that does not exist.
    const char *argv[] = {"rm", "-rf", dir.c_str(), nullptr};
    if (posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char **>(argv), environ) == 0)
        waitpid(pid, nullptr, 0);
}

// The nvram program built next to the test programs.
inline std::string tool_path()
{
    char buf[4096];
    // readlink writes no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string p(buf, n > 0 ? size_t(n) : 0);
    p = p.substr(0, p.find_last_of('/'));
    return p + "/../nvram";
}

struct Result {
    // Stays -1 when the pipes or the program could not be started.
    int status = -1; // exit code, or 128 + signal
    std::string out, err;
};

inline Result run_tool(std::vector<std::string> args)
{
    Result r;
    std::string tool = tool_path();
    // These pointers refer to the strings in args, which must stay unchanged until the spawn.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("nvram"));
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int po[2], pe[2];
    // Close-on-exec leaves the child only the copies made as descriptors 1 and 2, so end of file
    // arrives once those are closed.
    if (pipe2(po, O_CLOEXEC) || pipe2(pe, O_CLOEXEC))
        return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, po[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pe[1], 2);
    pid_t pid;
    int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write ends must go, or the reads below would never see end of file.
    close(po[1]);
    close(pe[1]);
    if (rc != 0) {
        close(po[0]);
        close(pe[0]);
        return r;
    }
    // Both pipes are drained together: reading one to its end first could block forever if the
    // command filled the other.
    struct pollfd fds[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds) {
        poll(fds, 2, -1);
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the finished stream drops out while the
                // other continues.
                fds[i].fd = -1;
                open_fds--;
            } else {
                (i ? r.err : r.out).append(buf, size_t(n));
            }
        }
    }
    int st;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Every pair of the process's view of the store.
inline std::map<std::string, std::string> dump()
{
    std::map<std::string, std::string> m;
    std::string buf(size_t(nvram_size()) + 1, '\0');
    if (nvram_getall(buf.data(), int(buf.size())) != 0)
        return m;
    // Pairs lie end to end, each with its terminator, and an empty string ends the list: "a=1",
    // "b=2", "".
    for (const char *p = buf.data(); *p; p += strlen(p) + 1) {
        const char *eq = strchr(p, '=');
        m[std::string(p, size_t(eq - p))] = eq + 1;
    }
    return m;
}

inline std::vector<std::string> g_reports;
inline void collect_report(const char *line) { g_reports.push_back(line); }

// Each test gets its own live and persistent directories and a process that
// has not looked at any store yet.
class Store : public ::testing::Test {
protected:
    std::string root, live, persist;
    void SetUp() override
    {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/nvtest.XXXXXX";
        // mkdtemp replaces the X's in place, so the string then holds the real name.
        ASSERT_TRUE(mkdtemp(tmpl.data()));
        root = tmpl;
        live = root + "/live";
        persist = root + "/persist";
        setenv("NVRAM_LIVE_DIR", live.c_str(), 1);
        setenv("NVRAM_PERSIST_DIR", persist.c_str(), 1);
        // Tests in one program share a process, so the previous test's view of its store must be
        // dropped once the new directories are set.
        nvstore::reset_process_state();
        g_reports.clear();
        nvstore::set_report_hook(collect_report);
    }
    void TearDown() override
    {
        nvstore::set_report_hook(nullptr);
        nvstore::reset_process_state();
        rm_rf(root);
    }
    // What a process sees after a reboot: the live part is gone.
    void reboot()
    {
        // The persistent directory is kept, so only committed settings survive.
        rm_rf(live);
        nvstore::reset_process_state();
    }
};

} // namespace nvtest
