/*
 * Masks known credentials in a byte stream and in single messages. The constructor builds a fixed
 * list of secret spellings, which replace searches for at each position. Write joins new bytes to
 * the held-back end of earlier ones, keeps back whatever may begin a secret and passes on the rest
 * masked. Flush must follow the last Write, or that end is lost. String works on a whole text and
 * shares no pending state with the stream.
 */
#include "toolinstall/redactor.h"

#include <algorithm>
#include <string_view>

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
        // An empty secret would match everywhere without advancing i, so replace would never end.
        // A password that needs no escaping yields duplicates, which are dropped.
        if (!s.empty() && std::ranges::find(secrets_, s) == secrets_.end()) secrets_.push_back(s);
    }
    // Were "abc" tried before "abcd", replace would leave the "d" visible. heldSuffix also relies
    // on the first entry being the longest.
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

namespace {

// A character of a mirror path segment: anything but "/", white space, quotes and angle brackets.
bool segmentChar(char c) { return std::string_view("/ \t\n\v\f\r\"'<>").find(c) == std::string_view::npos; }

// Replaces every "/t/" + segment + "/" + segment + "/" by "/t/***/", scanning left to right.
// By hand rather than std::regex, which recurses once per character: the texts come from
// errors and paths that a server or the script may make any length.
std::string maskMirrorPaths(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 3, "/t/") == 0) {
            std::size_t j = i + 3;
            bool ok = true;
            for (int seg = 0; seg < 2 && ok; ++seg) {
                std::size_t start = j;
                while (j < text.size() && segmentChar(text[j])) ++j;
                ok = j > start && j < text.size() && text[j] == '/';
                ++j;
            }
            if (ok) {
                out += "/t/***/";
                i = j;
                continue;
            }
        }
        out.push_back(text[i++]);
    }
    return out;
}

}  // namespace

// The second pass also catches path credentials that are not among the secrets.
std::string SecretRedactor::String(std::string_view text) const { return maskMirrorPaths(replace(text)); }

std::size_t SecretRedactor::heldSuffix(std::string_view text) const {
    if (secrets_.empty()) return 0;
    std::size_t longest = secrets_.front().size();
    // Longest tail first, so the earliest possible start of a secret is held. With the secret
    // "abcd", "xab" gives 2.
    for (std::size_t len = std::min(longest - 1, text.size()); len > 0; --len) {
        std::string_view tail = text.substr(text.size() - len);
        // A tail starting on a UTF-8 continuation byte would split a character between two writes.
        if ((static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) continue;
        for (const auto& s : secrets_) {
            if (s.size() > len && std::string_view(s).starts_with(tail)) return len;
        }
    }
    return 0;
}

base::Status SecretRedactor::Write(std::string_view bytes) {
    // Held during out_ too, which keeps output in order; out_ must not call Write or Flush on this
    // object.
    std::lock_guard lock(mu_);
    std::string joined = pending_ + std::string(bytes);
    std::size_t held = heldSuffix(joined);
    // With the secret "abcd", writing "xab" passes on "x" and keeps "ab"; then "cd!" passes on
    // "***!". Because pending_ is updated before out_ runs, a failed write is not repeated by the
    // next call.
    pending_ = joined.substr(joined.size() - held);
    std::string masked = replace(std::string_view(joined).substr(0, joined.size() - held));
    if (!masked.empty() && out_) CV_TRY_STATUS(out_(masked));
    return {};
}

void SecretRedactor::Flush() {
    std::lock_guard lock(mu_);
    // The held end can itself contain a whole shorter secret that also begins a longer one.
    std::string masked = replace(pending_);
    pending_.clear();
    if (masked.empty() || !out_) return;
    // A long held-back end that never became a secret may still be most of one.
    (void)out_(masked.size() < 8 ? masked : "***");  // the log never fails a write
}

}  // namespace corvalet::toolinstall
