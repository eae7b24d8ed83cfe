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
    // How this client takes the update: "package" (Linux, pkexec installs the .deb) or "manual"
    // (Linux, not run from the package: only where to get it); left out for the setup program.
    std::string Install;
    std::string DownloadURL;  // "manual" only: the verified package's address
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
