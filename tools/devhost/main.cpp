// corvalet-devhost: the client's App behind a loopback HTTP transport instead of a window, for
// browser and black-box tests and for working on the page. Built and started exactly like the
// client, but without the single-instance lock, so several can run at once.
//
// It listens on loopback only: whoever reaches it with the token may call every bound method.
//
// Environment, for tests only: CORVALET_ROUTE_INTERVAL_MS (milliseconds) shortens the routing
// loop's pauses and the age at which it probes the lines again; CORVALET_NOTICE_INTERVAL_MS
// (milliseconds) shortens the notification loop's pauses and logs each of its wake-ups;
// CORVALET_DEVHOST_TERM names the corvalet-term that a console launch hands the tool to (the
// client looks beside itself). Only this test program reads them: the client has no such setting.

#include <pthread.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <string>

#include "app/app.h"
#include "app/console_launcher.h"
#include "app/line_router.h"
#include "app/notice_center.h"
#include "app/self_updater.h"
#include "app/tool_shelf.h"
#include "base/call_gate.h"
#include "base/crypto.h"
#include "base/log.h"
#include "headless_window.h"
#include "installer_standin.h"
#include "server.h"
#include "vendor_standin.h"

namespace {

using namespace corvalet;

struct Options {
    std::string listen = "127.0.0.1:0";
    std::string lines;
    std::string token;
    std::string updatePubKey;
    std::string caFile;
    std::string packageDir;
};

std::vector<std::string> splitComma(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        out.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

base::Result<Options> parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> base::Result<std::string> {
            if (i + 1 >= argc) return base::fail(base::errorf("%s needs a value", {arg}));
            return std::string(argv[++i]);
        };
        if (arg == "--listen")
            o.listen = CV_TRY(value());
        else if (arg == "--lines")
            o.lines = CV_TRY(value());
        else if (arg == "--token")
            o.token = CV_TRY(value());
        else if (arg == "--update-pubkey")
            o.updatePubKey = CV_TRY(value());
        else if (arg == "--ca-file")
            o.caFile = CV_TRY(value());
        else if (arg == "--package-dir")
            o.packageDir = CV_TRY(value());
        else
            return base::fail(base::errorf("unknown option %q", {arg}));
    }
    return o;
}

// The build's settings in the user's data folder, as in the client, with the options' lines,
// update key and extra authority. The exit code when they cannot be made.
std::expected<app::AppSettings, int> devhostSettings(const Options& options) {
    // The data folder follows the environment exactly as in the client.
    auto settings = app::startupSettings();
    if (!settings) {
        std::fprintf(stderr, "%s\n", settings.error().text().c_str());
        return std::unexpected(1);
    }
    if (!options.lines.empty()) {
        auto lines = splitComma(options.lines);
        if (lines.size() != 3) {
            std::fprintf(stderr, "corvalet-devhost: --lines needs three URLs\n");
            return std::unexpected(2);
        }
        settings->lineURLs = lines;
    }
    if (!options.updatePubKey.empty()) settings->updatePublicKey = options.updatePubKey;
    if (!options.caFile.empty()) settings->extraCAFiles.push_back(options.caFile);
    return std::move(*settings);
}

// The test-only settings of the environment (see the top of this file) applied to the features
// before start-up.
void applyTestEnvironment(app::App& application) {
    // Test-only: CORVALET_ROUTE_INTERVAL_MS=N makes the routing loop pause N milliseconds between
    // passes and probe again once the data are N milliseconds old, so black-box tests see routing
    // passes quickly. Unset, the client's own pacing holds.
    if (const char* ms = std::getenv("CORVALET_ROUTE_INTERVAL_MS"); ms && std::atol(ms) > 0) {
        const std::chrono::milliseconds interval(std::atol(ms));
        application.lineRouter().Wait = [interval](const base::Context& token, linewatch::Duration) {
            return token.waitFor(interval);
        };
        application.lineRouter().MaxAge = interval;
    }
    // Test-only: CORVALET_NOTICE_INTERVAL_MS=N makes the notification loop pause N milliseconds
    // where it would pause 5 or 15 seconds, and log every wake-up, so that a black-box test can
    // tell how much loop time has passed by counting lines instead of watching the clock. The
    // feed's own pacing still runs on the real clock; the balance is read as often in rounds as
    // at the real pace (every fourth round when nobody else reads it).
    if (const char* ms = std::getenv("CORVALET_NOTICE_INTERVAL_MS"); ms && std::atol(ms) > 0) {
        const std::chrono::milliseconds interval(std::atol(ms));
        application.noticeCenter().UsageMaxAge = interval * 4;
        application.noticeCenter().Wait = [interval](const base::Context& token, std::chrono::milliseconds wanted) {
            if (token.waitFor(interval)) return true;
            base::logf("devhost: notification loop wakes up (%s ms of loop time)", {std::to_string(wanted.count())});
            return false;
        };
    }
    if (const char* term = std::getenv("CORVALET_DEVHOST_TERM"); term && *term) {
        application.consoleLauncher().WrapperLookup = [path = std::string(term)] { return path; };
    }
    // Test-only: the vendors' latest-version endpoints are left out unless CORVALET_DEVHOST_VENDORS
    // is set, so that a test host asks only the stand-in service; CORVALET_DEVHOST_INSTALLER names
    // a tool stand-in that a stand-in installer puts in place instead of the official installer.
    // CORVALET_DEVHOST_VENDOR_BASE=URL puts them on a stand-in for the vendors' hosts at URL (the
    // sim's "vendors"), at the vendors' own paths.
    if (const char* vendors = std::getenv("CORVALET_DEVHOST_VENDOR_BASE"); vendors && *vendors) {
        application.toolShelf().LatestSources = devhost::vendorLatestSources(vendors);
    } else if (!std::getenv("CORVALET_DEVHOST_VENDORS")) {
        application.toolShelf().LatestSources = toolinstall::SourceMap{};
    }
    // CORVALET_DEVHOST_MIRROR_BASE=URL (the sim's "mirror") together with the vendor base makes
    // the real installer fetch the vendors' scripts from the stand-in and fall back to that
    // mirror.
    if (const char* mirrorBase = std::getenv("CORVALET_DEVHOST_MIRROR_BASE"); mirrorBase && *mirrorBase) {
        application.toolShelf().MirrorBase = mirrorBase;
        if (const char* vendors = std::getenv("CORVALET_DEVHOST_VENDOR_BASE"); vendors && *vendors) {
            application.toolShelf().InstallSources = devhost::vendorInstallSources(vendors, mirrorBase);
        }
    }
    if (const char* standin = std::getenv("CORVALET_DEVHOST_INSTALLER"); standin && *standin) {
        application.toolShelf().InstallRun = devhost::installerStandIn(standin);
    }
}

// The page chooses each system's wording from GetPlatform; a browser test of the Windows wording
// runs here on Linux by having the devhost answer as the other system. Only the answer changes,
// nothing the back end does. False for a value that names no system.
bool answerAsPlatform(app::BindingTable& bindings) {
    const char* platform = std::getenv("CORVALET_DEVHOST_PLATFORM");
    if (!platform || !*platform) return true;
    const std::string answer = platform;
    if (answer != "windows" && answer != "linux") {
        std::fprintf(stderr, "corvalet-devhost: CORVALET_DEVHOST_PLATFORM must be windows or linux\n");
        return false;
    }
    bindings.replace("GetPlatform", [answer] { return answer; });
    return true;
}

// SIGINT and SIGTERM, blocked in every thread made from here on, so that sigwait takes them.
sigset_t blockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parseOptions(argc, argv);
    if (!options) {
        std::fprintf(
            stderr,
            "corvalet-devhost: %s\nusage: corvalet-devhost [--listen HOST:PORT] [--lines URL,URL,URL] [--token T] "
            "[--update-pubkey BASE64] [--ca-file PEM] [--package-dir DIR]\n",
            options.error().text().c_str());
        return 2;
    }
    auto settings = devhostSettings(*options);
    if (!settings) return settings.error();
    std::string token = options->token.empty() ? base::hexEncode(base::randomBytes(16)) : options->token;
    auto listen = devhost::parseListen(options->listen);
    if (!listen) {
        std::fprintf(stderr, "corvalet-devhost: %s\n", listen.error().text().c_str());
        return 2;
    }
    const sigset_t signals = blockStopSignals();

    auto application = app::App::NewApp(*settings);
    // The folder that counts as the installed package's on Linux, so that tests can run the
    // package's update path from a copy of this program (the client's is /usr/lib/corvalet).
    if (!options->packageDir.empty()) application->selfUpdater().PackageDir = options->packageDir;
    applyTestEnvironment(*application);
    app::BindingTable bindings;
    application->bind(bindings);
    if (!answerAsPlatform(bindings)) return 2;

    devhost::EventHub hub;
    devhost::HeadlessWindow window(hub, [] { ::kill(::getpid(), SIGTERM); });
    base::CallGate calls;
    devhost::Server server({listen->first, listen->second, token}, bindings, hub, window, calls);
    if (auto st = server.listen(); !st) {
        std::fprintf(stderr, "%s\n", st.error().text().c_str());
        return 1;
    }
    server.start();

    base::Context lifetime = base::Context::withCancel(base::Context::background());
    application->startup(lifetime, std::shared_ptr<platform::AppWindow>(&window, [](platform::AppWindow*) {}));

    std::cout << nlohmann::json{{"url", server.url()}, {"token", token}}.dump() << std::endl;

    int sig = 0;
    sigwait(&signals, &sig);
    // As the window's end: no new call, the background work stops, calls in flight get a bounded
    // time (their token is cancelled after its grace), then the process ends.
    calls.close();
    application->shutdown(lifetime);
    std::size_t left = calls.closeAndDrain([&] { lifetime.cancel(); });
    if (left > 0) base::logf("退出时仍有 %s 个调用未结束", {std::to_string(left)});
    lifetime.cancel();
    server.stop();
    std::fflush(stdout);
    std::fflush(stderr);
    // Background tasks end at their next wait, and calls that outlasted the drain are cut here.
    ::_exit(0);
}
