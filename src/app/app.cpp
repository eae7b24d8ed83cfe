// Construction, start-up and shut-down of the application object.

#include "app/app.h"

#include "account/bound_methods.h"
#include "account/service.h"
#include "app/app_profiles.h"
#include "appcore/state.h"
#include "base/log.h"
#include "base/stale_temps.h"
#include "config/build_config.h"
#include "toolcfg/manager.h"

namespace corvalet::app {

AppSettings defaultSettings() {
    AppSettings s;
    for (const char* url : config::kLineURLs) s.lineURLs.emplace_back(url);
    s.updatePublicKey = config::kUpdatePublicKey;
    if (*config::kExtraCAFile) s.extraCAFiles.emplace_back(config::kExtraCAFile);
    return s;
}

std::unique_ptr<App> App::NewApp(AppSettings settings) {
    std::unique_ptr<App> app(new App(std::move(settings)));
    app->initAccount();
    app->initCore();
    app->initNotices();
    return app;
}

App::App(AppSettings s) : settings(std::move(s)), dataDir(settings.dataDir) {}

App::~App() = default;

void App::initCore() {
    mon = makeMonitor();
    // Leftovers of writes cut off by an earlier end of the program: the data folder here, the
    // tools' folders once the takeover manager knows them.
    removeLeftoverTemps({dataDir}, true);
    auto store = appcore::OpenStore(dataDir / "state.json");
    if (!store) {
        base::logf("本地状态不可用：%s", {store.error().text()});
        coreErr = store.error();
        return;
    }
    auto takeover = toolcfg::NewManager(dataDir);
    if (!takeover) {
        base::logf("配置接管不可用：%s", {takeover.error().text()});
        coreErr = takeover.error();
        return;
    }
    removeLeftoverTemps((*takeover)->TempFolders(), false);
    makeCore(*store, std::move(*takeover));
}

void App::removeLeftoverTemps(const std::vector<std::filesystem::path>& folders, bool recursive) {
    std::size_t removed = 0;
    for (const auto& folder : folders) removed += base::removeStaleTemps(folder, {.recursive = recursive});
    if (removed > 0) base::logf("已删除 %s 个遗留的临时文件", {std::to_string(removed)});
}

base::Result<std::shared_ptr<appcore::Core>> App::requireCore() const {
    if (core) return core;
    if (coreErr) return base::fail(*coreErr);
    return base::fail("本地业务尚未初始化");
}

std::optional<WindowContext> App::window() const {
    std::lock_guard lock(ctxMu);
    return ctx;
}

void App::emit(std::string_view event, const nlohmann::json& payload) {
    if (auto win = window()) win->window->emit(event, payload);
}

void App::startup(const base::Context& lifetime, std::shared_ptr<platform::ShellWindow> shellWindow) {
    {
        std::lock_guard lock(ctxMu);
        ctx = WindowContext{lifetime, std::move(shellWindow)};
    }
    // In this order: the terminal bridge, the account's logged-out callback, the routing loop,
    // the launch-time update check, the notification poll.
    startBridge();
    startAccount();
    startRoutes(lifetime);
    base::Context updateToken = base::Context::withCancel(lifetime);
    updateStop = [updateToken] { updateToken.cancel(); };
    scheduleLaunchUpdateCheck(updateToken);
    startNotices(lifetime);
}

void App::shutdown(const base::Context&) {
    // In this order, waiting for none of them: the notification poll, the tool version manager,
    // the terminal bridge, running installs, the routing loop.
    if (noticeStop) noticeStop();
    closeToolVersions();
    closeBridge();
    cancelToolInstalls();
    if (stop) stop();
    // The launch-time update check goes with the window, whether it waits or runs.
    if (updateStop) updateStop();
}

void App::bind(BindingTable& table) {
    bindShell(table);
    bindCompat(table);
    bindConsole(table);
    bindAccount(table);
    bindRouting(table);
    bindTools(table);
    bindToolUpdates(table);
    bindDiagnosis(table);
    bindNotices(table);
    bindUpdate(table);
    bindProfileMethods(table, [this] { return requireCore(); });
}

}  // namespace corvalet::app
