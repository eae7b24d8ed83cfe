#pragma once
// A private home for black-box runs of the client's programs: its own HOME, XDG folders and the
// two tools' files as a user would have them, plus the readers that tell from outside what the
// client left behind (takeover records, backups, the user environment file).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/devhost_process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace corvalet::testing {

// A Claude Code settings file as users keep it: permissions, hooks, their own environment
// variables, a status line and some non-ASCII text, indented by hand with four spaces.
inline const std::string kClaudeOriginal = R"json({
    "$schema": "https://json.schemastore.org/claude-code-settings.json",
    "model": "opus",
    "permissions": {
        "allow": [
            "Bash(npm run lint)",
            "Bash(git diff:*)",
            "Read(~/.zshrc)"
        ],
        "deny": ["Read(./.env)", "Read(./secrets/**)"]
    },
    "env": {
        "CLAUDE_CODE_ENABLE_TELEMETRY": "0",
        "HTTPS_PROXY": "http://127.0.0.1:7890"
    },
    "hooks": {
        "PostToolUse": [
            {
                "matcher": "Edit|Write",
                "hooks": [{"type": "command", "command": "prettier --write \"$CLAUDE_FILE_PATHS\""}]
            }
        ]
    },
    "statusLine": {"type": "command", "command": "~/.claude/statusline.sh"},
    "outputStyle": "解释型",
    "includeCoAuthoredBy": false,
    "cleanupPeriodDays": 30
}
)json";

// A Codex config.toml with comments, nested tables, a quoted table name and an inline comment.
inline const std::string kCodexOriginal = R"toml(# Codex CLI — my settings
model = "gpt-5-codex"
model_reasoning_effort = "high"
approval_policy = "on-request"
sandbox_mode = "workspace-write"

[sandbox_workspace_write]
network_access = false

[tui]
notifications = true

[mcp_servers.context7]
command = "npx"
args = ["-y", "@upstash/context7-mcp"]

[mcp_servers.context7.env]
DEBUG = "0"

[profiles.fast]
model = "gpt-5"
model_reasoning_effort = "low"  # 快一点

[projects."/home/me/src/app"]
trust_level = "trusted"
)toml";

// A user's .bashrc, without a final line feed: the Codex takeover adds its line to it and a
// restore must give it back byte for byte.
inline constexpr std::string_view kBashrcOriginal = "# ~/.bashrc 的别名\nalias ll='ls -l'";

inline constexpr const char* kClaudeDisplay = "~/.claude/settings.json";
inline constexpr const char* kCodexDisplay = "~/.codex/config.toml";

class Sandbox {
public:
    Sandbox() { writeOriginals(); }

    std::filesystem::path home() const { return tmp_ / "home"; }
    std::filesystem::path configHome() const { return tmp_ / "config"; }
    std::filesystem::path dataHome() const { return tmp_ / "share"; }
    std::filesystem::path dataDir() const { return configHome() / "Corvalet"; }
    std::filesystem::path claudeFile() const { return home() / ".claude" / "settings.json"; }
    std::filesystem::path codexFile() const { return home() / ".codex" / "config.toml"; }
    std::filesystem::path envFile() const { return configHome() / "environment.d" / "60-corvalet.conf"; }
    std::filesystem::path bashrcFile() const { return home() / ".bashrc"; }
    const std::filesystem::path& root() const { return tmp_.path(); }

    void writeOriginals() const {
        writeFile(claudeFile(), kClaudeOriginal);
        writeFile(codexFile(), kCodexOriginal);
        writeFile(bashrcFile(), kBashrcOriginal);
    }

    // The environment every program of the client gets here: nothing of the real user's.
    std::map<std::string, std::string> env() const {
        return {{"HOME", home().string()},
                {"XDG_CONFIG_HOME", configHome().string()},
                {"XDG_DATA_HOME", dataHome().string()}};
    }
    static std::vector<std::string> unsetEnv() {
        // Without XDG_RUNTIME_DIR the client's single-instance lock lies in our data folder, so a
        // client that happens to run for the real user cannot take our launch over.
        return {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_RUNTIME_DIR", "ZDOTDIR"};
    }

    DevhostProcess::Options devhost(const SimProcess& sim) const {
        std::string lines;
        for (const auto& l : sim.lines()) lines += (lines.empty() ? "" : ",") + l;
        return {.args = {"--lines", lines, "--ca-file", sim.caFile()}, .env = env(), .unsetEnv = unsetEnv()};
    }

    // The "records" member of takeover.json; an empty object when the file or the member is absent.
    nlohmann::json takeoverRecords() const {
        auto path = dataDir() / "takeover.json";
        if (!std::filesystem::exists(path)) return nlohmann::json::object();
        auto doc = nlohmann::json::parse(readFile(path));
        if (!doc.contains("records") || doc["records"].is_null()) return nlohmann::json::object();
        return doc["records"];
    }

    // Every regular file below the data folder's "backups" folder.
    std::vector<std::filesystem::path> backups() const {
        std::vector<std::filesystem::path> out;
        auto dir = dataDir() / "backups";
        if (!std::filesystem::exists(dir)) return out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
            if (e.is_regular_file()) out.push_back(e.path());
        }
        return out;
    }

    // The value the user environment file gives the variable, if any line assigns it.
    std::optional<std::string> envValue(const std::string& name) const {
        if (!std::filesystem::exists(envFile())) return std::nullopt;
        std::string text = readFile(envFile());
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            if (!line.starts_with(name + "=")) continue;
            std::string v = line.substr(name.size() + 1);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
        return std::nullopt;
    }

    // Both tools hold exactly the user's bytes again and the client keeps nothing of a takeover.
    void expectFullyRestored() const {
        EXPECT_EQ(readFile(claudeFile()), kClaudeOriginal);
        EXPECT_EQ(readFile(codexFile()), kCodexOriginal);
        EXPECT_EQ(takeoverRecords(), nlohmann::json::object());
        EXPECT_TRUE(backups().empty()) << "left behind: " << backups().front();
        EXPECT_EQ(envValue("CORVALET_API_KEY"), std::nullopt);
        // The shells' start-up files: the user's .bashrc as it was, the files made for the key gone.
        EXPECT_EQ(readFile(bashrcFile()), kBashrcOriginal);
        for (const char* made : {".profile", ".zshenv"}) EXPECT_FALSE(std::filesystem::exists(home() / made)) << made;
        EXPECT_FALSE(std::filesystem::exists(dataDir() / "shell-env.sh"));
    }

private:
    TempDir tmp_;
};

// A suite of tests sharing one corvalet-sim, whose faults are cleared around every test.
class SimSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim_ = new SimProcess(); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override { sim().control("DELETE", "/faults"); }
    void TearDown() override { sim().control("DELETE", "/faults"); }
    static SimProcess& sim() { return *sim_; }

private:
    static inline SimProcess* sim_ = nullptr;
};

// The next "profiles-updated" whose payload satisfies the check; other events and earlier
// updates (the routing loop may send its own) are skipped.
inline std::optional<nlohmann::json> waitForProfiles(EventStream& events,
                                                     const std::function<bool(const nlohmann::json&)>& check,
                                                     std::chrono::milliseconds within = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto ev = events.waitFor("profiles-updated", left);
        if (!ev) return std::nullopt;
        if (check(*ev)) return ev;
    }
}

// Opens the event stream and waits until the devhost has taken the subscription (it answers
// with an opening comment only after subscribing), so that no event of a later call is missed.
inline std::unique_ptr<EventStream> subscribedEvents(const DevhostProcess& host) {
    auto events = host.events();
    events->waitFor("-", std::chrono::milliseconds(300));
    return events;
}

inline bool currentIs(const nlohmann::json& state, const nlohmann::json& current) {
    return state.is_object() && state.value("current", nlohmann::json()) == current;
}

}  // namespace corvalet::testing
