#pragma once
// The version side of the tools screen: installed versions read once per executable (until the
// file changes), latest versions asked of the vendors at most every 10 minutes (30 seconds after
// a failure), and the comparison of the two.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "toolrun/env.h"
#include "toolrun/records.h"

namespace corvalet::toolupdate {

class Manager {
public:
    using Clock = std::chrono::system_clock;

    std::function<toolrun::Env()> Env;  // empty: an empty environment
    std::function<base::Result<std::string>(const base::Context&, const std::string& tool, const std::string& exe)>
        ReadVersion;
    std::function<base::Result<std::string>(const base::Context&, const std::string& tool)> Latest;
    std::function<Clock::time_point()> Now;
    std::chrono::steady_clock::duration CheckLimit = std::chrono::seconds(18);

    // Detected tools with what is known of their versions; never touches the network.
    std::vector<toolrun::ToolState> States(const base::Context& token);
    // Asks for the latest versions where the cache is stale (or always with force), then States.
    std::vector<toolrun::ToolState> Check(const base::Context& token, bool force);
    void Invalidate(const std::string& tool);
    // Stops a running check; every later check stays offline.
    void Close();

private:
    struct VersionCache {
        std::string path;
        std::uintmax_t size = 0;
        std::filesystem::file_time_type mod{};
        std::string version;
    };
    struct Release {
        std::string version;
        std::string error;
        Clock::time_point at{};
    };

    Clock::time_point now() const { return Now ? Now() : Clock::now(); }
    void enrich(const base::Context& token, toolrun::ToolState& s);

    std::mutex mu;       // guards versions, releases, cancel, closed
    std::mutex checkMu;  // one Check at a time
    std::optional<std::map<std::string, VersionCache>> versions;
    std::optional<std::map<std::string, Release>> releases;
    std::function<void()> cancel;
    bool closed = false;
};

}  // namespace corvalet::toolupdate
