// Costs of the utility layer's hot paths: one program run, a process
// lookup by name, one generated file, one kernel value.
#include "utils.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

// Times single utility calls in Google Benchmark loops. Inputs are built before the timed loop,
// and results pass through DoNotOptimize so that the compiler cannot discard them. The benchmarks
// share no state, so each can run alone through a filter.
static void BM_RunTrue(benchmark::State &state)
{
    const char *argv[] = {"true", nullptr};
    for (auto _ : state)
        benchmark::DoNotOptimize(_evalpid(argv, nullptr, 0, nullptr));
}
BENCHMARK(BM_RunTrue);

// Differs from BM_RunTrue only in the third argument, 5 instead of 0, so subtracting the two
// results gives the cost of the timeout.
static void BM_RunTrueWithTimeout(benchmark::State &state)
{
    const char *argv[] = {"true", nullptr};
    for (auto _ : state)
        benchmark::DoNotOptimize(_evalpid(argv, nullptr, 5, nullptr));
}
BENCHMARK(BM_RunTrueWithTimeout);

static void BM_PidofMissing(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(pidof("no_such_daemon"));
}
BENCHMARK(BM_PidofMissing);

static void BM_WriteFile(benchmark::State &state)
{
    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/bench_utils.XXXXXX";
    if (!mkdtemp(dir))
        return;
    std::string path = std::string(dir) + "/f.conf", text;
    // Formatted once, outside the timing: 10 lines of 15 bytes and 90 of 16 make 1,590 bytes per
    // write.
    for (int i = 0; i < 100; i++)
        strcatf(text, "option-%d=%s\n", i, "value");
    for (auto _ : state)
        benchmark::DoNotOptimize(write_file(path.c_str(), text, 0600));
    // The file goes first, since rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}
BENCHMARK(BM_WriteFile);

static void BM_GetEntryByIdx(benchmark::State &state)
{
    // Declared outside the loop so that its storage can be reused between calls.
    std::string buf;
    for (auto _ : state)
        benchmark::DoNotOptimize(getentrybyidx(buf, "br1>vlan3>32768>1>On>100", 5));
}
BENCHMARK(BM_GetEntryByIdx);

BENCHMARK_MAIN();
