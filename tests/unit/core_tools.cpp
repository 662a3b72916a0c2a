// The command-line tools: exact outputs and exit statuses, the mark texts,
// and the signal loops one turn at a time with fake link data and clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core.h"
#include "qos.h"
#include "service.h"

namespace {

struct Out {
    int status;
    std::string out, err;
};

// Calls a tool's main with args as its argv and returns all it printed. args is taken by value
// because the tools get writable pointers into its strings, which stay valid until the call is
// over; argv ends in a null pointer that argc leaves out.
Out run(int (*fn)(int, char **), std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = fn((int)args.size(), argv.data());
    // Text still in the stdio buffers would miss the capture.
    fflush(stdout);
    fflush(stderr);
    Out o{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return o;
}

const std::string usage = "ipfmt <print option> <addr> <netmask>\nipfmt <print option> <addr/cidr>\n\n"
                          "print options:\n        b  : broadcast\n        n  : network\n        c  : cidr\n"
                          "        N  : netmask\n\n";

// The call alone, for death tests (they watch stderr themselves).
int call(int (*fn)(int, char **), std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return fn((int)args.size(), argv.data());
}

} // namespace

TEST(Ipfmt, CaseTable)
{
    struct {
        std::vector<std::string> args;
        // A null out stands for the usage text with one more newline, a null err for the invalid
        // option line followed by the usage text.
        const char *out, *err;
        int status;
    } cases[] = {
        {{"ipfmt"}, nullptr, "", 0}, // usage on stdout
        {{"ipfmt", "c"}, nullptr, "", 0},
        {{"ipfmt", "c", "192.168.1.7/24"}, "192.168.1.7/24\n", "", 0},
        {{"ipfmt", "n", "192.168.1.7/24"}, "192.168.1.0\n", "", 0},
        {{"ipfmt", "b", "192.168.1.7/24"}, "192.168.1.255\n", "", 0},
        {{"ipfmt", "N", "192.168.1.7/24"}, "255.255.255.0\n", "", 0},
        {{"ipfmt", "c", "192.168.1.7/255.255.0.0"}, "192.168.1.7/16\n", "", 0},
        {{"ipfmt", "c", "10.0.0.5"}, "10.0.0.5/32\n", "", 0},
        {{"ipfmt", "N", "10.0.0.1", "255.0.0.0"}, "255.0.0.0\n", "", 0},
        {{"ipfmt", "b", "10.1.2.1", "255.255.255.252"}, "10.1.2.3\n", "", 0},
        {{"ipfmt", "c", "10.1.2.1", "255.255.255.252"}, "10.1.2.1/30\n", "", 0},
        {{"ipfmt", "n", "10.0.0.1/0"}, "0.0.0.0\n", "", 0},
        {{"ipfmt", "b", "10.0.0.1/0"}, "255.255.255.255\n", "", 0},
        {{"ipfmt", "N", "10.0.0.1/0"}, "0.0.0.0\n", "", 0},
        {{"ipfmt", "c", "10.0.0.1", "0.0.0.0"}, "10.0.0.1/0\n", "", 0},
        {{"ipfmt", "b", "10.0.0.1/32"}, "10.0.0.1\n", "", 0},
        {{"ipfmt", "N", "10.0.0.1/32"}, "255.255.255.255\n", "", 0},
        {{"ipfmt", "c", "10.0.0.1/33"}, "", "invalid cidr string\n", 1},
        {{"ipfmt", "c", "garbage"}, "", "invalid cidr string\n", 1},
        {{"ipfmt", "n", "10.0.0.256/8"}, "", "invalid cidr string\n", 1},
        {{"ipfmt", "c", "10.0.0.256", "255.0.0.0"}, "", "invalid address\n", 1},
        {{"ipfmt", "c", "10.0.0.1", "255.0.255.0"}, "", "invalid netmask\n", 1},
        {{"ipfmt", "c", "10.0.0.1", "nonsense"}, "", "invalid netmask\n", 1},
        {{"ipfmt", "x", "10.0.0.1", "255.0.0.0"}, "", nullptr, 1}, // invalid option + usage
        {{"ipfmt", "", "10.0.0.1/8"}, "", nullptr, 1},
    };
    for (const auto &c : cases) {
        Out o = run(ipfmt_main, c.args);
        std::string line;
        for (const auto &a : c.args)
            line += a + " ";
        EXPECT_EQ(o.status, c.status) << line;
        EXPECT_EQ(o.out, c.out ? std::string(c.out) : usage + "\n") << line;
        EXPECT_EQ(o.err, c.err ? std::string(c.err) : "invalid option\n" + usage) << line;
    }
}

TEST(NfMark, TextsAndUsage)
{
    // Each service has its own bit field, printed as value and mask: FORWARD sits at bit 16, so 1
    // gives 0x10000, and HOTSPOT at bit 21, so 15 gives 0x1e00000. A mark outside the field or an
    // unknown service prints an empty line with status 0; missing or non-numeric arguments give
    // status 1.
    struct {
        std::vector<std::string> args;
        const char *out;
        int status;
    } cases[] = {
        {{"get_nfmark", "QOS", "10"}, "0xa/0xffff\n", 0},
        {{"get_nfmark", "QOS", "0"}, "0x0/0xffff\n", 0},
        {{"get_nfmark", "FORWARD", "1"}, "0x10000/0xf0000\n", 0},
        {{"get_nfmark", "HOTSPOT", "15"}, "0x1e00000/0x1e00000\n", 0},
        {{"get_nfmark", "FORWARD", "16"}, "\n", 0}, // outside the field: no mark
        {{"get_nfmark", "OTHER", "1"}, "\n", 0},
        {{"get_nfmark", "QOS"}, "", 1},
        {{"get_nfmark"}, "", 1},
        {{"get_nfmark", "QOS", "ten"}, "", 1},
    };
    for (const auto &c : cases) {
        Out o = run(get_nfmark_main, c.args);
        EXPECT_EQ(o.out, c.out) << c.args.size();
        EXPECT_EQ(o.status, c.status);
        if (c.status)
            EXPECT_EQ(o.err, "usage: get_nfmark <service> <mark>\n\n\tservices: FORWARD\n\t\t  HOTSPOT\n\t\t  QOS\n\n"
                             "\teg: get_nfmark QOS 10\n");
    }
}

// Every mark stays in its own field and off the WAN priority bit.
TEST(NfMark, FieldsNeverTouchTheWanPriorityBit)
{
    char buf[32];
    auto check = [&](const char *what, long n) {
        unsigned long value = 0, mask = 0;
        ASSERT_EQ(sscanf(buf, "0x%lx/0x%lx", &value, &mask), 2) << what << " " << n << ": " << buf;
        EXPECT_EQ(value & ~mask, 0u) << buf;
        EXPECT_EQ(mask & WAN_PRIORITY_MARK, 0u) << buf;
    };
    // The step grows with c, from 7 to 9 but from 700 to 801, which tries small marks closely and
    // large ones thinly.
    for (long c = 0; c <= 65535; c += 1 + c / 7) {
        ASSERT_EQ(qos_nfmark(buf, sizeof buf, c), 0);
        check("QOS", c);
    }
    // Marks start at 1 here because 0 is refused for FORWARD below, while QOS takes 0.
    for (const char *svc : {"FORWARD", "HOTSPOT"})
        for (long m = 1; m <= 15; m++) {
            ASSERT_EQ(get_NFServiceMark(buf, sizeof buf, svc, m), 0);
            check(svc, m);
        }
    EXPECT_EQ(qos_nfmark(buf, sizeof buf, 65536), -1);
    // A refused call empties the buffer, so a caller cannot go on with the mark written before.
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(qos_nfmark(buf, sizeof buf, -1), -1);
    EXPECT_EQ(get_NFServiceMark(buf, sizeof buf, "FORWARD", 0), -1);
    // 0xa/0xffff needs 11 bytes with its terminator.
    EXPECT_EQ(qos_nfmark(buf, 4, 10), -1); // does not fit
    EXPECT_STREQ(buf, "");
}

// ---- Signal loops with fake link data and a fake clock ------------------------

namespace {

// What one turn sees and does: the loop code takes its readings from the lists, and its sleeps and
// pin writes end up in events in call order.
struct Fake {
    std::vector<int> peers, signal, noise; // one per turn, consumed
    std::vector<std::string> events;       // "sleep N", "pin P=V"
};
Fake fake;

int take(std::vector<int> &v)
{
    // The last value stays in the list and repeats, so a list may be shorter than the number of
    // reads but must not be empty.
    int x = v.front();
    if (v.size() > 1)
        v.erase(v.begin());
    return x;
}
int fake_assoc(const char *) { return take(fake.peers); }
int fake_info(const char *, int sel) { return sel == 1 ? take(fake.signal) : take(fake.noise); }
void fake_sleep(unsigned long us) { fake.events.push_back("sleep " + std::to_string(us)); }
int fake_gpio(int pin, int v)
{
    fake.events.push_back("pin " + std::to_string(pin) + "=" + std::to_string(v));
    return 0;
}
// Filled by position, so the order must be that of the members of link_io.
const link_io fake_io = {fake_assoc, fake_info, fake_sleep, fake_gpio};

// One turn of a loop with the ratio snr (signal snr - 95, noise -95).
std::string turn(const std::function<void()> &body, std::vector<int> peers, int snr, std::string *err = nullptr)
{
    fake = Fake{std::move(peers), {snr - 95}, {-95}, {}};
    testing::internal::CaptureStderr();
    body();
    std::string e = testing::internal::GetCapturedStderr();
    if (err)
        *err = e;
    std::string out;
    for (auto &ev : fake.events)
        out += ev + "; ";
    return out;
}

} // namespace

TEST(Beep, DelaysByRatio)
{
    auto beep = [] { beep_turn("wlan0", 7, 0, fake_io); };
    std::string err;
    // The delays fit 66 ms times 31 minus the ratio: 66 at 30, 2046 at 0. At 31 the pin is
    // switched on and left on without a sleep.
    EXPECT_EQ(turn(beep, {1}, 30, &err), "pin 7=1; sleep 66000; pin 7=0; sleep 66000; ");
    EXPECT_EQ(err, "snr is 30, beep interval 66\n");
    EXPECT_EQ(turn(beep, {1}, 0, &err), "pin 7=1; sleep 2046000; pin 7=0; sleep 2046000; ");
    EXPECT_EQ(turn(beep, {1}, 31, &err), "pin 7=1; ");
    EXPECT_EQ(err, "snr perfect, full beep (31)\n");
    EXPECT_EQ(turn(beep, {0}, 20, &err), "sleep 5000000; ");
    EXPECT_EQ(err, "not associated, wait 5 seconds\n");
    EXPECT_EQ(turn(beep, {-1}, 20), "sleep 5000000; ");
    // A negative ratio ends the turn with neither pin write nor sleep.
    EXPECT_EQ(turn(beep, {2}, -3, &err), "");
    EXPECT_EQ(err, "snr is -3, invalid\n");
    // Polarity 1 inverts the levels.
    EXPECT_EQ(turn([] { beep_turn("wlan0", 7, 1, fake_io); }, {1}, 30), "pin 7=0; sleep 66000; pin 7=1; sleep 66000; ");
}

TEST(LedTracking, DelaysByRatio)
{
    // Carried from turn to turn because each turn writes only one phase: the first call below
    // gives 1, the next 0. A phase is half the blink period, so 1000 ms sleeps 500000 and 160 ms
    // sleeps 80000.
    ledtracking_state st;
    auto led = [&] { ledtracking_turn("wlan0", 3, 0, 30, st, fake_io); };
    std::string err;
    // snr-max 30: minimum 5, span 25. Weak links blink in 500 ms phases.
    EXPECT_EQ(turn(led, {1}, 5, &err), "sleep 500000; pin 3=1; ");
    EXPECT_EQ(err, "else\n3,1\n");
    EXPECT_EQ(turn(led, {1}, 2), "sleep 500000; pin 3=0; ");
    // Level 24 of 25: 1000 - 24*875/25 = 160.
    EXPECT_EQ(turn(led, {1}, 29), "sleep 80000; pin 3=1; ");
    // At the top the LED holds the polarity level.
    EXPECT_EQ(turn(led, {1}, 30, &err), "sleep 50000; pin 3=0; ");
    EXPECT_EQ(err, "snr >= snr_max - snr_min\n3,0\n");
    EXPECT_EQ(turn(led, {1}, 60), "sleep 50000; pin 3=0; ");
    EXPECT_EQ(turn(led, {0}, 60), "sleep 5000000; ");
    EXPECT_EQ(turn(led, {1}, -1, &err), "");
    EXPECT_EQ(err, "snr is -1, invalid\n");
    // A test ratio replaces the measurement: no association needed.
    ledtracking_state fixed;
    // The peer list says 0 and so does the measured ratio, yet the turn acts as at 30.
    fixed.has_test = true;
    fixed.testsnr = 30;
    EXPECT_EQ(turn([&] { ledtracking_turn("wlan0", 3, 1, 30, fixed, fake_io); }, {0}, 0), "sleep 50000; pin 3=1; ");
}

TEST(Gpio, PollPrintsTheFirstReadingThenChanges)
{
    static std::vector<int> readings;
    // The repeats and the -1 print nothing, and the 1 after the -1 is no change either, so seven
    // readings give four lines.
    readings = {0, 0, 1, -1, 1, 0, 255};
    // No reading yet, so even a first 0 counts as a change.
    int last = -1;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 7; i++)
        gpio_poll_turn(5, &last, [](int) {
            int v = readings.front();
            readings.erase(readings.begin());
            return v;
        });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "00\n01\n00\nFF\n");
}

TEST(Tools, UsageOfTheSmallTools)
{
    // The tools exit the process on bad arguments, so each call runs in a child; the pattern also
    // shows that the usage names the tool as invoked.
    for (auto fn : {gpio_main, getmask_main, getipmask_main, beep_main, ledtracking_main})
        EXPECT_EXIT(call(fn, {"tool"}), testing::ExitedWithCode(1), "^tool <");
    // A pin with a path in it is refused with the usage text.
    EXPECT_EXIT(call(gpio_main, {"gpio", "poll", "../5"}), testing::ExitedWithCode(1), "gpio <poll \\| enable \\| disable> <pin>");
    EXPECT_EXIT(call(beep_main, {"beep", "../x", "3", "0"}), testing::ExitedWithCode(1), "beep <interface> <gpio> <polarity>");
    EXPECT_EXIT(call(ledtracking_main, {"ledtracking", "wlan0", "3", "0"}), testing::ExitedWithCode(1),
                "ledtracking <interfacex> <gpio> <polarity> <snr-max>");
    Out o = run(getmask_main, {"getmask", "255.255.240.0"});
    EXPECT_EQ(o.out, "20");
    EXPECT_EQ(o.status, 0);
    o = run(getmask_main, {"getmask", "255.0.255.0"});
    EXPECT_EQ(o.out, "") << "a mask with holes has no prefix length";
    EXPECT_EQ(o.status, 1);
}
