// Small command-line tools for shell scripts and the operator. Their
// arguments are outside values: numbers, addresses and interface names go
// through the typed parsers before they reach a socket request or a sysfs
// path.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core.h"
#include "parse.h"
#include "qos.h"
#include "service.h"
#include "utils.h"

// Checks command-line words, does one small job with them and prints the result for a script to
// read, with complaints on stderr. The address tools run once and return. Polling a pin, beeping
// and LED tracking are endless loops around a turn function that does a single step, while the
// state between steps lives in the calling main routine. The turn functions reach the radio, the
// clock and the pins only through function pointers passed in, so they can run with other
// functions than the real ones.
static const char ipfmt_usage[] = "ipfmt <print option> <addr> <netmask>\n"
                                  "ipfmt <print option> <addr/cidr>\n\n"
                                  "print options:\n"
                                  "        b  : broadcast\n"
                                  "        n  : network\n"
                                  "        c  : cidr\n"
                                  "        N  : netmask\n\n";

static void put_dotted(struct in_addr a)
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    printf("%s\n", buf);
}

int ipfmt_main(int argc, char **argv)
{
    if (argc < 3) {
        puts(ipfmt_usage);
        return 0;
    }
    struct in_addr addr, mask;
    if (argc == 3) {
        if (inet_cidr_to_addr(argv[2], &addr, &mask) < 0) {
            fputs("invalid cidr string\n", stderr);
            return 1;
        }
    } else {
        int bits;
        if (parse_ipv4(argv[2], &addr) < 0) {
            fputs("invalid address\n", stderr);
            return 1;
        }
        if (parse_netmask(argv[3], &bits) < 0) {
            fputs("invalid netmask\n", stderr);
            return 1;
        }
        // Rebuilt from the bit count, so both argument forms reach the switch with the same kind
        // of mask.
        mask.s_addr = ipv4_mask(bits);
    }
    // Only the first letter of the option counts, and its case matters: n is the network, N the
    // netmask.
    switch (argv[1][0]) {
    case 'N':
        put_dotted(mask);
        break;
    case 'n':
        put_dotted(inet_netaddr_of(addr, mask));
        break;
    case 'b':
        put_dotted(inet_bcastaddr_of(inet_netaddr_of(addr, mask), mask));
        break;
    case 'c':
        printf("%s\n", inet_addr_to_cidr(addr, mask).c_str());
        break;
    default:
        fprintf(stderr, "invalid option\n%s", ipfmt_usage);
        return 1;
    }
    return 0;
}

int getmask_main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "%s <netmask>\n", argv[0]);
        exit(1);
    }
    int bits = getmask(argv[1]);
    if (bits < 0) {
        fputs("invalid netmask\n", stderr);
        return 1;
    }
    // Printed without a line break, as getipmask_main does with its address.
    printf("%d", bits);
    return 0;
}

int getipmask_main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "%s <ifname>\n", argv[0]);
        exit(1);
    }
    printf("%s", get_ipfrominterface(argv[1]).c_str());
    return 0;
}

int get_nfmark_main(int argc, char **argv)
{
    int64_t mark;
    // A mark that is no number is bad usage too: no mark text is made of it.
    if (argc < 3 || parse_int(argv[2], -2147483647, 2147483647, &mark) < 0) {
        fprintf(stderr, "usage: get_nfmark <service> <mark>\n\n\tservices: FORWARD\n\t\t  HOTSPOT\n\t\t  QOS\n\n"
                        "\teg: get_nfmark QOS 10\n");
        return 1;
    }
    char buf[32];
    // The cast fits even where long has 32 bits, because the accepted range was limited to that
    // size.
    get_NFServiceMark(buf, sizeof buf, argv[1], (long)mark);
    printf("%s\n", buf);
    return 0;
}

// GPIO pins are numbers of the kernel's gpio space; anything else never
// reaches a /sys/class/gpio path.
static int parse_pin(const char *text, int *pin) { return parse_intr(text, 0, 4095, pin); }

// A failed read (-1) is no value of the pin: it is not printed.
void gpio_poll_turn(int pin, int *last, int (*get)(int))
{
    // With last starting at -1, the first good reading is always printed. Readings 1, 1, -1, 0
    // print 01 and 00: the repeat and the failed read are passed over, and neither changes last.
    int v = get(pin);
    if (v >= 0 && v != *last) {
        printf("%02X\n", (unsigned)v);
        // stdout is buffered in blocks when it is a pipe, so without the flush a reading script
        // would see changes late.
        fflush(stdout);
        *last = v;
    }
}

int gpio_main(int argc, char **argv)
{
    int pin;
    if (argc != 3 || parse_pin(argv[2], &pin) < 0) {
        fprintf(stderr, "%s <poll | enable | disable> <pin>\n", argv[0]);
        exit(1);
    }
    const char *cmd = argv[1];
    if (!strcmp(cmd, "poll")) {
        int last = -1;
        for (;;)
            gpio_poll_turn(pin, &last, get_gpio);
    }
    if (!strcmp(cmd, "init"))
        get_gpio(pin);
    else if (!strcmp(cmd, "enable"))
        set_gpio(pin, 1);
    else if (!strcmp(cmd, "disable"))
        set_gpio(pin, 0);
    return 0;
}

// ---- Link-quality signals -----------------------------------------------------

static void sleep_real(unsigned long us) { usleep((useconds_t)us); }

// Filled by position: the order must match the members of link_io.
const link_io link_io_real = {getassoclist, getwifiinfo, sleep_real, set_gpio};

// Waits for a peer as both loops do: 1 when one is associated.
static int associated(const char *ifname, const link_io &io)
{
    // Zero and negative counts are treated alike. The wait happens here, so a caller can simply
    // return and be called again.
    int n = io.assoc(ifname);
    if (n <= 0) {
        fprintf(stderr, "not associated, wait 5 seconds\n");
        io.sleep_us(5000000);
        return 0;
    }
    return 1;
}

// With readings of -60 and -95 the result is 35.
static int ratio(const char *ifname, const link_io &io) { return io.info(ifname, 1) - io.info(ifname, 2); }

void beep_turn(const char *ifname, int pin, int polarity, const link_io &io)
{
    // Polarity 0 drives the pin to 1 for on, polarity 1 to 0. Other values make no sense here, and
    // beep_main lets only these two through.
    int on = 1 - polarity, off = polarity;
    if (!associated(ifname, io))
        return;
    int snr = ratio(ifname, io);
    if (snr < 0) {
        fprintf(stderr, "snr is %d, invalid\n", snr);
        return;
    }
    if (snr > 30) {
        fprintf(stderr, "snr perfect, full beep (%d)\n", snr);
        io.set_gpio(pin, on);
        return;
    }
    // Milliseconds for each half of the beep, shorter as the signal improves: 66 at snr 30, 1386
    // at 10 and 2046 at 0. Values above 30 have returned already, so the factor is at least 1.
    int interval = (31 - snr) * 66;
    fprintf(stderr, "snr is %d, beep interval %d\n", snr, interval);
    io.set_gpio(pin, on);
    io.sleep_us((unsigned long)interval * 1000);
    io.set_gpio(pin, off);
    io.sleep_us((unsigned long)interval * 1000);
}

// Each turn either flips the LED or holds it steady, so st must persist between calls for the
// blinking to work. With has_test set, the fixed value replaces both the wait for a peer and the
// radio readings.
void ledtracking_turn(const char *ifname, int pin, int polarity, int snrmax, ledtracking_state &st,
                      const link_io &io)
{
    int snr = st.testsnr;
    if (!st.has_test) {
        if (!associated(ifname, io))
            return;
        snr = ratio(ifname, io);
    }
    if (snr < 0) {
        fprintf(stderr, "snr is %d, invalid\n", snr);
        return;
    }
    // For snrmax 60 the scale starts at 10 and spans 50, so the LED is steady from snr 60 upward.
    int snrmin = snrmax / 6;
    int span = snrmax - snrmin;
    int level = snr - snrmin;
    if (level < 0)
        level = 0;
    int delay;
    if (level < span) {
        fprintf(stderr, "else\n");
        st.state = !st.state;
        // Falls from 1000 towards 125 as the level rises: at snrmax 60, snr 35 gives level 25 and
        // 1000 - 437 = 563, a sleep of 281.5 ms. The span cannot be 0 here, because level is at
        // least 0 and below it.
        delay = 1000 - level * 875 / span;
    } else {
        fprintf(stderr, "snr >= snr_max - snr_min\n");
        st.state = polarity;
        delay = 100;
    }
    io.sleep_us((unsigned long)delay * 500);
    io.set_gpio(pin, st.state);
    fprintf(stderr, "%d,%d\n", pin, st.state);
}

int beep_main(int argc, char **argv)
{
    int pin, polarity;
    // The order matters: the argument count is tested before any word is read, and the name and
    // numbers are checked before the loop uses them.
    if (argc != 4 || parse_ifname(argv[1]) < 0 || parse_pin(argv[2], &pin) < 0 ||
        parse_intr(argv[3], 0, 1, &polarity) < 0) {
        fprintf(stderr, "%s <interface> <gpio> <polarity>\n", argv[0]);
        exit(1);
    }
    for (;;)
        beep_turn(argv[1], pin, polarity, link_io_real);
}

int ledtracking_main(int argc, char **argv)
{
    int pin, polarity, snrmax;
    ledtracking_state st;
    if (argc < 5 || parse_ifname(argv[1]) < 0 || parse_pin(argv[2], &pin) < 0 ||
        parse_intr(argv[3], 0, 1, &polarity) < 0 || parse_intr(argv[4], 0, 1000, &snrmax) < 0 ||
        (argc > 5 && parse_intr(argv[5], -1000, 1000, &st.testsnr) < 0)) {
        fprintf(stderr, "%s <interfacex> <gpio> <polarity> <snr-max>\n", argv[0]);
        exit(1);
    }
    // Set only after the optional fifth argument has parsed, so a testsnr of 0 is told apart from
    // none given.
    if (argc > 5) {
        st.has_test = true;
        fprintf(stderr, "use testsnr %d\n", st.testsnr);
    }
    for (;;)
        ledtracking_turn(argv[1], pin, polarity, snrmax, st, link_io_real);
}
