#pragma once
// The diagnosis as the screen and `corvalet doctor` show it: one section per tool and one for
// the line and the account, each with its findings first and then the facts behind them.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalet::diagnosis {

// Levels of a finding. "problem" and "warning" need the user's attention; "info" does not.
inline constexpr const char* kProblem = "problem";
inline constexpr const char* kWarning = "warning";
inline constexpr const char* kInfo = "info";

// One-click fixes the client offers, all reversible: put the current profile back in the tool's
// file, restore the tool's own configuration, or remove a top-level `profile` line of config.toml
// after keeping a byte-exact copy of the file.
inline constexpr const char* kFixReapply = "reapply";
inline constexpr const char* kFixRestore = "restore";
inline constexpr const char* kFixRemoveProfileLine = "remove-profile-line";

struct Finding {
    std::string id;       // stable name of the situation, e.g. "claude.env-api-key"
    std::string level;    // kProblem, kWarning or kInfo
    std::string title;    // one line
    std::string detail;   // plain explanation: where the value is and what it overrides
    std::string fix;      // what to do
    std::string command;  // the exact command or file to change, outside the client's files
    std::string action;   // a one-click fix (kFix…), or empty
    bool operator==(const Finding&) const = default;
};

struct Fact {
    std::string label;
    std::string value;
};

struct Section {
    std::string id;     // "claude-code", "codex" or "line"
    std::string title;  // "Claude Code", "Codex", "线路与账户"
    std::vector<Finding> findings;
    std::vector<Fact> facts;
};

struct Report {
    std::vector<Section> sections;
    // Whether any finding needs the user's attention.
    bool needsAttention() const;
    // The finding of that id in any section, or null.
    const Finding* find(std::string_view id) const;
};

void to_json(nlohmann::json& j, const Finding& f);
void to_json(nlohmann::json& j, const Fact& f);
void to_json(nlohmann::json& j, const Section& s);
void to_json(nlohmann::json& j, const Report& r);

}  // namespace corvalet::diagnosis
