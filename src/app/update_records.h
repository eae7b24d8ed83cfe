#pragma once
// What the self-update methods send to the page.

#include <string>

#include <nlohmann/json.hpp>

namespace corvalet::app {

struct UpdateInfo {
    bool Available = false;
    std::string Version;    // left out when empty
    std::string Changelog;  // left out when empty
    std::string Error;      // left out when empty
};

struct ApplyResult {
    bool Success = false;
    std::string Version;  // left out when empty
    std::string Message;  // left out when empty
};

struct PrefetchResult {
    bool Ready = false;
    std::string Version;  // left out when empty
};

void to_json(nlohmann::json& j, const UpdateInfo& v);
void to_json(nlohmann::json& j, const ApplyResult& v);
void to_json(nlohmann::json& j, const PrefetchResult& v);

}  // namespace corvalet::app
