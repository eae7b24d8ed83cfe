#pragma once
// A background thread that ends with its owner: destroying the task cancels its token and waits
// for the thread, so the work never outlives the object whose members it uses. Shut-down cancels
// the token earlier, without waiting; the destructor's wait is then short.

#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/log.h"

namespace corvalet::app {

class BackgroundTask {
public:
    BackgroundTask() = default;
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;
    ~BackgroundTask() { end(); }

    // Runs work(token) on a new thread. A task still running from an earlier start is ended first.
    // Returns false when no thread could be made; the work then does not run.
    bool start(const base::Context& token, std::function<void(const base::Context&)> work) {
        end();
        token_ = token;
        try {
            thread_ = std::thread([token, work = std::move(work)] { work(token); });
        } catch (const std::system_error& e) {
            base::logf("background task not started: %s", {e.what()});
            return false;
        }
        return true;
    }

    // Waits for the thread to finish on its own, without cancelling it.
    void join() {
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

    // Cancels the token and waits for the thread.
    void end() {
        if (token_) token_->cancel();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
        if (thread_.joinable()) thread_.detach();
    }

private:
    std::optional<base::Context> token_;
    std::thread thread_;
};

}  // namespace corvalet::app
