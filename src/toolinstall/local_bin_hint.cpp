#include "toolinstall/local_bin_hint.h"

#include <filesystem>
#include <string_view>

#include "base/path_text.h"

namespace corvalet::toolinstall {

namespace fs = std::filesystem;

namespace {

// A folder's text for comparison: cleaned, without a trailing "/". An entry that names the same
// folder through a link still counts as the same when both exist.
bool sameFolder(const fs::path& a, const fs::path& b) {
    auto clean = [](const fs::path& p) {
        std::string text = base::pathToUtf8(p.lexically_normal());
        while (text.size() > 1 && text.ends_with('/')) text.pop_back();
        return text;
    };
    if (clean(a) == clean(b)) return true;
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

bool onPath(const fs::path& folder, std::string_view pathValue) {
    std::size_t start = 0;
    while (start <= pathValue.size()) {
        std::size_t end = pathValue.find(':', start);
        std::string_view entry =
            pathValue.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Empty and relative entries depend on the folder a terminal starts in: they do not count.
        if (!entry.empty() && entry.front() == '/' && sameFolder(base::pathFromUtf8(std::string(entry)), folder))
            return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::optional<PathHint> localBinHint(const std::string& binPath, const std::string& home, const std::string& pathValue,
                                     const std::string& shell) {
    if (binPath.empty() || home.empty()) return std::nullopt;
    fs::path folder = base::pathFromUtf8(home) / ".local" / "bin";
    fs::path program = base::pathFromUtf8(binPath);
    if (!sameFolder(program.parent_path(), folder) || onPath(folder, pathValue)) return std::nullopt;
    std::string name = base::pathToUtf8(program.filename());
    std::string shellName = base::pathToUtf8(base::pathFromUtf8(shell).filename());
    std::string lead = name + " 安装在 ~/.local/bin，这个文件夹不在 PATH 中，新打开的终端里还找不到 " + name + "。";
    if (shellName == "fish") {
        return PathHint{lead + "请在终端里运行一次下面这一行，然后重新打开终端：", "fish_add_path $HOME/.local/bin"};
    }
    std::string file = shellName == "zsh" ? "~/.zshrc" : shellName == "bash" ? "~/.bashrc" : "~/.profile";
    return PathHint{lead + "请把下面这一行加入 " + file + "，然后重新打开终端：",
                    "export PATH=\"$HOME/.local/bin:$PATH\""};
}

}  // namespace corvalet::toolinstall
