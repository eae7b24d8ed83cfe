#pragma once
// The application object: the one object bound to the page. It builds the long-lived parts in a
// fixed order, starts and stops the background work with the window, and answers the page's
// calls through the binding table. Each concern lives in its own app_*.cpp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/background_task.h"
#include "app/binding_table.h"
#include "app/notice_center.h"
#include "app/routing_records.h"
#include "app/update_records.h"
#include "app/wide_mode.h"
#include "appcore/key_ref.h"
#include "appcore/line.h"
#include "appcore/records.h"
#include "base/context.h"
#include "base/error.h"
#include "consolelaunch/bridge.h"
#include "diagnosis/facts.h"
#include "linewatch/health.h"
#include "linewatch/monitor.h"
#include "linewatch/selector.h"
#include "platform/shell_window.h"
#include "platform/single_instance.h"
#include "selfupdate/check.h"
#include "selfupdate/guard.h"
#include "selfupdate/records.h"
#include "toolinstall/manager.h"
#include "toolinstall/native.h"
#include "toolupdate/manager.h"
#include "toolrun/env.h"
#include "toolrun/launch.h"
#include "toolrun/process_list.h"
#include "toolrun/records.h"

namespace corvalet::appcore {
class Core;
class Store;
}  // namespace corvalet::appcore
namespace corvalet::toolcfg {
class Manager;
}
namespace corvalet::account {
class Service;
class AccountMethods;
}  // namespace corvalet::account

namespace corvalet::app {

// Values of the build that a test host may point elsewhere.
struct AppSettings {
    std::vector<std::string> lineURLs;  // the three base URLs, in line order
    std::string updatePublicKey;        // Base64 Ed25519
    std::vector<std::string> extraCAFiles;
    std::filesystem::path dataDir;      // the data folder (the programs find it: platform::appDataDir)
};

// The settings of this build. The data folder is left to the caller, because finding it can fail.
AppSettings defaultSettings();

// The window's lifetime token together with the window it belongs to.
struct WindowContext {
    base::Context lifetime;
    std::shared_ptr<platform::ShellWindow> window;
};

class App {
public:
    // Builds the parts in order in the settings' data folder; never fails: a part that cannot be
    // made leaves its error for the calls that need it.
    static std::unique_ptr<App> NewApp(AppSettings settings);
    ~App();

    // The shell's hooks.
    void startup(const base::Context& lifetime, std::shared_ptr<platform::ShellWindow> window);
    void shutdown(const base::Context& lifetime);
    void onSecondInstance(const platform::SecondInstance& second);

    // Registers every bound method on the table.
    void bind(BindingTable& table);

    const std::filesystem::path& dataDirectory() const { return dataDir; }

    // Bound methods of the application shell.
    std::string GetVersion() const;
    std::string GetPlatform() const;
    std::string GetServerURL() const;
    base::Status OpenURL(const std::string& url);
    void Quit();
    void EnterWideMode();
    void ExitWideMode();
    base::Result<std::string> PickWorkingDir(const std::string& tool);
    base::Status LaunchTool(const std::string& tool);

    // The Core, or the error that stopped it from being made.
    base::Result<std::shared_ptr<appcore::Core>> requireCore() const;

    // Bound methods of line routing (app_routing.cpp).
    EndpointStatus GetActiveEndpoint();
    EndpointSettings GetEndpointSettings();
    base::Result<EndpointStatus> SetEndpointPreference(const std::string& url);
    EndpointStatus ReprobeEndpoints();
    base::Result<appcore::LineSwitch> UndoLineSwitch();
    linehealth::Health GetLineHealth(const std::string& window);
    void LineHealthViewed();

    // Bound methods of tool discovery (app_tools.cpp) and of installs and versions
    // (app_tool_updates.cpp).
    std::vector<toolrun::ToolState> GetToolStates();
    std::vector<toolrun::ToolState> CheckToolUpdates(bool force);
    base::Status InstallTool(const std::string& tool, const std::string& version);
    base::Status CancelToolInstall(const std::string& tool);
    toolinstall::Progress GetToolInstallProgress();
    base::Result<std::vector<toolrun::CliProcessInfo>> DetectRunningCliProcesses(const std::string& tool);

    // Launch preparation (app_launch_profile.cpp): the tool's profile with the key to use, and
    // the terminal bridge's answer for corvalet-term.
    base::Result<appcore::LaunchProfile> prepareLaunchProfile(const base::Context& token, const std::string& tool);
    base::Result<consolelaunch::Config> prepareConsole(const base::Context& token, const std::string& tool);

    // Where the tools are looked for: toolEnvFn when set, else this process's environment with
    // the platform's PATH search. The installer and the version checks take it as a function.
    toolrun::Env toolEnvironment() const;

    // Replaceable parts of tool discovery; empty means the production behaviour. Set them before
    // the first call.
    std::function<toolrun::Env()> toolEnvFn;
    toolrun::Lister toolListFn;  // the process list; empty: toolrun::ListProcesses
    // Replaceable parts of installs and version checks, set before the first call. installRun
    // replaces the official installer (empty: the vendors' installers); the others replace the
    // vendors' latest-version endpoints and the system name the installer assumes.
    std::function<toolinstall::InstallOutcome(const base::Context&, const std::string& tool, const std::string& version,
                                              const toolinstall::ProgressFn&)>
        installRun;
    std::function<base::Result<std::string>(const base::Context&, const std::string& tool)> latestFn;
    std::optional<toolinstall::SourceMap> latestSources;  // the vendors' endpoints; empty: built-in

    // Replaceable parts of the console launch; empty means the production behaviour.
    std::function<base::Status(const toolrun::Spec&)> launchStart;  // empty: a new console
    std::function<std::string()> wrapperLookup;  // empty: corvalet-term beside this program

    // Replaceable parts of line routing; empty means the production behaviour. Set them before
    // startup.
    // Receives the routing events instead of the window.
    std::function<void(std::string_view event, const nlohmann::json& payload)> routeEmit;
    // The pause of the routing loop between passes, given the pause wanted (30 or 120 seconds);
    // returns true when the token ended. Empty: a wait on the token.
    std::function<bool(const base::Context& token, linewatch::Duration pause)> routeWait;
    // Probe data at least this old make a periodic pass probe again; zero means 30 seconds.
    linewatch::Duration routeMaxAge{};

    // The notification and announcement side; its replaceable clock and loop pause are set here
    // before startup.
    NoticeCenter& noticeCenter() { return *notices; }

    // Bound methods of self-update (app_update.cpp).
    UpdateInfo CheckUpdate();
    ApplyResult DownloadAndApplyUpdate();
    PrefetchResult PrefetchUpdate();
    bool ShouldAutoUpdateOnLaunch(const std::string& version) const;
    base::Status QuitForUpdate();
    base::Status QuitForLaunchUpdate(const std::string& version);

    // Self-update settings and replaceable operations; empty means the production value. Set them
    // before startup.
    std::vector<std::string> updateBases;  // empty: line 2, line 1, line 3 of the settings
    std::string curVersion;                // empty: the build's version
    std::string updatePubKey;              // Base64; empty: the settings' key
    selfupdate::InstallerStarter startInstaller;  // empty: a detached process
    std::function<void()> quit;                   // empty: the window's quit
    // Replaces the whole update dialog (task dialog and fall-back); returns the answer text.
    std::function<base::Result<std::string>(const std::string& current, const selfupdate::Latest& latest)> askQuestion;
    // Replaces the error dialog.
    std::function<void(const std::string& title, const std::string& text)> showError;
    std::optional<std::chrono::milliseconds> launchCheckDelay;  // empty: 8 seconds

private:
    explicit App(AppSettings settings);
    void initCore();
    // Removes the temporary files that writes cut off by an earlier run left in the folders.
    static void removeLeftoverTemps(const std::vector<std::filesystem::path>& folders, bool recursive);
    void makeCore(std::shared_ptr<appcore::Store> store, std::unique_ptr<toolcfg::Manager> takeover);
    // The remembered working folder of a tool when it still exists; empty without a Core.
    std::string toolWorkingDir(const std::string& tool) const;
    // The built-in lines: the settings' base URLs with their names, in line order.
    std::vector<appcore::Line> lines() const;
    // The account service's cached keys as the Core sees them.
    std::vector<appcore::KeyRef> knownKeys() const;
    // Passes an event to the page; dropped before the window has started.
    void emit(std::string_view event, const nlohmann::json& payload);
    std::optional<WindowContext> window() const;

    void bindShell(BindingTable& table);
    void bindCompat(BindingTable& table);
    void bindConsole(BindingTable& table);
    void bindAccount(BindingTable& table);
    void bindTools(BindingTable& table);
    void bindToolUpdates(BindingTable& table);
    // The diagnosis screen (app_diagnosis.cpp): what the client knows, handed to the diagnosis.
    void bindDiagnosis(BindingTable& table);
    diagnosis::Snapshot diagnosisSnapshot(const std::string& folder);
    // The install manager and the version manager, made on first use.
    toolinstall::Manager& toolInstaller();
    toolupdate::Manager& toolVersionManager();
    base::Result<std::optional<toolinstall::ProxyTicket>> installTicket(const base::Context& token, const std::string& tool);
    base::Result<std::string> siteToolVersion(const base::Context& token, const std::string& tool);
    base::Context windowToken() const;
    void closeToolVersions();
    void cancelToolInstalls();
    void initAccount();
    void startAccount();
    void initNotices();
    void startNotices(const base::Context& lifetime);
    void bindNotices(BindingTable& table);
    void startBridge();
    void closeBridge();

    // Line routing (app_routing.cpp).
    struct RoutePass {
        EndpointStatus status;
        base::Status outcome;  // the pass's error, if any
    };
    void bindRouting(BindingTable& table);
    std::unique_ptr<linewatch::Monitor> makeMonitor() const;
    void startRoutes(const base::Context& lifetime);
    linewatch::Instant routeNow() const;
    void emitRoute(std::string_view event, const nlohmann::json& payload);
    void warnRouteLocked(std::string_view key, const std::string& text);
    RoutePass refreshRoutesContextLocked(const base::Context& token, bool fullProbe, bool forced);
    RoutePass refreshRoutesLocked(bool fullProbe, bool forced);
    RoutePass refreshRoutes(bool fullProbe, bool forced);
    void runRoutes(const base::Context& token);
    friend struct RoutingTestAccess;

    // Self-update (app_update.cpp, app_update_prompt.cpp).
    void bindUpdate(BindingTable& table);
    std::vector<std::string> updateURLs() const;
    std::string currentVersion() const;
    selfupdate::Checker updateChecker() const;
    std::filesystem::path updateDir() const;
    base::Context updateParent() const;
    base::Result<selfupdate::CheckResult> checkForUpdate();
    ApplyResult downloadUpdate(const selfupdate::Latest& latest);
    std::optional<selfupdate::Pending> pendingUpdate();
    void quitApp();
    void scheduleLaunchUpdateCheck(const base::Context& token);
    void checkUpdateOnLaunch(const base::Context& token);
    bool shouldPromptUpdate(const base::Result<selfupdate::CheckResult>& check, const std::string& skipped) const;
    void applyUpdateFromPrompt(const selfupdate::Latest& latest);
    base::Result<std::string> updateDialog(const selfupdate::Latest& latest);
    void errorDialog(const std::string& title, const std::string& text);
    friend struct UpdateTestAccess;

    AppSettings settings;

    mutable std::mutex ctxMu;  // guards ctx: written once by startup, read by any thread
    std::optional<WindowContext> ctx;

    std::filesystem::path dataDir;
    std::shared_ptr<account::Service> acctService;   // the session and key service
    std::unique_ptr<account::AccountMethods> acct;   // the page's account methods over it
    std::shared_ptr<appcore::Core> core;
    std::optional<base::Error> coreErr;

    std::unique_ptr<linewatch::Monitor> mon;  // made before the Core, so it exists without one
    // Routing state. routeMu serialises passes and line commands; it is taken before the Core's
    // lock and the monitor's locks.
    std::mutex routeMu;
    linewatch::Selector router;
    std::optional<linehealth::SwitchRecord> lastLineSwitch;  // memory only
    std::map<std::string, linewatch::Instant, std::less<>> routeWarnings;  // key -> last event sent
    std::string routingMessage;     // empty when all is well
    std::uint64_t routeSequence = 0;  // Sequence of the last judged snapshot

    std::function<void()> stop;        // cancels the routing loop
    // The routing loop's thread. Declared after everything the loop uses, so that destroying the
    // App ends the loop before those parts go.
    BackgroundTask routeTask;
    std::function<void()> noticeStop;  // cancels the notification poll
    std::unique_ptr<NoticeCenter> notices;
    // The notification poll's thread; declared after what the poll uses, as routeTask is.
    BackgroundTask noticeTask;

    WideState wide;

    std::mutex downloadMu;  // one update download at a time
    std::function<void()> updateStop;  // abandons the launch-time update check
    // The launch-time update check's thread; declared after what the check uses.
    BackgroundTask launchCheckTask;
    std::mutex installMu;  // guards installer
    std::unique_ptr<toolinstall::Manager> installer;
    std::mutex versionMu;  // guards versionMgr and versionNative
    std::unique_ptr<toolupdate::Manager> versionMgr;
    std::unique_ptr<toolinstall::Native> versionNative;

    std::mutex bridgeMu;  // guards cliBridge: set by startup, taken by shutdown
    std::unique_ptr<consolelaunch::Bridge> cliBridge;
};

}  // namespace corvalet::app
