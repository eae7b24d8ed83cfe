#pragma once
// The desktop window that hosts the page: a native window with a system web view, the embedded
// page under an origin of its own, bound calls from the page and named events to it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/call_gate.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/app_window.h"
#include "platform/page_origin.h"

namespace corvalet::platform {

struct EmbeddedFile {
    std::string_view bytes;
    std::string_view mimeType;
};

struct WindowOptions {
    std::string title;
    WindowSize initialSize;
    WindowSize minimumSize;
    // Red, green, blue 0..255 and alpha 0..1.
    int backgroundRed = 0, backgroundGreen = 0, backgroundBlue = 0;
    double backgroundAlpha = 1;
    // The page's files by path ("/index.html", "/assets/x.js").
    std::function<std::optional<EmbeddedFile>(std::string_view path)> findFile;
    // One call of the page: the request is the JSON text {"method": NAME, "args": [...]}; the
    // answer is the JSON text {"result": V} (no member for no result) or {"error": TEXT}.
    // Runs on a thread of its own, concurrently with other calls, and only for the embedded page.
    // The shell keeps its own copy. A call that outlasts the drain below still runs after the
    // shell returned, so what the handler captures must live until the process ends.
    std::function<std::string(const std::string& request)> handleCall;
    // Runs on the UI thread once the page has received the answer to one of its calls.
    std::function<void(const std::string& request, const std::string& answer)> onAnswered;
    // Runs once the window exists, on the UI thread, with the window's lifetime token.
    std::function<void(const base::Context& lifetime, std::shared_ptr<AppWindow> window)> onStartup;
    // Runs when the application ends, after the window closed. No call starts after it; calls
    // still running get `drain` to finish (their lifetime token is cancelled after its grace).
    std::function<void(const base::Context& lifetime)> onShutdown;
    base::CallDrainTimes drain;
    // Decides every navigation of the view; empty means the production rule (judgeNavigation:
    // only the embedded page is shown). Tests replace it to check the shell's other guards.
    std::function<Navigation(std::string_view uri, bool userClickedLink, bool newWindow)> navigationRule;
};

// Checks, before anything of the application is made, that a window can be shown at all (on
// Windows: that a usable WebView2 runtime is installed). Fails with the text for the user.
base::Status checkWindowShell();

// Tells the user that the window could not be shown, where standard error is not seen (a box on
// Windows, whose GUI program has no console); nothing elsewhere.
void reportWindowShellFailure(const base::Error& error);

// Runs the window until the application ends and the page's calls in flight have finished (or
// their time ran out). Fails when the window or web view cannot be made.
base::Status runWindowShell(const WindowOptions& options);

}  // namespace corvalet::platform
