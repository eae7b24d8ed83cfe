// The desktop client's entry point: the restore mode, or the window.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

int runWindow(int argc, char** argv) {
    app::AppSettings settings = app::defaultSettings();
    auto dataDir = platform::appDataDir();
    if (!dataDir) {
        std::fprintf(stderr, "%s\n", dataDir.error().text().c_str());
        return 1;
    }
    settings.dataDir = *dataDir;

    // Without a web view there is no window: say so before anything is made or written.
    if (auto shell = platform::checkWindowShell(); !shell) {
        std::fprintf(stderr, "%s\n", shell.error().text().c_str());
        platform::reportWindowShellFailure(shell.error());
        return 1;
    }

    // The first launch holds the lock; a later one hands itself over and ends at once.
    platform::SecondInstance self;
    self.args = base::programArguments(argc, argv);
    std::error_code ec;
    self.workingDir = base::pathToUtf8(std::filesystem::current_path(ec));

    std::mutex appMu;
    app::App* running = nullptr;
    auto instance = platform::acquireSingleInstance(kInstanceId, platform::singleInstanceDir(*dataDir), self,
                                                    [&](const platform::SecondInstance& second) {
                                                        std::lock_guard lock(appMu);
                                                        if (running) running->onSecondInstance(second);
                                                    });
    if (!instance) {
        base::logf("单实例锁不可用：%s", {instance.error().text()});
    } else if (instance->handedOver) {
        return 0;
    } else if (!instance->heldByOtherAccount.empty()) {
        std::string message = "Corvalet 的单实例锁被另一个账户（" + instance->heldByOtherAccount +
                              "）占用，无法启动；请在该账户中关闭 Corvalet 后再打开";
        base::logf("%s", {message});
        std::fprintf(stderr, "%s\n", message.c_str());
        platform::reportWindowShellFailure(base::Error(message));
        return 1;
    } else if (instance->firstInstanceSilent) {
        std::string message = "Corvalet 已在运行，但没有响应；请关闭它后再打开";
        base::logf("%s", {message});
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }

    auto application = app::App::NewApp(settings);
    {
        std::lock_guard lock(appMu);
        running = application.get();
    }
    app::BindingTable bindings;
    application->bind(bindings);

    platform::WindowOptions options;
    options.title = "Corvalet";
    options.initialSize = {1280, 820};
    options.minimumSize = {960, 640};
    options.backgroundRed = options.backgroundGreen = options.backgroundBlue = 19;
    options.backgroundAlpha = 1;
    options.findFile = findPageFile;
    options.handleCall = [&bindings](const std::string& request) { return bindings.callFromText(request); };
    std::shared_ptr<platform::ShellWindow> shown;
    options.onStartup = [&](const base::Context& lifetime, std::shared_ptr<platform::ShellWindow> window) {
        shown = window;
        application->startup(lifetime, std::move(window));
    };
    if (smokeTest()) {
        // Ends the client once the page is up and has had an answer, through the normal end.
        options.onAnswered = [&shown](const std::string& request, const std::string& answer) {
            if (!answeredSmokeCall(request, answer) || !shown) return;
            shown->quit();
            shown.reset();
        };
    }
    options.onShutdown = [&](const base::Context& lifetime) { application->shutdown(lifetime); };

    auto status = platform::runWindowShell(options);
    {
        std::lock_guard lock(appMu);
        running = nullptr;
    }
    if (!status) {
        std::fprintf(stderr, "%s\n", status.error().text().c_str());
        platform::reportWindowShellFailure(status.error());
        return 1;
    }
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
