#pragma once
// Records of the features that are not offered yet; the page still receives their shapes.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalet::app {

struct UninstallPlan {
    std::string Tool, Source;
    bool CanAutoUninstall = false;
    std::vector<std::string> PathsToDelete, PreservedData, ProfileEdits;
    std::string ExternalCommand, ExternalNote;
};

// The remote terminal's status.
struct TermRelayStatusRecord {
    bool Connected = false;
    std::string Relay;
    std::string RelayID;
    std::string Error;
    std::int64_t RTTMs = 0;
    bool Leaving = false;
};

struct TermLaunchPrefs {
    std::string WorkingDir;
    bool SkipPermissions = false;
};

void to_json(nlohmann::json& j, const UninstallPlan& p);
void to_json(nlohmann::json& j, const TermRelayStatusRecord& s);
void to_json(nlohmann::json& j, const TermLaunchPrefs& p);

}  // namespace corvalet::app
