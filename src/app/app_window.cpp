// The application shell's own methods: version, platform, site address, links, quitting and
// the wide mode of the window.

#include "app/app.h"
#include "config/build_config.h"
#include "platform/open_url.h"

namespace corvalet::app {

std::string App::GetVersion() const { return config::kVersion; }

std::string App::GetPlatform() const {
#ifdef _WIN32
    return "windows";
#else
    return "linux";
#endif
}

std::string App::GetServerURL() const {
    std::string url = settings.lineURLs.empty() ? std::string() : settings.lineURLs.front();
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

base::Status App::OpenURL(const std::string& url) {
    if (!platform::opensInBrowser(url)) return base::fail("只能打开 http/https 链接");
    auto win = window();
    if (!win) return {};
    return win->window->openURL(url);
}

void App::Quit() {
    if (auto win = window()) win->window->quit();
}

void App::EnterWideMode() {
    auto win = window();
    if (!win) return;
    ShellWindowCtl ctl(*win->window);
    wide.enter(ctl);
}

void App::ExitWideMode() {
    auto win = window();
    if (!win) return;
    ShellWindowCtl ctl(*win->window);
    wide.exit(ctl);
}

void App::onSecondInstance(const platform::SecondInstance&) {
    // The second launch's arguments and folder are not used: it only brings this window back.
    if (auto win = window()) win->window->present();
}

void App::bindShell(BindingTable& table) {
    table.add("GetVersion", [this] { return GetVersion(); });
    table.add("GetPlatform", [this] { return GetPlatform(); });
    table.add("GetServerURL", [this] { return GetServerURL(); });
    table.add("OpenURL", [this](std::string url) { return OpenURL(url); });
    table.add("Quit", [this] { Quit(); });
    table.add("EnterWideMode", [this] { EnterWideMode(); });
    table.add("ExitWideMode", [this] { ExitWideMode(); });
}

}  // namespace corvalet::app
