// A probe run covers the three lines side by side, so it should take about as long as the
// slowest line, not the sum. These benchmarks measure a run against lines that answer after
// 50, 100 and 150 ms (a sleeping fake prober, and real loopback HTTP servers through the
// production prober) and report the overhead over the slowest line; the instant prober shows
// the fixed cost of starting the per-line tasks.
//
// Goal: a pass at most 10 ms over the slowest line ("overhead_ms" of the sleeping and the loopback
// HTTP runs), where running the lines one after another would add the other two lines' 150 ms.
//
// Run with: cmake --build build-rel --target linewatch_probe_bench && build-rel/bench/linewatch_probe_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "linewatch/monitor.h"
#ifdef CORVALET_BENCH_LOOPBACK
#include "linewatch/http_prober.h"
#include "support/http_test_server.h"
#endif

namespace {
using namespace corvalet;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<int> kDelaysMs = {50, 100, 150};

std::vector<linewatch::Line> linesFor(const std::vector<std::string>& urls) {
    std::vector<linewatch::Line> lines;
    for (std::size_t i = 0; i < urls.size(); ++i) lines.push_back({urls[i], "line " + std::to_string(i + 1)});
    return lines;
}

// Runs probe passes and reports the mean pass time against the slowest and the summed delays.
void runPasses(benchmark::State& state, linewatch::Monitor& mon, double slowestMs, double sumMs) {
    double totalMs = 0;
    std::int64_t passes = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        mon.ProbeAll(base::Context::background());
        totalMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ++passes;
    }
    const double meanMs = passes ? totalMs / passes : 0;
    state.counters["pass_ms"] = meanMs;
    state.counters["slowest_line_ms"] = slowestMs;
    state.counters["sum_of_lines_ms"] = sumMs;
    state.counters["overhead_ms"] = meanMs - slowestMs;
    if (mon.Snapshot().Sequence != static_cast<std::uint64_t>(passes))
        state.SkipWithError("a probe run was not recorded");
}

void BM_ProbePass_SleepingProber(benchmark::State& state) {
    std::vector<std::string> urls = {"https://a.invalid", "https://b.invalid", "https://c.invalid"};
    linewatch::Monitor mon(linesFor(urls), [urls](const base::Context& ctx, const std::string& url) {
        const auto at = linewatch::Instant::now();
        int ms = 0;
        for (std::size_t i = 0; i < urls.size(); ++i) {
            if (urls[i] == url) ms = kDelaysMs[i];
        }
        ctx.waitFor(std::chrono::milliseconds(ms));
        return linewatch::Sample{at, true, linewatch::Instant::now().since(at), ""};
    });
    runPasses(state, mon, 150, 300);
}
BENCHMARK(BM_ProbePass_SleepingProber)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_ProbePass_InstantProber(benchmark::State& state) {
    std::vector<std::string> urls = {"https://a.invalid", "https://b.invalid", "https://c.invalid"};
    linewatch::Monitor mon(linesFor(urls), [](const base::Context&, const std::string&) {
        return linewatch::Sample{linewatch::Instant::now(), true, 1ms, ""};
    });
    runPasses(state, mon, 0, 0);
}
BENCHMARK(BM_ProbePass_InstantProber)->Unit(benchmark::kMicrosecond)->UseRealTime();

#ifdef CORVALET_BENCH_LOOPBACK
void BM_ProbePass_LoopbackHttp(benchmark::State& state) {
    std::vector<std::unique_ptr<testing::HttpTestServer>> servers;
    std::vector<std::string> urls;
    for (int ms : kDelaysMs) {
        servers.push_back(std::make_unique<testing::HttpTestServer>([ms](const testing::TestRequest&) {
            auto res = testing::TestResponse::json(401, R"({"error":"no key"})");
            res.delay = std::chrono::milliseconds(ms);
            return res;
        }));
        urls.push_back(servers.back()->url());
    }
    linewatch::Monitor mon(linesFor(urls), linewatch::HTTPProber());
    runPasses(state, mon, 150, 300);
    for (const auto& reading : mon.Snapshot().Lines) {
        if (!reading.OK) state.SkipWithError("a loopback line did not answer");
    }
}
BENCHMARK(BM_ProbePass_LoopbackHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
#endif

}  // namespace

BENCHMARK_MAIN();
