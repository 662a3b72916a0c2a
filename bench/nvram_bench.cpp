// Settings store speed: get, set, factory defaults on an empty store, commit,
// and a new process's first value, for stores of 500, 5,000 and 50,000
// settings (5,000 settings make about 200 KB, a full router).
#include <benchmark/benchmark.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "../src/platform/nvram/store.h"
#include "nvram.h"

extern char **environ;

namespace {

std::string g_root; // on the disk: the persistent images
std::string g_ram;  // in RAM, as /tmp is on a router: the live stores

void rm_rf(const std::string &dir)
{
    pid_t pid;
    const char *argv[] = {"rm", "-rf", dir.c_str(), nullptr};
    if (posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char **>(argv), environ) == 0)
        waitpid(pid, nullptr, 0);
}

// A fresh store in its own directories: the live part in RAM as on a
// router (its writes must not load the disk that the commit's fsyncs
// wait for); persist_base picks the medium of the image (a disk directory,
// or /dev/shm to see the commit without the fsync).
void fresh_store(const char *persist_base = nullptr)
{
    static int n;
    std::string dir = g_root + "/s" + std::to_string(n);
    setenv("NVRAM_LIVE_DIR", (g_ram + "/s" + std::to_string(n++) + "/live").c_str(), 1);
    std::string p = persist_base ? std::string(persist_base) + "/nvbench-" + std::to_string(getpid()) + "-" +
                                       std::to_string(n)
                                 : dir + "/persist";
    setenv("NVRAM_PERSIST_DIR", p.c_str(), 1);
    nvstore::reset_process_state();
}

std::string key_of(int i)
{
    char k[40];
    // Realistic names: interface prefixes and numbered settings.
    snprintf(k, sizeof k, "wlan%d_setting_%d", i % 3, i);
    return k;
}

void fill(int n)
{
    for (int i = 0; i < n; i++) {
        char v[32];
        snprintf(v, sizeof v, "value-%d-abcdefgh", i * 7919);
        nvram_set(key_of(i).c_str(), v);
    }
}

double now_us()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

void BM_Get(benchmark::State &state)
{
    fresh_store();
    int n = int(state.range(0));
    fill(n);
    std::string keys[64];
    for (int i = 0; i < 64; i++)
        keys[i] = key_of(i * 7 % n);
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(nvram_safe_get(keys[i++ & 63].c_str()));
    state.counters["store_bytes"] = nvram_size();
}
BENCHMARK(BM_Get)->Arg(500)->Arg(5000)->Arg(50000);

void BM_Set(benchmark::State &state)
{
    fresh_store();
    fill(int(state.range(0)));
    int i = 0;
    for (auto _ : state)
        nvram_seti("wan_counter", i++);
}
BENCHMARK(BM_Set)->Arg(500)->Arg(5000)->Arg(50000);

// The factory defaults being written into an empty store; 20,000 shows the
// cost per set does not grow with the store.
void BM_SetsOnEmptyStore(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        fresh_store();
        nvram_get("x"); // the store is open, as after the first call of a boot
        state.ResumeTiming();
        fill(int(state.range(0)));
    }
    state.counters["sets"] = double(state.range(0));
}
BENCHMARK(BM_SetsOnEmptyStore)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The peer of a commit: its image written once, already encoded apart from
// its checksum, the way a commit must (temporary file, fsync, rename over a
// slot, fsync of the directory), with nothing read or checked first.
struct Peer {
    std::string payload, dir, tmp, dst;
    uint32_t count = 0;
    uint64_t seq = 1;
    // The payload of the store as it is now, through the public calls.
    void take()
    {
        payload.clear();
        count = 0;
        std::vector<char> all(nvram_size() + 1);
        nvram_getall(all.data(), all.size());
        for (const char *p = all.data(); *p; p += strlen(p) + 1) {
            const char *eq = strchr(p, '=');
            nvstore::append_record(payload, nvstore::OP_SET, std::string_view(p, eq - p), eq + 1);
            count++;
        }
        dir = getenv("NVRAM_PERSIST_DIR");
        nvstore::make_dirs(dir);
        tmp = dir + "/peer.tmp";
        dst = dir + "/peer.img";
    }
    bool write_once()
    {
        std::string img = nvstore::encode_image(seq++, count, payload);
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool ok = fd >= 0 && write(fd, img.data(), img.size()) == ssize_t(img.size()) && fsync(fd) == 0;
        ok = fd >= 0 && close(fd) == 0 && ok && rename(tmp.c_str(), dst.c_str()) == 0;
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = ok && dfd >= 0 && fsync(dfd) == 0;
        if (dfd >= 0)
            close(dfd);
        return ok;
    }
};

// A commit with its fsyncs on the disk, and on tmpfs where fsync costs
// nothing: the difference is the storage's own price. Each iteration also
// writes the peer's image once, untimed, so that both are measured side by
// side under the same load of the machine: peer_ms and ratio are the
// medians of those pairs.
void BM_Commit(benchmark::State &state)
{
    fresh_store(state.range(1) ? "/dev/shm" : nullptr);
    fill(int(state.range(0)));
    Peer peer;
    peer.take();
    std::vector<double> commit_ms, peer_ms;
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        nvram_seti("changed", i++); // an unchanged store is not written at all
        double t0 = now_us();
        state.ResumeTiming();
        if (nvram_commit() != 0)
            state.SkipWithError("commit failed");
        state.PauseTiming();
        double t1 = now_us();
        if (!peer.write_once())
            state.SkipWithError("write failed");
        double t2 = now_us();
        commit_ms.push_back((t1 - t0) / 1e3);
        peer_ms.push_back((t2 - t1) / 1e3);
        state.ResumeTiming();
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    };
    double c = median(commit_ms), p = median(peer_ms);
    state.counters["commit_ms"] = c;
    state.counters["peer_ms"] = p;
    state.counters["ratio"] = p > 0 ? c / p : 0;
    state.counters["image_bytes"] = double(peer.payload.size());
    if (state.range(1))
        rm_rf(getenv("NVRAM_PERSIST_DIR"));
}
BENCHMARK(BM_Commit)->ArgNames({"settings", "tmpfs"})->Args({500, 0})->Args({5000, 0})->Args({50000, 0})->Args({5000, 1})->Args({50000, 1})
    ->Unit(benchmark::kMillisecond);

// The peer alone, as a benchmark of its own.
void BM_WriteImageOnce(benchmark::State &state)
{
    fresh_store(state.range(1) ? "/dev/shm" : nullptr);
    fill(int(state.range(0)));
    Peer peer;
    peer.take();
    for (auto _ : state)
        if (!peer.write_once())
            state.SkipWithError("write failed");
    state.counters["image_bytes"] = double(peer.payload.size());
    if (state.range(1))
        rm_rf(getenv("NVRAM_PERSIST_DIR"));
}
BENCHMARK(BM_WriteImageOnce)->ArgNames({"settings", "tmpfs"})->Args({500, 0})->Args({5000, 0})->Args({50000, 0})
    ->Args({5000, 1})->Args({50000, 1})->Unit(benchmark::kMillisecond);

// The first value in a new process: this program runs itself again (a real
// exec, dynamic linking done) and, in main, times its first get from just
// before the call to its return: exactly the cost beyond process start.
int child_first_value(const char *key)
{
    double t0 = now_us();
    const char *v = nvram_get(key);
    double t1 = now_us();
    double d = v ? t1 - t0 : -1;
    return write(3, &d, sizeof d) == sizeof d ? 0 : 1;
}

void BM_FirstValueInNewProcess(benchmark::State &state)
{
    fresh_store();
    int n = int(state.range(0));
    fill(n);
    std::string key = key_of(n / 2);
    setenv("NVBENCH_FIRST_VALUE", key.c_str(), 1);
    char self[] = "/proc/self/exe";
    char *argv[] = {self, nullptr};
    for (auto _ : state) {
        int pfd[2];
        if (pipe(pfd) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, pfd[1], 3);
        pid_t pid;
        double d = -1;
        if (posix_spawn(&pid, self, &fa, nullptr, argv, environ) == 0) {
            close(pfd[1]);
            if (read(pfd[0], &d, sizeof d) != sizeof d)
                d = -1;
            waitpid(pid, nullptr, 0);
        } else {
            close(pfd[1]);
        }
        posix_spawn_file_actions_destroy(&fa);
        close(pfd[0]);
        if (d < 0) {
            state.SkipWithError("child failed");
            break;
        }
        state.SetIterationTime(d / 1e6);
    }
    unsetenv("NVBENCH_FIRST_VALUE");
    state.counters["store_bytes"] = nvram_size();
}
BENCHMARK(BM_FirstValueInNewProcess)->Arg(500)->Arg(5000)->Arg(50000)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The whole command: spawning `nvram get KEY` against spawning /bin/true.
std::string tool_path()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string p(buf, n > 0 ? size_t(n) : 0);
    return p.substr(0, p.find_last_of('/')) + "/../nvram";
}

double spawn_wait_us(const char *path, char *const argv[])
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    double t0 = now_us();
    pid_t pid;
    if (posix_spawn(&pid, path, &fa, nullptr, argv, environ) != 0)
        return -1;
    waitpid(pid, nullptr, 0);
    double t1 = now_us();
    posix_spawn_file_actions_destroy(&fa);
    return t1 - t0;
}

void BM_CommandGet(benchmark::State &state)
{
    fresh_store();
    int n = int(state.range(0));
    fill(n);
    std::string tool = tool_path(), key = key_of(n / 2);
    char *targv[] = {const_cast<char *>("true"), nullptr};
    char *nargv[] = {const_cast<char *>("nvram"), const_cast<char *>("get"), key.data(), nullptr};
    double t_true = 0, t_tool = 0;
    for (auto _ : state) {
        t_true += spawn_wait_us("/bin/true", targv);
        double d = spawn_wait_us(tool.c_str(), nargv);
        t_tool += d;
        state.SetIterationTime(d / 1e6);
    }
    double it = double(state.iterations());
    state.counters["true_us"] = t_true / it;
    state.counters["beyond_true_us"] = (t_tool - t_true) / it;
}
BENCHMARK(BM_CommandGet)->Arg(500)->Arg(5000)->Arg(50000)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (const char *key = getenv("NVBENCH_FIRST_VALUE"))
        return child_first_value(key);
    char tmpl[] = "/tmp/nvbench.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    g_root = tmpl;
    char ram[] = "/dev/shm/nvbench-live.XXXXXX";
    g_ram = mkdtemp(ram) ? ram : g_root;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    nvstore::reset_process_state();
    rm_rf(g_root);
    if (g_ram != g_root)
        rm_rf(g_ram);
    return 0;
}
