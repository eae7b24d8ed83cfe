// The desktop client's entry point: the restore mode, or the window.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/restore_mode.h"
#include "base/log.h"
#include "base/path_text.h"
#include "base/program_args.h"
#include "frontend/embed/assets.h"
#include "platform/data_dir.h"
#include "platform/single_instance.h"
#include "platform/window_shell.h"

namespace {

using namespace corvalet;

constexpr const char* kInstanceId = "com.corvalet.desktop";

std::optional<platform::EmbeddedFile> findPageFile(std::string_view path) {
    if (const auto* asset = frontend::findAsset(path)) return platform::EmbeddedFile{asset->bytes, asset->mimeType};
    return std::nullopt;
}

// CORVALET_SMOKE_TEST=1: the client ends by itself once the window has shown the page and the
// page has received the answer to a bound call. CI runs scripts/run this way, so that the README's
// first command is tried as a newcomer runs it.
bool smokeTest() {
    const char* value = std::getenv("CORVALET_SMOKE_TEST");
    return value && std::string_view(value) == "1";
}

// True, and says so on standard error, for an answer that resolved the call.
bool answeredSmokeCall(const std::string& request, const std::string& answer) {
    auto reply = nlohmann::json::parse(answer, nullptr, false);
    if (!reply.is_object() || reply.contains("error")) return false;
    auto call = nlohmann::json::parse(request, nullptr, false);
    std::string method = call.is_object() ? call.value("method", "") : "";
    std::fprintf(stderr, "smoke test: the page called %s and received its answer\n", method.c_str());
    return true;
}

// The App of the running window, for the single-instance listener's thread: a second launch
// reaches it only while it exists.
class RunningApp {
public:
    void set(app::App* application) {
        std::lock_guard lock(mu_);
        app_ = application;
    }
    void onSecondInstance(const platform::SecondInstance& second) {
        std::lock_guard lock(mu_);
        if (app_) app_->onSecondInstance(second);
    }

private:
    std::mutex mu_;
    app::App* app_ = nullptr;
};

// Reports a failure that ends the launch on standard error and, where the platform has one, in
// a message box (a client started from the desktop has no terminal).
int failLaunch(const base::Error& error) {
    std::fprintf(stderr, "%s\n", error.text().c_str());
    platform::reportWindowShellFailure(error);
    return 1;
}

// The first launch holds the lock (until the program ends: the caller keeps what this returns);
// a later one hands itself over. The exit code when this launch ends here.
std::expected<std::unique_ptr<platform::SingleInstanceLock>, int> holdSingleInstance(
    const std::filesystem::path& dataDir, int argc, char** argv, RunningApp& running) {
    platform::SecondInstance self;
    self.args = base::programArguments(argc, argv);
    std::error_code ec;
    self.workingDir = base::pathToUtf8(std::filesystem::current_path(ec));

    auto instance = platform::acquireSingleInstance(
        kInstanceId, platform::singleInstanceDir(dataDir), self,
        [&running](const platform::SecondInstance& second) { running.onSecondInstance(second); });
    if (!instance) {
        // Without the lock the client still runs; only a second launch cannot find it.
        base::logf("单实例锁不可用：%s", {instance.error().text()});
        return nullptr;
    }
    if (instance->handedOver) return std::unexpected(0);
    if (!instance->heldByOtherAccount.empty()) {
        std::string message = "Corvalet 的单实例锁被另一个账户（" + instance->heldByOtherAccount +
                              "）占用，无法启动；请在该账户中关闭 Corvalet 后再打开";
        base::logf("%s", {message});
        return std::unexpected(failLaunch(base::Error(message)));
    }
    if (instance->firstInstanceSilent) {
        std::string message = "Corvalet 已在运行，但没有响应；请关闭它后再打开";
        base::logf("%s", {message});
        std::fprintf(stderr, "%s\n", message.c_str());
        return std::unexpected(1);
    }
    return std::move(instance->lock);
}

// The client's window: its look, the page's files and calls, and the App's start and end. What
// the handlers capture lives in runWindow's frame, which never returns once the window has run.
platform::WindowOptions windowOptions(app::BindingTable& bindings, app::App& application,
                                      std::shared_ptr<platform::AppWindow>& shown) {
    platform::WindowOptions options;
    options.title = "Corvalet";
    options.initialSize = {1280, 820};
    options.minimumSize = {960, 640};
    options.backgroundRed = options.backgroundGreen = options.backgroundBlue = 19;
    options.backgroundAlpha = 1;
    options.findFile = findPageFile;
    options.handleCall = [&bindings](const std::string& request) { return bindings.callFromText(request); };
    options.onStartup = [&](const base::Context& lifetime, std::shared_ptr<platform::AppWindow> window) {
        shown = window;
        application.startup(lifetime, std::move(window));
    };
    if (smokeTest()) {
        // Ends the client once the page is up and has had an answer, through the normal end.
        options.onAnswered = [&shown](const std::string& request, const std::string& answer) {
            if (!answeredSmokeCall(request, answer) || !shown) return;
            shown->close();
            shown.reset();
        };
    }
    options.onShutdown = [&application](const base::Context& lifetime) { application.shutdown(lifetime); };
    return options;
}

int runWindow(int argc, char** argv) {
    auto settings = app::startupSettings();
    if (!settings) {
        std::fprintf(stderr, "%s\n", settings.error().text().c_str());
        return 1;
    }
    // Without a web view there is no window: say so before anything is made or written.
    if (auto shell = platform::checkWindowShell(); !shell) return failLaunch(shell.error());

    RunningApp running;
    auto instance = holdSingleInstance(settings->dataDir, argc, argv, running);
    if (!instance) return instance.error();

    auto application = app::App::NewApp(*settings);
    running.set(application.get());
    app::BindingTable bindings;
    application->bind(bindings);
    std::shared_ptr<platform::AppWindow> shown;
    auto status = platform::runWindowShell(windowOptions(bindings, *application, shown));
    running.set(nullptr);
    if (!status) return failLaunch(status.error());
    // Background tasks end at their next wait, and calls that outlasted the shell's drain are
    // cut here: the process does not wait for them any longer.
    std::fflush(stderr);
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--restore-configs") {
        return corvalet::app::runRestoreMode(corvalet::platform::appDataDir(), std::cerr);
    }
    return runWindow(argc, argv);
}
