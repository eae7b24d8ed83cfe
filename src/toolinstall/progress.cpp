/*
 * Turns a progress record into JSON through one template shared by both nlohmann object types, so
 * their keys and omissions cannot drift apart, and maps tool aliases to one name.
 */
#include "toolinstall/progress.h"

namespace corvalet::toolinstall {

namespace {

template <typename Json>
Json progressJson(const Progress& p) {
    // These three keys are present even when empty. Plain nlohmann::json sorts keys by name;
    // ordered_json keeps this insertion order.
    Json j{{"tool", p.Tool}, {"phase", p.Phase}, {"message", p.Message}};
    if (!p.LogPath.empty()) j["log_path"] = p.LogPath;
    if (!p.InstalledVersion.empty()) j["installed_version"] = p.InstalledVersion;
    if (!p.BinPath.empty()) j["bin_path"] = p.BinPath;
    if (!p.PathNote.empty()) j["path_note"] = p.PathNote;
    if (!p.PathLine.empty()) j["path_line"] = p.PathLine;
    return j;
}

}  // namespace

void to_json(nlohmann::json& j, const Progress& p) { j = progressJson<nlohmann::json>(p); }
void to_json(nlohmann::ordered_json& j, const Progress& p) { j = progressJson<nlohmann::ordered_json>(p); }

std::string normalizeTool(const std::string& tool) { return tool == "codex-cli" ? "codex" : tool; }

}  // namespace corvalet::toolinstall
