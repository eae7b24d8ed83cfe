// A child process takes the tools over, moves them between lines and restores them in a loop, and
// is killed with SIGKILL at random moments. After every kill each tool file must be either its old
// or its new content and parse, takeover.json must decode, and in the end a restore must bring
// back the original bytes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "toolcfg/claude.h"
#include "toolcfg/codex.h"
#include "toolcfg/manager.h"
#include "toolcfg/toml_oracle.h"

namespace corvalet::toolcfg {
namespace {

using corvalet::testing::readFile;
using corvalet::testing::TempDir;
using corvalet::testing::writeFile;
namespace fs = std::filesystem;

// The four-space layout differs from the two spaces claudeApply writes, so a file that was merely
// parsed and written again does not pass for the original.
const std::string kClaudeOriginal = "{\n    \"model\": \"opus\",\n    \"env\": {\"MINE\": \"1\"}\n}\n";
const std::string kCodexOriginal = "# my settings\nmodel = \"o3\"\n\n[tui]\nnotifications = true\n";
const std::vector<std::string> kLines = {"https://line1.test", "https://line2.test", "https://line3.test"};
const std::string kKey = "cv-crash-key";

// Keeps home, data folder and environment file below one temporary directory, so the user's real
// files are not involved. manager() builds a new Manager on each call; what it knows about a
// takeover therefore comes from disk, as after a restart.
struct Fixture {
    TempDir tmp;
    fs::path home() const { return tmp / "home"; }
    fs::path data() const { return tmp / "data"; }
    fs::path envFile() const { return tmp / "environment.d" / "60-corvalet.conf"; }
    fs::path claude() const { return home() / ".claude" / "settings.json"; }
    fs::path codex() const { return home() / ".codex" / "config.toml"; }

    std::unique_ptr<Manager> manager() const {
        auto m = std::make_unique<Manager>();
        m->Home = home();
        m->DataDir = data();
        m->Env = std::make_shared<UserEnv>(envFile());
        return m;
    }
};

// Runs in the forked child and must not return, or the child would go on with the parent's test.
// At i = 0 both tools are applied to line1, codex moves to line2, then both move to line3. Each
// step runs only if the one before succeeded.
[[noreturn]] void childLoop(const Fixture& fx) {
    auto m = fx.manager();
    for (std::size_t i = 0;; ++i) {
        const auto& a = kLines[i % 3];
        const auto& b = kLines[(i + 1) % 3];
        base::Status st = m->ApplyKey("claude-code", a, kKey);
        if (st) st = m->ApplyKey("codex", a, kKey);
        if (st) st = m->Retarget("codex", b);
        if (st) st = m->RetargetManaged({"claude-code", "codex"}, kLines[(i + 2) % 3], [] { return base::Status{}; });
        if (st) st = m->Restore("claude-code");
        // codex is restored only in even rounds, so the next round's ApplyKey also meets a codex
        // that is still taken over.
        if (st && i % 2 == 0) st = m->Restore("codex");
        if (!st) {
            writeFile(fx.tmp / "child-error.txt", st.error().text());
            // _exit skips exit handlers and does not flush output buffers copied from the parent.
            // The reason is left in a file for the parent to show.
            _exit(3);
        }
    }
}

TEST(CrashSafety, SigkillAtRandomMoments) {
    Fixture fx;
    writeFile(fx.claude(), kClaudeOriginal);
    writeFile(fx.codex(), kCodexOriginal);

    // The complete set of allowed contents: the original and one applied text per line, four for
    // each tool. As these are computed from the original, a retarget must give the same bytes as a
    // direct apply. The Manager takes the bare line, while codexApply needs /v1 added.
    std::set<std::string> claudeStates = {kClaudeOriginal}, codexStates = {kCodexOriginal};
    for (const auto& line : kLines) {
        claudeStates.insert(*claudeApply(kClaudeOriginal, line, kKey));
        codexStates.insert(codexApply(kCodexOriginal, line + "/v1")->text);
    }
    const std::string envSet = "CORVALET_API_KEY=\"" + kKey + "\"\n";

    // The fixed seed repeats the delays, but where a kill lands still depends on scheduling.
    std::mt19937 rng(20250314);
    constexpr int kKills = 220;
    int tempsLeft = 0;
    // Kills come within a window that widens while the files stop changing, so that a slow disk
    // still lets the child get somewhere between two kills.
    std::uint32_t windowMicros = 25000;
    int unchanged = 0;
    std::string lastSeen;
    std::set<std::string> seen;
    for (int k = 0; k < kKills; ++k) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) childLoop(fx);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % windowMicros));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child that ended by itself met an error in the loop, so the run stops with the text it
        // left, or "?" if it left none.
        if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
            auto why = fs::exists(fx.tmp / "child-error.txt") ? readFile(fx.tmp / "child-error.txt") : "?";
            FAIL() << "the child stopped by itself after kill " << k << ": " << why;
        }

        SCOPED_TRACE("after kill " + std::to_string(k));
        std::string c = readFile(fx.claude());
        ASSERT_TRUE(claudeStates.contains(c)) << c;
        ASSERT_TRUE(claudeLoad(c).has_value());
        std::string x = readFile(fx.codex());
        ASSERT_TRUE(codexStates.contains(x)) << x;
        ASSERT_EQ(corvalet::testing::tomlError(x), std::nullopt);
        if (fs::exists(fx.data() / "takeover.json")) {
            ASSERT_TRUE(nlohmann::json::accept(readFile(fx.data() / "takeover.json")));
        }
        // A new Manager has to load what the killed child left, which goes beyond the JSON syntax
        // check above.
        auto probe = fx.manager();
        ASSERT_TRUE(probe->KeyView("claude-code").has_value()) << "takeover.json does not load";
        if (fs::exists(fx.envFile())) {
            auto env = readFile(fx.envFile());
            ASSERT_TRUE(env == envSet) << env;
        }
        // The zero byte keeps the two contents apart in the joined key.
        std::string state = c + '\0' + x;
        seen.insert(state);
        // unchanged grows only when the state repeats, because && stops before the increment
        // otherwise. At 8 the window doubles: 25000, 50000 and so on to 800000, which still passes
        // the limit and becomes 1600000, the largest value.
        if (state == lastSeen && ++unchanged >= 8 && windowMicros < 1000000) {
            windowMicros *= 2;
            unchanged = 0;
        } else if (state != lastSeen) {
            unchanged = 0;
        }
        lastSeen = state;
    }
    // The kills landed at different points of the loop, not all before its first write.
    EXPECT_GE(seen.size(), 4u);
    for (auto& e : fs::recursive_directory_iterator(fx.tmp.path())) {
        // Leftovers are counted for the report and not treated as a failure, since a kill can come
        // between creating such a file and renaming it.
        if (e.path().filename().string().starts_with(".corvalet-tmp-")) ++tempsLeft;
    }

    auto m = fx.manager();
    // Both restores must succeed from whatever state the last kill left.
    ASSERT_TRUE(m->Restore("claude-code"));
    ASSERT_TRUE(m->Restore("codex"));
    EXPECT_EQ(readFile(fx.claude()), kClaudeOriginal);
    EXPECT_EQ(readFile(fx.codex()), kCodexOriginal);
    EXPECT_FALSE(m->Active("claude-code"));
    EXPECT_FALSE(m->Active("codex"));
    EXPECT_FALSE(fs::exists(fx.envFile()));
    std::cout << "[ crash    ] " << kKills << " kills, " << seen.size()
              << " different file states seen; temporary files left by killed writes: " << tempsLeft << "\n";
}

}  // namespace
}  // namespace corvalet::toolcfg
