// The hint for a program that landed in ~/.local/bin while new terminals do not search it.

#include "toolinstall/local_bin_hint.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace corvalet::toolinstall {
namespace {

namespace fs = std::filesystem;

TEST(LocalBinHint, OnlyForThatFolderWhenThePathLacksIt) {
    testing::TempDir dir;
    const std::string home = (dir / "用户 家").string();
    const std::string bin = home + "/.local/bin";
    fs::create_directories(bin);
    fs::create_directory_symlink(bin, dir / "链接");
    const std::string bashLine = "export PATH=\"$HOME/.local/bin:$PATH\"";
    const std::string lead = "claude 安装在 ~/.local/bin，这个文件夹不在 PATH 中，新打开的终端里还找不到 claude。";

    struct Case {
        std::string name, program, path, shell;
        std::string note, line;  // empty: no hint
    };
    std::vector<Case> cases = {
        {"bash", bin + "/claude", "/usr/bin:/bin", "/bin/bash",
         lead + "请把下面这一行加入 ~/.bashrc，然后重新打开终端：", bashLine},
        {"zsh", bin + "/claude", "/usr/bin", "/usr/bin/zsh", lead + "请把下面这一行加入 ~/.zshrc，然后重新打开终端：",
         bashLine},
        {"fish", bin + "/claude", "", "/usr/bin/fish", lead + "请在终端里运行一次下面这一行，然后重新打开终端：",
         "fish_add_path $HOME/.local/bin"},
        {"another shell", bin + "/claude", "/usr/bin", "", lead + "请把下面这一行加入 ~/.profile，然后重新打开终端：",
         bashLine},
        {"on the PATH", bin + "/claude", "/usr/bin:" + bin + ":/bin", "/bin/bash", "", ""},
        {"on the PATH with a trailing slash", bin + "/claude", bin + "/", "/bin/bash", "", ""},
        {"on the PATH through a link", bin + "/claude", (dir / "链接").string(), "/bin/bash", "", ""},
        {"a relative entry does not count", bin + "/claude", ".local/bin:", "/bin/bash",
         lead + "请把下面这一行加入 ~/.bashrc，然后重新打开终端：", bashLine},
        {"elsewhere", home + "/.codex/packages/standalone/current/bin/codex", "/usr/bin", "/bin/bash", "", ""},
        {"below the folder", bin + "/sub/claude", "/usr/bin", "/bin/bash", "", ""},
    };
    for (const auto& c : cases) {
        auto hint = localBinHint(c.program, home, c.path, c.shell);
        if (c.line.empty()) {
            EXPECT_FALSE(hint) << c.name;
        } else {
            ASSERT_TRUE(hint) << c.name;
            EXPECT_EQ(hint->note, c.note) << c.name;
            EXPECT_EQ(hint->line, c.line) << c.name;
        }
    }
    EXPECT_FALSE(localBinHint(bin + "/claude", "", "/usr/bin", "/bin/bash"));
    auto codex = localBinHint(bin + "/codex", home, "/usr/bin", "/bin/bash");
    ASSERT_TRUE(codex);
    EXPECT_TRUE(codex->note.starts_with("codex 安装在 ~/.local/bin")) << codex->note;
}

}  // namespace
}  // namespace corvalet::toolinstall
