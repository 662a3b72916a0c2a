// The settings store through its library calls, in one process (and forked
// children where another process must look).
#include "nvram_testlib.h"

#include <random>

using namespace nvtest;
using NvramApi = Store;

namespace {

std::string utf8_4k()
{
    std::string s;
    const char *pieces[] = {"grüß ", "日本語 ", "ελληνικά ", "🙂 ", "\"q\" 'q' ", "a=b ", "\n\t"};
    for (int i = 0; s.size() < 4096; i++)
        s += pieces[i % 7];
    return s;
}

// Runs f in a forked child that opens the store afresh; returns its exit code.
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

} // namespace

TEST_F(NvramApi, ValuesRoundTripByteForByte)
{
    const std::string values[] = {
        "",
        "plain",
        "line one\nline two\n",
        "quotes \" and ' and `back`",
        "a=b=c",
        "  leading and trailing blanks  ",
        "\t\r\x01\x7f\xff",
        utf8_4k(),
        std::string(64 * 1024, 'x') + "end",
    };
    int i = 0;
    for (const std::string &v : values) {
        std::string key = "k" + std::to_string(i++);
        ASSERT_EQ(nvram_set(key.c_str(), v.c_str()), 0) << key;
    }
    ASSERT_EQ(nvram_commit(), 0);
    // Same view from this process, from a fresh process, and after a reboot.
    for (int pass = 0; pass < 3; pass++) {
        if (pass == 1) {
            EXPECT_EQ(in_child([&] {
                          int j = 0;
                          for (const std::string &v : values)
                              if (nvram_safe_get(("k" + std::to_string(j++)).c_str()) != v)
                                  return 1;
                          return 0;
                      }),
                      0);
            continue;
        }
        if (pass == 2)
            reboot();
        int j = 0;
        for (const std::string &v : values) {
            std::string key = "k" + std::to_string(j++);
            ASSERT_TRUE(nvram_get(key.c_str())) << key << " pass " << pass;
            EXPECT_EQ(std::string(nvram_get(key.c_str())), v) << key << " pass " << pass;
        }
        EXPECT_EQ(dump().size(), std::size(values));
    }
}

TEST_F(NvramApi, InvalidKeysAreRefusedAndNotStored)
{
    const char *bad[] = {"", "a=b", "=a", "a b", " a", "a\nb", "a\tb", "a\rb", "a\x1b[2Jb", "a\x01", "a\x7f"};
    for (const char *k : bad) {
        EXPECT_EQ(nvram_set(k, "v"), -1) << '"' << k << '"';
        EXPECT_EQ(nvram_unset(k), -1);
        EXPECT_EQ(nvram_get(k), nullptr);
    }
    EXPECT_EQ(nvram_set(nullptr, "v"), -1);
    EXPECT_EQ(std::string(1025, 'k').size(), 1025u);
    EXPECT_EQ(nvram_set(std::string(1025, 'k').c_str(), "v"), -1);
    EXPECT_EQ(nvram_set(std::string(1024, 'k').c_str(), "v"), 0);
    EXPECT_EQ(nvram_size(), 1024 + 3);
    EXPECT_EQ(nvram_states("a=b"), 1); // never recorded, so always "changed"
    EXPECT_EQ(dump().size(), 1u);
}

TEST_F(NvramApi, UnsetExistsEmptyAndClear)
{
    EXPECT_EQ(nvram_get("a"), nullptr);
    EXPECT_STREQ(nvram_safe_get("a"), "");
    EXPECT_FALSE(nvram_exists("a"));
    EXPECT_TRUE(nvram_empty("a"));
    nvram_set("a", "");
    EXPECT_TRUE(nvram_exists("a"));
    EXPECT_TRUE(nvram_empty("a"));
    nvram_set("a", "1");
    EXPECT_FALSE(nvram_empty("a"));
    EXPECT_EQ(nvram_unset("a"), 0);
    EXPECT_FALSE(nvram_exists("a"));
    EXPECT_EQ(nvram_unset("a"), -1);
    EXPECT_EQ(nvram_safe_unset("a"), 0);

    for (int i = 0; i < 10; i++)
        nvram_seti(("c" + std::to_string(i)).c_str(), i);
    EXPECT_EQ(nvram_clear(), 0);
    EXPECT_EQ(nvram_size(), 0);
    EXPECT_TRUE(dump().empty());
    EXPECT_EQ(in_child([] { return nvram_exists("c3") ? 1 : 0; }), 0);
    nvram_set("c3", "back");
    EXPECT_STREQ(nvram_safe_get("c3"), "back");
}

TEST_F(NvramApi, ReadingAndMatchingHelpers)
{
    nvram_set("wan_proto", "dhcp");
    nvram_set("mtu", "1500");
    nvram_set("bad_int", "12x");
    nvram_set("list", "eth0 wlan0  vlan1");
    nvram_set("wlan0_ssid", "home");
    nvram_set("port3vlans", "1 2 16");

    EXPECT_EQ(nvram_geti("mtu"), 1500);
    EXPECT_EQ(nvram_geti("missing"), 0);
    EXPECT_TRUE(nvram_match("wan_proto", "dhcp"));
    EXPECT_FALSE(nvram_match("wan_proto", "dhc"));
    EXPECT_FALSE(nvram_match("wan_proto", nullptr));
    EXPECT_TRUE(nvram_match("missing", ""));
    EXPECT_TRUE(nvram_invmatch("wan_proto", "pppoe"));
    EXPECT_TRUE(nvram_matchi("mtu", 1500));
    EXPECT_FALSE(nvram_matchi("bad_int", 12));
    EXPECT_TRUE(nvram_invmatchi("mtu", 1492));

    EXPECT_TRUE(nvhas("list", "wlan0"));
    EXPECT_TRUE(nvhas("list", "vlan1"));
    EXPECT_FALSE(nvhas("list", "wlan"));
    EXPECT_FALSE(nvhas("list", ""));
    EXPECT_FALSE(nvhas("missing", "x"));

    EXPECT_STREQ(nvram_nget("%s_ssid", "wlan0"), "home");
    EXPECT_STREQ(nvram_nget("port%dvlans", 3), "1 2 16");
    EXPECT_STREQ(nvram_nget("port%dvlans", 4), "");
    EXPECT_EQ(nvram_ngeti("m%s", "tu"), 1500);
    EXPECT_TRUE(nvram_nmatch("home", "wlan%d_ssid", 0));
    EXPECT_STREQ(nvram_prefix_get("ssid", "wlan0"), "home");

    EXPECT_TRUE(nvram_default_match("missing", "x", "x"));
    EXPECT_FALSE(nvram_exists("missing")); // comparing stores nothing
    EXPECT_TRUE(nvram_default_matchi("missing", 7, 7));
    EXPECT_TRUE(nvram_default_matchi("mtu", 1500, 7));
    EXPECT_FALSE(nvram_default_matchi("bad_int", 12, 12));
    EXPECT_TRUE(nvram_default_nmatchi(3, 3, "x%d", 1));
}

TEST_F(NvramApi, DefaultCallsStoreTheDefaultOnlyWhenThereIsNoValue)
{
    nvram_set("set", "mine");
    nvram_set("empty", "");
    EXPECT_STREQ(nvram_default_get("set", "def"), "mine");
    EXPECT_STREQ(nvram_default_get("unset", "def"), "def");
    EXPECT_STREQ(nvram_default_get("empty", "def"), "def");
    EXPECT_EQ(nvram_default_geti("n", 42), 42);
    EXPECT_STREQ(nvram_default_nget("ab", "w%d", 1), "ab");
    EXPECT_EQ(nvram_default_ngeti(5, "v%s", "x"), 5);
    auto m = dump();
    EXPECT_EQ(m["set"], "mine");
    EXPECT_EQ(m["unset"], "def");
    EXPECT_EQ(m["empty"], "def");
    EXPECT_EQ(m["n"], "42");
    EXPECT_EQ(m["w1"], "ab");
    EXPECT_EQ(m["vx"], "5");
    EXPECT_EQ(nvram_nset("t", "%s_%d", "a", 1), 0);
    EXPECT_EQ(nvram_nseti(-3, "b%d", 2), 0);
    EXPECT_STREQ(nvram_safe_get("a_1"), "t");
    EXPECT_EQ(nvram_geti("b2"), -3);
}

// Callers keep two values at once and keep them across later writes.
TEST_F(NvramApi, ReturnedPointersOutliveLaterWrites)
{
    nvram_set("a", "first a");
    nvram_set("b", "first b");
    const char *a = nvram_get("a");
    const char *b = nvram_safe_get("b");
    for (int i = 0; i < 3000; i++) // enough churn to compact the live log
        nvram_seti("a", i);
    EXPECT_EQ(in_child([] { return nvram_set("b", "child b") == 0 ? 0 : 1; }), 0);
    EXPECT_STREQ(nvram_safe_get("b"), "child b");
    EXPECT_STREQ(nvram_safe_get("a"), "2999");
    EXPECT_STREQ(a, "first a");
    EXPECT_STREQ(b, "first b");
}

TEST_F(NvramApi, GetallAndSize)
{
    nvram_set("x", "1");
    nvram_set("yy", "a=b");
    int n = nvram_size();
    EXPECT_EQ(n, 4 + 7);
    std::string buf(size_t(n), '#');
    EXPECT_EQ(nvram_getall(buf.data(), n), -1); // no room for the final NUL
    buf.assign(size_t(n) + 1, '#');
    ASSERT_EQ(nvram_getall(buf.data(), n + 1), 0);
    EXPECT_EQ(buf, std::string("x=1\0yy=a=b\0\0", size_t(n) + 1));
}

TEST_F(NvramApi, StatesTrackChangesAcrossProcessesWithoutCommit)
{
    nvram_set("a", "1");
    EXPECT_EQ(nvram_states("a b"), 1); // nothing recorded yet
    EXPECT_EQ(nvram_states("a b"), 0);
    EXPECT_EQ(nvram_states(" a  b "), 0);
    // Each dispatcher call is a new process.
    EXPECT_EQ(in_child([] { return nvram_states("a b"); }), 0);
    EXPECT_EQ(in_child([] { return nvram_set("b", "") == 0 ? 0 : 9; }), 0);
    EXPECT_EQ(nvram_states("a b"), 1); // unset -> empty is a change
    EXPECT_EQ(in_child([] { return nvram_states("a b"); }), 0);
    nvram_set("a", "1"); // same value: no change
    EXPECT_EQ(nvram_states("a b"), 0);
    nvram_unset("a");
    EXPECT_EQ(nvram_states("a"), 1);
    EXPECT_EQ(nvram_states("a"), 0);

    EXPECT_EQ(in_child([] { return nvram_delstates("a b"); }), 0);
    EXPECT_EQ(nvram_states("b"), 1);
    EXPECT_EQ(nvram_states("a b"), 1);
    EXPECT_EQ(nvram_states("a b"), 0);

    // nvram_state_change keeps its own record of what it last saw.
    EXPECT_EQ(nvram_state_change("a"), 1);
    EXPECT_EQ(nvram_state_change("a"), 0);
    nvram_set("a", "2");
    EXPECT_EQ(nvram_states("a"), 1);
    EXPECT_EQ(in_child([] { return nvram_state_change("a"); }), 1);
    EXPECT_EQ(nvram_state_change("a"), 0);

    // States are not settings and are not persistent.
    EXPECT_EQ(dump().size(), 2u);
    ASSERT_EQ(nvram_commit(), 0);
    reboot();
    EXPECT_EQ(nvram_states("a b"), 1);
}

TEST_F(NvramApi, CommitIsWhatSurvivesAReboot)
{
    nvram_set("kept", "1");
    ASSERT_EQ(nvram_commit(), 0);
    nvram_set("lost", "1");
    nvram_set("kept", "2");
    reboot();
    EXPECT_STREQ(nvram_safe_get("kept"), "1");
    EXPECT_FALSE(nvram_exists("lost"));
    // An unchanged store is not written again (flash wear).
    struct stat before, after;
    ASSERT_EQ(stat((persist + "/image.0").c_str(), &before), 0);
    ASSERT_EQ(nvram_commit(), 0);
    EXPECT_NE(stat((persist + "/image.1").c_str(), &after), 0);
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(NvramApi, AsyncCommitLandsWithoutTheCallerWaiting)
{
    nvram_set("async", "yes");
    ASSERT_EQ(nvram_async_commit(), 0);
    // The committer is detached; wait for its image (bounded, not timed).
    for (int i = 0; i < 2000 && read_file(persist + "/image.0").empty(); i++)
        usleep(5000);
    for (int i = 0; i < 200; i++) { // then for its lock to go
        int fd = open((persist + "/.lock").c_str(), O_RDWR);
        bool free_now = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0)
            close(fd);
        if (free_now)
            break;
        usleep(5000);
    }
    reboot();
    EXPECT_STREQ(nvram_safe_get("async"), "yes");
}

// A commit finds the newest image from a note of the last commit (two slot
// headers read, not two whole slots); a note that the slots contradict, as a
// commit killed between its rename and the note leaves it, is not trusted.
TEST_F(NvramApi, CommitTrustsItsNoteOnlyWhileTheSlotsAgree)
{
    auto seq = [&](int slot) {
        std::string f = read_file(persist + "/image." + char('0' + slot));
        return f.size() >= 32 ? nvstore::get_le64(f.data() + 8) : 0;
    };
    auto inode = [&](int slot) {
        struct stat st;
        return stat((persist + "/image." + char('0' + slot)).c_str(), &st) == 0 ? st.st_ino : 0;
    };
    nvram_set("gen", "1");
    ASSERT_EQ(nvram_commit(), 0);
    nvram_set("gen", "2");
    ASSERT_EQ(nvram_commit(), 0);
    ASSERT_EQ(seq(1), 2u);
    std::string note = read_file(live + "/.committed");
    ASSERT_FALSE(note.empty());

    // stale: slot 0 got sequence 3 but the note still says slot 1
    nvram_set("gen", "3");
    ASSERT_EQ(nvram_commit(), 0);
    ASSERT_EQ(seq(0), 3u);
    write_file(live + "/.committed", note);
    nvram_set("gen", "4");
    ASSERT_EQ(nvram_commit(), 0);
    EXPECT_EQ(seq(0), 3u) << "the newest image survives";
    EXPECT_EQ(seq(1), 4u);

    // trusted: the same state again writes nothing
    ino_t i0 = inode(0), i1 = inode(1);
    ASSERT_EQ(nvram_commit(), 0);
    EXPECT_EQ(inode(0), i0);
    EXPECT_EQ(inode(1), i1);

    // trusted but the newest payload rotted since: the other slot is written
    // and the new state is what loads
    std::string f = read_file(persist + "/image.1");
    f[f.size() - 3] ^= 0x40;
    write_file(persist + "/image.1", f);
    nvram_set("gen", "5");
    ASSERT_EQ(nvram_commit(), 0);
    EXPECT_EQ(seq(0), 5u);
    reboot();
    EXPECT_STREQ(nvram_safe_get("gen"), "5");
}

// Slot layout: newest good image wins; a bad one is reported and skipped.
TEST_F(NvramApi, CorruptOrTruncatedImageFallsBackAndIsReported)
{
    nvram_set("gen", "1");
    ASSERT_EQ(nvram_commit(), 0); // image.0, sequence 1
    nvram_set("gen", "2");
    ASSERT_EQ(nvram_commit(), 0); // image.1, sequence 2
    std::string newest = persist + "/image.1";
    std::string good = read_file(newest);
    ASSERT_FALSE(good.empty());

    struct Case {
        const char *what;
        std::string image;
        const char *reason;
    };
    std::string flipped = good;
    flipped[flipped.size() - 3] ^= 0x20;
    std::string hdr_flip = good;
    hdr_flip[16] ^= 1; // record count
    const Case cases[] = {
        {"flipped value byte", flipped, "checksum mismatch"},
        {"flipped header byte", hdr_flip, "checksum mismatch"},
        {"truncated", good.substr(0, good.size() - 5), "truncated"},
        {"header only", good.substr(0, 20), "truncated header"},
        {"empty file", "", "truncated header"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(newest, c.image);
        reboot();
        g_reports.clear();
        EXPECT_STREQ(nvram_safe_get("gen"), "1");
        ASSERT_EQ(g_reports.size(), 2u);
        EXPECT_NE(g_reports[0].find("image.1 is corrupt (" + std::string(c.reason) + ")"), std::string::npos)
            << g_reports[0];
        EXPECT_NE(g_reports[1].find("loaded image.0"), std::string::npos) << g_reports[1];
        // Reported once: later processes use the live store.
        g_reports.clear();
        EXPECT_EQ(in_child([] { return nvram_match("gen", "1") ? 0 : 1; }), 0);
        EXPECT_TRUE(g_reports.empty());
        EXPECT_EQ(nvram_set("gen", "3"), 0); // the store works
    }
    // The next commit replaces the bad slot, leaving two good ones.
    ASSERT_EQ(nvram_commit(), 0);
    reboot();
    g_reports.clear();
    EXPECT_STREQ(nvram_safe_get("gen"), "3");
    EXPECT_TRUE(g_reports.empty());

    // Both slots bad: an empty store (the factory defaults then run).
    write_file(persist + "/image.0", "garbage");
    write_file(persist + "/image.1", "garbage too");
    reboot();
    g_reports.clear();
    EXPECT_EQ(nvram_get("gen"), nullptr);
    EXPECT_EQ(nvram_size(), 0);
    ASSERT_EQ(g_reports.size(), 3u);
    EXPECT_NE(g_reports[2].find("starting with an empty store"), std::string::npos);
    EXPECT_EQ(nvram_set("gen", "4"), 0);
    EXPECT_EQ(nvram_commit(), 0);
    reboot();
    EXPECT_STREQ(nvram_safe_get("gen"), "4");
}

TEST_F(NvramApi, ImageFormatIsLittleEndianWithStandardCrc)
{
    EXPECT_EQ(nvstore::crc32("123456789", 9), 0xCBF43926u);
    // A commit's header checksum is combined from its payload's: the same as
    // one pass over both, at every split (empty pieces and odd lengths too).
    std::string bytes;
    for (uint32_t i = 0; i < 70000; i++)
        bytes += char(i * 2654435761u >> 24);
    for (size_t a : {0, 1, 28})
        for (size_t b : {0, 1, 7, 8, 9, 255, 4096, 69971}) {
            uint32_t whole = nvstore::crc32(bytes.data(), a + b);
            uint32_t c = nvstore::crc32_combine(nvstore::crc32(bytes.data(), a), nvstore::crc32(bytes.data() + a, b), b);
            EXPECT_EQ(c, whole) << a << " + " << b;
        }
    std::string payload;
    nvstore::append_record(payload, nvstore::OP_SET, "k", "v=1");
    std::string img = nvstore::encode_image(0x0102030405060708ull, 1, payload);
    ASSERT_EQ(img.size(), nvstore::IMG_HDR + 1 + 4 + 4 + 1 + 1 + 3 + 1);
    EXPECT_EQ(img.substr(0, 4), "TVNV");
    EXPECT_EQ(img.substr(8, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_EQ(img.substr(32, 9), std::string("\x01\x01\0\0\0\x03\0\0\0", 9));
    EXPECT_EQ(img.substr(41), std::string("k\0v=1\0", 6));
    uint64_t seq;
    std::string_view pl;
    EXPECT_EQ(nvstore::decode_image(img, &seq, &pl), nullptr);
    EXPECT_EQ(seq, 0x0102030405060708ull);
    EXPECT_EQ(pl, payload);
    // A record that lies about its length is refused even under a good CRC.
    std::string bad = payload;
    bad[5] = 9;
    EXPECT_STREQ(nvstore::decode_image(nvstore::encode_image(1, 1, bad), &seq, &pl), "bad record");
    // So is a pair that a listing of the store would show as another one:
    // "a=b=c", or "k=x" and a forged "wan_proto=static".
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {"a=b", "c"}, {"", "c"}, {"a b", "c"}, {"a\n", "c"}, {std::string_view("a\0b", 3), "c"},
        {"k", std::string_view("x\0wan_proto=static", 18)}};
    for (const auto &[k, v] : pairs) {
        std::string rec;
        nvstore::append_record(rec, nvstore::OP_SET, k, v);
        EXPECT_STREQ(nvstore::decode_image(nvstore::encode_image(1, 1, rec), &seq, &pl), "bad record") << k;
    }
}

// Many writes to few keys: the live log is compacted, stays small, and a
// process that had it open follows the compaction without missing a write.
TEST_F(NvramApi, LiveLogIsCompactedAndReadersFollow)
{
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    nvram_set("other", "x");
    nvram_set("still", "s");
    nvram_states("other still");
    pid_t pid = fork();
    if (pid == 0) {
        nvstore::reset_process_state();
        int ok = nvram_match("other", "x"); // opened before the churn
        char c;
        if (read(to_child[0], &c, 1) != 1)
            _exit(2);
        ok = ok && nvram_match("n", "19999") && nvram_match("other", "y") && nvram_states("other") == 1 &&
             nvram_states("still") == 0;
        _exit(ok ? 0 : 1);
    }
    for (int i = 0; i < 20000; i++)
        nvram_seti("n", i);
    nvram_set("other", "y");
    struct stat sb;
    ASSERT_EQ(stat((live + "/store").c_str(), &sb), 0);
    EXPECT_LT(sb.st_size, 200 * 1024); // 20000 records would be ~380 KB
    ASSERT_EQ(write(to_child[1], "g", 1), 1);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // States survived the compaction, and the child's recording is seen here.
    EXPECT_EQ(nvram_states("other still"), 0);
}

TEST_F(NvramApi, ValueToFile)
{
    nvram_set("cert", "-----BEGIN-----\nabc\n");
    std::string path = root + "/out.pem";
    EXPECT_EQ(nvram2file("cert", path.c_str()), 0);
    EXPECT_EQ(read_file(path), "-----BEGIN-----\nabc\n");
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    nvram_set("cert", "2");
    EXPECT_EQ(write_nvram(path.c_str(), "cert"), 0);
    EXPECT_EQ(read_file(path), "2");
    EXPECT_EQ(writenvram("cert", path.c_str()), 0);
    EXPECT_EQ(writenvram("missing", (root + "/none").c_str()), -1);
    EXPECT_NE(access((root + "/none").c_str(), F_OK), 0);
    FILE *f = fopen((root + "/stream").c_str(), "w");
    fputs("opt=", f);
    EXPECT_EQ(fwritenvram("cert", f), 0);
    EXPECT_EQ(fwritenvram("missing", f), 0);
    fclose(f);
    EXPECT_EQ(read_file(root + "/stream"), "opt=2");

    // Links planted at the file and at the old fixed temporary name change
    // nothing outside: the file is replaced, the targets keep their text.
    std::string victim = root + "/victim";
    FILE *v = fopen(victim.c_str(), "w");
    fputs("untouched", v);
    fclose(v);
    std::string at = root + "/planted.pem";
    ASSERT_EQ(symlink(victim.c_str(), (at + ".nvtmp").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
    EXPECT_EQ(nvram2file("cert", at.c_str()), 0);
    EXPECT_EQ(read_file(victim), "untouched");
    ASSERT_EQ(lstat(at.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(read_file(at), "2");
}

// A compacting writer that died after flagging its old file but before the
// rename: the flagged file is still the store, and everyone goes on with it.
TEST_F(NvramApi, CompactionAbandonedAfterTheFlagIsHarmless)
{
    nvram_set("a", "1");
    int fd = open((live + "/store").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t one = 1;
    ASSERT_EQ(pwrite(fd, &one, 4, 12), 4); // the header's "replaced" word
    close(fd);
    EXPECT_EQ(in_child([] { return nvram_set("b", "2") == 0 ? 0 : 1; }), 0);
    EXPECT_STREQ(nvram_safe_get("b"), "2"); // this reader clears the flag
    nvram_set("c", "3");
    EXPECT_EQ(in_child([] { return nvram_match("a", "1") && nvram_match("c", "3") ? 0 : 1; }), 0);
}

// The live directory wiped under a running process (as a reboot would do to
// everything else): its next write starts over from the committed image and
// lands where new processes look.
TEST_F(NvramApi, LiveDirectoryWipedUnderARunningProcess)
{
    nvram_set("committed", "yes");
    ASSERT_EQ(nvram_commit(), 0);
    nvram_set("uncommitted", "gone");
    rm_rf(live);
    EXPECT_EQ(nvram_set("after", "wipe"), 0);
    EXPECT_FALSE(nvram_exists("uncommitted"));
    EXPECT_EQ(in_child([] {
                  return nvram_match("committed", "yes") && nvram_match("after", "wipe") &&
                                 !nvram_exists("uncommitted")
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_EQ(in_child([] { return nvram_set("child", "1"); }), 0);
    EXPECT_STREQ(nvram_safe_get("child"), "1");
}

// The image comes from flash and the live file from a shared /tmp: damage of
// any kind is refused or survived, never a crash or a half-read store.
TEST_F(NvramApi, RandomDamageIsRefusedOrSurvived)
{
    std::string payload;
    for (int i = 0; i < 50; i++)
        nvstore::append_record(payload, nvstore::OP_SET, "key" + std::to_string(i), std::string(size_t(i), 'v'));
    const std::string good = nvstore::encode_image(7, 50, payload);
    std::mt19937 rng(99);
    int accepted = 0;
    for (int round = 0; round < 5000; round++) {
        std::string img = good;
        int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; e++) {
            switch (rng() % 3) {
            case 0: img[rng() % img.size()] ^= char(1 + rng() % 255); break;
            case 1: img.resize(rng() % (img.size() + 1)); break;
            default: img.insert(rng() % (img.size() + 1), 1, char(rng())); break;
            }
            if (img.empty())
                img = "x";
        }
        uint64_t seq;
        std::string_view pl;
        if (nvstore::decode_image(img, &seq, &pl) == nullptr) {
            accepted++;
            EXPECT_EQ(pl, payload); // only an undamaged image passes
        }
    }
    EXPECT_LT(accepted, 5);

    // A damaged live file: the records before the damage load, the rest is
    // reported and ignored; writes go on.
    for (int i = 0; i < 20; i++)
        nvram_seti(("n" + std::to_string(i)).c_str(), i);
    std::string store = read_file(live + "/store");
    size_t k18 = store.find(std::string("n18\0", 4));
    ASSERT_NE(k18, std::string::npos);
    store.replace(k18 - 4, 4, "\xff\xff\xff\x7f"); // its value length
    write_file(live + "/store", store);
    EXPECT_EQ(in_child([] {
                  if (!nvram_match("n0", "0") || !nvram_match("n17", "17") || nvram_exists("n18") ||
                      nvram_exists("n19"))
                      return 1;
                  if (g_reports.size() != 1 || g_reports[0].find("damaged record") == std::string::npos)
                      return 2;
                  return nvram_set("after", "1") == 0 && nvram_match("after", "1") ? 0 : 3;
              }),
              0);
}

// A reader that had the live file open follows exactly one compaction by
// going on after the new file's compacted part; its view must be whole.
TEST_F(NvramApi, ReaderFollowsOneCompactionIncrementally)
{
    for (int i = 0; i < 10; i++)
        nvram_seti(("c" + std::to_string(i)).c_str(), -1);
    nvram_states("c0 c1");
    struct stat before;
    ASSERT_EQ(stat((live + "/store").c_str(), &before), 0);
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        nvstore::reset_process_state();
        bool ok = nvram_match("c0", "-1"); // open and read before the compaction
        if (write(ready[1], "r", 1) != 1)
            _exit(8);
        char c;
        if (read(go[0], &c, 1) != 1)
            _exit(9);
        for (int i = 0; i < 10; i++)
            ok = ok && nvram_match(("c" + std::to_string(i)).c_str(), i == 3 ? "" : "final");
        ok = ok && !nvram_exists("gone") && nvram_match("late", "yes") && nvram_states("c0 c1") == 1;
        _exit(ok ? 0 : 1);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    nvram_set("gone", "soon");
    struct stat now = before;
    int n = 0;
    while (now.st_ino == before.st_ino && n < 100000) { // until the file is replaced once
        nvram_seti(("c" + std::to_string(n % 10)).c_str(), n);
        n++;
        ASSERT_EQ(stat((live + "/store").c_str(), &now), 0);
    }
    ASSERT_NE(now.st_ino, before.st_ino);
    for (int i = 0; i < 10; i++)
        nvram_set(("c" + std::to_string(i)).c_str(), i == 3 ? "" : "final");
    nvram_unset("gone");
    nvram_set("late", "yes");
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << WEXITSTATUS(st);
}
