#pragma once
// Fetching an install script: a capped, checked download that must look like a PowerShell
// script, not a portal's notice page.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/http_client.h"

namespace corvalet::toolinstall {

inline constexpr const char* kInstallerUserAgent = "Corvalet-Official-Installer/1";

// A client that follows no redirect by itself, and the rule that decides each redirect of a
// fetch: given the next URL and the number of requests made so far, an error refuses it.
struct ScriptClient {
    std::shared_ptr<platform::HttpClient> http;
    std::function<base::Status(const std::string& next, int requests)> redirect;
};

base::Result<std::string> fetchScript(const base::Context& token, const ScriptClient& client, const std::string& url);

// Refuses HTML and anything without a PowerShell parameter block near its start.
base::Status validateScript(std::string_view bytes, std::string_view contentType);

// The host part of a URL, or the whole text when it has none.
std::string sourceHost(const std::string& url);

}  // namespace corvalet::toolinstall
