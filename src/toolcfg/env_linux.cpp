// The Linux user environment: the environment.d file that systemd's user manager reads when a
// session starts, so that the variable reaches every program of the user's later sessions.

#include <sstream>
#include <vector>

#include "base/path_text.h"
#include "platform/data_dir.h"
#include "toolcfg/atomic.h"
#include "toolcfg/env.h"
#include "toolcfg/text_lines.h"

namespace corvalet::toolcfg {
namespace fs = std::filesystem;

namespace {

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

// The variable a line assigns, or empty for comments, blanks and anything else.
std::string_view lineName(std::string_view line) {
    auto b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos || line[b] == '#' || line[b] == ';') return {};
    auto eq = line.find('=', b);
    if (eq == std::string_view::npos) return {};
    auto name = line.substr(b, eq - b);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    return name;
}

bool validName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return !(name[0] >= '0' && name[0] <= '9');
}

}  // namespace

std::string envFileQuote(std::string_view value) {
    // Double quotes with the characters that the environment.d reader treats specially escaped,
    // so that the value reaches programs exactly as given.
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string envFileSet(std::string_view content, std::string_view name, std::string_view value) {
    auto lines = splitLines(content);
    std::string line = std::string(name) + "=" + envFileQuote(value);
    bool done = false;
    std::vector<std::string> out;
    for (auto& l : lines) {
        if (lineName(l) == name) {
            if (!done) out.push_back(line);
            done = true;
            continue;
        }
        out.emplace_back(l);
    }
    if (!done) out.push_back(line);
    return joinLines(out);
}

std::string envFileUnset(std::string_view content, std::string_view name) {
    auto lines = splitLines(content);
    std::vector<std::string> out;
    for (auto& l : lines) {
        if (lineName(l) != name) out.emplace_back(l);
    }
    return joinLines(out);
}

std::string envFileValue(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    std::string out;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        v = v.substr(1, v.size() - 2);
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            out += v[i];
        }
    } else if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
        out = v.substr(1, v.size() - 2);
    } else {
        out = v;
    }
    return out;
}

std::optional<std::string> envFileGet(std::string_view content, std::string_view name) {
    for (const auto& l : splitLines(content)) {
        // The first assignment is the one Set rewrites.
        if (lineName(l) == name) return envFileValue(std::string_view(l).substr(l.find('=') + 1));
    }
    return std::nullopt;
}

base::Result<fs::path> defaultUserEnvFile() {
    return CV_TRY(platform::userConfigDir()) / "environment.d" / "60-corvalet.conf";
}

UserEnv::UserEnv() : File(defaultUserEnvFile().value_or(fs::path())) {}

namespace {

// Without a configuration folder there is no file: never a relative one in the working folder.
base::Result<fs::path> knownFile(const fs::path& file) {
    if (!file.empty()) return file;
    return base::fail("无法确定环境变量文件的位置：环境变量 HOME 和 XDG_CONFIG_HOME 都没有设置");
}

}  // namespace

base::Status UserEnv::Set(std::string_view name, std::string_view value) {
    if (!validName(name)) return base::fail(base::errorf("环境变量名 %q 无效", {name}));
    for (char c : value) {
        if (c == '\n' || c == '\r' || c == '\0')
            return base::fail(base::errorf("环境变量 %s 的值含有换行或空字符", {name}));
    }
    std::lock_guard lock(mu_);
    const fs::path file = CV_TRY(knownFile(File));
    auto current = CV_TRY(readFileIfExists(file));
    std::string next = envFileSet(current.value_or(""), name, value);
    const bool changed = !(current && *current == next);
    if (changed) CV_TRY_STATUS(writeFileAtomic(file, next));
    if (!Shell) return {};
    auto shell = Shell->Set(name, value);
    if (shell || !changed) return shell;
    // Both places or neither: the session file goes back to what it held.
    auto undo = current ? writeFileAtomic(file, *current) : removeFileIfExists(file);
    if (!undo) {
        return base::fail(base::errorf("%w（并且回滚 %s 失败：%v，请手动检查）",
                                       {shell.error(), base::pathToUtf8(file), undo.error()}));
    }
    return shell;
}

base::Result<std::optional<std::string>> UserEnv::Get(std::string_view name) {
    std::lock_guard lock(mu_);
    auto current = CV_TRY(readFileIfExists(CV_TRY(knownFile(File))));
    if (!current) return std::optional<std::string>();
    return envFileGet(*current, name);
}

base::Result<bool> UserEnv::Holds(std::string_view name, std::string_view value) {
    {
        std::lock_guard lock(mu_);
        auto current = CV_TRY(readFileIfExists(CV_TRY(knownFile(File))));
        // The same test Set makes before it writes: the file exactly as Set would leave it.
        if (!current || envFileSet(*current, name, value) != *current) return false;
    }
    if (!Shell) return true;
    return Shell->Holds(name, value);
}

base::Status UserEnv::Unset(std::string_view name) {
    std::lock_guard lock(mu_);
    // The shells first: when their start-up files cannot be given back, nothing else changes.
    if (Shell) CV_TRY_STATUS(Shell->Unset(name));
    const fs::path file = CV_TRY(knownFile(File));
    auto current = CV_TRY(readFileIfExists(file));
    if (!current) return {};
    std::string next = envFileUnset(*current, name);
    if (next == *current) return {};
    if (next.find_first_not_of(" \t\n") == std::string::npos) return removeFileIfExists(file);
    return writeFileAtomic(file, next);
}

}  // namespace corvalet::toolcfg
