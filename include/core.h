// Service framework: entry, dispatcher, daemon stop and reload.
#pragma once
#include <string>

// The program's main: applet dispatch by the base name of argv[0], or the
// service dispatcher under the name "service". Returns the exit status.
int multicall_main(int argc, char **argv, char **envp);
// The usage text and service listing, exactly as printed.
std::string service_usage(const char *argv0);

// Stop a daemon by process name: SIGTERM, 4 s, SIGKILL, 4 s.
// 0 when it was not running, 1 when it was stopped.
int stop_daemon(const char *name, const char *label);
// SIGHUP to the running daemon: 0, or -1 when it does not run.
int reload_daemon(const char *name);

// The link-quality signal loops of beep and ledtracking, one turn at a time,
// with what they touch passed in (the tests give fakes).
struct link_io {
    int (*assoc)(const char *ifname);         // associated peers
    int (*info)(const char *ifname, int sel); // 1: signal, 2: noise (dBm)
    void (*sleep_us)(unsigned long us);
    int (*set_gpio)(int pin, int value);
};
extern const link_io link_io_real;
// One turn of beep's loop.
void beep_turn(const char *ifname, int pin, int polarity, const link_io &io);
struct ledtracking_state {
    int state = 0;
    int testsnr = -1;   // the fixed ratio when has_test
    bool has_test = false;
};
// One turn of ledtracking's loop.
void ledtracking_turn(const char *ifname, int pin, int polarity, int snrmax, ledtracking_state &st,
                      const link_io &io);
// One reading of gpio poll: prints the value when it differs from *last.
void gpio_poll_turn(int pin, int *last, int (*get)(int));
