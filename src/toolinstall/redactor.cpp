#include "toolinstall/redactor.h"

#include <algorithm>
#include <regex>

#include "base/crypto.h"
#include "toolinstall/ticket.h"

namespace corvalet::toolinstall {

SecretRedactor::SecretRedactor(Writer out, const std::string& password, const std::string& username,
                               const std::optional<URL>& proxy)
    : out_(std::move(out)) {
    std::vector<std::string> all = {password,
                                    queryEscape(password),
                                    pathEscape(password),
                                    username + ":" + password,
                                    pathEscape(username) + "/" + pathEscape(password),
                                    username + "/" + password,
                                    base::base64Encode(username + ":" + password)};
    if (proxy) {
        all.push_back(proxyURLText(*proxy));
        all.push_back(userInfoText(*proxy));
        all.push_back(proxy->scheme + "://" + username + ":" + password + "@" + proxy->hostPort());
    }
    for (auto& s : all) {
        if (!s.empty() && std::ranges::find(secrets_, s) == secrets_.end()) secrets_.push_back(s);
    }
    std::ranges::sort(secrets_, [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
}

std::string SecretRedactor::replace(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool matched = false;
        for (const auto& s : secrets_) {
            if (text.substr(i).starts_with(s)) {
                out += "***";
                i += s.size();
                matched = true;
                break;
            }
        }
        if (!matched) out.push_back(text[i++]);
    }
    return out;
}

std::string SecretRedactor::String(std::string_view text) const {
    static const std::regex mirrorPath(R"(/t/[^/\s"'<>]+/[^/\s"'<>]+/)");
    return std::regex_replace(replace(text), mirrorPath, "/t/***/");
}

std::size_t SecretRedactor::heldSuffix(std::string_view text) const {
    if (secrets_.empty()) return 0;
    std::size_t longest = secrets_.front().size();
    for (std::size_t len = std::min(longest - 1, text.size()); len > 0; --len) {
        std::string_view tail = text.substr(text.size() - len);
        if ((static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) continue;
        for (const auto& s : secrets_) {
            if (s.size() > len && std::string_view(s).starts_with(tail)) return len;
        }
    }
    return 0;
}

base::Status SecretRedactor::Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    std::string joined = pending_ + std::string(bytes);
    std::size_t held = heldSuffix(joined);
    pending_ = joined.substr(joined.size() - held);
    std::string masked = replace(std::string_view(joined).substr(0, joined.size() - held));
    if (!masked.empty() && out_) CV_TRY_STATUS(out_(masked));
    return {};
}

void SecretRedactor::Flush() {
    std::lock_guard lock(mu_);
    std::string masked = replace(pending_);
    pending_.clear();
    if (masked.empty() || !out_) return;
    // A long held-back end that never became a secret may still be most of one.
    (void)out_(masked.size() < 8 ? masked : "***");  // the log never fails a write
}

}  // namespace corvalet::toolinstall
