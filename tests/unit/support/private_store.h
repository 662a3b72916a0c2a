// Test fixtures shared by the unit tests: a settings store of the test
// program's own, in a temporary directory that goes with the object (a global
// one lives as long as the program), and a child with a private /tmp.
#pragma once
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// unshare(2) that works for a normal user too: a user namespace first, with
// the caller mapped to root in it, so the test's kernel state stays inside
// the new namespaces all the same.
inline int unshare_as_root(int flags)
{
    if (geteuid() == 0)
        return unshare(flags);
    std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | flags) < 0)
        return -1;
    auto put = [](const char *path, const std::string &text) {
        int fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
        close(fd);
        return ok;
    };
    return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", "0 " + uid + " 1") &&
                   put("/proc/self/gid_map", "0 " + gid + " 1")
               ? 0
               : -1;
}

// Whether this process runs in a user namespace of a normal user (the
// mapping does not start at the host's root).
inline bool in_user_namespace()
{
    FILE *f = fopen("/proc/self/uid_map", "r");
    if (!f)
        return false;
    unsigned inside = 0, outside = 0, count = 0;
    bool mapped = fscanf(f, "%u %u %u", &inside, &outside, &count) == 3;
    fclose(f);
    return mapped && outside != 0;
}

inline int remove_tree(const std::string &dir)
{
    return nftw(dir.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
}

struct PrivateStore {
    std::string root;
    // base: where the directory goes; tests that mount their own /tmp keep
    // the store elsewhere.
    explicit PrivateStore(const char *name, const char *base = "/tmp")
    {
        std::string tmpl = std::string(base) + "/" + name + ".XXXXXX";
        if (!mkdtemp(tmpl.data()))
            abort();
        root = tmpl;
        setenv("NVRAM_LIVE_DIR", (root + "/live").c_str(), 1);
        setenv("NVRAM_PERSIST_DIR", (root + "/persist").c_str(), 1);
    }
    ~PrivateStore()
    {
        if (remove_tree(root) != 0)
            fprintf(stderr, "could not remove %s\n", root.c_str());
    }
    PrivateStore(const PrivateStore &) = delete;
    PrivateStore &operator=(const PrivateStore &) = delete;
};

// Runs body in a forked child after setup (which returns -1, with a
// perror line, when the child cannot be made ready); the child's failures
// fail the test.
inline void in_child(const std::function<int()> &setup, const std::function<void()> &body, const char *what)
{
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setup() < 0)
            _exit(2);
        body();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child died of signal " << WTERMSIG(status);
    ASSERT_NE(WEXITSTATUS(status), 2) << "cannot make " << what;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs body in a child with a private, empty /tmp (and tmpfs over each extra
// directory); its failures fail the test.
inline void with_private_tmp(const std::function<void()> &body, const std::vector<const char *> &extra = {})
{
    in_child(
        [&] {
            if (unshare_as_root(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
                mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) < 0) {
                perror("private /tmp");
                return -1;
            }
            for (const char *d : extra)
                if (mount("tmpfs", d, "tmpfs", 0, nullptr) < 0) {
                    perror(d);
                    return -1;
                }
            return 0;
        },
        body, "a private /tmp");
}
