// `corvalet claude` should feel like starting the tool itself: the launcher reads the bridge's
// discovery file, asks the running client over loopback (which fetches a fresh key list from the
// site and makes sure the tool's file holds the profile), writes the settings file and only then
// starts the tool. This benchmark times, in alternating pairs so that a drifting machine affects
// both alike, the start of a stand-in tool (from spawning to the tool's first instruction, which
// writes one byte to its standard output) once directly and once through corvalet-term, with
// corvalet-devhost signed in on corvalet-sim answering the bridge.
//
// Goal: an overhead of at most 25 ms (median) with the sim on loopback. Beside the times (medians
// and the 10th to 90th percentile) it reports the CPU time of the launcher per start, of the
// devhost and the sim per launch (their whole CPU time over the loop, background work included,
// divided by the launches), and the site requests per launch as the sim counted them.
//
// CORVALET_BENCH_SITE_RTT_MS=50 puts the sim behind a forwarder that adds that much to every
// round trip (half each way, a new connection's first bytes one round trip later, as after a TCP
// handshake); it then also reports the connections to the site per launch (TCP and TLS handshakes).
//
// Run with: cmake --build build-rel --target launch_bench && build-rel/bench/launch_bench
//           CORVALET_BENCH_SITE_RTT_MS=50 build-rel/bench/launch_bench

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/spawn_posix.h"
#include "figures.h"
#include "latency_proxy.h"
#include "support/devhost_process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace {

using namespace corvalet::testing;
using corvalet::bench::median;
using corvalet::bench::processCpuMs;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A signed-in client in a private home, with the stand-in tool installed where the launcher
// looks for Claude Code.
struct Setup {
    TempDir tmp;
    SimProcess sim;
    std::unique_ptr<DevhostProcess> host;
    fs::path tool;
    std::vector<std::string> env;

    std::vector<std::unique_ptr<corvalet::bench::LatencyProxy>> proxies;

    // The three line URLs the devhost uses: the sim's own, or forwarders in front of them.
    std::vector<std::string> lineURLs(int rttMs) {
        std::vector<std::string> out;
        for (const auto& url : sim.lines()) {
            if (rttMs <= 0) {
                out.push_back(url);
                continue;
            }
            auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
            proxies.push_back(
                std::make_unique<corvalet::bench::LatencyProxy>(port, std::chrono::milliseconds(rttMs / 2)));
            out.push_back(url.substr(0, url.rfind(':') + 1) + std::to_string(proxies.back()->port()));
        }
        return out;
    }

    int siteConnections() const {
        int n = 0;
        for (const auto& p : proxies) n += p->connections();
        return n;
    }

    explicit Setup(int rttMs) {
        fs::path home = tmp / "home";
        tool = home / ".local" / "bin" / "claude";
        fs::create_directories(tool.parent_path());
        fs::copy_file(CORVALET_BENCH_TOOL, tool);
        std::map<std::string, std::string> vars = {{"HOME", home.string()},
                                                   {"XDG_CONFIG_HOME", (tmp / "config").string()},
                                                   {"XDG_DATA_HOME", (tmp / "share").string()}};
        const auto l = lineURLs(rttMs);
        host = std::make_unique<DevhostProcess>(
            DevhostProcess::Options{.args = {"--lines", l[0] + "," + l[1] + "," + l[2], "--ca-file", sim.caFile()},
                                    .env = vars,
                                    .unsetEnv = {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_RUNTIME_DIR"}});
        if (!host->call("Login", {sim.demoEmail(), sim.demoPassword()}).resolved())
            throw std::runtime_error("sign-in failed");
        for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
        env.push_back("PATH=/usr/bin:/bin");
    }
};

// What a measurement waits for: the stand-in tool's mark, or the end of the program's output.
enum class Until { Mark, Exit };

// Spawns the program with its standard output on a pipe and returns how long it took until the
// stand-in tool's mark arrived (or the output ended); the process is reaped afterwards, outside
// the measured time, and its CPU time goes to cpuMs when given.
double secondsTo(Until until, std::vector<std::string> args, const std::vector<std::string>& env,
                 double* cpuMs = nullptr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    corvalet::base::SpawnVectors vectors(args, env);
    corvalet::base::SpawnFileActions actions;
    actions.nullInput(STDIN_FILENO).dup(fds[1], STDOUT_FILENO).nullOutput(STDERR_FILENO);

    const auto start = Clock::now();
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, vectors.program(), actions.get(), nullptr, vectors.argv(), vectors.envp());
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start " + args[0]);
    }
    bool marked = false;
    char c = 0;
    for (;;) {
        ssize_t n = ::read(fds[0], &c, 1);
        if (n <= 0) break;
        marked = marked || c == '!';
        if (marked && until == Until::Mark) break;
    }
    const auto end = Clock::now();
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (cpuMs) {
        auto ms = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000;
        };
        *cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    }
    if (until == Until::Mark && !marked) throw std::runtime_error(args[0] + " ended without starting the tool");
    return std::chrono::duration<double>(end - start).count();
}

int siteRttMs() {
    const char* v = std::getenv("CORVALET_BENCH_SITE_RTT_MS");
    return v ? std::atoi(v) : 0;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_StartThroughLauncherAgainstDirect(benchmark::State& state) {
    Setup setup(siteRttMs());
    const std::vector<std::string> direct = {setup.tool.string()};
    const std::vector<std::string> launcher = {CORVALET_TERM_BINARY, "claude"};
    // The launcher's own start and end without the bridge: how much of the overhead is loading
    // the program rather than asking the client.
    const std::vector<std::string> launcherAlone = {CORVALET_TERM_BINARY, "--version"};
    // One of each before measuring, so that all find their files in the page cache.
    secondsTo(Until::Mark, direct, setup.env);
    secondsTo(Until::Mark, launcher, setup.env);
    secondsTo(Until::Exit, launcherAlone, setup.env);

    std::vector<double> directs, launchers, overheads, alones, launcherCpu;
    setup.sim.control("POST", "/counters/reset");
    const int connectionsBefore = setup.siteConnections();
    const double hostCpuBefore = processCpuMs(setup.host->pid());
    const double simCpuBefore = processCpuMs(setup.sim.pid());
    for (auto _ : state) {
        const double d = secondsTo(Until::Mark, direct, setup.env);
        double cpu = 0;
        const double t = secondsTo(Until::Mark, launcher, setup.env, &cpu);
        launcherCpu.push_back(cpu);
        alones.push_back(secondsTo(Until::Exit, launcherAlone, setup.env) * 1000);
        directs.push_back(d * 1000);
        launchers.push_back(t * 1000);
        overheads.push_back((t - d) * 1000);
        state.SetIterationTime(t);
    }
    // Medians: a shared machine gives the odd slow run, which a mean would carry into the figure.
    state.counters["direct_median_ms"] = median(directs);
    state.counters["launcher_median_ms"] = median(launchers);
    state.counters["overhead_median_ms"] = median(overheads);
    state.counters["overhead_p10_ms"] = quantile(overheads, 0.1);
    state.counters["overhead_p90_ms"] = quantile(overheads, 0.9);
    state.counters["site_rtt_ms"] = siteRttMs();
    state.counters["launcher_version_median_ms"] = median(alones);
    const double launches = static_cast<double>(state.iterations());
    state.counters["launcher_cpu_median_ms"] = median(launcherCpu);
    state.counters["devhost_cpu_per_launch_ms"] = (processCpuMs(setup.host->pid()) - hostCpuBefore) / launches;
    state.counters["sim_cpu_per_launch_ms"] = (processCpuMs(setup.sim.pid()) - simCpuBefore) / launches;
    // What the site was asked per launch, background work of the client included.
    double requests = 0, keyLists = 0;
    const nlohmann::json counters = setup.sim.control("GET", "/counters");
    for (const auto& line : counters["lines"]) {
        for (const auto& [name, n] : line.items()) {
            requests += n.get<double>();
            if (name == "GET /api/client/keys") keyLists += n.get<double>();
        }
    }
    state.counters["site_requests_per_launch"] = requests / launches;
    state.counters["key_lists_per_launch"] = keyLists / launches;
    if (!setup.proxies.empty()) {
        state.counters["site_connections_per_launch"] = (setup.siteConnections() - connectionsBefore) / launches;
    }
}
BENCHMARK(BM_StartThroughLauncherAgainstDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
