// Kernel parameters from the settings: connection tracking, TCP congestion
// control, user-chosen sysctls, and per-interface set-up on hotplug events.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot.h"
#include "kernel.h"
#include "nvram.h"
#include "parse.h"
#include "service.h"
#include "utils.h"

namespace {

// An empty setting counts as unset, so def stands in for both.
const char *value_or(const char *key, const char *def)
{
    const char *v = nvram_safe_get(key);
    return *v ? v : def;
}

// sysconf gives -1 when it cannot tell; that becomes 1, and with one core start_hotplug_net leaves
// the queues alone.
int getlogicalcores(void)
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

// ---- Configurable kernel parameters ----------------------------------------------
// The walk offers the writable files of these /proc/sys directories; the
// setting of a parameter is its sysctl name ("net.ipv4.ip_default_ttl").
const char *const sysctl_dirs[] = {
    "kernel",         "vm",           "net/core",           "net/ipv4",
    "net/ipv4/conf/all", "net/ipv4/conf/default", "net/ipv6", "net/ipv6/conf/all",
    "net/ipv6/conf/default", "net/netfilter",
};

typedef void (*sysctl_callback)(const char *path, const char *nvname, const char *name,
                                const char *sysctl, int mode);

// Visits the listed directories in order and calls cb once for each writable parameter; a
// directory this kernel lacks is skipped. The names are sorted first because readdir promises no
// order. For "net/ipv4" and "ip_default_ttl", cb gets the path "/proc/sys/net/ipv4" and the
// setting name "net.ipv4.ip_default_ttl".
void sysctl_apply(int mode, sysctl_callback cb)
{
    for (const char *rel : sysctl_dirs) {
        std::string dir = std::string("/proc/sys/") + rel;
        DIR *d = opendir(dir.c_str());
        if (!d)
            continue;
        std::vector<std::string> names;
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            struct stat st;
            std::string file = dir + "/" + e->d_name;
            // Subdirectories such as net/ipv4/conf and files without the owner's write bit drop
            // out here, so this walk neither applies nor unsets a setting named after one.
            if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0200))
                names.push_back(e->d_name);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            std::string sysctl = std::string(rel) + "/" + name;
            std::replace(sysctl.begin(), sysctl.end(), '/', '.');
            cb(dir.c_str(), sysctl.c_str(), name.c_str(), sysctl.c_str(), mode);
        }
    }
}

// Serves both walks: a nonzero mode unsets the setting and leaves the running kernel's value as it
// is, mode 0 writes the setting to path/name. An empty setting writes nothing, so the kernel's own
// value stands.
void sysctl_callback_fn(const char *path, const char *nvname, const char *name, const char *,
                        int mode)
{
    if (!path)
        return;
    if (mode) {
        nvram_unset(nvname);
        return;
    }
    const char *value = nvram_safe_get(nvname);
    if (!*value)
        return;
    std::string file;
    strcatf(file, "%s/%s", path, name);
    if (file.size() > 127)
        return; // a cut path would name another parameter
    kfile_write(file.c_str(), value);
}

// Write one queue value of an interface, only when the queue exists.
void write_queue(const char *ifname, const char *rel, const char *text)
{
    std::string path;
    strcatf(path, "/sys/class/net/%s/%s", ifname, rel);
    kfile_write(path.c_str(), text);
}

// Ties queue i to CPU i with a one-bit mask. With 4 CPUs, all is 0xf, so queues 0 to 3 get "1",
// "2", "4" and "8", and queues 4 to 7 get "0", which names no CPU.
void steer_queues(const char *ifname, int cpus)
{
    // Shifting a 64-bit value by 64 is undefined, so 64 CPUs or more take the full mask directly.
    unsigned long long all = cpus >= 64 ? ~0ULL : (1ULL << cpus) - 1;
    for (const char *kind : {"rx", "tx"}) {
        for (int i = 0; i < 8; i++) {
            std::string rel, text;
            strcatf(rel, "queues/%s-%d/%s", kind, i, kind[0] == 'r' ? "rps_cpus" : "xps_cpus");
            strcatf(text, "%llx", all & (1ULL << i));
            write_queue(ifname, rel.c_str(), text.c_str());
        }
    }
    // The kernel reads the flow count as a decimal number (the masks above
    // are bitmaps in hexadecimal).
    for (int i = 0; i < 8; i++) {
        std::string rel;
        strcatf(rel, "queues/rx-%d/rps_flow_cnt", i);
        write_queue(ifname, rel.c_str(), "256");
    }
    // Receive flow steering needs this global table as well as the per-queue counts above; either
    // one at zero leaves it off.
    writeprocsysnet("core/rps_sock_flow_entries", "1024");
}

// Gives a station interface the port settings of its parent: entries are matched on the parent's
// name, but the values are set on ifname. The fields are bridge, port, priority (0 to 63),
// hairpin, STP and path cost (1 to 65535). A value that does not parse is skipped alone; the
// entry's other fields still apply.
void apply_bridgesif_ports(const char *parent, const char *ifname)
{
    std::string entry;
    foreach(entry, nvram_safe_get("bridgesif"), next) {
        std::string e = entry.substr(0, 256), f0, f1, f;
        const char *bridge = getentrybyidx(f0, e.c_str(), 0);
        const char *port = getentrybyidx(f1, e.c_str(), 1);
        if (!bridge || !port || strcmp(port, parent))
            continue;
        // An empty field keeps the kernel's default (a migrated entry may
        // have no priority): it is not a 0.
        int prio, hairpin, stp, cost;
        const char *v;
        if ((v = getentrybyidx(f, e.c_str(), 2)) && *v && parse_intr(v, 0, 63, &prio) == 0)
            br_set_port_prio(bridge, ifname, std::to_string(prio).c_str());
        if ((v = getentrybyidx(f, e.c_str(), 3)) && *v && parse_bool(v, &hairpin) == 0)
            br_set_port_hairpin(bridge, ifname, hairpin);
        if ((v = getentrybyidx(f, e.c_str(), 4)) && *v && parse_bool(v, &stp) == 0)
            br_set_port_stp(bridge, ifname, stp);
        if ((v = getentrybyidx(f, e.c_str(), 5)) && *v && parse_intr(v, 1, 65535, &cost) == 0)
            br_set_path_cost(bridge, ifname, std::to_string(cost).c_str());
    }
}

} // namespace

int start_conntrack(void)
{
    const char *max = nvram_safe_get("ip_conntrack_max");
    for (const char *f : {"ipv4/ip_conntrack_max", "ipv4/netfilter/ip_conntrack_max", "nf_conntrack_max"})
        writeprocsysnet(f, max);
    const char *tcp = value_or("ip_conntrack_tcp_timeouts", "3600");
    for (const char *f : {"ipv4/netfilter/ip_conntrack_tcp_timeout_established",
                          "netfilter/nf_conntrack_tcp_timeout_established"})
        writeprocsysnet(f, tcp);
    const char *udp = value_or("ip_conntrack_udp_timeouts", "180");
    for (const char *f : {"ipv4/netfilter/ip_conntrack_udp_timeout", "netfilter/nf_conntrack_udp_timeout"})
        writeprocsysnet(f, udp);
    return 0;
}

void tune_network(void)
{
    start_conntrack();
    // The file exists only on kernels that choose the algorithm by name, where one write is
    // enough. Without it, each algorithm has its own switch, set further down.
    FILE *f = fopen("/proc/sys/net/ipv4/tcp_available_congestion_control", "r");
    if (f) {
        fclose(f);
        writeprocsysnet("ipv4/tcp_congestion_control", value_or("tcp_congestion_control", "westwood"));
        return;
    }
    int westwood = nvram_match("tcp_congestion_control", "westwood");
    int bic = nvram_match("tcp_congestion_control", "bic");
    writeprocsysnet("ipv4/tcp_westwood", westwood ? "1" : "0");
    // Vegas is the fallback: an empty name, or one other than westwood and bic, turns it on, so
    // exactly one of the three switches is "1".
    writeprocsysnet("ipv4/tcp_vegas_cong_avoid", westwood || bic ? "0" : "1");
    writeprocsysnet("ipv4/tcp_bic", bic ? "1" : "0");
    writeprocsysnet("ipv4/tcp_vegas_alpha", value_or("net.ipv4.vegas_alpha", "3"));
    writeprocsysnet("ipv4/tcp_vegas_beta", value_or("net.ipv4.vegas_beta", "3"));
}

int start_sysctl_config(void)
{
    sysctl_apply(0, sysctl_callback_fn);
    return 0;
}

int start_sysctl_cleanup(void)
{
    sysctl_apply(1, sysctl_callback_fn);
    return 0;
}

int start_hotplug_net(void)
{
    const char *ifname = getenv("INTERFACE");
    const char *action = getenv("ACTION");
    if (!ifname || !action)
        return 0;
    // The name comes from the event: it must be an interface name and no
    // path that leads elsewhere under /sys.
    if (!valid_ifname(ifname))
        return 0;
    int cpus = getlogicalcores();
    if (!strcmp(action, "add") && cpus > 1)
        steer_queues(ifname, cpus);

    if (strncmp(ifname, "wlan", 4))
        return 0;
    // The last dot splits the name: "wlan0.sta1" has the parent "wlan0", whose wlan0_bridged
    // setting and bridge then decide where the station interface goes. Names without a ".sta"
    // ending are left alone from here on.
    const char *dot = strrchr(ifname, '.');
    if (!dot || strncmp(std::string(dot + 1).substr(0, 31).c_str(), "sta", 3))
        return 0;
    std::string parent(ifname, dot - ifname);
    int bridged = nvram_nmatch("1", "%s_bridged", parent.c_str());
    std::string buf;
    if (!strcmp(action, "add")) {
        ifconfig(ifname, IFUP, nullptr, nullptr);
        if (bridged) {
            if (const char *bridge = getBridge(parent.c_str(), buf))
                br_add_interface(bridge, ifname);
            apply_bridgesif_ports(parent.c_str(), ifname);
        }
    } else if (!strcmp(action, "remove")) {
        ifconfig(ifname, 0, nullptr, nullptr);
        if (bridged)
            if (const char *bridge = getBridge(parent.c_str(), buf))
                br_del_interface(bridge, ifname);
    }
    return 0;
}
