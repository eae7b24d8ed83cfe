#pragma once
// Records of tool discovery that the page receives.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace corvalet::toolrun {

// One tool as the tools screen shows it. Discovery fills Tool, Name, Kind, State ("not_installed"
// or "unknown"), BinPath and Source; the version checks fill the version fields and may change
// State to "up_to_date" or "updatable".
struct ToolState {
    std::string UpdateError;  // left out of the JSON when empty
    std::string Tool;
    std::string Name;
    std::string Kind = "cli";
    std::string State;
    std::string InstalledVersion;
    std::string BinPath;
    std::string LatestVersion;
    std::int64_t Size = 0;
    double Price = 0;
    bool FreeForSub = false;
    std::string Source;  // left out of the JSON when empty

    bool operator==(const ToolState&) const = default;
};

// One running process of a tool.
struct CliProcessInfo {
    int PID = 0;
    std::string Name;
    std::string Path;

    bool operator==(const CliProcessInfo&) const = default;
};

void to_json(nlohmann::json& j, const ToolState& s);
void to_json(nlohmann::json& j, const CliProcessInfo& p);

}  // namespace corvalet::toolrun
