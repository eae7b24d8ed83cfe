#pragma once
// Launching a tool: from the window in a new console, and from any terminal through corvalet-term,
// which reaches this client over the terminal bridge. Both get the tool ready the same way: the
// profile with its key (chosen automatically when the tool has none), in the tool's remembered
// working folder.
//
// Binds: LaunchTool, GetToolWorkingDir, PickWorkingDir.
// Threads: bound methods on the call threads; the bridge's answers (a tool's configuration, the
// status for `corvalet doctor`) on the bridge's own threads, started by start() and closed by stop().
// Locks: bridgeMu, a leaf held only to set or take the bridge; the Core's and the account
// service's locks inside each preparation, never with bridgeMu held.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/binding_table.h"
#include "app/feature_context.h"
#include "appcore/records.h"
#include "consolelaunch/bridge.h"
#include "toolrun/env.h"
#include "toolrun/launch.h"

namespace corvalet::account {
class Service;
}

namespace corvalet::app {

class ConsoleLauncher {
public:
    ConsoleLauncher(FeatureContext ctx, std::shared_ptr<account::Service> svc);
    ~ConsoleLauncher();

    // Replaceable parts; empty means the production behaviour.
    std::function<base::Status(const toolrun::ToolLaunch&)> StartConsole;  // empty: a new console
    std::function<std::string()> WrapperLookup;                            // empty: corvalet-term beside this program
    // Where the tools are looked for; empty: this process's environment with the PATH search.
    std::function<toolrun::Env()> ToolEnv;
    // The bridge's answer to `corvalet doctor`: the line and the account, with no secret in it.
    // Empty: the bridge does not serve it.
    std::function<std::string()> ClientStatus;

    void bind(BindingTable& table);
    // Opens the terminal bridge for corvalet-term; stop() closes it, cancels the prepare calls
    // still running and waits for them to end.
    void start();
    void stop();

    // Bound methods.
    base::Status LaunchTool(const std::string& tool);
    std::string GetToolWorkingDir(const std::string& tool) const;
    base::Result<std::string> PickWorkingDir(const std::string& tool);

    // The tool's profile with the key to use, and the terminal bridge's answer for corvalet-term.
    base::Result<appcore::LaunchProfile> prepareLaunchProfile(const base::Context& token, const std::string& tool);
    base::Result<consolelaunch::Config> prepareConsole(const base::Context& token, const std::string& tool);

private:
    toolrun::Env toolEnvironment() const;

    FeatureContext ctx_;
    std::shared_ptr<account::Service> svc_;

    std::mutex bridgeMu;  // guards cliBridge: set by start, taken by stop
    std::unique_ptr<consolelaunch::Bridge> cliBridge;
};

}  // namespace corvalet::app
