// The index kept in the live file: what a new process reads through it, its
// growth, an index that does not cover the log (a writer killed half-way, a
// writer or a file of the earlier format), and readers racing writers.
#include "nvram_testlib.h"

#include <csignal>
#include <random>

using namespace nvtest;
using NvramIndex = Store;

namespace {

template <class F> int in_child(F f)
{
    pid_t pid = fork();
    if (pid == 0) {
        nvstore::reset_process_state();
        _exit(f());
    }
    int st;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

uint32_t native_at(const std::string &file, size_t off)
{
    uint32_t v = 0;
    memcpy(&v, file.data() + off, 4);
    return v;
}

// Header words: used (native, as every build writes it), then the index's
// little-endian fields.
enum { USED = 8, SERIAL = 16, IX_MAGIC = 24, IX_SLOTS = 32, INDEXED = 36, IX_INUSE = 40 };

// What a writer of the earlier format does, and a writer killed after its
// records and `used` but before the index: append, then advance `used`.
void append_unindexed(const std::string &path, const std::string &recs)
{
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t used;
    ASSERT_EQ(pread(fd, &used, 4, USED), 4);
    ASSERT_EQ(pwrite(fd, recs.data(), recs.size(), used), ssize_t(recs.size()));
    used += uint32_t(recs.size());
    ASSERT_EQ(pwrite(fd, &used, 4, USED), 4);
    close(fd);
}

ino_t inode(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? sb.st_ino : 0;
}

// Every setting as a new process reads it through the index, against its
// own full view of the log.
int index_agrees_with_log()
{
    auto all = dump();
    for (auto &[k, v] : all) {
        const char *got = nvram_get(k.c_str());
        if (!got || v != got)
            return 1;
    }
    return all.empty() ? 2 : 0;
}

} // namespace

TEST_F(NvramIndex, NewProcessReadsThroughTheIndexAndItGrowsPastItsTable)
{
    nvram_set("k0", "v0");
    std::string store = live + "/store";
    std::string f = read_file(store);
    ASSERT_EQ(f.substr(IX_MAGIC, 4), "TVIX"); // little-endian on any CPU
    uint32_t first_slots = nvstore::get_le32(f.data() + IX_SLOTS);
    EXPECT_EQ(first_slots, 1024u);

    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) { // a reader that opened the small table
        nvstore::reset_process_state();
        bool ok = nvram_match("k0", "v0");
        char c;
        if (read(go[0], &c, 1) != 1)
            _exit(9);
        for (int i = 0; ok && i < 5000; i++)
            ok = nvram_match(("k" + std::to_string(i)).c_str(), ("v" + std::to_string(i)).c_str());
        _exit(ok && !nvram_exists("k5000") ? 0 : 1);
    }
    for (int i = 1; i < 5000; i++)
        ASSERT_EQ(nvram_set(("k" + std::to_string(i)).c_str(), ("v" + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    f = read_file(store);
    uint32_t slots = nvstore::get_le32(f.data() + IX_SLOTS);
    EXPECT_GE(slots / 4 * 3, 5000u); // at most three quarters full
    EXPECT_EQ(nvstore::get_le32(f.data() + IX_INUSE), 5000u);
    EXPECT_EQ(nvstore::get_le32(f.data() + INDEXED), native_at(f, USED));
    // Each taken slot holds the offset of its key's record, little-endian.
    size_t voff = 64 + 10 + 4 + (8 - (64 + 14) % 8) % 8, taken = 0, good = 0;
    for (uint32_t i = 0; i < slots; i++) {
        uint32_t off = nvstore::get_le32(f.data() + voff + 8 * i + 4);
        if (!off)
            continue;
        taken++;
        size_t pos = off;
        nvstore::Rec r;
        good += nvstore::next_record(f.data(), native_at(f, USED), &pos, &r) && r.op == nvstore::OP_SET &&
                r.key[0] == 'k';
    }
    EXPECT_EQ(taken, 5000u);
    EXPECT_EQ(good, 5000u);
    EXPECT_EQ(in_child(index_agrees_with_log), 0);
    EXPECT_EQ(dump().size(), 5000u); // the index is not a setting
}

// Records the index does not cover: left by a writer of the earlier format,
// or by one killed between its `used` and its index. Readers complete the
// index from the log; the next writer mends it.
TEST_F(NvramIndex, UncoveredRecordsAreReadAndTheNextWriterMendsTheIndex)
{
    for (int i = 0; i < 50; i++)
        nvram_seti(("n" + std::to_string(i)).c_str(), i);
    nvram_states("n1 n2");
    std::string store = live + "/store";
    struct Case {
        const char *what;
        size_t filler; // bytes of other records first: more than a reader scans
        bool clear;
    };
    const Case cases[] = {{"short tail", 0, false}, {"long tail", 40000, false}, {"a clear", 0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string recs;
        for (size_t i = 0; recs.size() < c.filler; i++)
            nvstore::append_record(recs, nvstore::OP_SET, "fill" + std::to_string(i % 10), std::string(100, 'f'));
        if (c.clear)
            nvstore::append_record(recs, nvstore::OP_CLEAR, {}, {});
        nvstore::append_record(recs, nvstore::OP_SET, "n3", "changed");
        nvstore::append_record(recs, nvstore::OP_UNSET, "n4", {});
        nvstore::append_record(recs, nvstore::OP_SET, "brand_new", "yes");
        nvstore::append_record(recs, nvstore::OP_STATE_SET, "n1", "Sother");
        append_unindexed(store, recs);
        std::string f = read_file(store);
        ASSERT_NE(nvstore::get_le32(f.data() + INDEXED), native_at(f, USED));
        auto check = [c] {
            if (!nvram_match("n3", "changed") || nvram_exists("n4") || !nvram_match("brand_new", "yes"))
                return 1;
            if (nvram_exists("n5") == c.clear || (!c.clear && !nvram_match("n7", "7")))
                return 2;
            return nvram_states("n1") == 1 ? 0 : 3; // the uncovered state record counts
        };
        EXPECT_EQ(in_child(check), 0);
        // That child's nvram_states was a write: the index covers the log again.
        f = read_file(store);
        EXPECT_EQ(nvstore::get_le32(f.data() + INDEXED), native_at(f, USED));
        EXPECT_EQ(in_child(index_agrees_with_log), 0);
        EXPECT_EQ(in_child([] { return nvram_states("n1") == 0 ? 0 : 1; }), 0);
        EXPECT_STREQ(nvram_safe_get("n3"), "changed"); // this process follows too
        if (c.clear)
            break;
        nvram_set("n3", "back");
        nvram_set("n4", "4");
    }
    EXPECT_TRUE(g_reports.empty());
}

// A live file written by the earlier format (no index), and one an earlier
// build's compaction copied from an indexed file (the index records carried
// along as states, the index fields zeroed): both read right, and the first
// write replaces them with an indexed file, losing nothing.
TEST_F(NvramIndex, FilesOfTheEarlierFormatAreMigrated)
{
    std::string store = live + "/store";
    for (int variant = 0; variant < 2; variant++) {
        SCOPED_TRACE(variant ? "copied by an earlier compaction" : "earlier format");
        nvstore::reset_process_state();
        rm_rf(live);
        std::string recs;
        nvstore::append_record(recs, nvstore::OP_SET, "a", "1");
        nvstore::append_record(recs, nvstore::OP_SET, "b", "2");
        nvstore::append_record(recs, nvstore::OP_STATE_SET, "a", "S1");
        nvstore::append_record(recs, nvstore::OP_SET, "a", "one");
        nvstore::append_record(recs, nvstore::OP_UNSET, "b", {});
        nvstore::append_record(recs, nvstore::OP_SET, "c", "3");
        std::string file;
        if (variant == 0) {
            file.assign(64, '\0');
            memcpy(file.data(), "TVNL", 4);
            uint32_t w[5] = {1, uint32_t(64 + recs.size()), 0, 77, uint32_t(64 + recs.size())};
            memcpy(file.data() + 4, w, sizeof w);
            file += recs;
        } else {
            nvram_set("zz", "old"); // an indexed file, then the records above
            nvstore::reset_process_state();
            append_unindexed(store, recs);
            file = read_file(store);
            std::fill(file.begin() + 24, file.begin() + 64, '\0');
        }
        nvstore::make_dirs(live);
        write_file(store, file);
        ino_t before = inode(store);
        auto check = [variant] {
            // Single gets first, as a new process makes them before it maps
            // the file, then the whole view.
            if (!nvram_match("a", "one") || (variant && !nvram_match("zz", "old")) || nvram_exists("b"))
                return 2;
            auto m = dump();
            if (m.size() != size_t(2 + variant) || m["a"] != "one" || m["c"] != "3" || nvram_exists("b"))
                return 1;
            return 0;
        };
        EXPECT_EQ(in_child(check), 0);
        EXPECT_EQ(inode(store), before); // readers change nothing
        EXPECT_EQ(in_child([] { return nvram_states("a") == 1 ? 0 : 1; }), 0); // a write
        EXPECT_NE(inode(store), before);
        std::string f = read_file(store);
        EXPECT_EQ(f.substr(IX_MAGIC, 4), "TVIX");
        EXPECT_EQ(nvstore::get_le32(f.data() + INDEXED), native_at(f, USED));
        EXPECT_EQ(in_child(check), 0);
        EXPECT_EQ(in_child(index_agrees_with_log), 0);
        EXPECT_EQ(in_child([] { return nvram_states("a") == 0 ? 0 : 1; }), 0);
    }
    EXPECT_TRUE(g_reports.empty());
}

// Writers killed at random instants, inside their records or their index:
// a new process reads through the index exactly what the log holds, and the
// next write leaves an index that covers the log.
TEST_F(NvramIndex, IndexTornByAKillIsNeverWrong)
{
    std::mt19937 rng(777);
    std::string store = live + "/store";
    nvram_set("seed", "1");
    int torn = 0;
    for (int round = 0; round < 40; round++) {
        pid_t pid = fork();
        if (pid == 0) {
            nvstore::reset_process_state();
            for (int i = 0;; i++) // new keys (growth) and rewritten ones (compaction)
                nvram_set(("r" + std::to_string(round) + "_" + std::to_string(i % 700)).c_str(),
                          std::string(40 + i % 50, char('a' + i % 26)).c_str());
        }
        usleep(useconds_t(rng() % 4000));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::string f = read_file(store);
        torn += nvstore::get_le32(f.data() + INDEXED) != native_at(f, USED);
        ASSERT_EQ(in_child(index_agrees_with_log), 0) << "round " << round;
        nvram_seti("after", round);
        f = read_file(store);
        ASSERT_EQ(nvstore::get_le32(f.data() + INDEXED), native_at(f, USED));
    }
    printf("%d of 40 kills left the index behind the log\n", torn);
}

// Readers in other processes while writers set, add keys (so the table
// grows) and rewrite them (so the log is compacted): every value read is one
// whole write, and a key never goes back to an older value, whether it was
// read through the mapped file or with pread.
TEST_F(NvramIndex, ConcurrentSetAndGetSeeWholeNewestValues)
{
    nvram_set("seed", "1");
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> writers, readers;
    const int W = 3, KEYS = 600, ROUNDS = 4;
    for (int p = 0; p < W; p++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0)
                _exit(3);
            nvstore::reset_process_state();
            for (int round = 0; round < ROUNDS; round++)
                for (int k = 0; k < KEYS; k++) {
                    char key[32], val[64];
                    snprintf(key, sizeof key, "w%d_%d", p, k);
                    snprintf(val, sizeof val, "%d:%d:%d:%s", p, k, round, round % 2 ? "odd-padding" : "even");
                    if (nvram_set(key, val) != 0)
                        _exit(1);
                }
            _exit(0);
        }
        writers.push_back(pid);
    }
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    for (int q = 0; q < 3; q++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(stop[1]);
            close(go[0]);
            close(go[1]);
            fcntl(stop[0], F_SETFL, O_NONBLOCK);
            nvstore::reset_process_state();
            std::vector<int> seen(W * KEYS, -1);
            std::mt19937 rng(q);
            long reads = 0;
            for (;;) {
                char c;
                bool last = read(stop[0], &c, 1) == 0; // writers done: one more pass
                for (int n = 0; n < (last ? W * KEYS : 200); n++) {
                    int i = last ? n : int(rng() % (W * KEYS));
                    int p = i / KEYS, k = i % KEYS;
                    char key[32];
                    snprintf(key, sizeof key, "w%d_%d", p, k);
                    // Readers 1 and 2 start afresh every few gets, so that
                    // most of their gets are a new process's: read with
                    // pread before the file is mapped.
                    if (q && reads % 6 == 0)
                        nvstore::reset_process_state();
                    const char *v = nvram_get(key);
                    reads++;
                    if (!v) {
                        if (seen[i] >= 0 || last)
                            _exit(4); // a value lost
                        continue;
                    }
                    int vp, vk, vr;
                    char tail[32];
                    if (sscanf(v, "%d:%d:%d:%31s", &vp, &vk, &vr, tail) != 4 || vp != p || vk != k ||
                        strcmp(tail, vr % 2 ? "odd-padding" : "even") != 0)
                        _exit(5); // torn or misplaced
                    if (vr < seen[i])
                        _exit(6); // older than already seen
                    seen[i] = vr;
                    if (last && vr != ROUNDS - 1)
                        _exit(7);
                }
                if (last)
                    _exit(reads > 1000 ? 0 : 8);
            }
        }
        readers.push_back(pid);
    }
    close(stop[0]);
    close(go[0]);
    close(go[1]);
    for (pid_t pid : writers) {
        int st;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    close(stop[1]);
    for (pid_t pid : readers) {
        int st;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << (WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    }
    EXPECT_EQ(in_child(index_agrees_with_log), 0);
    EXPECT_EQ(dump().size(), size_t(W * KEYS + 1));
}

// A dispatcher's check of a running service changes nothing and so does not
// wait for a writer holding the store (a long commit, say); a list with a
// change takes the lock, waits, and records it.
TEST_F(NvramIndex, AnUnchangedListIsToldWithoutWaitingForWriters)
{
    nvram_set("x", "1");
    nvram_set("y", "1");
    ASSERT_EQ(nvram_states("x y"), 1);
    ASSERT_EQ(nvram_states("x y"), 0);
    nvram_set("y", "2");
    int lk = open((live + "/.lock").c_str(), O_RDWR);
    ASSERT_GE(lk, 0);
    ASSERT_EQ(flock(lk, LOCK_EX), 0);
    EXPECT_EQ(in_child([] {
                  alarm(5);
                  return nvram_states("x") == 0 ? 0 : 1;
              }),
              0);
    pid_t pid = fork();
    if (pid == 0) {
        nvstore::reset_process_state();
        alarm(5);
        _exit(nvram_states("x y") == 1 ? 0 : 1);
    }
    usleep(100000);
    int st;
    EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0); // still waiting for the lock
    flock(lk, LOCK_UN);
    close(lk);
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(nvram_states("x y"), 0); // the child recorded the change
}
