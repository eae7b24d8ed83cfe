#include "toolinstall/userpath.h"

#include <cctype>
#include <filesystem>

#include "base/path_text.h"

#include "toolinstall/install_log.h"
#include "toolinstall/native.h"
#include "toolinstall/ticket.h"

namespace corvalet::toolinstall {

std::string expandPercent(std::string_view text, const EnvLookup& lookup) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto open = text.find('%', i);
        if (open == std::string_view::npos) break;
        auto close = text.find('%', open + 1);
        if (close == std::string_view::npos) break;
        out.append(text.substr(i, open - i));
        std::string name(text.substr(open + 1, close - open - 1));
        std::string value = name.empty() || !lookup ? std::string() : lookup(name);
        if (value.empty()) {
            out.append(text.substr(open, close - open + 1));
        } else {
            out += value;
        }
        i = close + 1;
    }
    out.append(text.substr(i));
    return out;
}

std::string normalizePathEntry(std::string_view entry, const EnvLookup& lookup) {
    std::string s(trimSpace(entry));
    while (!s.empty() && s.front() == '"') s.erase(0, 1);
    while (!s.empty() && s.back() == '"') s.pop_back();
    s = expandPercent(s, lookup);
    for (char& c : s) {
        if (c == '/') c = '\\';
    }
    while (!s.empty() && s.back() == '\\') s.pop_back();
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::pair<bool, base::Status> addToPath(PathStore& store, const std::string& folder, const EnvLookup& lookup) {
    auto current = store.Read();
    if (!current) return {false, base::fail(current.error())};
    std::string want = normalizePathEntry(folder, lookup);
    if (want.empty()) return {false, {}};
    const std::string& value = current->text;
    for (std::size_t start = 0; start <= value.size();) {
        auto semi = value.find(';', start);
        if (semi == std::string::npos) semi = value.size();
        if (normalizePathEntry(std::string_view(value).substr(start, semi - start), lookup) == want) return {false, {}};
        start = semi + 1;
    }
    std::string rest = value;
    while (!rest.empty() && (rest.back() == ';' || rest.back() == ' ')) rest.pop_back();
    std::string next = rest.empty() ? folder : rest + ";" + folder;
    bool expandable = current->exists ? current->expandable : true;
    return {true, store.Write(next, expandable)};
}

void Native::ensureOnPath(const std::string& home, const ProgressFn& progress, const std::string& logPath) {
    if (!AddToPath || home.empty()) return;
    auto dir = base::pathFromUtf8(home) / ".local" / "bin";
    std::string folder = base::pathToUtf8(dir);
    std::error_code ec;
    auto exe = dir / "claude.exe";
    if (!std::filesystem::exists(exe, ec) || std::filesystem::is_directory(exe, ec)) return;
    auto added = AddToPath(folder);
    auto publish = [&](std::string message) {
        if (progress) progress({.Tool = "claude-code", .Phase = "verify", .Message = std::move(message), .LogPath = logPath});
    };
    if (!added) {
        publish("未能把 " + folder + " 加入用户 PATH（" + shortReason(added.error()) + "），请手动添加后再在终端里使用 claude");
    } else if (*added) {
        publish("已把 " + folder + " 加入用户 PATH，新打开的终端生效");
    }
}

}  // namespace corvalet::toolinstall
