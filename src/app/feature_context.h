#pragma once
// What every feature of the application is built from: the build's settings, the Core (or the
// error that stopped it from being made) and the window slot, which gives the window's lifetime,
// passes events to the page and reaches the window itself once it exists. A feature never sees
// the App or another feature; the App links features through their hooks.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "appcore/line.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/app_window.h"

namespace corvalet::appcore {
class Core;
}

namespace corvalet::app {

// Values of the build that a test host may point elsewhere.
struct AppSettings {
    std::vector<std::string> lineURLs;  // the three base URLs, in line order
    std::string updatePublicKey;        // Base64 Ed25519
    std::vector<std::string> extraCAFiles;
    std::filesystem::path dataDir;  // the data folder (the programs find it: platform::appDataDir)
};

// The settings of this build. The data folder is left to the caller, because finding it can fail.
AppSettings defaultSettings();
// What a program built on the App starts from, the client as the devhost: the settings of this
// build in this user's data folder (platform::appDataDir, which follows the environment). Fails
// with the text for the user when that folder cannot be found or made.
base::Result<AppSettings> startupSettings();

// The built-in lines: the settings' base URLs without a trailing slash, with their names, in
// line order.
std::vector<appcore::Line> builtInLines(const AppSettings& settings);

// The window's lifetime token together with the window it belongs to.
struct WindowContext {
    base::Context lifetime;
    std::shared_ptr<platform::AppWindow> window;
};

// The window once the shell has started it. Filled once by App::startup (UI thread), read from
// any thread; before that there is no window, events are dropped and the lifetime never ends.
class WindowSlot {
public:
    void attach(base::Context lifetime, std::shared_ptr<platform::AppWindow> window);
    std::optional<WindowContext> get() const;
    // The window's lifetime; before start-up one that never ends.
    base::Context lifetime() const;
    // Passes an event to the page; dropped before the window has started.
    void emit(std::string_view event, const nlohmann::json& payload) const;

private:
    mutable std::mutex mu_;  // a leaf lock: nothing is called with it held
    std::optional<WindowContext> ctx_;
};

// The guard through which every Core-backed method gets the Core.
using CoreSource = std::function<base::Result<std::shared_ptr<appcore::Core>>()>;

// A CoreSource over a Core made at start, or the error that stopped it being made.
CoreSource fixedCore(std::shared_ptr<appcore::Core> core, std::optional<base::Error> error);

struct FeatureContext {
    AppSettings settings;
    CoreSource core;                     // empty: there is no Core
    std::shared_ptr<WindowSlot> window;  // never null

    // The Core or its error ("本地业务尚未初始化" without a source).
    base::Result<std::shared_ptr<appcore::Core>> requireCore() const;
    // The Core, or null: for readers that answer without one.
    std::shared_ptr<appcore::Core> coreOrNull() const;
};

}  // namespace corvalet::app
