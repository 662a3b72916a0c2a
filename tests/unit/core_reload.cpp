// reload_daemon sends exactly one SIGHUP to the daemon found by name.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core.h"

// A forked child under a known process name counts hangups while the parent signals it by that
// name; one pipe reports that the child is ready, the other its count.
static volatile sig_atomic_t hups;

TEST(ReloadDaemon, OneSighupToTheRunningDaemon)
{
    int ready[2], report[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_NAME, "tavrelhupd");
        signal(SIGHUP, [](int) { hups = hups + 1; });
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        // Blocked before the ready byte, or an early SIGUSR1 would kill the child before sigwait.
        sigprocmask(SIG_BLOCK, &usr1, nullptr);
        char c = 1;
        (void)!write(ready[1], &c, 1);
        int sig;
        sigwait(&usr1, &sig);
        c = (char)hups;
        (void)!write(report[1], &c, 1);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(reload_daemon("tavrelhupd"), 0);
    usleep(100000);
    kill(child, SIGUSR1);
    ASSERT_EQ(read(report[0], &c, 1), 1);
    EXPECT_EQ(c, 1);
    waitpid(child, nullptr, 0);
    // The reaped child can no longer be found.
    EXPECT_EQ(reload_daemon("tavrelhupd"), -1);
}
