// Tool discovery, installs, updates and version checks, as the page sees them.

#include "app/tool_shelf.h"

#include "account/service.h"
#include "account/site_error.h"
#include "base/log.h"
#include "base/path_text.h"
#include "toolinstall/manager.h"
#include "toolinstall/native.h"
#include "toolinstall/userpath.h"
#include "toolrun/detect.h"
#include "toolrun/running.h"
#include "toolrun/tool.h"

namespace corvalet::app {

namespace {

// The template of the installer's and the version checks' HTTP clients: the build's extra trusted
// authorities count there as for every other client of the program; without them, the default.
std::optional<platform::HttpClientOptions> toolClientTemplate(const std::vector<std::string>& extraCAFiles) {
    // With no extra files nullopt goes back, so the five-second timeout is set here only together
    // with the extra authorities.
    if (extraCAFiles.empty()) return std::nullopt;
    return platform::HttpClientOptions{.timeout = std::chrono::seconds(5), .extraCAFiles = extraCAFiles};
}

}  // namespace

ToolShelf::ToolShelf(FeatureContext ctx, std::shared_ptr<account::Service> svc)
    : ctx_(std::move(ctx)), svc_(std::move(svc)) {}

ToolShelf::~ToolShelf() = default;

toolrun::Env ToolShelf::toolEnvironment() const {
    // Asked anew on each call: the managers get a lambda that calls this method, not an
    // environment stored when they were made.
    if (Env) return Env();
    return toolrun::RealEnv(toolrun::LookPath);
}

base::Result<std::vector<toolrun::CliProcessInfo>> ToolShelf::DetectRunningCliProcesses(const std::string& tool) {
    // An undetected tool has no path, so nothing of it is listed.
    std::string path = toolrun::Detect(tool, toolEnvironment()).value_or("");
    toolrun::Lister lister = ListProcesses ? ListProcesses : toolrun::Lister(toolrun::ListProcesses);
    return toolrun::RunningAt(tool, path, lister, toolrun::currentProcessId());
}

toolinstall::Manager& ToolShelf::toolInstaller() {
    // The lock spans both the test and the creation, so two simultaneous first calls end up with
    // one manager. Nothing in this class resets installer, so the returned reference stays usable
    // after the lock is released, for as long as the shelf lives.
    std::lock_guard lock(installMu);
    if (installer) return *installer;
    // The pointer is set before Run and Emit are filled in. That works because installMu is held
    // until the return: neither another caller nor cancelInstalls can reach a half-wired manager.
    installer = std::make_unique<toolinstall::Manager>();
    // A replacement takes over the whole run, so the ticket, the PATH change, the script sources
    // and the mirror base below play no part when InstallRun is set.
    if (InstallRun) {
        installer->Run = InstallRun;
    } else {
        // Shared because the Run lambda captures it: the installer lives as long as the function
        // that uses it, without a member of its own.
        auto native = std::make_shared<toolinstall::Native>();
        native->Root = base::pathToUtf8(ctx_.settings.dataDir / "tool-install");
        native->Client = toolClientTemplate(ctx_.settings.extraCAFiles);
        native->Env = [this] { return toolEnvironment(); };
        native->Ticket = [this](const base::Context& token, const std::string& tool) {
            return installTicket(token, tool);
        };
        native->AddToPath = toolinstall::AddToUserPath;
        // InstallSources and MirrorBase are read once, when the manager is made; setting them
        // after that has no effect on it.
        native->Sources = InstallSources;
        native->MirrorBase = MirrorBase;
        installer->Run = [native](const base::Context& token, const std::string& tool, const std::string& version,
                                  const toolinstall::ProgressFn& progress) {
            return native->Install(token, tool, version, progress);
        };
    }
    // Records reach the page only once the window is there; before that only `last` keeps them.
    installer->Emit = [this](const toolinstall::Progress& p) {
        // The record goes through ordered_json first and is then converted to the plain json that
        // emit is given, which keeps object members sorted by name.
        nlohmann::ordered_json j = p;
        ctx_.window->emit("tool-progress", nlohmann::json(j));
    };
    return *installer;
}

toolupdate::Manager& ToolShelf::toolVersionManager() {
    // A lock of its own, so making or reaching the version manager does not wait for installMu.
    std::lock_guard lock(versionMu);
    if (versionMgr) return *versionMgr;
    versionNative = std::make_unique<toolinstall::Native>();
    versionNative->Root = base::pathToUtf8(ctx_.settings.dataDir / "tool-install");
    versionNative->Client = toolClientTemplate(ctx_.settings.extraCAFiles);
    versionNative->Env = [this] { return toolEnvironment(); };
    versionNative->LatestSources = LatestSources;
    versionNative->SiteLatest = [this](const base::Context& token, const std::string& tool) {
        return siteToolVersion(token, tool);
    };
    versionMgr = std::make_unique<toolupdate::Manager>();
    versionMgr->Env = [this] { return toolEnvironment(); };
    // Both lambdas borrow this raw pointer; ownership stays with the versionNative member, unlike
    // the installer's Native, which its lambda shares.
    toolinstall::Native* native = versionNative.get();
    versionMgr->ReadVersion = [native](const base::Context& token, const std::string& tool, const std::string& exe) {
        return native->ReadVersion(token, tool, exe);
    };
    // Only the latest-version lookup is replaced. ReadVersion above still goes through Native, so
    // installed versions are read the same way in both cases.
    if (Latest) {
        versionMgr->Latest = Latest;
    } else {
        versionMgr->Latest = [native](const base::Context& token, const std::string& tool) {
            return native->Latest(token, tool);
        };
    }
    return *versionMgr;
}

base::Result<std::optional<toolinstall::ProxyTicket>> ToolShelf::installTicket(const base::Context& token,
                                                                               const std::string& tool) {
    // The optional inside the Result keeps two outcomes apart: a failed request is an error, while
    // success may still carry no ticket.
    if (!svc_) return base::fail("尚未登录");
    auto answer = account::plain(svc_->ToolInstallTicket(token, tool));
    if (!answer) return base::fail(answer.error());
    return toolinstall::ticketFromAnswer(answer->ProxyURL, answer->Username, answer->Password, answer->ExpiresAt,
                                         answer->ExpiresIn, std::chrono::system_clock::now());
}

base::Result<std::string> ToolShelf::siteToolVersion(const base::Context& token, const std::string& tool) {
    if (!svc_) return base::fail("尚未登录");
    auto versions = account::plain(svc_->ToolVersions(token));
    if (!versions) return base::fail(versions.error());
    auto it = versions->find(tool);
    // Three cases share one message: the tool is missing from the answer, its entry is null, or
    // its text is empty. An entry "1.2.3" is returned as it is.
    if (it == versions->end() || !it->second || it->second->empty()) return base::fail("站点暂时查不到最新版本");
    return *it->second;
}

std::vector<toolrun::ToolState> ToolShelf::GetToolStates() {
    auto list = toolVersionManager().States(ctx_.window->lifetime());
    auto& inst = toolInstaller();
    for (auto& s : list) {
        auto [result, same] = inst.Verified(s.Tool, s.BinPath);
        // The installer's verified version only fills a gap: a state that already says "1.2.0"
        // keeps it even if the installer verified "1.3.0", and an empty one is filled only when
        // `same` is true.
        if (same && s.InstalledVersion.empty()) s.InstalledVersion = result.Version;
    }
    return list;
}

std::vector<toolrun::ToolState> ToolShelf::CheckToolUpdates(bool force) {
    return toolVersionManager().Check(ctx_.window->lifetime(), force);
}

base::Status ToolShelf::InstallTool(const std::string& tool, const std::string& version) {
    if (!toolrun::findTool(tool)) return base::fail(toolrun::kUnsupportedTool);
    auto running = DetectRunningCliProcesses(tool);
    // A failed process listing stops the install too, because "could not tell" must not pass for
    // "not running".
    if (!running) return base::fail("无法确认工具运行状态，已停止安装或更新，请稍后重试");
    if (!running->empty()) return base::fail("该工具正在运行，请先退出所有会话后再安装或更新");
    base::Status st = toolInstaller().Install(ctx_.window->lifetime(), tool, version);
    // Done after failure as well as success, since an install that broke off may already have
    // changed the tool; the status is kept in st so that the caller still gets it.
    toolVersionManager().Invalidate(tool);
    return st;
}

base::Status ToolShelf::CancelToolInstall(const std::string& tool) { return toolInstaller().Cancel(tool); }

toolinstall::Progress ToolShelf::GetToolInstallProgress() { return toolInstaller().Snapshot(); }

void ToolShelf::closeVersionChecks() {
    std::lock_guard lock(versionMu);
    // Tests the pointer instead of calling toolVersionManager(), which would lock versionMu a
    // second time and would also create a manager just to close it.
    if (versionMgr) versionMgr->Close();
}

void ToolShelf::cancelInstalls() {
    toolinstall::Manager* m;
    {
        // The lock covers only the reading of the pointer. Cancel can wait for an installer to
        // stop, and holding installMu through that would block every other call that needs the
        // manager.
        std::lock_guard lock(installMu);
        m = installer.get();
    }
    if (!m) return;
    // Stops a running installer with its whole process tree; a cancel that cannot finish in its
    // wait is logged, the exit goes on.
    if (auto st = m->Cancel(""); !st) base::logf("shutdown: %s", {st.error().text()});
}

void ToolShelf::bind(BindingTable& table) {
    table.add("DetectRunningCliProcesses", [this](std::string tool) { return DetectRunningCliProcesses(tool); });
    table.add("GetToolStates", [this] { return GetToolStates(); });
    table.add("CheckToolUpdates", [this](bool force) { return CheckToolUpdates(force); });
    table.add("InstallTool", [this](std::string tool, std::string version) { return InstallTool(tool, version); });
    table.add("CancelToolInstall", [this](std::string tool) { return CancelToolInstall(tool); });
    // Converted through ordered_json like the "tool-progress" event, so the page gets the same
    // form whether it asks or is told.
    table.add("GetToolInstallProgress",
              [this] { return nlohmann::json(nlohmann::ordered_json(GetToolInstallProgress())); });
}

}  // namespace corvalet::app
