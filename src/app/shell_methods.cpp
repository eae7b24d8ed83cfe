// The application shell's own methods: version, platform, site address, links, quitting and
// the wide mode of the window.

#include "app/shell_methods.h"

#include "config/build_config.h"
#include "platform/open_url.h"

namespace corvalet::app {

// Answers the page's calls about the build and the window, and registers the closed features'
// answers in the same bind(). Window calls fetch the window from the shared slot each time and do
// nothing when it is empty. Wide mode keeps its state in wide_ between calls, while the window
// control is built anew for each.
std::string ShellMethods::GetVersion() const { return config::kVersion; }

std::string ShellMethods::GetPlatform() const {
#ifdef _WIN32
    return "windows";
#else
    return "linux";
#endif
}

std::string ShellMethods::GetServerURL() const {
    // Without configured lines the result is an empty string; otherwise all trailing slashes go,
    // so paths can be appended with a single one.
    std::string url = ctx_.settings.lineURLs.empty() ? std::string() : ctx_.settings.lineURLs.front();
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

base::Status ShellMethods::OpenURL(const std::string& url) {
    // Tested before the window is fetched, so a refused link is reported even when no window
    // exists. An accepted link without a window counts as success.
    if (!platform::opensInBrowser(url)) return base::fail("只能打开 http/https 链接");
    auto win = ctx_.window->get();
    if (!win) return {};
    return win->window->openURL(url);
}

void ShellMethods::Quit() {
    if (auto win = ctx_.window->get()) win->window->close();
}

void ShellMethods::EnterWideMode() {
    auto win = ctx_.window->get();
    if (!win) return;
    AppWindowCtl ctl(*win->window);
    wide_.enter(ctl);
}

void ShellMethods::ExitWideMode() {
    auto win = ctx_.window->get();
    if (!win) return;
    AppWindowCtl ctl(*win->window);
    wide_.exit(ctl);
}

void ShellMethods::present() {
    if (auto win = ctx_.window->get()) win->window->present();
}

void ShellMethods::bind(BindingTable& table) {
    table.add("GetVersion", [this] { return GetVersion(); });
    table.add("GetPlatform", [this] { return GetPlatform(); });
    table.add("GetServerURL", [this] { return GetServerURL(); });
    table.add("OpenURL", [this](std::string url) { return OpenURL(url); });
    table.add("Quit", [this] { Quit(); });
    table.add("EnterWideMode", [this] { EnterWideMode(); });
    table.add("ExitWideMode", [this] { ExitWideMode(); });
    bindCompat(table);
}

}  // namespace corvalet::app
