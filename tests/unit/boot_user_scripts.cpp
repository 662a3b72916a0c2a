// User script hooks: which directory entries run for a pattern, in which
// order, and the text a script setting becomes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "boot.h"
#include "nvram.h"
#include "utils.h"
#include "boot/temp_store.h"
#include "support/private_store.h"

// Checks how hook scripts are picked, turned into text and run, first by plain calls on tables of
// cases, then with real scripts. The ScriptDir tests give each script a line to append to one log,
// so the log read back shows which ran and in which order. Tests that change a setting unset it at
// the end. The last test uses fixed paths under /tmp and so runs its body through
// with_private_tmp.
static TempStore store;

TEST(UserScripts, MatchRules)
{
    // A ** pattern wants its letter, exactly two digits, then a name, and the execute bit: S10 has
    // no name, S1foo too few digits, S100foo too many. A pattern with a leading dot is a plain
    // suffix test that ignores exec, and the name may be the suffix alone.
    struct {
        const char *name, *pattern;
        int exec, runs;
    } cases[] = {
        {"S10foo", "S**", 1, 1},      {"S1foo", "S**", 1, 0},         {"S100foo", "S**", 1, 0},
        {"S20bar", "S**", 0, 0},      {"S10", "S**", 1, 0},           {"K10name", "K**", 1, 1},
        {"K10name", "S**", 1, 0},     {"S10foo", "K**", 1, 0},        {"K5x", "K**", 1, 0},
        {"K99zz", "K**", 0, 0},         {"x.startup", ".startup", 0, 1},
        {"x.startup", ".startup", 1, 1}, {"x.startup.bak", ".startup", 1, 0}, {".ipup", ".ipup", 0, 1},
        {"a.wanup", ".ipup", 1, 0},   {"up", ".ipup", 1, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(user_script_matches(c.name, c.pattern, c.exec), c.runs)
            << c.name << " " << c.pattern << " exec=" << c.exec;
}

TEST(UserScripts, TextOfASetting)
{
    EXPECT_EQ(user_script_text("echo hi"), "#!/bin/sh\necho hi");
    EXPECT_EQ(user_script_text("echo a\r\necho b\r\n"), "#!/bin/sh\necho a\necho b\n");
    EXPECT_EQ(user_script_text("#!/bin/ash\r\nls\r\n"), "#!/bin/ash\nls\n");
    // A bare #! names no interpreter, so it is kept as ordinary text below the added /bin/sh line.
    EXPECT_EQ(user_script_text("#!"), "#!/bin/sh\n#!");
}

class ScriptDir : public ::testing::Test {
  protected:
    std::string dir, log;
    void SetUp() override
    {
        char tmpl[] = "/tmp/tavrel-scripts-XXXXXX";
        dir = mkdtemp(tmpl);
        log = dir + "/ran.log";
    }
    void TearDown() override { remove_tree(dir); }
    void script(const char *name, mode_t mode)
    {
        std::string text = "#!/bin/sh\necho " + std::string(name) + " >> '" + log + "'\n";
        write_file((dir + "/" + name).c_str(), text, mode);
    }
    std::string ran()
    {
        std::string out;
        // The result is not checked: when no script ran there is no log, and the empty string is
        // the answer the tests expect.
        read_file(log.c_str(), out);
        return out;
    }
};

TEST_F(ScriptDir, InitStyleScriptsRunInNameOrderWhenExecutable)
{
    // Files are created out of name order, so creation order cannot pass for sorting.
    script("S20bar", 0644);
    script("S30zed", 0755);
    script("S10foo", 0755);
    script("S1foo", 0755);
    script("S100foo", 0755);
    script("K10down", 0755);
    run_dir_scripts(dir.c_str(), "S**");
    EXPECT_EQ(ran(), "S10foo\nS30zed\n");
}

TEST_F(ScriptDir, SuffixScriptsRunInNameOrder)
{
    script("b.ipup", 0755);
    script("a.ipup", 0755);
    script("c.ipdown", 0755);
    run_dir_scripts(dir.c_str(), ".ipup");
    EXPECT_EQ(ran(), "a.ipup\nb.ipup\n");
}

TEST_F(ScriptDir, MissingDirectoryIsSkipped)
{
    run_dir_scripts((dir + "/none").c_str(), ".startup");
    EXPECT_EQ(ran(), "");
}

TEST(UserScripts, HowAFileRuns)
{
    // With the execute bit, a file with #! or an ELF header runs by its path alone. Without the
    // bit the #! line is taken apart: the interpreter, then the rest as one trimmed argument, so
    // lua -x stays one word as it does under Linux. Other text goes to /bin/sh.
    struct {
        const char *head;
        int exec;
        std::vector<std::string> argv; // empty: cannot run
    } cases[] = {
        {"#!/bin/sh\necho", 1, {"/d/x"}},
        {"\177ELF\2\1", 1, {"/d/x"}},
        {"echo hi\n", 1, {"/bin/sh", "/d/x"}},
        {"echo hi\n", 0, {"/bin/sh", "/d/x"}},
        {"", 0, {"/bin/sh", "/d/x"}},
        {"#!/bin/ash\nls", 0, {"/bin/ash", "/d/x"}},
        {"#! /usr/bin/env  lua -x \r\nprint()", 0, {"/usr/bin/env", "lua -x", "/d/x"}},
        {"#!\n", 0, {}},
        {"\177ELF\2\1", 0, {}},
    };
    for (const auto &c : cases) {
        // The marker shows that a failing call leaves argv alone and a successful one replaces it
        // instead of appending.
        std::vector<std::string> argv = {"untouched"};
        int r = user_script_argv("/d/x", c.head, strlen(c.head), c.exec, argv);
        if (c.argv.empty()) {
            EXPECT_EQ(r, -1) << c.head;
            EXPECT_EQ(argv, std::vector<std::string>{"untouched"});
        } else {
            EXPECT_EQ(r, 0) << c.head;
            EXPECT_EQ(argv, c.argv) << c.head;
        }
    }
}

TEST_F(ScriptDir, SuffixScriptsNeedNeitherShebangNorExecuteBit)
{
    write_file((dir + "/a.wanup").c_str(), "echo plain >> '" + log + "'\n", 0644);
    write_file((dir + "/b.wanup").c_str(), "#!/bin/sh\necho shebang >> '" + log + "'\n", 0600);
    // Executable but without #!, which execve refuses with ENOEXEC, so it too has to go through
    // /bin/sh.
    write_file((dir + "/K10plain").c_str(), "echo K10plain >> '" + log + "'\n", 0700);
    run_dir_scripts(dir.c_str(), ".wanup");
    run_dir_scripts(dir.c_str(), "K**");
    EXPECT_EQ(ran(), "plain\nshebang\nK10plain\n");
}

// Gone, or a zombie left to an init that does not reap: either way it holds
// nothing. The kernel gets a moment to finish the kill.
static bool process_gone(pid_t pid)
{
    for (int i = 0; i < 100; i++) {
        std::string stat;
        if (kill(pid, 0) < 0 && errno == ESRCH)
            return true;
        // The state letter follows the command name in parentheses, and that name may itself hold
        // a closing one, hence the search from the end.
        size_t end = read_file(("/proc/" + std::to_string(pid) + "/stat").c_str(), stat) > 0 ? stat.rfind(')')
                                                                                              : std::string::npos;
        if (end != std::string::npos && stat.compare(end, 3, ") Z") == 0)
            return true;
        usleep(20000);
    }
    return false;
}

TEST_F(ScriptDir, AHangingHookIsKilledAtTheLimitAndTheNextOneRuns)
{
    nvram_set("user_script_timeout", "1");
    // A hook that waits for children of its own (one in the background, one
    // in the foreground) takes them with it; then one that is the sleeper.
    std::string pids = dir + "/pids";
    // The inner sh writes its own pid before exec, which keeps the pid, so both recorded numbers
    // belong to a sleep.
    const struct {
        std::string body;
        size_t children;
    } hooks[] = {
        {"sleep 30 &\necho $! >> '" + pids + "'\nsh -c 'echo $$ >> \"$1\"; exec sleep 30' sh '" + pids + "'\nwait\n",
         2},
        {"exec sleep 30\n", 0},
    };
    script("b.ipup", 0755);
    for (const auto &[body, children] : hooks) {
        unlink(log.c_str());
        unlink(pids.c_str());
        write_file((dir + "/a.ipup").c_str(), "#!/bin/sh\n" + body, 0755);
        auto t0 = std::chrono::steady_clock::now();
        run_dir_scripts(dir.c_str(), ".ipup");
        auto spent = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(spent, std::chrono::seconds(20)) << body; // not the 30 s of the hook
        EXPECT_EQ(ran(), "b.ipup\n") << body;
        std::string text;
        read_file(pids.c_str(), text);
        std::istringstream in(text);
        // Counted so that a hook which never wrote its pids cannot pass as one whose children are
        // gone.
        size_t seen = 0;
        for (pid_t pid; in >> pid; seen++) {
            bool gone = process_gone(pid);
            EXPECT_TRUE(gone) << "child " << pid << " of: " << body;
            if (!gone)
                kill(pid, SIGKILL); // no sleeper left behind by a failure
        }
        EXPECT_EQ(seen, children) << body;
    }
    // 128 + 9, the shell's way to report death by SIGKILL; a.ipup is still the plain sleeper from
    // the last round.
    EXPECT_EQ(run_user_script((dir + "/a.ipup").c_str(), nullptr), 137);
    nvram_unset("user_script_timeout");
    EXPECT_EQ(user_script_timeout(), 60);
    // Zero falls back to 60 seconds and does not mean no limit.
    nvram_set("user_script_timeout", "0");
    EXPECT_EQ(user_script_timeout(), 60);
    nvram_unset("user_script_timeout");
}

// /tmp/.rc_* left behind run only when they are root's and only root may
// change them.
TEST(UserScripts, LeftoverRcFilesRunOnlyWhenRootsAlone)
{
    with_private_tmp([] {
        nvram_unset("rc_startup");
        std::string body = "#!/bin/sh\necho ran >> /tmp/ran\n";
        struct {
            mode_t mode;
            bool runs;
        } cases[] = {{0700, true}, {0755, true}, {0720, false}, {0702, false}, {0777, false}};
        for (const auto &c : cases) {
            unlink("/tmp/ran");
            write_file("/tmp/.rc_startup", body, c.mode);
            run_setting_script("rc_startup", nullptr);
            EXPECT_EQ(f_exists("/tmp/ran") != 0, c.runs) << std::oct << c.mode;
        }
        // Not owned by root: skipped whatever its mode.
        write_file("/tmp/.rc_startup", body, 0700);
        unlink("/tmp/ran");
        // Giving the file away needs privilege; where chown fails this case is passed over.
        if (chown("/tmp/.rc_startup", 99, 99) == 0) {
            run_setting_script("rc_startup", nullptr);
            EXPECT_FALSE(f_exists("/tmp/ran"));
        }
        // A link is no file of root's either.
        unlink("/tmp/.rc_startup");
        write_file("/tmp/target", body, 0700);
        // The target has the same text and mode as a file that ran above, so the refusal comes
        // from the link.
        ASSERT_EQ(symlink("/tmp/target", "/tmp/.rc_startup"), 0);
        run_setting_script("rc_startup", nullptr);
        EXPECT_FALSE(f_exists("/tmp/ran"));
        // The setting's own text is written afresh and runs.
        nvram_set("rc_startup", "echo ran >> /tmp/ran");
        // The link is still in place here, so the new text has to get past it.
        run_setting_script("rc_startup", nullptr);
        EXPECT_TRUE(f_exists("/tmp/ran"));
        nvram_unset("rc_startup");
    });
}
