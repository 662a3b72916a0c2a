// A child with a private network and mount namespace and a sysfs that
// shows that namespace, for tests of kernel state: the host's interfaces
// are never touched. Failures inside the child fail the test.
#pragma once
#include "private_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

inline void in_netns(const std::function<void()> &body)
{
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare_as_root(CLONE_NEWNET | CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount("sysfs", "/sys", "sysfs", 0, nullptr) < 0) {
            perror("namespace");
            _exit(2);
        }
        body();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "cannot make a network namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
