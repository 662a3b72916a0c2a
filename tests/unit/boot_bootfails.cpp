// The boot-failure counter over consecutive boots that never finish. The
// reset signals process 1, so every case runs in a PID namespace of its
// own where process 1 is this test's stand-in init.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "nvram.h"
#include "service.h"
#include "boot/temp_store.h"

static TempStore store;

// Run start_check_bootfails as a child of a process 1 that, on SIGTERM,
// ends the run at once (the reboot). Returns 1 when process 1 got SIGTERM.
static int boot_once(void)
{
    pid_t outer = fork();
    if (outer == 0) {
        if (unshare(CLONE_NEWPID))
            _exit(99);
        pid_t init = fork();
        if (init == 0) {
            // process 1 of the new namespace
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGTERM);
            sigaddset(&set, SIGCHLD);
            sigprocmask(SIG_BLOCK, &set, nullptr);
            pid_t step = fork();
            if (step == 0) {
                sigprocmask(SIG_UNBLOCK, &set, nullptr);
                start_check_bootfails();
                _exit(0);
            }
            int sig = 0;
            sigwait(&set, &sig);
            if (sig == SIGTERM) {
                kill(step, SIGKILL);
                waitpid(step, nullptr, 0);
                _exit(1);
            }
            waitpid(step, nullptr, 0);
            _exit(0);
        }
        int status = 0;
        waitpid(init, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 98);
    }
    int status = 0;
    waitpid(outer, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 97;
}

class BootFails : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a PID namespace";
        nvram_clear();
        nvram_set("lan_ipaddr", "10.9.8.1");
        nvram_set("lan_netmask", "255.255.0.0");
        nvram_set("lan_gateway", "10.9.0.254");
        nvram_set("custom", "x");
    }
};

TEST_F(BootFails, CountsToFourThenResetsThenHopeless)
{
    nvram_set("boot_fail_keepip", "1");
    nvram_set("boot_fail_open", "0");
    for (int expect = 1; expect <= 4; expect++) {
        EXPECT_EQ(boot_once(), 0);
        EXPECT_EQ(nvram_geti("boot_fails"), expect);
    }
    EXPECT_STREQ(nvram_safe_get("boot_last_fail"), "4");
    EXPECT_EQ(boot_once(), 1); // the fifth boot resets and reboots
    EXPECT_EQ(nvram_geti("boot_fails"), 6);
    EXPECT_EQ(nvram_geti("boot_last_fail"), 6);
    EXPECT_FALSE(nvram_exists("custom"));
    EXPECT_STREQ(nvram_safe_get("lan_ipaddr"), "10.9.8.1");
    EXPECT_STREQ(nvram_safe_get("lan_netmask"), "255.255.0.0");
    EXPECT_STREQ(nvram_safe_get("lan_gateway"), "10.9.0.254");
    for (const char *k : {"wlan0_net_mode", "wlan3_net_mode", "wl0_net_mode", "wl3_net_mode"})
        EXPECT_STREQ(nvram_safe_get(k), "disabled") << k;
    EXPECT_EQ(boot_once(), 0); // sixth: hopeless, nothing changes
    EXPECT_EQ(nvram_geti("boot_fails"), 6);
    start_reset_bootfails();
    EXPECT_EQ(nvram_geti("boot_fails"), 0);
    EXPECT_EQ(boot_once(), 0);
    EXPECT_EQ(nvram_geti("boot_fails"), 1);
}

TEST_F(BootFails, OpenResetWithoutKeepipLeavesOnlyTheCount)
{
    nvram_set("boot_fail_open", "1");
    nvram_set("boot_fail_keepip", "0");
    nvram_set("boot_fails", "4");
    EXPECT_EQ(boot_once(), 1);
    std::string all(nvram_size() + 2, '\0');
    ASSERT_EQ(nvram_getall(all.data(), (int)all.size()), 0);
    std::string pairs;
    for (const char *p = all.c_str(); *p; p += strlen(p) + 1)
        pairs += std::string(p) + ";";
    EXPECT_EQ(pairs.find("boot_fails=6;") != std::string::npos, true) << pairs;
    EXPECT_EQ(pairs.find("boot_last_fail=6;") != std::string::npos, true) << pairs;
    EXPECT_EQ(std::count(pairs.begin(), pairs.end(), ';'), 2) << pairs;
}

TEST_F(BootFails, SwitchedOffChangesNothing)
{
    nvram_set("no_bootfails", "1");
    for (const char *count : {"0", "4", "5"}) {
        nvram_set("boot_fails", count);
        EXPECT_EQ(boot_once(), 0);
        EXPECT_STREQ(nvram_safe_get("boot_fails"), count);
    }
}

// Only the counter writes boot_fails, but a damaged or foreign value must
// not switch it off for good ("-1" matched no step, "7" stayed hopeless).
TEST_F(BootFails, DamagedCountStartsAgain)
{
    for (const char *count : {"-1", "7", "2147483648", "x"}) {
        nvram_set("boot_fails", count);
        EXPECT_EQ(boot_once(), 0) << count;
        EXPECT_STREQ(nvram_safe_get("boot_fails"), "1") << count;
        EXPECT_TRUE(nvram_exists("custom")) << count;
    }
}

// A reset whose commit fails (the flash full or gone read-only) would find
// the same count after the reboot, reset and reboot again, for ever: the
// boot goes on instead, on the cleared settings.
TEST_F(BootFails, AResetThatCannotBeCommittedDoesNotReboot)
{
    nvram_set("boot_fail_open", "1");
    nvram_set("boot_fails", "4");
    ASSERT_EQ(nvram_commit(), 0);
    std::string persist = getenv("NVRAM_PERSIST_DIR");
    std::string blocked = store.root + "/not-a-directory";
    FILE *f = fopen(blocked.c_str(), "w");
    ASSERT_TRUE(f);
    fclose(f);
    setenv("NVRAM_PERSIST_DIR", (blocked + "/persist").c_str(), 1);
    int rebooted = boot_once();
    setenv("NVRAM_PERSIST_DIR", persist.c_str(), 1);
    EXPECT_EQ(rebooted, 0);
    EXPECT_EQ(nvram_geti("boot_fails"), 6);
    EXPECT_FALSE(nvram_exists("custom"));
}
