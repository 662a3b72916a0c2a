// Factory defaults: fill in what is missing, reset the store when asked to,
// clear the status of the previous boot; processor speed rating.
#include <glob.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "boot.h"
#include "defaults.h"
#include "nvram.h"
#include "service.h"
#include "settings.h"
#include "tavrel_build.h"
#include "utils.h"

namespace {

// The interface names of this board family; they beat the built-in table.
const nvram_default interface_defaults[] = {
    {"lan_ifname", "br0"},     {"lan_ifnames", "vlan1 vlan2 ra0 ba0"},
    {"wan_ifname2", "vlan2"},  {"wan_ifname", "vlan2"},
    {"wan_default", "vlan2"},  {"wan_ifnames", "vlan2"},
};

int is_interface_default(const char *name)
{
    for (const nvram_default &d : interface_defaults)
        if (!strcmp(d.name, name))
            return 1;
    return 0;
}

// This board family has no boot-time port-priority probe.
int check_now_boot(void) { return 0; }

void unset_list(const char *const *names)
{
    for (; *names; names++)
        nvram_safe_unset(*names);
}

} // namespace

// A factory-fresh radio must not offer an open network: every radio gets a
// passphrase of its own, random per device, readable from the wired side.
void setWifiPass(void)
{
    static const char alphabet[] = "abcdefghijkmnpqrstuvwxyzACDEFGHJKLMNPQRTUVWXY34679";
    for (int radio = 0; radio < 3; radio++) {
        unsigned char raw[16];
        FILE *f = fopen("/dev/urandom", "rb");
        size_t got = f ? fread(raw, 1, sizeof(raw), f) : 0;
        if (f)
            fclose(f);
        if (got != sizeof(raw))
            continue; // never a predictable key: leave the setting as it is
        std::string pass;
        for (unsigned char c : raw)
            pass += alphabet[c % (sizeof(alphabet) - 1)];
        nvram_nset(pass.c_str(), "wlan%d_wpa_psk", radio);
    }
}

// Forget the stored security of one WDS link.
void del_wds_wsec(int radio, int index)
{
    std::string key;
    strcatf(key, "wlan%d_wds%d_wsec", radio, index);
    nvram_safe_unset(key.c_str());
}

int start_restore_defaults(void)
{
    nvram_default *defaults = load_defaults();

    nvram_default_get("ip_conntrack_tcp_timeouts", "3600");
    unsigned long long memfree = getmemfree();
    nvram_default_get("ip_conntrack_max",
                      memfree > (1ULL << 28) ? "65536" : memfree > (1ULL << 26) ? "32768" : "4096");
    nvram_default_get("sshd_rw", getmemtotal() > (1ULL << 27) ? "262144" : "24576");

    // A store that lacks the request flag (written by older firmware) has
    // asked for nothing: only "1" erases the settings. A damaged flag is
    // logged and erases nothing: a bad value must not wipe the store.
    int restore = setting_bool("sv_restore_defaults", 0);
    if (nvram_match("product_name", "INSPECTION")) {
        nvram_unset("product_name");
        restore = 1;
    }
    // The boot-failure count describes boots, not settings: it survives the
    // erase, so a boot that dies after it still counts. The counter's own
    // reset leaves an almost empty store (no router_name): what it kept on
    // purpose (the LAN address, the disabled radios) must survive too.
    std::vector<std::pair<std::string, std::string>> carried;
    if (!nvram_exists("router_name") || restore) {
        // So do the board facts the system initialisation published just
        // before this step (they are not set again until the next boot).
        std::vector<std::string> keep = {"boot_fails", "boot_last_fail", "wl0_ifname", "sw_cpuport",
                                         "sw_wan", "sw_lan1", "sw_lan2", "sw_lan3", "sw_lan4",
                                         "et0macaddr_safe"};
        if (boot_fail_count() == 6) {
            for (const char *k : {"lan_ipaddr", "lan_netmask", "lan_gateway"})
                keep.push_back(k);
            for (int i = 0; i < 4; i++) {
                keep.push_back("wlan" + std::to_string(i) + "_net_mode");
                keep.push_back("wl" + std::to_string(i) + "_net_mode");
            }
        }
        for (const std::string &k : keep)
            if (nvram_exists(k.c_str()))
                carried.emplace_back(k, nvram_safe_get(k.c_str()));
        nvram_clear();
        restore = 1;
    }

    int brand = getRouterBrand();
    int radios = getdevicecount();
    if (brand == 46106 || brand == 43797)
        radios = 2;

    run_user_scripts(".pf");

    for (const nvram_default &d : interface_defaults)
        if (restore || !nvram_exists(d.name))
            nvram_set(d.name, d.value);

    for (const nvram_default *d = defaults; d->name; d++) {
        if (!restore && nvram_exists(d->name))
            continue;
        if (is_interface_default(d->name))
            continue;
        nvram_set(d->name, d->value);
        if (radios < 2 && (!strncmp(d->name, "wl1_", 4) || !strncmp(d->name, "wl2_", 4)))
            nvram_unset(d->name);
        else if (radios == 2 && !strncmp(d->name, "wl2_", 4))
            nvram_unset(d->name);
    }
    free_defaults(defaults);

    if (nvram_empty("http_username") || nvram_match("http_username", "admin")) {
        nvram_set("http_username", TAVREL_FACTORY_USER_HASH);
        nvram_set("http_passwd", TAVREL_FACTORY_PASSWD_HASH);
    }

    if (restore)
        nvram_set("lan_ipaddr", "192.168.1.1");
    for (const auto &[key, value] : carried)
        nvram_set(key.c_str(), value.c_str());

    nvram_set("os_version", TAVREL_REVISION);
    nvram_set("os_date", TAVREL_BUILD_DATE);
    nvram_safe_unset("shutdown");
    nvram_safe_unset("probe_working");
    nvram_safe_unset("probe_blacklist");

    if (!nvram_exists("overclocking") && nvram_exists("clkfreq")) {
        std::string clk = std::string(nvram_safe_get("clkfreq")).substr(0, 62);
        nvram_set("overclocking", clk.substr(0, clk.find(',')).c_str());
    }

    start_overclocking();

    nvram_safe_unset("flash_active");
    for (const char *k : {"service_running", "ntp_success", "wanup", "sysup", "ddns_once"})
        nvram_seti(k, 0);
    static const char *const status[] = {
        "rc_opt_run",      "lan_dhcpaddr",      "lan_dhcpmask",         "lan_dhcpgw",
        "lan_dhcpdns",     "ipv6_get_dns",      "ipv6_get_domain",      "ipv6_get_sip_name",
        "ipv6_get_sip_servers", nullptr,
    };
    unset_list(status);

    const char *dhcp_start = nvram_safe_get("dhcp_start");
    // Only an old last-octet value is completed; an empty one stays empty
    // rather than becoming "a.b.c.".
    if (*dhcp_start && strlen(dhcp_start) < 4) {
        std::string last = dhcp_start;
        std::string lan = nvram_safe_get("lan_ipaddr");
        std::string pool;
        strcatf(pool, "%d.%d.%d.%s", get_single_ip(lan.c_str(), 0), get_single_ip(lan.c_str(), 1),
                get_single_ip(lan.c_str(), 2), last.c_str());
        nvram_set("dhcp_start", pool.c_str());
    }

    if (check_now_boot())
        nvram_seti("portprio_support", 0);

    glob_t styles;
    if (glob("/www/style/*", GLOB_NOSORT, nullptr, &styles) == 0) {
        std::string fallback;
        int found = 0;
        const char *current = nvram_safe_get("router_style");
        for (size_t i = 0; i < styles.gl_pathc; i++) {
            const char *slash = strrchr(styles.gl_pathv[i], '/');
            const char *base = slash ? slash + 1 : styles.gl_pathv[i];
            if (!strcmp(base, current))
                found = 1;
            if (fallback.empty() && strcmp(base, "pwc"))
                fallback = std::string(base).substr(0, 30);
        }
        if (!found && !fallback.empty()) {
            nvram_set("router_style", fallback.c_str());
            if (!restore)
                nvram_async_commit();
        }
        globfree(&styles);
    }

    if (!restore)
        return 0;

    static const char *const reset_only[] = {
        "ppp_username_1", "ppp_passwd_1", "ppp_idletime_1", "ppp_demand_1", "ppp_redialperiod_1",
        "ppp_service_1", "mpppoe_enable", "mpppoe_dname", "hsiab_mode", "hsiab_provider",
        "hsiab_device_id", "hsiab_device_password", "hsiab_admin_url", "hsiab_registered",
        "hsiab_configured", "hsiab_register_ops", "hsiab_session_ops", "hsiab_config_ops",
        "hsiab_manual_reg_ops", "hsiab_proxy_host", "hsiab_proxy_port", "hsiab_conf_time",
        "hsiab_stats_time", "hsiab_session_time", "hsiab_sync", "hsiab_config", "artemis_enable",
        "artemis_SVCGLOB", "artemis_HB_DB", "artemis_provisioned", nullptr,
    };
    unset_list(reset_only);

    setWifiPass();
    nvram_async_commit();
    for (int i = 0; i < 256; i++) {
        del_wds_wsec(0, i);
        del_wds_wsec(1, i);
    }
    return 0;
}

static void rate_in_background(void);

int start_overclocking(void)
{
    std::string o = nvram_safe_get("overclocking");
    nvram_default_get("prev_overclocking", o.c_str());
    if (!nvram_match("prev_overclocking", o.c_str())) {
        nvram_unset("cpu_rating");
        nvram_set("prev_overclocking", o.c_str());
    }
    if (nvram_empty("cpu_rating"))
        rate_in_background();
    return 0;
}

// ---- Processor rating --------------------------------------------------------
// A Dhrystone-style mix of record copies, string compares, integer and
// control-flow work. volatile sinks keep the compiler from folding it away.
namespace {

struct record {
    record *next;
    int discr;
    int enum_comp;
    int int_comp;
    char str_comp[31];
};

volatile int sink_int;
volatile char sink_char;

int func_compare(char a, char b) { return a == b ? 0 : 1; }

int func_strings(const char *a, const char *b)
{
    int i = 2;
    while (i <= 2)
        if (func_compare(a[i], b[i + 1]) == 0)
            i++;
        else
            return strcmp(a, b) > 0;
    return 0;
}

void proc_record(record *p, record *glob)
{
    record *next = p->next;
    *next = *glob;
    p->int_comp = 5;
    next->int_comp = p->int_comp;
    next->next = p->next;
    if (next->discr == 0) {
        next->int_comp = 6;
        next->enum_comp = (p->enum_comp + 1) % 5;
        next->next = glob->next;
        next->int_comp = (next->int_comp + 10) % 50;
    } else {
        *p = *next;
    }
}

void dhrystone_loop(long runs)
{
    static record a, b;
    a.next = &b;
    a.discr = 0;
    a.enum_comp = 2;
    a.int_comp = 40;
    strcpy(a.str_comp, "DHRYSTONE PROGRAM, SOME STRING");
    b = a;
    char s1[31] = "DHRYSTONE PROGRAM, 1'ST STRING";
    char s2[31];
    int arr1[50] = {0};
    int arr2[50][50] = {{0}};
    for (long run = 1; run <= runs; run++) {
        int i1 = 2, i2 = 3, i3 = 0;
        strcpy(s2, "DHRYSTONE PROGRAM, 2'ND STRING");
        int flag = !func_strings(s1, s2);
        while (i1 < i2) {
            i3 = 5 * i1 - i2;
            i1++;
        }
        arr1[i1 + 5] = i3;
        arr1[i1 + 6] = arr1[i1 + 5];
        arr2[i1 + 5][i1 + 5] += 1;
        arr2[i1 + 25][i1 + 5] = arr1[i1 + 5];
        proc_record(&a, &b);
        for (char c = 'A'; c <= 'C'; c++)
            if (func_compare(c, 'C') == 0)
                i3 = (int)run;
        i2 = i2 * i1;
        i1 = i2 / i3;
        i2 = 7 * (i2 - i3) - i1;
        sink_int = i1 + i2 + i3 + flag + arr2[8][7];
        sink_char = s2[(run & 15)];
    }
}

long user_ticks(void)
{
    struct tms t;
    times(&t);
    return (long)t.tms_utime;
}

// The measured run must last at least this many ticks; scaling from a
// shorter run aims a little above it so that a slightly faster second run
// still counts, and never lands at ten times the floor.
constexpr long min_ticks = 200;
constexpr long aim_ticks = 235;
// Below this a run is too short to scale from: a tick of rounding would make
// the estimate wrong by more than the margin. From 10 ticks on it is within
// a tenth, so the measured run lands between about 210 and 260 ticks, and
// the short runs before it add at most about 110 ticks.
constexpr long scale_ticks = 10;

} // namespace

int start_benchmark(void)
{
    if (!nvram_empty("cpu_rating"))
        return 0;
    long long runs = 50000;
    long ticks;
    for (;;) {
        long begin = user_ticks();
        dhrystone_loop((long)runs);
        ticks = user_ticks() - begin;
        if (ticks >= min_ticks)
            break;
        if (ticks < scale_ticks)
            runs *= 10;
        else
            runs = runs * aim_ticks / ticks + 1;
    }
    float rating = (float)runs * 100.0f / (float)ticks;
    yl_loginfo("benchmark", "processor rating: %lld runs in %ld ticks", runs, ticks);
    fprintf(stderr, "Dhrystones per Second:                      ");
    fprintf(stderr, "%10.0f \n", rating);
    std::string text;
    strcatf(text, "%.1f", rating);
    nvram_set("cpu_rating", text.c_str());
    return 0;
}

// The rating costs seconds of full processor time and nothing reads it before
// the boot is complete, so it runs in a detached child of the lowest priority
// that the boot does not wait for; the user time it counts is its own, so a
// busy processor does not change the figure. It is committed, so it is
// measured once per factory reset; a boot cut short measures it next time.
static void rate_in_background(void)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return;
    if (pid == 0) {
        // A grandchild, so that nobody has to reap it but the init.
        if (fork() != 0)
            _exit(0);
        setsid();
        setpriority(PRIO_PROCESS, 0, 19);
        struct sched_param sp = {};
        sched_setscheduler(0, SCHED_IDLE, &sp);
        start_benchmark();
        nvram_commit();
        _exit(0);
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
        ;
}

int start_defaults(void)
{
    fprintf(stderr, "restore nvram to defaults\n");
    // The list first: a load that fails must not leave an erased store.
    nvram_default *defaults = load_defaults();
    if (!defaults || !defaults->name) {
        free_defaults(defaults);
        yl_loginfo("defaults", "no built-in defaults: settings kept");
        return 1;
    }
    nvram_clear();
    for (const nvram_default *d = defaults; d->name; d++)
        nvram_set(d->name, d->value);
    free_defaults(defaults);
    nvram_commit();
    return 0;
}
