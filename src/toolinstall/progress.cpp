#include "toolinstall/progress.h"

namespace corvalet::toolinstall {

void to_json(nlohmann::json& j, const Progress& p) {
    j = nlohmann::ordered_json{{"tool", p.Tool}, {"phase", p.Phase}, {"message", p.Message}};
    if (!p.LogPath.empty()) j["log_path"] = p.LogPath;
    if (!p.InstalledVersion.empty()) j["installed_version"] = p.InstalledVersion;
    if (!p.BinPath.empty()) j["bin_path"] = p.BinPath;
}

std::string normalizeTool(const std::string& tool) { return tool == "codex-cli" ? "codex" : tool; }

}  // namespace corvalet::toolinstall
