#pragma once
// Records of the Core that cross to the page, with their JSON forms.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "toolcfg/records.h"

namespace corvalet::appcore {

// One selectable profile: a service key or a custom configuration. Every key is always written.
struct ProfileInfo {
    std::string ID;
    std::string Kind;  // "corvalet" or "custom"
    std::string App;
    std::string Name;
    std::string KeyID;
    std::string KeyName;
    std::string Endpoint;
    std::string BaseURL;

    bool operator==(const ProfileInfo&) const = default;
};

// What the page shows: the profile of each tool and the profiles to choose from. The vendor
// default is not in the list; the page adds it itself.
struct ProfileState {
    std::map<std::string, std::string> Current;
    std::vector<ProfileInfo> Profiles;

    bool operator==(const ProfileState&) const = default;
};

// The file of a tool that runs on a service key, for the key-configuration viewer.
struct KeyProfileConfig {
    std::string ProfileID;
    std::string App;
    std::string Name;
    std::vector<toolcfg::FileView> Files;
};

struct SaveKeyProfileResult {
    std::vector<toolcfg::Ignored> Ignored;
    std::string RenameError;  // left out of the JSON when empty
};

struct CustomConfigInfo {
    std::string ID;
    std::string App;
    std::string Name;
    std::string BaseURL;
};

struct CustomConfigDetail {
    std::string ID;
    std::string App;
    std::string Name;
    std::string BaseURL;
    std::map<std::string, std::string> Files;
};

// The active line as the line methods report it.
struct EndpointStatus {
    std::string URL;
    std::string Name;
    std::string Region;  // always empty
    bool Changed = false;
};

// The report of one change of line.
struct LineSwitch {
    std::string FromName;
    std::string ToName;
    std::string ToURL;
    bool ClaudeCode = false;
    std::vector<std::string> NeedsRestart;  // display names of tools to restart ("Codex")
    bool CanUndo = false;
    // Filled by the routing loop.
    std::string Reason;
    std::int64_t FromMs = 0;
    std::int64_t ToMs = 0;

    bool operator==(const LineSwitch&) const = default;
};

// The result of launch preparation. Never sent to the page: Key is a full key text.
struct LaunchProfile {
    std::string ID;
    std::string Key;
    bool AutoSelected = false;
};

void to_json(nlohmann::json& j, const ProfileInfo& v);
void to_json(nlohmann::ordered_json& j, const ProfileInfo& v);
void to_json(nlohmann::json& j, const ProfileState& v);
void to_json(nlohmann::ordered_json& j, const ProfileState& v);
void to_json(nlohmann::json& j, const KeyProfileConfig& v);
void to_json(nlohmann::ordered_json& j, const KeyProfileConfig& v);
void to_json(nlohmann::json& j, const SaveKeyProfileResult& v);
void to_json(nlohmann::ordered_json& j, const SaveKeyProfileResult& v);
void to_json(nlohmann::json& j, const CustomConfigInfo& v);
void to_json(nlohmann::ordered_json& j, const CustomConfigInfo& v);
void to_json(nlohmann::json& j, const CustomConfigDetail& v);
void to_json(nlohmann::ordered_json& j, const CustomConfigDetail& v);
void to_json(nlohmann::json& j, const EndpointStatus& v);
void to_json(nlohmann::ordered_json& j, const EndpointStatus& v);
void to_json(nlohmann::json& j, const LineSwitch& v);
void to_json(nlohmann::ordered_json& j, const LineSwitch& v);

}  // namespace corvalet::appcore
