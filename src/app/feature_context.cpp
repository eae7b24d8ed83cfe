/*
 * Turns the build's constants into the settings and line list that features start from, and gives
 * them guarded access to the window and the Core. Readers of the window slot copy its content
 * under the lock and use the copy after releasing it; until attach has run they get an empty
 * value, an endless lifetime or a dropped event. Core access goes through a callable that yields
 * either the Core or the error explaining its absence.
 */
#include "app/feature_context.h"

#include "config/build_config.h"
#include "platform/data_dir.h"

namespace corvalet::app {

namespace {
constexpr const char* kLineNames[] = {"主 API", "备用 API 1", "备用 API 2"};
constexpr const char* kNoCore = "本地业务尚未初始化";
}  // namespace

AppSettings defaultSettings() {
    AppSettings s;
    for (const char* url : config::kLineURLs) s.lineURLs.emplace_back(url);
    s.updatePublicKey = config::kUpdatePublicKey;
    // An empty build value adds no entry, so the list never holds an empty path.
    if (*config::kExtraCAFile) s.extraCAFiles.emplace_back(config::kExtraCAFile);
    return s;
}

base::Result<AppSettings> startupSettings() {
    AppSettings settings = defaultSettings();
    settings.dataDir = CV_TRY(platform::appDataDir());
    return settings;
}

std::vector<appcore::Line> builtInLines(const AppSettings& settings) {
    std::vector<appcore::Line> out;
    for (std::size_t i = 0; i < settings.lineURLs.size(); ++i) {
        std::string url = settings.lineURLs[i];
        while (!url.empty() && url.back() == '/') url.pop_back();
        // A line beyond the name table is named by its address, so no line is ever nameless.
        out.push_back({url, i < std::size(kLineNames) ? kLineNames[i] : url});
    }
    return out;
}

void WindowSlot::attach(base::Context lifetime, std::shared_ptr<platform::AppWindow> window) {
    std::lock_guard lock(mu_);
    ctx_ = WindowContext{std::move(lifetime), std::move(window)};
}

std::optional<WindowContext> WindowSlot::get() const {
    std::lock_guard lock(mu_);
    return ctx_;
}

base::Context WindowSlot::lifetime() const {
    auto win = get();
    return win ? win->lifetime : base::Context::background();
}

void WindowSlot::emit(std::string_view event, const nlohmann::json& payload) const {
    // get() has released the lock before the window is called, and the copied pointer keeps the
    // window alive during the call.
    if (auto win = get()) win->window->emit(event, payload);
}

CoreSource fixedCore(std::shared_ptr<appcore::Core> core, std::optional<base::Error> error) {
    return [core = std::move(core), error = std::move(error)]() -> base::Result<std::shared_ptr<appcore::Core>> {
        // A Core wins over a stored error; with neither, the caller still gets a text to show.
        if (core) return core;
        if (error) return base::fail(*error);
        return base::fail(kNoCore);
    };
}

base::Result<std::shared_ptr<appcore::Core>> FeatureContext::requireCore() const {
    if (!core) return base::fail(kNoCore);
    return core();
}

std::shared_ptr<appcore::Core> FeatureContext::coreOrNull() const {
    auto c = requireCore();
    return c ? *c : nullptr;
}

}  // namespace corvalet::app
