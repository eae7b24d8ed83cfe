/*
 * Edits a semicolon-separated PATH text held in a PathStore, without knowing where the store keeps
 * it. Both edits read the value, split it, compare entries in their normalized form and write only
 * when something changes. The normalized form serves comparison alone; what is written back is the
 * original text of the entries.
 */
#include "toolinstall/userpath.h"

#include <vector>

namespace corvalet::toolinstall {
namespace {

std::string_view trimSpace(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Empty entries are kept, and an empty value gives one empty entry, so joining the pieces with ";"
// restores the value exactly. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> splitEntries(std::string_view value) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t semi = value.find(';', start);
        out.push_back(value.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        if (semi == std::string_view::npos) return out;
        start = semi + 1;
    }
}

}  // namespace

std::string expandPercent(std::string_view text, const EnvLookup& lookup) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t open = text.find('%', i);
        if (open == std::string_view::npos) break;
        std::size_t close = text.find('%', open + 1);
        if (close == std::string_view::npos) break;
        out.append(text.substr(i, open - i));
        std::string_view name = text.substr(open + 1, close - open - 1);
        // An empty lookup function counts as knowing no variable, so calling it is avoided and the
        // text between the signs stays.
        std::string value = name.empty() || !lookup ? std::string() : lookup(name);
        if (value.empty()) {
            out.append(text.substr(open, close - open + 1));
        } else {
            out += value;
        }
        // The scan goes on behind the closing "%", so an inserted value is not expanded again.
        i = close + 1;
    }
    out.append(text.substr(i));
    return out;
}

std::string normalizePathEntry(std::string_view entry, const EnvLookup& lookup) {
    std::string_view s = trimSpace(entry);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    // Expansion comes before the slash and case steps so that they also cover the inserted value:
    // "%T%/Bin/" with T=C:\Tools ends as "c:\tools\bin".
    std::string out = expandPercent(s, lookup);
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    // Letters outside ASCII are left as they are (UTF-8 bytes above 0x7F are not touched here):
    // sameFolderText compares them as the system does.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

base::Error notAStringError(unsigned long type) {
    return base::errorf("用户 PATH 的类型不是字符串（%d），为避免破坏它不做修改", {static_cast<long long>(type)});
}

base::Result<PathChange> addToPath(PathStore& store, std::string_view folder, const EnvLookup& lookup) {
    PathValue current = CV_TRY(store.Read());
    std::string wanted = normalizePathEntry(folder, lookup);
    // A folder such as "/" or blanks normalizes to nothing and would equal any empty entry, so it
    // is treated as no change.
    if (wanted.empty()) return PathChange{};
    for (std::string_view entry : splitEntries(current.text)) {
        if (sameFolderText(normalizePathEntry(entry, lookup), wanted)) return PathChange{};
    }
    // Trailing separators are dropped so that no empty entry arises in front of the new one:
    // "C:\a;; " plus "C:\b" becomes "C:\a;C:\b".
    std::string_view rest = current.text;
    while (!rest.empty() && (rest.back() == ';' || rest.back() == ' ')) rest.remove_suffix(1);
    std::string next = rest.empty() ? std::string(folder) : std::string(rest) + ";" + std::string(folder);
    CV_TRY_STATUS(store.Write(next, current.exists ? current.expandable : true));
    return PathChange{true};
}

base::Result<PathChange> removeFromPath(PathStore& store, std::string_view folder, const EnvLookup& lookup) {
    PathValue current = CV_TRY(store.Read());
    std::string unwanted = normalizePathEntry(folder, lookup);
    if (!current.exists || unwanted.empty()) return PathChange{};
    std::string next;
    bool removed = false, first = true;
    for (std::string_view entry : splitEntries(current.text)) {
        if (sameFolderText(normalizePathEntry(entry, lookup), unwanted)) {
            removed = true;
            continue;
        }
        // The flag, not next.empty(), decides about the separator: taking "b" out of ";a;b" must
        // leave ";a", and the leading empty entry keeps next empty after the first round.
        if (!first) next += ';';
        next.append(entry);
        first = false;
    }
    if (!removed) return PathChange{};
    CV_TRY_STATUS(store.Write(next, current.expandable));
    return PathChange{true};
}

}  // namespace corvalet::toolinstall
