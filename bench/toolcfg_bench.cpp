// ApplyKey on a typical settings.json next to a bare durable write of the same bytes
// (write, fsync, rename): the takeover's price over what any safe writer pays. ApplyKey does two
// such writes (the tool file, then takeover.json), so 2x is its floor on a real disk. The files
// live under TMPDIR: a disk folder shows the durable cost, a tmpfs one the CPU and system calls.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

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

void BM_ApplyKey(benchmark::State& state) {
    Folder dir;
    Manager m;
    m.Home = dir.path / "home";
    m.DataDir = dir.path / "data";
    m.Env = std::make_shared<MemEnv>();
    fs::create_directories(m.Home / ".claude");
    std::ofstream(m.Home / ".claude" / "settings.json", std::ios::binary) << kSettings;
    if (!m.ApplyKey("claude-code", "https://line1.test", "cv-bench-key")) state.SkipWithError("first takeover failed");
    const char* lines[] = {"https://line2.test", "https://line1.test"};
    std::size_t i = 0;
    for (auto _ : state) {
        if (!m.ApplyKey("claude-code", lines[i++ % 2], "cv-bench-key")) state.SkipWithError("ApplyKey failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSettings.size()));
}
BENCHMARK(BM_ApplyKey)->UseRealTime();

// The same bytes ApplyKey writes to settings.json, written the plain durable way.
void BM_BareDurableWrite(benchmark::State& state) {
    Folder dir;
    const std::string bytes = *claudeApply(kSettings, "https://line1.test", "cv-bench-key");
    const fs::path target = dir.path / "settings.json";
    const std::string temp = (dir.path / ".tmp").string();
    for (auto _ : state) {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
            state.SkipWithError("write failed");
        }
        ::close(fd);
        if (::rename(temp.c_str(), target.c_str()) != 0) state.SkipWithError("rename failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BareDurableWrite)->UseRealTime();

// The pure editing step alone, to show where the time goes.
void BM_ClaudeApplyOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(claudeApply(kSettings, "https://line1.test", "cv-bench-key"));
}
BENCHMARK(BM_ClaudeApplyOnly);

}  // namespace
