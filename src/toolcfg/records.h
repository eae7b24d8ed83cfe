#pragma once
// Records of the takeover manager that cross to the Core and the page, with their JSON forms.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace corvalet::toolcfg {

inline constexpr std::string_view kClaudeCode = "claude-code";
inline constexpr std::string_view kCodex = "codex";
inline constexpr std::string_view kModeMerge = "merge";
inline constexpr std::string_view kModeReplace = "replace";
// The user environment variable that the Codex provider section tells Codex to read.
inline constexpr std::string_view kEnvKeyName = "CORVALET_API_KEY";
inline constexpr std::string_view kClaudeDisplayPath = "~/.claude/settings.json";
inline constexpr std::string_view kCodexDisplayPath = "~/.codex/config.toml";

// One taken-over tool, as kept in takeover.json.
struct Record {
    std::string Tool;
    std::string Mode;         // "merge" (service key) or "replace" (custom configuration)
    std::string File;         // path of the tool file, UTF-8 (base::pathToUtf8)
    bool Existed = false;     // the file existed before the first takeover
    std::string Backup;       // absolute path of the pre-takeover bytes, UTF-8; empty when !Existed
    std::string Endpoint;     // base URL of the line last written by a key takeover
    std::string WrittenSHA;   // lower-case hex SHA-256 of the bytes last written to File
    bool AddedModel = false;  // the Codex takeover inserted the top-level model key itself
    bool EnvSet = false;      // CORVALET_API_KEY was set for this tool
    std::string AppliedAt;    // RFC 3339, local time
    std::string ProfileHint;  // kept as read
    std::string FileMode;     // octal permission bits of File before a secret closed it to others; empty: unchanged

    bool operator==(const Record&) const = default;
};

// What the key-configuration viewer shows of a tool file.
struct FileView {
    std::string Path;
    std::string Language;
    std::string Text;
    std::vector<std::string> Managed;
    std::vector<std::string> Yours;
    std::vector<std::string> Removed;
    std::vector<std::string> Disk;

    bool operator==(const FileView&) const = default;
};

// A managed key that an edited text had changed or dropped and that the save set back.
struct Ignored {
    std::string Path;
    std::string Key;

    bool operator==(const Ignored&) const = default;
};

// A starting text for a custom configuration.
struct Template {
    std::string Path;
    std::string Language;
    std::string Template;

    bool operator==(const struct Template&) const = default;
};

// JSON forms with the keys of takeover.json and of the page.
nlohmann::ordered_json recordToJson(const Record& r);
base::Result<Record> recordFromJson(const nlohmann::ordered_json& j);

void to_json(nlohmann::json& j, const Record& r);
void to_json(nlohmann::ordered_json& j, const Record& r);
void to_json(nlohmann::json& j, const FileView& v);
void to_json(nlohmann::ordered_json& j, const FileView& v);
void to_json(nlohmann::json& j, const Ignored& v);
void to_json(nlohmann::ordered_json& j, const Ignored& v);
void to_json(nlohmann::json& j, const Template& v);
void to_json(nlohmann::ordered_json& j, const Template& v);

}  // namespace corvalet::toolcfg
