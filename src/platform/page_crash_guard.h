#pragma once
// What the window does when the page's process dies. Once, it loads the page again; but a page
// whose process dies again and again (a renderer that cannot start, a page that brings it down
// each time) would reload for ever, flashing and burning the processor. After a few crashes in a
// short time the window shows a page of its own that says so instead.

#include <chrono>
#include <deque>
#include <string_view>

#include "platform/window_shell.h"

namespace corvalet::platform {

class PageCrashGuard {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        // Reloads allowed within the period; the next crash in it shows the error page.
        int reloads = 3;
        std::chrono::seconds period{60};
    };

    PageCrashGuard() = default;
    explicit PageCrashGuard(Limits limits) : limits_(limits) {}

    // Called for each crash of the page's process: true to load the page again, false when it
    // crashed too often lately and the error page is due.
    bool reloadAfterCrash(Clock::time_point now);

private:
    Limits limits_;
    std::deque<Clock::time_point> reloads_;  // within the last period
};

// The path, under the app origin, of the window's own page for a page that keeps crashing. The
// shell serves it itself, whatever the embedded files are.
inline constexpr std::string_view kCrashLoopPagePath = "/.corvalet/page-crashed.html";

// That page: static, no script, in the light or dark colours of the system.
EmbeddedFile crashLoopPage();

}  // namespace corvalet::platform
