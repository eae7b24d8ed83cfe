// A key switch (ApplyKey to another line, so the file changes) next to a bare durable write of the
// same bytes: the takeover's price over what any safe writer pays. A durable write here is write,
// fsync, rename and fsync of the folder, so that a power cut keeps either the old or the new file.
// ApplyKey does two of them (the tool file, then takeover.json), so 2x is its floor on a real disk.
//
// Goal: on a disk folder, the switch at most 2.2x the bare durable write (medians of alternating
// pairs, BM_SwitchAgainstBareWrite's "ratio_median"). On tmpfs (TMPDIR=/dev/shm) the same run
// shows the CPU time per switch, which is what is left when the disk costs nothing; the smaller
// benchmarks below split it into its steps. A launch that finds the profile in force
// (BM_ApplyKeyUnchanged) writes nothing at all.
//
// Run with: build-rel/bench/toolcfg_bench (files under TMPDIR; set TMPDIR to a disk folder or
// to /dev/shm).

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/crypto.h"
#include "figures.h"
#include "toolcfg/claude.h"
#include "toolcfg/manager.h"

namespace {

namespace fs = std::filesystem;
using namespace corvalet::toolcfg;

const std::string kSettings = R"json({
  "$schema": "https://json.schemastore.org/claude-code-settings.json",
  "model": "opus",
  "permissions": {
    "allow": [
      "Bash(npm run lint)",
      "Bash(npm run test:*)",
      "Read(~/.zshrc)",
      "WebFetch(domain:docs.example.com)"
    ],
    "deny": [
      "Bash(curl:*)",
      "Read(./.env)",
      "Read(./secrets/**)"
    ],
    "defaultMode": "acceptEdits"
  },
  "env": {
    "DISABLE_TELEMETRY": "1",
    "CLAUDE_CODE_MAX_OUTPUT_TOKENS": "32000",
    "HTTPS_PROXY": "http://127.0.0.1:7890"
  },
  "hooks": {
    "PostToolUse": [
      {
        "matcher": "Edit|Write",
        "hooks": [
          {
            "type": "command",
            "command": "npx prettier --write \"$CLAUDE_FILE_PATHS\""
          }
        ]
      }
    ]
  },
  "statusLine": {
    "type": "command",
    "command": "~/.claude/statusline.sh"
  },
  "includeCoAuthoredBy": false,
  "cleanupPeriodDays": 30
}
)json";

struct Folder {
    fs::path path;
    Folder() {
        std::string tmpl = (fs::temp_directory_path() / "corvalet-bench-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A manager that has taken settings.json over once, as after the first key choice.
struct Takeover {
    Folder dir;
    Manager m;
    Takeover() {
        m.Home = dir.path / "home";
        m.DataDir = dir.path / "data";
        m.Env = std::make_shared<MemEnv>();
        fs::create_directories(m.Home / ".claude");
        std::ofstream(m.Home / ".claude" / "settings.json", std::ios::binary) << kSettings;
    }
    bool apply(const char* line) { return static_cast<bool>(m.ApplyKey("claude-code", line, "cv-bench-key")); }
};

// The plain durable write: temporary file, write, fsync, rename, fsync of the folder.
bool bareDurableWrite(const fs::path& dir, const std::string& bytes) {
    static const std::string temp = ".tmp";
    const std::string tempPath = (dir / temp).string();
    const std::string target = (dir / "settings.json").string();
    int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tempPath.c_str(), target.c_str()) != 0) return false;
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    ok = ::fsync(dfd) == 0;
    ::close(dfd);
    return ok;
}

double threadCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// Alternating pairs, a switch then a bare write of the same bytes, so that a drifting machine
// affects both alike: medians, the spread (10th to 90th percentile) and the CPU time of each.
void BM_SwitchAgainstBareWrite(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    Takeover t;
    Folder bare;
    const std::string bytes = *claudeApply(kSettings, "https://line1.test", "cv-bench-key");
    if (!t.apply("https://line1.test")) state.SkipWithError("first takeover failed");
    const char* lines[] = {"https://line2.test", "https://line1.test"};
    std::size_t i = 0;
    std::vector<double> sw, bw, swCpu, bwCpu, ratios;
    for (auto _ : state) {
        auto a = Clock::now();
        double ca = threadCpuMs();
        if (!t.apply(lines[i++ % 2])) state.SkipWithError("ApplyKey failed");
        double cb = threadCpuMs();
        auto b = Clock::now();
        if (!bareDurableWrite(bare.path, bytes)) state.SkipWithError("bare write failed");
        double cc = threadCpuMs();
        auto c = Clock::now();
        double s = std::chrono::duration<double, std::milli>(b - a).count();
        double w = std::chrono::duration<double, std::milli>(c - b).count();
        sw.push_back(s);
        bw.push_back(w);
        ratios.push_back(s / w);
        swCpu.push_back(cb - ca);
        bwCpu.push_back(cc - cb);
        state.SetIterationTime((s + w) / 1000);
    }
    using corvalet::bench::median;
    state.counters["switch_median_ms"] = median(sw);
    state.counters["switch_p10_ms"] = quantile(sw, 0.1);
    state.counters["switch_p90_ms"] = quantile(sw, 0.9);
    state.counters["bare_median_ms"] = median(bw);
    state.counters["bare_p10_ms"] = quantile(bw, 0.1);
    state.counters["bare_p90_ms"] = quantile(bw, 0.9);
    state.counters["ratio_median"] = median(sw) / median(bw);
    state.counters["pair_ratio_median"] = median(ratios);
    state.counters["pair_ratio_p10"] = quantile(ratios, 0.1);
    state.counters["pair_ratio_p90"] = quantile(ratios, 0.9);
    state.counters["switch_cpu_median_ms"] = median(swCpu);
    state.counters["bare_cpu_median_ms"] = median(bwCpu);
}
BENCHMARK(BM_SwitchAgainstBareWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// A key switch alone.
void BM_ApplyKey(benchmark::State& state) {
    Takeover t;
    if (!t.apply("https://line1.test")) state.SkipWithError("first takeover failed");
    const char* lines[] = {"https://line2.test", "https://line1.test"};
    std::size_t i = 0;
    for (auto _ : state) {
        if (!t.apply(lines[i++ % 2])) state.SkipWithError("ApplyKey failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSettings.size()));
}
BENCHMARK(BM_ApplyKey)->UseRealTime();

// A launch that finds the key and line in force: reads, compares, writes nothing.
void BM_ApplyKeyUnchanged(benchmark::State& state) {
    Takeover t;
    if (!t.apply("https://line1.test")) state.SkipWithError("first takeover failed");
    for (auto _ : state) {
        if (!t.apply("https://line1.test")) state.SkipWithError("ApplyKey failed");
    }
}
BENCHMARK(BM_ApplyKeyUnchanged)->UseRealTime();

// The same bytes ApplyKey writes to settings.json, written the plain durable way.
void BM_BareDurableWrite(benchmark::State& state) {
    Folder dir;
    const std::string bytes = *claudeApply(kSettings, "https://line1.test", "cv-bench-key");
    for (auto _ : state) {
        if (!bareDurableWrite(dir.path, bytes)) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BareDurableWrite)->UseRealTime();

// The steps of a switch besides the two writes, to show where its CPU time goes.
void BM_ClaudeApplyOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(claudeApply(kSettings, "https://line1.test", "cv-bench-key"));
}
BENCHMARK(BM_ClaudeApplyOnly);

void BM_Sha256Only(benchmark::State& state) {
    const std::string bytes = *claudeApply(kSettings, "https://line1.test", "cv-bench-key");
    for (auto _ : state) benchmark::DoNotOptimize(corvalet::base::sha256Hex(bytes));
}
BENCHMARK(BM_Sha256Only);

}  // namespace
