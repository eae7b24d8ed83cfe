#pragma once
// The window as the application sees it: what the App and its features may ask of it, whatever
// carries it (the GTK or WebView2 window with its web view, or the devhost's headless stand-in).
// The shell that makes the window and runs its loop is window_shell.h.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace corvalet::platform {

struct WindowSize {
    int width = 0;
    int height = 0;
    bool operator==(const WindowSize&) const = default;
};

class AppWindow {
public:
    virtual ~AppWindow() = default;

    // Sends a named event with one payload to the page. Safe from any thread.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
    // Un-minimises the window and brings it to the front.
    virtual void present() = 0;
    virtual WindowSize size() = 0;
    virtual void setSize(WindowSize size) = 0;
    // Closes the window, which ends the application: the shut-down hook runs.
    virtual void close() = 0;
    // Opens the address in the user's default browser.
    virtual base::Status openURL(const std::string& url) = 0;
    // A folder chosen by the user; an empty text when the user cancelled.
    virtual base::Result<std::string> pickFolder(const std::string& title, const std::string& startDir) = 0;
    // Yes/no question; true for yes.
    virtual bool askQuestion(const std::string& title, const std::string& message) = 0;
    // A question whose buttons carry these texts; the answer is the chosen button's text, or
    // "cancel" when the dialog was closed without a choice. A shell without such a dialog asks
    // its yes/no question and answers "yes" or "no".
    virtual base::Result<std::string> askChoice(const std::string& title, const std::string& message,
                                                const std::vector<std::string>& buttons) {
        (void)buttons;
        return std::string(askQuestion(title, message) ? "yes" : "no");
    }
    virtual void showError(const std::string& title, const std::string& message) = 0;
    // The native window (a HWND on Windows) for dialogs that need an owner; null where there is
    // none, or once the window is gone.
    virtual void* nativeHandle() { return nullptr; }
};

}  // namespace corvalet::platform
