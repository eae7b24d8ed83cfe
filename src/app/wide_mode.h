#pragma once
// Widening the window while a configuration editor is open, and putting it back afterwards.

#include <mutex>

#include "platform/app_window.h"

namespace corvalet::app {

// The window-control contract wide mode needs.
class WindowCtl {
public:
    virtual ~WindowCtl() = default;
    virtual platform::WindowSize Size() = 0;
    virtual void SetSize(platform::WindowSize size) = 0;
};

// A widening that can be undone. Of two overlapping widenings only the first saves a size.
class WideState {
public:
    static constexpr int kWideWidth = 1180;

    void enter(WindowCtl& window);
    void exit(WindowCtl& window);

private:
    std::mutex mu;
    bool changed = false;
    int w = 0;
    int h = 0;
};

// WindowCtl over the shell's window.
class AppWindowCtl final : public WindowCtl {
public:
    explicit AppWindowCtl(platform::AppWindow& window) : window_(window) {}
    platform::WindowSize Size() override { return window_.size(); }
    void SetSize(platform::WindowSize size) override { window_.setSize(size); }

private:
    platform::AppWindow& window_;
};

}  // namespace corvalet::app
