// Self-update from the settings screen: check, download, and the restart into the new version.
// Every network, file and signature step is the selfupdate package's; this file decides when.

#include "app/self_updater.h"

#include <chrono>

#include "base/log.h"
#include "base/path_text.h"
#include "config/build_config.h"
#include "selfupdate/download.h"
#include "toolrun/launch.h"

namespace corvalet::app {

namespace {

using namespace std::chrono_literals;

// Answers the settings page's update calls and leads a new version from the check to the hand-over
// to an installer. DownloadAndApplyUpdate makes its own check, downloads the file and saves a
// pending record in the data directory. PrefetchUpdate and the two quit calls learn of a download
// only through that record, read by pendingUpdate, which drops records that no longer fit.
// QuitForUpdate therefore needs a successful download before it, and closes the window only after
// the hand-over worked.
constexpr auto kCheckDeadline = 20s;
constexpr auto kDownloadDeadline = 900s;

// The page's name of a route; empty for the setup program, whose records stay as they were.
std::string routeName(UpdateRoute route) {
    switch (route) {
        case UpdateRoute::LinuxPackage:
            return "package";
        case UpdateRoute::NotFromPackage:
            return "manual";
        case UpdateRoute::SetupProgram:
            break;
    }
    // An empty name makes to_json leave out the install key.
    return {};
}

// Changes A to Z only, whatever the locale; the bytes of non-ASCII UTF-8 characters in a path pass
// through unchanged.
std::string asciiLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string notFromPackageMessage(const std::string& version, const std::string& url) {
    return "这个客户端不是从安装包运行的，不能自动更新。新版本 " + version + " 的安装包：" + url;
}

}  // namespace

// "available" is written in every case and empty texts are left out: no update gives
// {"available":false}, and a failed check adds only "error".
void to_json(nlohmann::json& j, const UpdateInfo& v) {
    j = nlohmann::json{{"available", v.Available}};
    if (!v.Version.empty()) j["version"] = v.Version;
    if (!v.Changelog.empty()) j["changelog"] = v.Changelog;
    if (!v.Error.empty()) j["error"] = v.Error;
    if (!v.Install.empty()) j["install"] = v.Install;
    if (!v.DownloadURL.empty()) j["download_url"] = v.DownloadURL;
}

void to_json(nlohmann::json& j, const ApplyResult& v) {
    j = nlohmann::json{{"success", v.Success}};
    if (!v.Version.empty()) j["version"] = v.Version;
    if (!v.Message.empty()) j["message"] = v.Message;
}

void to_json(nlohmann::json& j, const PrefetchResult& v) {
    j = nlohmann::json{{"ready", v.Ready}};
    if (!v.Version.empty()) j["version"] = v.Version;
}

std::vector<std::string> SelfUpdater::updateURLs() const {
    if (!Bases.empty()) return Bases;
    // The same hosts as the lines, in the update order: API host 1, the primary site, API host 2.
    const auto& l = ctx_.settings.lineURLs;
    // The reordering holds for exactly three lines: A, B, C becomes B, A, C. A list of another
    // length is used as it stands, which also keeps the indexes below in range.
    if (l.size() != 3) return l;
    return {l[1], l[0], l[2]};
}

std::string SelfUpdater::currentVersion() const { return Version.empty() ? std::string(config::kVersion) : Version; }

selfupdate::Package SelfUpdater::package() const { return Package.value_or(selfupdate::kHostPackage); }

std::filesystem::path SelfUpdater::packageDir() const {
    return PackageDir.empty() ? std::filesystem::path(selfupdate::kPackageDir) : PackageDir;
}

// Built anew for each check, with this object's own fields taking precedence over the settings.
// The client's 10 s timeout is half of the 20 s the callers allow, so one stalled request cannot
// use up the whole check.
selfupdate::Checker SelfUpdater::updateChecker() const {
    return selfupdate::Checker{
        .bases = updateURLs(),
        .currentVersion = currentVersion(),
        .client = platform::makeHttpClient({.timeout = 10s, .extraCAFiles = ctx_.settings.extraCAFiles}),
        .publicKey = PublicKey.empty() ? ctx_.settings.updatePublicKey : PublicKey,
        .package = package(),
    };
}

std::filesystem::path SelfUpdater::updateDir() const { return ctx_.settings.dataDir / "updates"; }

// The deadline hangs on the window's lifetime, so closing the window also ends a check that is
// still running.
base::Result<selfupdate::CheckResult> SelfUpdater::checkForUpdate() {
    return updateChecker().Check(base::Context::withTimeout(ctx_.window->lifetime(), kCheckDeadline));
}

UpdateInfo SelfUpdater::CheckUpdate() {
    auto check = checkForUpdate();
    if (!check) return UpdateInfo{.Error = check.error().text()};
    // No newer version is a normal answer without an error text. Both tests are needed, because
    // latest is dereferenced below.
    if (!check->newer || !check->latest) return UpdateInfo{};
    const UpdateRoute how = route();
    return UpdateInfo{.Available = true,
                      .Version = check->latest->Version,
                      .Changelog = check->latest->Notes,
                      .Install = routeName(how),
                      .DownloadURL = how == UpdateRoute::NotFromPackage ? check->latest->URL : std::string()};
}

// Checks again instead of relying on an earlier CheckUpdate, so the download is of the version
// that is current at the time of the call.
ApplyResult SelfUpdater::DownloadAndApplyUpdate() {
    auto check = checkForUpdate();
    if (!check) return ApplyResult{.Message = check.error().text()};
    if (!check->newer || !check->latest) return ApplyResult{.Message = "没有可用的更新"};
    // A client that did not come from the package could not install it: nothing to download.
    if (route() == UpdateRoute::NotFromPackage)
        return ApplyResult{.Message = notFromPackageMessage(check->latest->Version, check->latest->URL)};
    // The new version is not installed here: the page offers the restart (QuitForUpdate).
    return downloadUpdate(*check->latest);
}

// Shared by the settings call and the launch-time prompt, which run on different threads. The lock
// makes the second caller wait until the first has also saved its record.
ApplyResult SelfUpdater::downloadUpdate(const selfupdate::Latest& latest) {
    std::lock_guard lock(downloadMu);
    // Created after the lock is taken, so time spent waiting for another download does not count
    // against the 15 minutes.
    base::Context token = base::Context::withTimeout(ctx_.window->lifetime(), kDownloadDeadline);
    // No limit of its own: the deadline above bounds the whole download.
    auto client = platform::makeHttpClient({.timeout = 0ms, .extraCAFiles = ctx_.settings.extraCAFiles});
    auto path =
        selfupdate::Download(token, latest, updateDir(), updateURLs(), {.client = client, .package = package()});
    if (!path) return ApplyResult{.Message = path.error().text()};
    // Written only once the file is complete. A failed save fails the whole call, because the
    // restart finds the file through this record alone.
    if (auto saved =
            selfupdate::SavePending(ctx_.settings.dataDir, latest.Version, base::pathToUtf8(*path), latest.SHA256);
        !saved)
        return ApplyResult{.Message = "保存更新信息失败：" + saved.error().text()};
    return ApplyResult{.Success = true, .Version = latest.Version};
}

// Not a plain read: a record that cannot be used is cleared on the way, and the caller then sees
// the same nullopt as when there was none.
std::optional<selfupdate::Pending> SelfUpdater::pendingUpdate() {
    auto pending = selfupdate::LoadPending(ctx_.settings.dataDir);
    if (!pending) return std::nullopt;
    // Newer asks whether the second version is above the first. After an update to 1.4.0 the
    // restarted client compares 1.4.0 with 1.4.0, gets false and clears the finished record.
    if (!selfupdate::Newer(currentVersion(), pending->Version)) {
        // Installed already, or older than what runs.
        selfupdate::ClearPending(ctx_.settings.dataDir);
        return std::nullopt;
    }
    // A file of the other kind (a setup program left by a client that read the Windows manifest)
    // is never handed to this system's installer.
    if (!asciiLower(pending->Path).ends_with(selfupdate::packageSuffix(package()))) {
        selfupdate::ClearPending(ctx_.settings.dataDir);
        return std::nullopt;
    }
    return pending;
}

// Starts no download; it reports whether an earlier one is waiting to be installed.
PrefetchResult SelfUpdater::PrefetchUpdate() {
    auto pending = pendingUpdate();
    if (!pending) return PrefetchResult{};
    return PrefetchResult{.Ready = true, .Version = pending->Version};
}

// The answer is no for every version; the launch-time question is asked by checkUpdateOnLaunch
// instead.
bool SelfUpdater::ShouldAutoUpdateOnLaunch(const std::string&) const { return false; }

void SelfUpdater::closeWindow() {
    if (CloseWindow) {
        CloseWindow();
        return;
    }
    if (auto win = ctx_.window->get()) win->window->close();
}

base::Status SelfUpdater::startSetupProgram(const selfupdate::Pending& pending) {
    selfupdate::InstallerStarter starter = StartInstaller;
    // Detached, because the setup program has to go on running after this client has closed its
    // window.
    if (!starter)
        starter = [](const std::string& program, const std::vector<std::string>& args) {
            return toolrun::StartDetached(program, args);
        };
    return selfupdate::StartInstaller(pending, starter);
}

base::Status SelfUpdater::QuitForUpdate() {
    auto pending = pendingUpdate();
    if (!pending) return base::fail(selfupdate::kNoPendingUpdate);
    base::Status handedOver;
    switch (route()) {
        case UpdateRoute::SetupProgram:
            handedOver = startSetupProgram(*pending);
            break;
        case UpdateRoute::LinuxPackage:
            handedOver = installLinuxPackage(*pending);
            break;
        case UpdateRoute::NotFromPackage:
            // Returns before closeWindow, so the client stays open, and the record is kept.
            return base::fail("这个客户端不是从安装包运行的，不能自动安装更新。已下载的安装包：" + pending->Path);
    }
    if (!handedOver) {
        // Only a file reported as tampered with loses its record. After other failures it stays,
        // so the restart can be tried again without a new download.
        if (handedOver.error().is(selfupdate::kInstallerTamperedKind)) selfupdate::ClearPending(ctx_.settings.dataDir);
        return handedOver;
    }
    closeWindow();
    return {};
}

// Guards against installing a version other than the one named: a request for 1.4.0 fails when the
// record holds 1.5.0.
base::Status SelfUpdater::QuitForLaunchUpdate(const std::string& version) {
    auto pending = pendingUpdate();
    if (!pending || pending->Version != version) return base::fail("没有这个版本的已下载更新");
    return QuitForUpdate();
}

// The handlers capture this, so the object has to outlive their use by the table.
void SelfUpdater::bind(BindingTable& table) {
    table.add("CheckUpdate", [this] { return CheckUpdate(); });
    table.add("DownloadAndApplyUpdate", [this] { return DownloadAndApplyUpdate(); });
    table.add("PrefetchUpdate", [this] { return PrefetchUpdate(); });
    table.add("ShouldAutoUpdateOnLaunch", [this](std::string version) { return ShouldAutoUpdateOnLaunch(version); });
    table.add("QuitForUpdate", [this] { return QuitForUpdate(); });
    table.add("QuitForLaunchUpdate", [this](std::string version) { return QuitForLaunchUpdate(version); });
}

}  // namespace corvalet::app
