#pragma once
// The devhost's window: no pixels, a size kept in memory, events sent to the SSE streams.
// The folder picker answers $CORVALET_DEVHOST_PICK_DIR (cancels when unset), questions answer no,
// and opened addresses are only logged.

#include <atomic>
#include <mutex>

#include "event_hub.h"
#include "platform/app_window.h"

namespace corvalet::devhost {

class HeadlessWindow final : public platform::AppWindow {
public:
    HeadlessWindow(EventHub& hub, std::function<void()> onClose) : hub_(hub), onClose_(std::move(onClose)) {}

    void emit(std::string_view event, const nlohmann::json& payload) override;
    void present() override;
    platform::WindowSize size() override;
    void setSize(platform::WindowSize size) override;
    void close() override;
    base::Status openURL(const std::string& url) override;
    base::Result<std::string> pickFolder(const std::string& title, const std::string& startDir) override;
    bool askQuestion(const std::string& title, const std::string& message) override;
    void showError(const std::string& title, const std::string& message) override;

private:
    EventHub& hub_;
    std::function<void()> onClose_;
    std::mutex mu_;
    platform::WindowSize size_{1280, 820};
};

}  // namespace corvalet::devhost
