#pragma once
// The tools as the page sees them: where each is installed and which of its processes run, their
// installs and updates, and the version checks.
//
// Binds: GetToolStates, CheckToolUpdates, InstallTool, CancelToolInstall, GetToolInstallProgress,
// DetectRunningCliProcesses.
// Threads: bound methods on the call threads; an install runs on the calling thread while the
// install manager's progress reaches the page from it. No task of its own.
// Locks: installMu and versionMu are held only to make or reach their manager; the managers' own
// locks are taken without them, except that closing the version checks at shut-down takes the
// version manager's lock under versionMu.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/binding_table.h"
#include "app/feature_context.h"
#include "toolinstall/manager.h"
#include "toolinstall/native.h"
#include "toolrun/env.h"
#include "toolrun/process_list.h"
#include "toolrun/records.h"
#include "toolupdate/manager.h"

namespace corvalet::account {
class Service;
}

namespace corvalet::app {

class ToolShelf {
public:
    ToolShelf(FeatureContext ctx, std::shared_ptr<account::Service> svc);
    ~ToolShelf();

    // Replaceable parts; empty means the production behaviour. Set them before the first call.
    // Where the tools are looked for; empty: this process's environment with the PATH search.
    std::function<toolrun::Env()> Env;
    toolrun::Lister ListProcesses;  // the process list; empty: toolrun::ListProcesses
    // Replaces the official installer (empty: the vendors' installers).
    std::function<toolinstall::InstallOutcome(const base::Context&, const std::string& tool, const std::string& version,
                                              const toolinstall::ProgressFn&)>
        InstallRun;
    // Replaces the latest-version lookup; empty: the vendors' endpoints, then the site.
    std::function<base::Result<std::string>(const base::Context&, const std::string& tool)> Latest;
    std::optional<toolinstall::SourceMap> LatestSources;  // the vendors' endpoints; empty: built-in
    // Where the installer fetches the install scripts, and the download mirror's base; empty:
    // the built-in ones.
    std::optional<toolinstall::SourceMap> InstallSources;
    std::string MirrorBase;

    void bind(BindingTable& table);

    // The environment the tools are looked for in (Env, or the production one).
    toolrun::Env toolEnvironment() const;

    // Bound methods.
    std::vector<toolrun::ToolState> GetToolStates();
    std::vector<toolrun::ToolState> CheckToolUpdates(bool force);
    base::Status InstallTool(const std::string& tool, const std::string& version);
    base::Status CancelToolInstall(const std::string& tool);
    toolinstall::Progress GetToolInstallProgress();
    base::Result<std::vector<toolrun::CliProcessInfo>> DetectRunningCliProcesses(const std::string& tool);

    // At shut-down, without waiting: the version checks end, running installs are cancelled.
    void closeVersionChecks();
    void cancelInstalls();

private:
    // The install manager and the version manager, made on first use.
    toolinstall::Manager& toolInstaller();
    toolupdate::Manager& toolVersionManager();
    base::Result<std::optional<toolinstall::ProxyTicket>> installTicket(const base::Context& token,
                                                                        const std::string& tool);
    base::Result<std::string> siteToolVersion(const base::Context& token, const std::string& tool);

    FeatureContext ctx_;
    std::shared_ptr<account::Service> svc_;

    std::mutex installMu;  // guards installer
    std::unique_ptr<toolinstall::Manager> installer;
    std::mutex versionMu;  // guards versionMgr and versionNative
    std::unique_ptr<toolupdate::Manager> versionMgr;
    std::unique_ptr<toolinstall::Native> versionNative;
};

}  // namespace corvalet::app
