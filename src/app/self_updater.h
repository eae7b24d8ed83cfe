#pragma once
// Self-update: the settings screen's check, download and restart into the new version, and the
// launch-time check that asks whether to update now. Every network, file and signature step is
// the selfupdate package's; this feature decides when.
//
// How the new version gets installed depends on the system and on where the client runs from
// (UpdateRoute): on Windows the setup program takes over; on Linux the client's package (.deb) is
// installed with the system's package tool through pkexec, but only when the client runs from
// the installed package; a client run from anywhere else (a build in a source tree) only tells
// that a new version exists and where its package lies.
//
// Binds: CheckUpdate, DownloadAndApplyUpdate, PrefetchUpdate, ShouldAutoUpdateOnLaunch,
// QuitForUpdate, QuitForLaunchUpdate.
// Threads: bound methods on the call threads; the launch-time check on its own task, started by
// start() and cancelled by stop(); its dialogs are shown from that task.
// Locks: downloadMu, one download at a time, held for the whole download; nothing else is taken
// under it but the selfupdate package's files.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/background_task.h"
#include "app/binding_table.h"
#include "app/feature_context.h"
#include "app/update_records.h"
#include "selfupdate/check.h"
#include "selfupdate/deb_install.h"
#include "selfupdate/guard.h"
#include "selfupdate/records.h"

namespace corvalet::app {

// How this client takes an update.
enum class UpdateRoute {
    SetupProgram,    // Windows: the downloaded setup program replaces the installation
    LinuxPackage,    // Linux, run from the installed package: pkexec installs the downloaded .deb
    NotFromPackage,  // Linux, run from elsewhere: nothing is downloaded, the page says where to get it
};

class SelfUpdater {
public:
    explicit SelfUpdater(FeatureContext ctx) : ctx_(std::move(ctx)) {}
    ~SelfUpdater();

    // Settings and replaceable operations; empty means the production value. Set them before start().
    std::vector<std::string> Bases;               // empty: line 2, line 1, line 3 of the settings
    std::string Version;                          // the running version; empty: the build's version
    std::string PublicKey;                        // Base64; empty: the settings' key
    selfupdate::InstallerStarter StartInstaller;  // empty: a detached process
    std::function<void()> CloseWindow;            // empty: closes the window
    // Replaces the whole update dialog (task dialog and fall-back); returns the answer text.
    std::function<base::Result<std::string>(const std::string& current, const selfupdate::Latest& latest)> AskQuestion;
    // Replaces the error dialog.
    std::function<void(const std::string& title, const std::string& text)> ShowError;
    std::optional<std::chrono::milliseconds> LaunchCheckDelay;  // empty: 8 seconds
    // The kind of package this client reads and takes; empty: this system's (selfupdate::kHostPackage).
    std::optional<selfupdate::Package> Package;
    // Linux: the folder of the installed package's programs; empty: selfupdate::kPackageDir.
    std::filesystem::path PackageDir;
    // Linux: the running program's path; empty: this process's executable.
    std::filesystem::path ProgramPath;
    // Linux: how pkexec is run (runner and program); empty fields: the production ones.
    selfupdate::DebInstallOptions DebInstall;
    // Linux: starts the newly installed client (the path) once this process has ended; empty: a
    // detached waiter that starts it after this process's end.
    std::function<base::Status(const std::string& program)> Relaunch;

    void bind(BindingTable& table);
    // Schedules the launch-time check under the window's lifetime; stop() abandons it, whether it
    // waits or runs, without waiting for it.
    void start(const base::Context& lifetime);
    void stop();
    // Waits until the launch-time check has ended by itself.
    void join() { task_.join(); }
    // The launch-time check itself, on the calling thread.
    void checkUpdateOnLaunch(const base::Context& token);

    // Bound methods.
    UpdateInfo CheckUpdate();
    ApplyResult DownloadAndApplyUpdate();
    PrefetchResult PrefetchUpdate();
    bool ShouldAutoUpdateOnLaunch(const std::string& version) const;
    base::Status QuitForUpdate();
    base::Status QuitForLaunchUpdate(const std::string& version);

    // The running version (Version, or the build's).
    std::string currentVersion() const;
    // How an update is taken by this client as it runs now.
    UpdateRoute route() const;

private:
    std::vector<std::string> updateURLs() const;
    selfupdate::Checker updateChecker() const;
    std::filesystem::path updateDir() const;
    base::Result<selfupdate::CheckResult> checkForUpdate();
    ApplyResult downloadUpdate(const selfupdate::Latest& latest);
    std::optional<selfupdate::Pending> pendingUpdate();
    void closeWindow();
    bool shouldPromptUpdate(const base::Result<selfupdate::CheckResult>& check, const std::string& skipped) const;
    void applyUpdateFromPrompt(const selfupdate::Latest& latest);
    void tellNewVersionFromPrompt(const selfupdate::Latest& latest);
    base::Result<std::string> updateDialog(const selfupdate::Latest& latest);
    selfupdate::Package package() const;
    std::filesystem::path packageDir() const;
    base::Status startSetupProgram(const selfupdate::Pending& pending);
    // Installs the pending package through pkexec and starts the new client (Linux; defined in
    // the platform's file, like route()).
    base::Status installLinuxPackage(const selfupdate::Pending& pending);
    void errorDialog(const std::string& title, const std::string& text);

    FeatureContext ctx_;
    std::mutex downloadMu;          // one update download at a time
    std::function<void()> cancel_;  // abandons the launch-time check
    // The launch-time check's thread; declared after what the check uses.
    BackgroundTask task_;
};

}  // namespace corvalet::app
