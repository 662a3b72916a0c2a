// Firewall build against the physical limit, the kernel's own loader: the
// CPU time of generating the whole rule buffer in memory (context, rules,
// the pass that drops rules the kernel cannot load) for the factory defaults
// and for 100, 1,000 and 10,000 port forwards, side by side with the time
// the real iptables-legacy-restore takes to load that same buffer.
//
// The loads happen in a private network namespace of this process (it must
// run as root), so the host's tables are never touched; the store lives in
// a temporary directory, never in the host's /tmp/nvram.
#include "defaults.h"
#include "firewall.h"
#include "nvram.h"
#include "utils.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

std::string g_dir;
bool g_netns = false;

double cpu_seconds()
{
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double wall_seconds()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A router after boot: every factory default, the WAN up by DHCP on vlan2,
// and n port forwards with the other lists in proportion: a tenth as many
// port-range forwards, port triggers and blocked port ranges, a hundredth as
// many one-to-one NAT addresses and NATed static routes. Protocols cycle
// through tcp, udp and both; every entry is valid, so every one makes rules.
void configure(int n)
{
    nvram_clear();
    for (const nvram_default *const *t = defaults_tables; *t; t++)
        for (const nvram_default *d = *t; d->name; d++)
            nvram_set(d->name, d->value);
    const std::pair<const char *, const char *> wan[] = {
        {"lan_ifname", "br0"},          {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
        {"wan_proto", "dhcp"},          {"wan_ifname", "vlan2"},       {"wan_ipaddr", "10.0.0.2"},
        {"wan_netmask", "255.255.255.0"}, {"wan_gateway", "10.0.0.1"}, {"vlan1_bridged", "1"},
        {"vlan2_bridged", "1"},
    };
    for (auto &kv : wan)
        nvram_set(kv.first, kv.second);
    static const char *const protos[] = {"tcp", "udp", "both"};
    std::string spec, range, trig, fport, fip, routes;
    for (int i = 0; i < n; i++) {
        int port = 1024 + i;
        strcatf(spec, "%sfw%d:on:%s:%d>192.168.1.%d:%d", i ? " " : "", i, protos[i % 3], port, 2 + i % 250,
                port);
    }
    for (int i = 0; i < n / 10; i++) {
        int port = 20000 + 10 * i;
        strcatf(range, "%sr%d:on:%s:%d:%d:%d", i ? " " : "", i, protos[i % 3], port, port + 9, 2 + i % 250);
        strcatf(trig, "%st%d:on:%s:%d:%d:%d:%d", i ? " " : "", i, protos[i % 3], port, port + 9, port + 1000,
                port + 1009);
        strcatf(fport, "%s%s:%d:%d", i ? " " : "", protos[i % 3], port, port + 9);
    }
    for (int i = 0; i < n / 100; i++) {
        strcatf(fip, "%sip%d:on:10.1.%d.%d:192.168.1.%d", i ? " " : "", i, i / 250, 1 + i % 250, 2 + i % 250);
        strcatf(routes, "%s10.%d.%d.0:255.255.255.0:192.168.1.254:1:br0:1", i ? " " : "", 100 + i / 250, i % 250);
    }
    nvram_set("forward_spec", spec.c_str());
    nvram_set("forward_port", range.c_str());
    nvram_set("port_trigger", trig.c_str());
    nvram_set("filter_port", fport.c_str());
    nvram_set("forward_ip", fip.c_str());
    nvram_set("static_route", routes.c_str());
}

// What start_firewall computes before it loads: the context, the three
// tables, the probe of the kernel's and iptables' extensions and the pass
// that drops rules needing what they lack.
std::string generate()
{
    fw_extensions ext;
    fw_extensions_probe(ext);
    fw_context c;
    fw_context_fill(c);
    c.iflist = "lo br0 br1 vlan1 vlan2"; // the router's, not this machine's
    firewall_build_rules(c);
    return fw_filter_unsupported(fwbuf.text, ext);
}

int lines_of(const std::string &s)
{
    int n = 0;
    for (char ch : s)
        n += ch == '\n';
    return n;
}

// One run of the real loader on a file; wall time, and the loader's own CPU
// time (user and system) through its resource usage.
int load_once(const std::string &file, double &wall, double &cpu)
{
    const char *argv[] = {"iptables-legacy-restore", file.c_str(), nullptr};
    double t0 = wall_seconds();
    // posix_spawn, as the product's runner: a fork would leave this
    // process's pages copy-on-write and bill the faults to the next build
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return -1;
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) < 0)
        return -1;
    wall = wall_seconds() - t0;
    cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Generation alone, in CPU time of this process.
void BM_FirewallGenerate(benchmark::State &state)
{
    int n = int(state.range(0));
    configure(n);
    size_t bytes = 0;
    std::string text;
    for (auto _ : state) {
        text = generate();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["rule_lines"] = lines_of(text);
    state.counters["buffer_bytes"] = double(bytes);
}
BENCHMARK(BM_FirewallGenerate)->ArgName("forwards")->Arg(0)->Arg(100)->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMillisecond);

// The probe alone (part of every generation above): what it costs to learn
// the kernel's and iptables' extensions.
void BM_FirewallProbe(benchmark::State &state)
{
    for (auto _ : state) {
        fw_extensions ext;
        fw_extensions_probe(ext);
        benchmark::DoNotOptimize(ext.kernel.data());
    }
}
BENCHMARK(BM_FirewallProbe)->Unit(benchmark::kMicrosecond);

// The load of the same buffer, each iteration one iptables-legacy-restore
// replacing the rule set the previous one loaded (as on a running router);
// the iteration time is the loader's wall time. The counters put both side
// by side: gen_cpu_ms (this run's generation CPU time, the mean of as many
// builds as loads), load_cpu_ms (the loader's user + system time) and
// gen_share_pct = generation CPU / load wall time, whose goal is under 10.
void BM_FirewallLoad(benchmark::State &state)
{
    if (!g_netns) {
        state.SkipWithError("needs root for a private network namespace");
        return;
    }
    int n = int(state.range(0));
    configure(n);
    fw_extensions ext;
    fw_extensions_probe(ext);
    std::string text = generate();
    std::string file = g_dir + "/ipt";
    if (write_file(file.c_str(), text) < 0) {
        state.SkipWithError("cannot write the buffer");
        return;
    }
    double w, c;
    if (load_once(file, w, c) != 0) { // the first load builds the chains
        state.SkipWithError("iptables-legacy-restore refused the buffer");
        return;
    }
    double load_wall = 0, load_cpu = 0, gen_cpu = 0;
    for (auto _ : state) {
        if (load_once(file, w, c) != 0) {
            state.SkipWithError("iptables-legacy-restore failed");
            return;
        }
        state.SetIterationTime(w);
        load_wall += w;
        load_cpu += c;
        state.PauseTiming();
        double c0 = cpu_seconds();
        benchmark::DoNotOptimize(generate().size());
        gen_cpu += cpu_seconds() - c0;
        state.ResumeTiming();
    }
    double it = double(state.iterations());
    state.counters["gen_cpu_ms"] = gen_cpu / it * 1e3;
    state.counters["load_cpu_ms"] = load_cpu / it * 1e3;
    state.counters["gen_share_pct"] = gen_cpu / load_wall * 100;
    state.counters["rule_lines"] = lines_of(text);
}
BENCHMARK(BM_FirewallLoad)->ArgName("forwards")->Arg(0)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void rm_rf(const std::string &dir)
{
    eval_va("rm", "-rf", dir.c_str(), nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    // BENCH_FW_ONCE=N: build the rule set for N forwards once and exit, so
    // that a whole process (its peak memory) can be measured from outside.
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fwbench.XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return 1;
    g_dir = tmpl;
    setenv("NVRAM_LIVE_DIR", (g_dir + "/live").c_str(), 1);
    setenv("NVRAM_PERSIST_DIR", (g_dir + "/persist").c_str(), 1);
    setenv("XTABLES_LOCKFILE", (g_dir + "/xtables.lock").c_str(), 1);
    if (const char *once = getenv("BENCH_FW_ONCE")) {
        configure(atoi(once));
        fw_extensions ext;
        fw_extensions_probe(ext);
        std::string text = generate();
        printf("%d rule lines, %zu bytes\n", lines_of(text), text.size());
        rm_rf(g_dir);
        return 0;
    }
    g_netns = geteuid() == 0 && unshare(CLONE_NEWNET) == 0;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rm_rf(g_dir);
    return 0;
}
