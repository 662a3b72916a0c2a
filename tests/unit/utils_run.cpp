// Runner, processes, kernel files, files and lists of the utility layer.
#include "utils.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Owns one fresh directory under /tmp. The destructor removes it with all its contents, so a test
// that leaves early at a failed ASSERT still cleans up. Do not copy one: both copies would remove
// the same directory.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp overwrites the six X in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/utils_run.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        // With no pid pointer the runner waits for the program, so the directory is gone before
        // the next test starts.
        const char *argv[] = {"rm", "-rf", path.c_str(), nullptr};
        _evalpid(argv, nullptr, 0, nullptr);
    }
    std::string operator/(const char *name) const { return path + "/" + name; }
};

// The result of read_file is ignored and a failed read leaves s alone, so "" can mean an empty
// file or a missing one. Tests that care about the difference check f_exists as well.
std::string slurp(const std::string &path)
{
    std::string s;
    read_file(path.c_str(), s);
    return s;
}

TEST(Runner, ExitStatusAndMissingProgram)
{
    const char *exit3[] = {"sh", "-c", "exit 3", nullptr};
    EXPECT_EQ(_evalpid(exit3, nullptr, 0, nullptr), 3);
    EXPECT_EQ(eval_va("true", nullptr), 0);
    EXPECT_EQ(eval_va("false", nullptr), 1);
    // A value preset by the test, so that any store during the failed start below would show.
    pid_t pid = 12345;
    const char *missing[] = {"no-such-program-here", nullptr};
    EXPECT_EQ(_evalpid(missing, nullptr, 0, &pid), -1);
    EXPECT_EQ(pid, 12345) << "pid out-parameter changed on failure";
    // The terminator as first entry means there is no program to run. That counts as a failed
    // start, -1, like a missing program.
    const char *empty[] = {nullptr};
    EXPECT_EQ(_evalpid(empty, nullptr, 0, nullptr), -1);
}

TEST(Runner, RedirectTruncatesOrAppendsBothStreams)
{
    TempDir d;
    std::string out = d / "out";
    // The redirect is one string: the leading ">" or ">>" selects truncating or appending, and the
    // file name follows directly.
    std::string trunc = ">" + out, append = ">>" + out;
    // One line for each stream. Finding both in the file shows that standard error goes to the
    // same place as standard output.
    const char *both[] = {"sh", "-c", "echo out; echo err >&2", nullptr};
    ASSERT_EQ(_evalpid(both, trunc.c_str(), 0, nullptr), 0);
    EXPECT_EQ(slurp(out), "out\nerr\n");
    ASSERT_EQ(_evalpid(both, append.c_str(), 0, nullptr), 0);
    EXPECT_EQ(slurp(out), "out\nerr\nout\nerr\n");
    ASSERT_EQ(_evalpid(both, trunc.c_str(), 0, nullptr), 0);
    EXPECT_EQ(slurp(out), "out\nerr\n");

    // A link planted at the output name is not followed (the program does
    // not start); the process's own descriptors still are.
    std::string victim = d / "victim", planted = d / "planted";
    FILE *f = fopen(victim.c_str(), "w");
    fputs("untouched", f);
    fclose(f);
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    // Both modes are tried because they would harm the victim differently: a followed link would
    // empty it with ">" and lengthen it with ">>".
    for (const char *op : {">", ">>"}) {
        std::string r = op + planted;
        EXPECT_NE(_evalpid(both, r.c_str(), 0, nullptr), 0) << op;
        EXPECT_EQ(slurp(victim), "untouched") << op;
    }
    // Refusing links must not go as far as refusing devices: /dev/null is no regular file and
    // still has to work as a target.
    EXPECT_EQ(_evalpid(both, ">/dev/null", 0, nullptr), 0);
}

TEST(Runner, HostileValueIsOneArgumentNeverInterpreted)
{
    TempDir d;
    std::string out = d / "out", pwned = d / "pwned";
    // Holds quotes, both forms of command substitution, a newline, a pipe and a redirect. If a
    // shell parsed it anywhere on the way, the value would be split or the file pwned would
    // appear.
    std::string value = "a b  'c' \"d\" ; $(touch " + pwned + ") `touch " + pwned + "` \n| > x";
    std::string redirect = ">" + out;
    const char *argv[] = {"printf", "[%s]", value.c_str(), nullptr};
    ASSERT_EQ(_evalpid(argv, redirect.c_str(), 0, nullptr), 0);
    // The brackets mark the argument's ends. printf repeats its format for further arguments, so a
    // value split in two would give two bracket pairs.
    EXPECT_EQ(slurp(out), "[" + value + "]");
    EXPECT_FALSE(f_exists(pwned.c_str()));
}

TEST(Runner, TimeoutKills)
{
    const char *argv[] = {"sleep", "60", nullptr};
    // A program killed by a signal is reported as the shell does it, 128 plus the signal number:
    // 128 + 9 = 137 here, after 1 second instead of 60.
    EXPECT_EQ(_evalpid(argv, nullptr, 1, nullptr), 128 + SIGKILL);
    // A command that ends in time gives its own status.
    const char *quick[] = {"sh", "-c", "exit 4", nullptr};
    EXPECT_EQ(_evalpid(quick, nullptr, 5, nullptr), 4);
}

// A run with a limit leads its own group (the kill at the limit takes all
// it started); one without stays in the caller's, as daemons and a
// terminal's job control expect.
TEST(Runner, OnlyARunWithALimitLeadsAGroupOfItsOwn)
{
    std::string caller = std::to_string(getpgrp());
    // /proc/PID/stat: pid (comm) state ppid pgrp ...
    const char *own[] = {"sh", "-c", "read -r _ _ _ _ g _ < /proc/$$/stat; [ \"$g\" = $$ ]", nullptr};
    // The four leading "_" swallow pid, comm, state and ppid, so g gets the fifth field, the
    // group. The extra "sh" fills $0, which makes the caller's group $1.
    const char *same[] = {"sh", "-c", "read -r _ _ _ _ g _ < /proc/$$/stat; [ \"$g\" = \"$1\" ]", "sh",
                          caller.c_str(), nullptr};
    EXPECT_EQ(_evalpid(own, nullptr, 5, nullptr), 0);
    EXPECT_EQ(_evalpid(same, nullptr, 0, nullptr), 0);
    // The counter-check: without a limit the shell is not the leader of its group, so the same
    // script's comparison fails with 1.
    EXPECT_EQ(_evalpid(own, nullptr, 0, nullptr), 1);
}

TEST(Runner, NoWaitStoresPid)
{
    const char *argv[] = {"sleep", "60", nullptr};
    pid_t pid = 0;
    // A pid pointer makes the runner return as soon as the program has started. The 0 then means
    // "started" and says nothing of an exit status.
    ASSERT_EQ(_evalpid(argv, nullptr, 0, &pid), 0);
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only tests that the process exists.
    EXPECT_EQ(kill(pid, 0), 0) << "child not running";
    kill(pid, SIGKILL);
    int status = 0;
    // Whoever takes the pid also has to reap the child; the runner does not wait for it.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
}

// A caller with blocked signals and SIGPIPE ignored, for the time it lives.
struct DirtySignals {
    // The mask as it was before. The destructor puts this back instead of unblocking the two
    // signals, which the caller may have blocked already.
    sigset_t old;
    struct sigaction oldact = {};
    DirtySignals()
    {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGTERM);
        sigaddset(&block, SIGUSR1);
        // A blocked mask and an ignored signal both survive fork and exec, unlike a handler. A
        // child therefore inherits them unless the runner resets them before the exec.
        sigprocmask(SIG_BLOCK, &block, &old);
        struct sigaction ign = {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ign, &oldact);
    }
    // All tests share one process, so a state left behind would leak into the ones that follow.
    ~DirtySignals()
    {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        sigaction(SIGPIPE, &oldact, nullptr);
    }
};

TEST(Runner, ChildGetsCleanSignalState)
{
    TempDir d;
    std::string out = d / "status";
    std::string redirect = ">" + out;
    // cat reads its own status, so the masks are those of the started program and not those of the
    // test.
    const char *argv[] = {"cat", "/proc/self/status", nullptr};
    int r;
    {
        // The scope ends before the first assertion, so a failure is reported with the normal
        // signal state back in place.
        DirtySignals dirty;
        r = _evalpid(argv, redirect.c_str(), 0, nullptr);
    }
    ASSERT_EQ(r, 0);
    std::string s = slurp(out);
    // The C library keeps two real-time signals for itself; look at 1..31.
    auto mask = [&](const char *field) {
        size_t at = s.find(field);
        // strtoull skips the tab after the field name. A missing field gives all ones, so the
        // comparison with 0 fails instead of passing by accident.
        return at == std::string::npos ? ~0ull : std::strtoull(s.c_str() + at + std::strlen(field), nullptr, 16);
    };
    // Signal n is bit n-1, so the mask keeps signals 1 to 31. A leaked SIGTERM (15) would show as
    // 0x4000.
    EXPECT_EQ(mask("SigBlk:") & 0x7fffffffu, 0u) << s;
    EXPECT_EQ(mask("SigIgn:") & 0x7fffffffu, 0u) << s;
}

// The pipe starts both programs through the runner: clean signal state in
// each, secret markers dropped, the program's errors into the sink too.
TEST(Runner, PipeGoesThroughTheRunner)
{
    TempDir d;
    std::string out = d / "piped";
    // With the marker dropped, $0 is the secret itself; a marker passed on would take that place.
    // The echo goes to standard error, so its arrival in the file also proves that this stream is
    // piped.
    const char *argv[] = {"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; echo \"$0\" >&2", EVAL_SECRET, "s3cret", nullptr};
    // The sink writes its own two masks first and only then appends what comes through the pipe,
    // which keeps the order in the file fixed.
    std::string sink_cmd = "grep -E '^Sig(Blk|Ign)' /proc/self/status >" + out + "; cat >>" + out;
    const char *sink[] = {"sh", "-c", sink_cmd.c_str(), nullptr};
    pid_t pid = -1;
    int r;
    {
        DirtySignals dirty;
        r = _evalpipe(argv, sink, &pid);
    }
    ASSERT_EQ(r, 0);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::string s;
    // The process behind pid may end before the sink has written everything, so the file is read
    // up to 200 times, 10 ms apart, about 2 seconds in all.
    for (int i = 0; i < 200 && (s = slurp(out)).find("s3cret") == std::string::npos; i++)
        usleep(10000);
    // Each side's masks, signals 1..31 (the C library keeps two of its own).
    std::vector<unsigned long long> masks;
    // Each colon in the file is followed by one hexadecimal mask: two from the sink and two from
    // the program.
    for (size_t at = s.find(':'); at != std::string::npos; at = s.find(':', at + 1))
        masks.push_back(std::strtoull(s.c_str() + at + 1, nullptr, 16) & 0x7fffffffu);
    // Comparing with exactly four zeros also fails when one side wrote nothing.
    EXPECT_EQ(masks, std::vector<unsigned long long>(4, 0)) << s;
    EXPECT_NE(s.find("\ns3cret\n"), std::string::npos) << "the marker gone, standard error piped: " << s;
    const char *missing[] = {"no-such-program-here", nullptr};
    const char *quiet[] = {"true", nullptr};
    // A missing program on either side of the pipe makes the whole call fail.
    EXPECT_EQ(_evalpipe(missing, quiet, nullptr), -1);
    EXPECT_EQ(_evalpipe(quiet, missing, nullptr), -1);
}

TEST(Runner, SecretsMaskedInLogLine)
{
    // What is masked depends on the program: -p hides its value for pppoecd but is shown for
    // dropbear. The marker and the value after it shrink to a single ***, and for --name=value
    // only the part behind "=" is hidden.
    struct Case {
        std::vector<const char *> argv;
        const char *line;
    } cases[] = {
        {{"pppoecd", "vlan2", "-u", "user", "-p", "s3cret", "-k"}, "pppoecd vlan2 -u user -p *** -k"},
        {{"/usr/sbin/pppd", "user", "u", "password", "pw"}, "/usr/sbin/pppd user u password ***"},
        {{"dropbear", "-p", "22"}, "dropbear -p 22"},
        {{"tool", "--password", "x", "--psk", "y", "z"}, "tool --password *** --psk *** z"},
        {{"wl", "set", EVAL_SECRET, "k3y", "last"}, "wl set *** last"},
        {{"chpasswd", "root:pw"}, "chpasswd ***"},
        {{"chilli", "--radiussecret=s3", "--dns1=1.1.1.1", "a=b"}, "chilli --radiussecret=*** --dns1=1.1.1.1 a=b"},
    };
    // Not const, because each list still needs its terminating null pointer.
    for (auto &c : cases) {
        c.argv.push_back(nullptr);
        EXPECT_EQ(eval_logline(c.argv.data()), c.line);
    }
    // The marker never reaches the program.
    TempDir d;
    std::string out = d / "out", redirect = ">" + out;
    const char *argv[] = {"printf", "%s|", EVAL_SECRET, "k3y", "x", nullptr};
    ASSERT_EQ(_log_evalpid(argv, redirect.c_str(), 0, nullptr), 0);
    // Two arguments give two fields; a marker passed to the program would have given a third.
    EXPECT_EQ(slurp(out), "k3y|x|");
}

TEST(Processes, PidofKillallWaitfordead)
{
    TempDir d;
    // A long name: comm holds its first 15 characters, argv[0] all of it.
    std::string name = "utils_test_sleeper_long";
    std::string link = d / name.c_str();
    // sleep started through this link carries the link's name in both comm and argv[0].
    ASSERT_EQ(symlink("/bin/sleep", link.c_str()), 0);
    EXPECT_LT(pidof(name.c_str()), 1);
    EXPECT_EQ(killall(name.c_str(), SIGTERM), -1);
    // Nothing by that name is running, so there is nothing to wait for and the call succeeds.
    EXPECT_EQ(waitfordead(name.c_str(), 1), 0);

    pid_t a = 0, b = 0;
    const char *argv[] = {link.c_str(), "60", nullptr};
    ASSERT_EQ(_evalpid(argv, nullptr, 0, &a), 0);
    ASSERT_EQ(_evalpid(argv, nullptr, 0, &b), 0);
    // Wait for both children to have exec'd.
    for (int i = 0; i < 200 && !(slurp("/proc/" + std::to_string(b) + "/cmdline").find(name) != std::string::npos); i++)
        usleep(10000);
    // With several matches the lowest pid is returned.
    EXPECT_EQ(pidof(name.c_str()), std::min(a, b));
    EXPECT_EQ(pidof(name.substr(0, 15).c_str()), std::min(a, b)) << "comm match";
    EXPECT_EQ(pidof("utils_test_sle"), -1) << "a shorter prefix must not match";
    // Both sleepers are still alive, and a wait of 0 gives up at once with -1.
    EXPECT_EQ(waitfordead(name.c_str(), 0), -1);

    EXPECT_EQ(killall(name.c_str(), SIGTERM), 0);
    // Unreaped children are zombies: they count as dead.
    EXPECT_EQ(waitfordead(name.c_str(), 10), 0);
    // Zombies still have a /proc entry until they are reaped below, so pidof has to skip them
    // itself.
    EXPECT_LT(pidof(name.c_str()), 1);
    EXPECT_EQ(waitpid(a, nullptr, 0), a);
    EXPECT_EQ(waitpid(b, nullptr, 0), b);
}

TEST(KernelFiles, WriteAndMissing)
{
    TempDir d;
    std::string f = d / "knob";
    // Longer than the values written next, so bytes left over from it would show if a write did
    // not truncate.
    ASSERT_EQ(write_file(f.c_str(), "old-long-value\n"), 0);
    EXPECT_EQ(writestr(f.c_str(), "1"), 0);
    EXPECT_EQ(slurp(f), "1");
    EXPECT_EQ(writeint(f.c_str(), -42), 0);
    EXPECT_EQ(slurp(f), "-42");
    // The value comes first; the path is then built from the format and its arguments.
    EXPECT_EQ(writevaproc("7", "%s/%s", d.path.c_str(), "knob"), 0);
    EXPECT_EQ(slurp(f), "7");
    std::string missing = d / "no/such";
    EXPECT_EQ(writestr(missing.c_str(), "1"), -1);
    EXPECT_FALSE(f_exists(missing.c_str()));
    EXPECT_EQ(writeprocsysnet("no_such_key_here", "1"), -1);
    EXPECT_TRUE(f_exists(f.c_str()));
}

// One program per module, and only where it changes something: the kernel's
// /sys/module tells which modules are loaded, by names with "_" for "-".
TEST(KernelFiles, ModuleListRunsOneProgramPerModuleOnlyWhereItChangesSomething)
{
    std::string loaded; // a module this kernel has, preferably with a "_"
    // Any module will do, but one with "_" replaces an earlier pick, since only such a name tests
    // the mapping between "_" and "-".
    if (DIR *dir = opendir("/sys/module")) {
        while (struct dirent *e = readdir(dir))
            if (e->d_name[0] != '.' && (loaded.empty() || strchr(e->d_name, '_')))
                loaded = e->d_name;
        closedir(dir);
    }
    if (loaded.empty())
        GTEST_SKIP() << "no /sys/module here";
    std::string dashed = loaded;
    for (char &c : dashed)
        if (c == '_')
            c = '-';
    TempDir d;
    std::string calls = d / "calls";
    // The shim logs its own name and arguments, one line for each run, so the file shows which
    // programs ran and in which order.
    std::string shim = "#!/bin/sh\necho \"$(basename $0) $*\" >> " + calls + "\n";
    ASSERT_EQ(write_file((d / "insmod").c_str(), shim, 0755), 0);
    ASSERT_EQ(write_file((d / "rmmod").c_str(), shim, 0755), 0);
    std::string oldpath = getenv("PATH");
    // The shims come first and hide the real insmod and rmmod. The old path stays behind them, as
    // the shim itself needs basename.
    setenv("PATH", (d.path + ":" + oldpath).c_str(), 1);
    // The double space must not produce an empty module name, and the module already loaded is
    // skipped although it is spelled with "-".
    EXPECT_EQ(insmod(("no_such_mod_a  " + dashed + " /lib/no-such-mod-b.ko").c_str()), 0);
    // The reverse case: only the loaded module is removed, and its name reaches rmmod as the
    // caller wrote it.
    EXPECT_EQ(rmmod(("no-such-mod-c " + dashed).c_str()), 0);
    setenv("PATH", oldpath.c_str(), 1);
    EXPECT_EQ(slurp(calls), "insmod no_such_mod_a\ninsmod /lib/no-such-mod-b.ko\nrmmod " + dashed + "\n");
}

TEST(Files, WriteFileReplacesWithModeAndLeavesNoTemp)
{
    TempDir d;
    std::string f = d / "secret.conf";
    ASSERT_EQ(write_file(f.c_str(), "one\n", 0600), 0);
    // The explicit length, 3 + 1 + 5 = 9, keeps the zero byte; without it the string would end
    // after "two".
    ASSERT_EQ(write_file(f.c_str(), std::string("two\0bytes", 9), 0600), 0);
    EXPECT_EQ(slurp(f), std::string("two\0bytes", 9));
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string list;
    const char *ls[] = {"ls", "-A", d.path.c_str(), nullptr};
    std::string lsout = d / "ls";
    std::string redirect = ">" + lsout;
    _evalpid(ls, redirect.c_str(), 0, nullptr);
    // The redirect creates the file ls before the program lists the directory, so that name
    // belongs here. Any third name would be a leftover temporary file.
    EXPECT_EQ(slurp(lsout), "ls\nsecret.conf\n");
    EXPECT_EQ(write_file((d / "no/dir/f").c_str(), "x"), -1);
    std::string keep = "kept";
    // A failed read must not clear the caller's string.
    EXPECT_EQ(read_file((d / "missing").c_str(), keep), -1);
    EXPECT_EQ(keep, "kept");
}

TEST(Files, StrcatfGrowsPastSmallBuffer)
{
    std::string s = "x";
    // Long enough that the formatted text cannot fit a small fixed buffer, so a cut would show in
    // the comparison.
    std::string big(1000, 'a');
    strcatf(s, "%s-%d", big.c_str(), 7);
    EXPECT_EQ(s, "x" + big + "-7");
    EXPECT_EQ(strprintf("%s=%d\n", "port", 53), "port=53\n");
}

TEST(Lists, ForeachWalk)
{
    struct Case {
        const char *list, *seps;
        std::vector<std::string> words;
    } cases[] = {
        {"", " ", {}},
        {"   ", " ", {}},
        {"eth0", " ", {"eth0"}},
        {" vlan1  vlan2 ra0 ", " ", {"vlan1", "vlan2", "ra0"}},
        {"a,b;;c", ",;", {"a", "b", "c"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> got;
        std::string w;
        // The loop ends on an empty word, not on the returned pointer, which only tells where to
        // continue. Each character of seps separates, and runs of them give no empty words:
        // "a,b;;c" with ",;" gives three.
        for (const char *n = foreach_first(c.list, w, c.seps); !w.empty(); n = foreach_last(n, w, c.seps))
            got.push_back(w);
        EXPECT_EQ(got, c.words) << c.list;
    }
    std::vector<std::string> got;
    std::string word;
    foreach(word, "br0 br1", next) got.push_back(word);
    EXPECT_EQ(got, (std::vector<std::string>{"br0", "br1"}));
    // A null list must clear the word, or a loop would run once with the stale one.
    std::string w = "stale";
    foreach_first(nullptr, w, " ");
    EXPECT_TRUE(w.empty());
}

TEST(Lists, GetEntryByIdx)
{
    struct Case {
        const char *entry;
        int n;
        const char *field; // nullptr: no such field
    } cases[] = {
        {"tcp:80:90", 0, "tcp"},   {"tcp:80:90", 2, "90"},     {"tcp:80:90", 3, nullptr},
        {"br1>On>1>0", 1, "On"},   {"a<b,c:d", 3, "d"},        {"a::c", 1, ""},
        {"a::c", 2, "c"},          {"", 0, ""},                {"", 1, nullptr},
        {"last:", 1, ""},          {"x", -1, nullptr},
    };
    for (const auto &c : cases) {
        // Filled beforehand, so a field that is empty has to be stored as such and old content
        // cannot pass for it.
        std::string buf = "junk";
        // Unlike the list walk, empty fields count: "a::c" has "" at index 1 and "c" at index 2,
        // "last:" has an empty second field, and even "" has a field 0. Past the end or below 0
        // the result is null.
        const char *r = getentrybyidx(buf, c.entry, c.n);
        if (c.field) {
            ASSERT_NE(r, nullptr) << c.entry << " " << c.n;
            EXPECT_STREQ(r, c.field) << c.entry << " " << c.n;
        } else {
            EXPECT_EQ(r, nullptr) << c.entry << " " << c.n;
        }
    }
    std::string buf;
    // With separators of its own, ":" here, the ">" is ordinary text and stays in the field.
    EXPECT_STREQ(getentrybyidx_d(buf, "a:b>c", 1, ":"), "b>c");
}

} // namespace
