// The settings store shared between real processes: the nvram command, many
// concurrent writers, writers and committers killed at random instants.
#include "nvram_testlib.h"

#include <csignal>
#include <random>
#include <set>

using namespace nvtest;
using NvramProcess = Store;

// Each run_tool call is a process of its own, while nvram_set and nvram_safe_get run inside the
// test process, so values cross between processes in both directions here. No commit is run, so
// everything passes through the live directory alone.
TEST_F(NvramProcess, CommandSetIsSeenByTheNextProcessWithoutCommit)
{
    EXPECT_EQ(run_tool({"set", "lan_ipaddr=192.168.1.1"}).status, 0);
    Result g = run_tool({"get", "lan_ipaddr"});
    EXPECT_EQ(g.status, 0);
    EXPECT_EQ(g.out, "192.168.1.1\n");
    EXPECT_STREQ(nvram_safe_get("lan_ipaddr"), "192.168.1.1"); // and by the library
    nvram_set("from_lib", "yes");
    EXPECT_EQ(run_tool({"get", "from_lib"}).out, "yes\n");
    EXPECT_EQ(run_tool({"unset", "from_lib"}).status, 0);
    EXPECT_FALSE(nvram_exists("from_lib"));
    EXPECT_EQ(access((persist + "/image.0").c_str(), F_OK), -1); // nothing committed
}

TEST_F(NvramProcess, CommandRoundTripsAwkwardValues)
{
    std::string utf8;
    // Whole lines are appended, so the value ends a little above 4096 bytes and no multi-byte
    // character is cut in half.
    while (utf8.size() < 4096)
        utf8 += "Grüße, 世界! \"quoted\" 'single' a=b\n";
    // "a=b=c" shows that the command splits its argument at the first '=' only: "key=a=b=c" must
    // store "a=b=c" under "key".
    const std::string values[] = {"line1\nline2", "say \"hi\" and 'bye'", "a=b=c", " blank ", "", utf8};
    for (const std::string &v : values) {
        ASSERT_EQ(run_tool({"set", "key=" + v}).status, 0);
        Result g = run_tool({"get", "key"});
        // The command adds exactly one newline, so a value that already ends in one prints two and
        // the empty value prints just "\n".
        EXPECT_EQ(g.out, v + "\n");
        EXPECT_EQ(nvram_safe_get("key"), v);
        nvram_set("key2", v.c_str());
        EXPECT_EQ(run_tool({"get", "key2"}).out, v + "\n");
    }
}

TEST_F(NvramProcess, CommandShowCommitAndErrors)
{
    nvram_set("a", "1");
    nvram_set("b", "x y");
    Result s = run_tool({"show"});
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out, "a=1\nb=x y\n");
    // Each pair counts with one terminator: "a=1" takes 4 bytes and "b=x y" takes 6, which makes
    // 10.
    EXPECT_EQ(s.err, "size: 10 bytes (2 settings)\n");
    // A missing key prints nothing at all, not even the newline that an empty value gets, and
    // still exits with 0.
    EXPECT_EQ(run_tool({"get", "missing"}).out, "");
    EXPECT_EQ(run_tool({"get", "missing"}).status, 0);
    EXPECT_EQ(run_tool({"unset", "missing"}).status, 0);

    EXPECT_EQ(run_tool({"commit"}).status, 0);
    // The live directory is removed here, so the next show can only get its settings from what the
    // commit wrote.
    reboot();
    EXPECT_EQ(run_tool({"show"}).out, "a=1\nb=x y\n");

    struct Bad {
        std::vector<std::string> args;
        const char *err;
    };
    // A wrong number or shape of arguments gives the usage line, while a well-formed command with
    // a bad key names that key in escaped form. A key containing '=' is tried with get because set
    // would split it.
    const Bad bad[] = {
        {{}, "usage: nvram get KEY | set KEY=VALUE | unset KEY | show | commit\n"},
        {{"frobnicate"}, "usage: nvram get KEY | set KEY=VALUE | unset KEY | show | commit\n"},
        {{"get"}, "usage: nvram get KEY | set KEY=VALUE | unset KEY | show | commit\n"},
        {{"set", "novalue"}, "usage: nvram get KEY | set KEY=VALUE | unset KEY | show | commit\n"},
        {{"set", "=v"}, "nvram: invalid key \"\"\n"},
        {{"set", "a b=v"}, "nvram: invalid key \"a b\"\n"},
        {{"get", "a=b"}, "nvram: invalid key \"a=b\"\n"},
        {{"unset", "a\nb"}, "nvram: invalid key \"a\\nb\"\n"},
        {{"set", "a\tb\x01=v"}, "nvram: invalid key \"a\\tb\\x01\"\n"},
        // Control characters the store refuses never reach the terminal raw.
        {{"set", "a\x1b[2Jb=v"}, "nvram: invalid key \"a\\x1b[2Jb\"\n"},
        {{"get", "a\x7f"}, "nvram: invalid key \"a\\x7f\"\n"},
    };
    for (const Bad &b : bad) {
        Result r = run_tool(b.args);
        EXPECT_EQ(r.status, 1) << (b.args.empty() ? "" : b.args[0]);
        EXPECT_EQ(r.err, b.err);
        EXPECT_EQ(r.out, "");
    }
    // None of the refused commands stored anything: only "a" and "b" remain.
    EXPECT_EQ(dump().size(), 2u);
    // A store that cannot be made persistent is reported as a failure.
    std::string blocked = root + "/file";
    // A regular file standing where a parent directory is needed makes creating the directory fail
    // even for root, which permission bits would not stop.
    write_file(blocked, "x");
    setenv("NVRAM_PERSIST_DIR", (blocked + "/sub").c_str(), 1);
    Result c = run_tool({"commit"});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err.rfind("nvram: commit failed", 0), 0u) << c.err;
}

TEST_F(NvramProcess, SixteenConcurrentWritersLoseNothing)
{
    nvram_set("seed", "1"); // the live store exists; writers race on appends
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> kids;
    for (int p = 0; p < 16; p++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            char c;
            // read returns 0 only once every copy of the write end is closed, so each child closes
            // its own and then waits for the parent. All sixteen are thus released together.
            if (read(go[0], &c, 1) != 0) // released when the parent closes
                _exit(3);
            // Drops what was inherited through fork, so the child looks at the store as a new
            // process would.
            nvstore::reset_process_state();
            for (int k = 0; k < 500; k++) {
                char key[32], val[48];
                // The writer's number is part of the key, so no two writers share a key and a
                // missing one can only be a lost write.
                snprintf(key, sizeof key, "p%d_k%d", p, k);
                snprintf(val, sizeof val, "value of %d/%d", p, k);
                if (nvram_set(key, val) != 0)
                    _exit(1);
                if (k % 50 == 0 && !nvram_match(key, val))
                    _exit(2);
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    for (pid_t pid : kids) {
        int st;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    // Expects 16 * 500 keys plus "seed", 8001 in all. Wrong values are counted, not asserted
    // singly, so a broken store gives one number instead of thousands of failures.
    auto check = [&](const std::map<std::string, std::string> &m) {
        EXPECT_EQ(m.size(), 8001u);
        int wrong = 0;
        for (int p = 0; p < 16; p++)
            for (int k = 0; k < 500; k++) {
                auto it = m.find("p" + std::to_string(p) + "_k" + std::to_string(k));
                wrong += it == m.end() || it->second != "value of " + std::to_string(p) + "/" + std::to_string(k);
            }
        EXPECT_EQ(wrong, 0);
    };
    // This process had the store in use before the writers ran, so this checks that its existing
    // view catches up with them.
    check(dump());
    nvstore::reset_process_state();
    check(dump()); // a fresh reader of the whole log
    Result s = run_tool({"show"});
    EXPECT_NE(s.err.find("(8001 settings)"), std::string::npos) << s.err;
}

// Writers killed at random instants, some inside their locked append: the
// others never block and never see a torn or lost value.
TEST_F(NvramProcess, KilledWritersNeitherBlockNorTearTheStore)
{
    // The fixed seed repeats the delays, but where each kill lands still depends on scheduling.
    std::mt19937 rng(12345);
    std::map<std::string, std::string> mine;
    for (int round = 0; round < 60; round++) {
        pid_t pid = fork();
        if (pid == 0) {
            nvstore::reset_process_state();
            std::string big(3000, char('a' + round % 26));
            // The loop has no end: only the SIGKILL below stops it. Forty keys are rewritten over
            // and over with values of more than 3000 bytes, so a kill has a good chance of landing
            // inside a write.
            for (int i = 0;; i++)
                nvram_set(("w" + std::to_string(i % 40)).c_str(), (big + std::to_string(i)).c_str());
        }
        usleep(rng() % 3000);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::string k = "mine" + std::to_string(round);
        // This write comes right after the kill, so it would hang if a dead writer could leave the
        // store locked, and fail if the store were left unusable.
        ASSERT_EQ(nvram_set(k.c_str(), k.c_str()), 0);
        mine[k] = k;
    }
    nvstore::reset_process_state();
    auto m = dump();
    for (auto &[k, v] : mine)
        EXPECT_EQ(m[k], v);
    for (auto &[k, v] : m) {
        if (k[0] != 'w')
            continue;
        // Every value is one whole write: 3000 equal letters then a number.
        ASSERT_GT(v.size(), 3000u) << k;
        // The first character that differs from v[0] must be at index 3000, where the number
        // begins. An earlier position would mean a mix of two rounds' letters or a cut value.
        EXPECT_EQ(v.find_first_not_of(v[0]), 3000u) << k;
        EXPECT_EQ(v.substr(3000).find_first_not_of("0123456789"), std::string::npos) << k;
    }
}

// The state stored under "gen" and how every other key depends on it.
static std::string value_for(int gen, int k) { return "g" + std::to_string(gen) + "-" + std::to_string(k * 7919 % 1000); }

// Each round writes a new generation to the live store, kills a commit of it part-way, then boots
// from the persistent directory alone. What comes back must be entirely the new generation or
// entirely the previous committed one.
TEST_F(NvramProcess, CommitKilledAtAnyInstantLeavesAWholeCommittedState)
{
    const int keys = 3000; // an image of ~60 KB: kills land inside the write
    std::mt19937 rng(4242);
    int last_done = 0; // generation of the last commit that completed
    auto set_gen = [&](int gen) {
        nvram_seti("gen", gen);
        // Each value names its generation, for example "g3-919" for generation 3 and key 1, so a
        // mix of two images shows up in the comparison below.
        for (int k = 0; k < keys; k++)
            nvram_set(("key" + std::to_string(k)).c_str(), value_for(gen, k).c_str());
        if (gen % 3 == 0) // and the key set itself changes too
            nvram_set(("extra" + std::to_string(gen)).c_str(), "x");
    };
    // How long a commit takes here, to spread the kills over it.
    set_gen(1);
    ASSERT_EQ(run_tool({"commit"}).status, 0);
    last_done = 1;
    set_gen(2);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    // The second commit is the one timed because, like those killed later, it replaces an existing
    // image.
    ASSERT_EQ(run_tool({"commit"}).status, 0);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    last_done = 2;
    long span_us = (t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_nsec - t0.tv_nsec) / 1000;

    std::string tool = tool_path();
    std::string check_live = root + "/check-live";
    int kept_old = 0, took_new = 0, finished_n = 0;
    for (int gen = 3; gen < 3 + 200; gen++) {
        set_gen(gen);
        pid_t pid = fork();
        if (pid == 0) {
            execl(tool.c_str(), "nvram", "commit", (char *)nullptr);
            _exit(127);
        }
        // The delay runs from 0 to 1.3 times the measured span, so some commits are killed early,
        // some late and some get to finish.
        usleep(useconds_t(rng() % (span_us * 13 / 10 + 1)));
        // If the commit has already exited, the kill has no effect: the pid stays reserved until
        // waitpid collects it, and the exit status is kept.
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
        bool finished = WIFEXITED(st) && WEXITSTATUS(st) == 0;

        // Boot with the live part gone, in a separate process.
        setenv("NVRAM_LIVE_DIR", check_live.c_str(), 1);
        Result r = run_tool({"show"});
        setenv("NVRAM_LIVE_DIR", live.c_str(), 1);
        rm_rf(check_live);
        ASSERT_EQ(r.status, 0);
        std::map<std::string, std::string> m;
        size_t at = 0;
        while (at < r.out.size()) {
            // Splitting on newline and the first '=' is enough because this test's keys and values
            // contain neither.
            size_t nl = r.out.find('\n', at), eq = r.out.find('=', at);
            m[r.out.substr(at, eq - at)] = r.out.substr(eq + 1, nl - eq - 1);
            at = nl + 1;
        }
        int got = atoi(m["gen"].c_str());
        // The new generation is accepted even from a killed commit, which may die after its image
        // is in place but before it exits.
        ASSERT_TRUE(got == gen || got == last_done) << "gen " << got << " after killing commit of " << gen;
        if (finished) {
            ASSERT_EQ(got, gen);
        }
        // The keys, "gen" itself, and one "extra" key for every third generation so far:
        // generation 7 has 3000 + 1 + 2.
        size_t want_size = keys + 1 + size_t(got / 3);
        ASSERT_EQ(m.size(), want_size) << "generation " << got;
        for (int k = 0; k < keys; k++)
            ASSERT_EQ(m["key" + std::to_string(k)], value_for(got, k)) << "generation " << got;
        EXPECT_TRUE(r.err.find("corrupt") == std::string::npos) << r.err;
        finished_n += finished;
        took_new += !finished && got == gen;
        kept_old += got != gen;
        // A killed commit whose image did land becomes the state that the next round may fall back
        // to.
        last_done = got;
    }
    printf("200 commits: %d killed leaving the previous state, %d killed after the new image "
           "was in place, %d finished\n", kept_old, took_new, finished_n);
}
