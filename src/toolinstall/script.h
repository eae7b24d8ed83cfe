#pragma once
// Fetching an install script: a capped, checked download that must look like a script of the
// kind the system runs (PowerShell on Windows, a bash or sh script elsewhere), not a portal's
// notice page.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/http_client.h"

namespace corvalet::toolinstall {

inline constexpr const char* kInstallerUserAgent = "Corvalet-Official-Installer/1";

// The language of the vendors' install scripts on a system: PowerShell on Windows, a shell
// script run with bash on Linux.
enum class ScriptKind { PowerShell, Shell };

// A client that follows no redirect by itself, and the rule that decides each redirect of a
// fetch: given the next URL and the number of requests made so far, an error refuses it.
struct ScriptClient {
    std::shared_ptr<platform::HttpClient> http;
    std::function<base::Status(const std::string& next, int requests)> redirect;
};

base::Result<std::string> fetchScript(const base::Context& token, const ScriptClient& client, const std::string& url,
                                      ScriptKind kind = ScriptKind::PowerShell);

// Refuses HTML, and for PowerShell anything without a parameter block near its start; for a
// shell script anything whose first line is not a "#!" line naming bash or sh.
base::Status validateScript(std::string_view bytes, std::string_view contentType,
                            ScriptKind kind = ScriptKind::PowerShell);

// The host part of a URL, or the whole text when it has none.
std::string sourceHost(const std::string& url);

}  // namespace corvalet::toolinstall
