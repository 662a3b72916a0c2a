// The multi-call entry and the service dispatcher.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core.h"
#include "nvram.h"
#include "service.h"
#include "utils.h"

// Picks a routine from service_table by name and runs it. Called under a file name other than
// "service", the program runs the main routine of that name with its arguments untouched; called
// as service, it reads a service name and a command. A start first compares recorded settings and
// may look for the process, and force_start overrides a finding that nothing changed. The results
// of start, stop and restart routines are ignored: they report trouble through service_failed,
// whose flag becomes the exit status.
int force_start = 0;
static int failed = 0;

// Nothing here clears the flag again, so during a restart a failure in the stop half still shows
// in the status after the start half has run.
void service_failed(void)
{
    failed = 1;
}

enum { DBG_DISPATCH = 2 };

static const service_entry *find_service(const char *name)
{
    for (const service_entry &e : service_table)
        if (!strcmp(e.name, name))
            return &e;
    return nullptr;
}

// Lines the tags up at column 32 with 8-column tabs: the leading tab puts the name at 8, a
// 7-character name ends at 15 and three tabs lead to 32, a 10-character name ends at 18 and needs
// two.
static void list_line(std::string &out, const char *name, const char *tag)
{
    size_t len = strlen(name);
    if (len < 8)
        strcatf(out, "\t%s\t\t\t%s\n", name, tag);
    else if (len < 16)
        strcatf(out, "\t%s\t\t%s\n", name, tag);
    else
        strcatf(out, "\t%s\t%s\n", name, tag);
}

std::string service_usage(const char *argv0)
{
    std::string out;
    strcatf(out, "%s servicename start|stop|restart|shutdown|main args... [-f]\n", argv0);
    out += "commands:\n"
           "start          : starts a registered service\n"
           "stop           : stops a registered service\n"
           "restart [cold] : stops a registered service\n"
           "shutdown       : shutdown all service\n\n"
           "options:\n"
           "-f : force start of service, no matter if neccessary\n"
           "List of services:\n";
    for (const service_entry &e : service_table) {
        if (!e.start && !e.stop)
            continue;
        // The tag never exceeds 127 characters: the longest one is 46.
        std::string tag;
        if (e.start)
            tag += "[start] ";
        if (e.stop)
            tag += "[stop] ";
        // Keep this in step with the restart condition in service_command: a native routine is
        // preferred, and stop plus start stand in when there is none.
        if (e.start && e.stop)
            tag += e.restart ? "[restart] (native) " : "[restart] (emulated) ";
        else if (e.restart)
            tag += "[restart] (native) ";
        list_line(out, e.name, tag.c_str());
    }
    out += "\nList of main routines:\n";
    for (const service_entry &e : service_table)
        if (e.main)
            list_line(out, e.name, "[main]");
    return out;
}

static int usage(const char *argv0)
{
    std::string text = service_usage(argv0);
    fwrite(text.data(), 1, text.size(), stdout);
    return -1;
}

static int shutdown_all(void)
{
    // Only a set of names to hold back in the loop; the calls after it fix the order. The WAN goes
    // down before VLANs and bridges, and the LAN comes last. A service added here needs its own
    // call below, or shutdown would skip it.
    static const char *const last[] = {"lan", "wan", "bridging", "bridgesif", "vlantagging", "syslog"};
    for (const service_entry &e : service_table) {
        if (!e.stop)
            continue;
        bool later = false;
        for (const char *n : last)
            later |= !strcmp(e.name, n);
        if (!later)
            e.stop();
    }
    stop_wan();
    stop_vlantagging();
    stop_bridgesif();
    stop_bridging();
    stop_syslog();
    stop_lan();
    return 0;
}

static int start_service(const service_entry *e)
{
    yl_debug(DBG_DISPATCH, "call start for %s\n", e->name);
    if (!e->deps) {
        e->start();
        return failed;
    }
    const char *deps = e->deps();
    yl_debug(DBG_DISPATCH, "%s_deps exists, check nvram params %s\n", e->name, deps);
    // Besides comparing, this call records the current values, which is why a failed start has to
    // delete them again below.
    int changed = nvram_states(deps);
    // The process is looked up only when the settings are unchanged, since a change already leads
    // to a start.
    if (!changed && e->proc) {
        yl_debug(DBG_DISPATCH, "%s_proc exists, check process\n", e->name);
        if (pidof(e->proc()) == -1) {
            yl_debug(DBG_DISPATCH, "process died or is not existing, trigger restart\n");
            changed = 1;
        }
    }
    if (!changed && !force_start)
        return 0;
    e->start();
    // A failed start is not recorded, so the next start tries again: the
    // check above already recorded the settings, they are forgotten.
    if (failed) {
        nvram_delstates(deps);
        return failed;
    }
    // Recorded once more after the start, so that settings the start routine itself wrote do not
    // look like a change next time.
    nvram_states(deps);
    return 0;
}

static int service_command(int argc, char **argv)
{
    const char *name = argv[1];
    const char *cmd = argv[2];
    yl_debug(DBG_DISPATCH, "call service for %s\n", name);
    // Only the word right after the command is examined. "restart cold" therefore leaves no place
    // for -f.
    if (argc >= 4 && !strcmp(argv[3], "-f"))
        force_start = 1;
    airbag_setpostinfo(name);
    if (!strcmp(name, "shutdown"))
        return shutdown_all();

    const service_entry *e = find_service(name);
    if (!e) {
        yl_debug(DBG_DISPATCH, "function %s_%s not found\n", cmd ? cmd : "", name);
        fprintf(stderr, "method %s not found\n", name);
        return -1;
    }
    if (cmd && !strcmp(cmd, "start") && e->start)
        return start_service(e);
    if (cmd && !strcmp(cmd, "stop") && e->stop) {
        yl_debug(DBG_DISPATCH, "call stop for %s\n", name);
        e->stop();
        return failed;
    }
    if (cmd && !strcmp(cmd, "restart") && ((e->stop && e->start) || e->restart)) {
        int (*native)(void) = e->restart;
        if (argc >= 4 && !strcmp(argv[3], "cold"))
            native = nullptr;
        yl_debug(DBG_DISPATCH, "call restart for %s\n", name);
        if (native) {
            native();
        } else {
            // A restart routine alone, disregarded by "cold", leaves nothing to run.
            if (e->stop)
                e->stop();
            if (e->start)
                e->start();
        }
        return failed;
    }
    if (cmd && !strcmp(cmd, "main") && e->main) {
        yl_debug(DBG_DISPATCH, "call main for %s\n", name);
        std::vector<char *> args;
        // The service name takes the place of argv[0], and the words "service" and "main" drop
        // out. "service x main a b" has argc 5 and gives {x, a, b, nullptr} with a count of 3.
        args.reserve(argc + 1);
        args.push_back(argv[1]);
        for (int i = 3; i < argc; i++)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        return e->main(argc - 2, args.data());
    }
    yl_debug(DBG_DISPATCH, "function %s_%s not found\n", cmd ? cmd : "", name);
    return -1;
}

// Applets that an outside program runs under a file name of its own: the
// DHCPv6 client's event script is /sbin/dhcp6c-state.
static const char *applet_name(const char *base)
{
    return strcmp(base, "dhcp6c-state") ? base : "dhcp6c_state";
}

int multicall_main(int argc, char **argv, char **envp)
{
    airbag_init(argc, argv, envp);
    const char *argv0 = argc > 0 && argv[0] ? argv[0] : "service";
    const char *base = strrchr(argv0, '/');
    base = base ? base + 1 : argv0;

    if (strcmp(base, "service")) {
        const char *name = applet_name(base);
        for (const service_entry &e : service_table) {
            if (e.main && !strcmp(e.name, name)) {
                yl_debug(DBG_DISPATCH, "call main for %s\n", base);
                return e.main(argc, argv);
            }
        }
        fprintf(stderr, "cannot find method %s\n", base);
        return -1;
    }
    // shutdown is the one word accepted without a command. service_command returns for it before
    // argv[2], a null pointer then, is compared with anything.
    if (argc < 2 || (argc == 2 && strcmp(argv[1], "shutdown")))
        return usage(argv0);
    return service_command(argc, argv);
}
