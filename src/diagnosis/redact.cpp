/*
 * Masks secrets in text in two stages: first the known values, letter for letter, then anything
 * that has the shape of a credential. The constructor prepares the known values once; each call
 * works on its own copy of the text and passes it through the patterns in a fixed order, the
 * broadest last. The JSON form walks a value and sends its strings through the same call.
 */
#include "diagnosis/redact.h"

#include <algorithm>
#include <regex>

namespace corvalet::diagnosis {

namespace {

// Lets a key prefix stand in a pattern as plain text: "a.b" becomes "a\.b" and no longer matches
// "axb".
std::string escapeRegex(std::string_view s) {
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string out;
    for (char c : s) {
        if (special.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
    // The search goes on behind the inserted text, so the mask is not scanned again. The text to
    // replace must not be empty, or the loop would not end; the constructor keeps only values of
    // six bytes or more.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// A run of token characters long enough to be a key and made of letters and digits mixed.
bool randomLooking(std::string_view s) {
    bool digit = std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    bool alpha =
        std::any_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    // Both are needed: a long word or a long number stays readable. The length is not tested here;
    // the caller's pattern asks for 32 characters.
    return digit && alpha;
}

}  // namespace

Redactor::Redactor(std::vector<std::string> known, std::string keyPrefix) : keyPrefix_(std::move(keyPrefix)) {
    for (auto& k : known) {
        if (k.size() >= 6) known_.push_back(std::move(k));
    }
    // Longest first, since one secret may begin with another: with "abcdef" replaced before
    // "abcdef1234", the text would keep "***1234".
    std::sort(known_.begin(), known_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    known_.erase(std::unique(known_.begin(), known_.end()), known_.end());
}

std::string Redactor::operator()(std::string_view input) const {
    std::string text(input);
    for (const auto& k : known_) replaceAll(text, k, kMasked);

    static const std::regex userinfo(R"(://[^/\s:@]+:[^/\s@]+@)");
    text = std::regex_replace(text, userinfo, "://***:***@");
    static const std::regex bearer(R"((Bearer|Basic)\s+[A-Za-z0-9._~+/=\-]{6,})", std::regex::icase);
    text = std::regex_replace(text, bearer, "$1 ***");
    static const std::regex jwt(R"(eyJ[A-Za-z0-9_\-]{4,}\.[A-Za-z0-9_\-]{4,}(\.[A-Za-z0-9_\-]*)?)");
    text = std::regex_replace(text, jwt, "***");
    std::string prefixes = R"(sk|rk|pk)";
    if (!keyPrefix_.empty()) {
        std::string p = keyPrefix_;
        // The pattern below brings its own "-" or "_", so a prefix "cv-" has to go in as "cv".
        if (p.back() == '-') p.pop_back();
        prefixes += "|" + escapeRegex(p);
    }
    // Built on each call because it depends on this object's prefix; the others are static. The
    // word boundary keeps "task-management" from matching at its "sk-".
    const std::regex prefixed("\\b(?:" + prefixes + R"()[-_][A-Za-z0-9_\-]{8,})");
    text = std::regex_replace(text, prefixed, "***");
    // name = value, name: value, "name": "value" for secret-named settings.
    static const std::regex named(
        R"re(((?:[A-Za-z0-9_]*(?:token|secret|password|passwd|api_?key|apikey|ticket)[A-Za-z0-9_]*)"?\s*[=:]\s*"?)([A-Za-z0-9._~+/=\-]{8,}))re",
        std::regex::icase);
    // $1 holds the name, the separator and an opening quote, so "auth_token": "abcdefgh12" keeps
    // its name and only the value turns into ***.
    text = std::regex_replace(text, named, "$1***");
    // Long random runs last, one by one, so that words and paths stay.
    static const std::regex run(R"([A-Za-z0-9_\-]{32,})");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), run);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        // Copies the text between the previous run and this one unchanged; after the loop the same
        // is done for the tail, or for the whole text if there was no run.
        out.append(text, last, static_cast<std::size_t>(it->position()) - last);
        out += randomLooking(it->str()) ? std::string(kMasked) : it->str();
        last = static_cast<std::size_t>(it->position() + it->length());
    }
    out.append(text, last, std::string::npos);
    return out;
}

nlohmann::json Redactor::tree(const nlohmann::json& v) const {
    if (v.is_string()) return (*this)(v.get<std::string>());
    if (v.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        // Names are masked too, as a secret can be a key. Two names that mask to the same text
        // share one entry, and the later value stays.
        for (auto it = v.begin(); it != v.end(); ++it) out[(*this)(it.key())] = tree(it.value());
        return out;
    }
    if (v.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& x : v) out.push_back(tree(x));
        return out;
    }
    return v;
}

}  // namespace corvalet::diagnosis
