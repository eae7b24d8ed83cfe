/*
 * Answers the App's window calls without a display: events become hub frames, dialogs return at
 * once without a user, and the size sits behind a mutex because HTTP threads read and set it too.
 */
#include "headless_window.h"

#include "base/log.h"
#include "platform/data_dir.h"

namespace corvalet::devhost {

void HeadlessWindow::emit(std::string_view event, const nlohmann::json& payload) {
    // Indent -1 keeps the JSON on one line, which the frame's single data line needs; invalid
    // UTF-8 is replaced instead of making dump throw.
    hub_.publish(std::string(event), payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void HeadlessWindow::present() { base::logLine("devhost: window presented"); }

platform::WindowSize HeadlessWindow::size() {
    std::lock_guard lock(mu_);
    return size_;
}

void HeadlessWindow::setSize(platform::WindowSize size) {
    std::lock_guard lock(mu_);
    size_ = size;
}

void HeadlessWindow::close() {
    // The callback may be empty; closing then does nothing.
    if (onClose_) onClose_();
}

base::Status HeadlessWindow::openURL(const std::string& url) {
    base::logf("devhost: open %s", {url});
    return {};
}

base::Result<std::string> HeadlessWindow::pickFolder(const std::string&, const std::string&) {
    return platform::getEnv("CORVALET_DEVHOST_PICK_DIR");
}

bool HeadlessWindow::askQuestion(const std::string& title, const std::string&) {
    base::logf("devhost: question %q answered no", {title});
    return false;
}

void HeadlessWindow::showError(const std::string& title, const std::string& message) {
    base::logf("devhost: error dialog %q: %s", {title, message});
}

}  // namespace corvalet::devhost
