#pragma once
// The desktop window that hosts the page: a native window with a system web view, the embedded
// page under a private scheme, bound calls from the page and named events to it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/shell_window.h"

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
    // Runs on a worker thread, concurrently with other calls.
    std::function<std::string(const std::string& request)> handleCall;
    // Runs once the window exists, on the UI thread, with the window's lifetime token.
    std::function<void(const base::Context& lifetime, std::shared_ptr<ShellWindow> window)> onStartup;
    // Runs when the application ends, after the window closed.
    std::function<void(const base::Context& lifetime)> onShutdown;
};

// Runs the window until the application ends. Fails when the window or web view cannot be made.
base::Status runWindowShell(const WindowOptions& options);

}  // namespace corvalet::platform
