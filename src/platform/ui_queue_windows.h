#pragma once
// Work for the window's UI thread from any thread. WebView2 objects and the window may only be
// touched on the thread that made them, so answers, events and size changes from call threads
// are queued here and run when the UI thread's loop wakes for the posted message.

#include <windows.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <type_traits>

namespace corvalet::platform {

class UiQueue {
public:
    // The message the target window receives when work is waiting.
    static constexpr UINT kWakeMessage = WM_APP + 0x2c1;

    UiQueue() : uiThread_(::GetCurrentThreadId()) {}

    bool onUiThread() const { return ::GetCurrentThreadId() == uiThread_; }

    // The window woken for queued work; null while there is none (the work then waits for
    // runPending, which the shell's loop keeps calling until it ends).
    void setTarget(HWND target) {
        std::lock_guard lock(mu_);
        target_ = target;
    }

    // Queues fn; false once the shell has ended, when nothing runs queued work any more.
    bool post(std::function<void()> fn) {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        jobs_.push_back(std::move(fn));
        if (target_) ::PostMessageW(target_, kWakeMessage, 0, 0);
        return true;
    }

    // Runs everything queued so far, on the UI thread.
    void runPending() {
        while (true) {
            std::function<void()> job;
            {
                std::lock_guard lock(mu_);
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    // Runs what is left and refuses later work.
    void close() {
        while (true) {
            std::function<void()> job;
            {
                std::lock_guard lock(mu_);
                if (jobs_.empty()) {
                    closed_ = true;
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    // Runs fn on the UI thread and waits for its value; runs it at once when already there. After
    // the shell has ended, fn does not run and the value is a default one.
    template <typename F>
    auto call(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        if (onUiThread()) return fn();
        auto done = std::make_shared<std::promise<R>>();
        auto result = done->get_future();
        bool queued = post([fn = std::move(fn), done]() mutable {
            if constexpr (std::is_void_v<R>) {
                fn();
                done->set_value();
            } else {
                done->set_value(fn());
            }
        });
        if (!queued) {
            if constexpr (std::is_void_v<R>)
                return;
            else
                return R{};
        }
        return result.get();
    }

private:
    const DWORD uiThread_;
    std::mutex mu_;
    std::deque<std::function<void()>> jobs_;
    HWND target_ = nullptr;
    bool closed_ = false;
};

}  // namespace corvalet::platform
