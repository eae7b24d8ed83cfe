// Which listed processes belong to a tool, and which run its detected program.

#include <gtest/gtest.h>

#include "fake_tools.h"
#include "support/temp_dir.h"
#include "toolrun/exe_path.h"
#include "toolrun/running.h"

namespace corvalet::toolrun {
namespace {
namespace fs = std::filesystem;
using Infos = std::vector<CliProcessInfo>;

// A lister that answers a fixed list and counts its calls.
struct FakeLister {
    // Listed in the order the program under test receives them; the expected results below keep
    // that order.
    std::vector<Proc> procs;
    int calls = 0;
    // The returned function holds a pointer to this object, so the FakeLister has to outlive it
    // and stay in place. In return the test can read calls afterwards.
    Lister fn() {
        return [this]() -> base::Result<std::vector<Proc>> {
            ++calls;
            return procs;
        };
    }
};

const std::string kCodexName = styledName("codex.exe", kHostStyle);

TEST(Running, UnknownSlugIsRefused) {
    FakeLister lister;
    // "codex-cli" is close to the accepted "codex" but is still refused: a slug has to match
    // exactly.
    for (const char* slug : {"codex-cli", "", "gemini"}) {
        EXPECT_EQ(Running(slug, lister.fn(), 1).error().text(), "暂只支持 Claude Code 和 Codex");
        EXPECT_EQ(RunningAt(slug, "/x/codex.exe", lister.fn(), 1).error().text(), "暂只支持 Claude Code 和 Codex");
    }
    // Six requests and no listing: the slug is checked before the lister is asked, in both
    // functions.
    EXPECT_EQ(lister.calls, 0);
}

TEST(Running, ListerErrorIsReturnedAsIs) {
    Lister broken = []() -> base::Result<std::vector<Proc>> { return base::fail("无法读取进程列表：5"); };
    EXPECT_EQ(Running("codex", broken, 1).error().text(), "无法读取进程列表：5");
}

// The last argument is the caller's own process id. Process 13 has a matching name and is left out
// only because 13 is passed as that id.
TEST(Running, KeepsMatchingProcessesButNeverTheOwn) {
    std::string upper = kHostStyle == NameStyle::Windows ? "CODEX.EXE" : "CODEX";
    std::string variant = styledName("codex-x86_64-linux.exe", kHostStyle);
    std::string other = styledName("codexer.exe", kHostStyle);
    // Running goes by name, so 11 is kept although its path is empty. A longer name counts only
    // when a separator follows the tool's name: "codex-x86_64-linux" belongs to codex, "codexer"
    // does not.
    FakeLister lister{.procs = {{10, upper, "/a/CODEX"},
                                {11, variant, ""},
                                {12, other, "/a/codexer"},
                                {13, kCodexName, "/own"},
                                {14, styledName("claude.exe", kHostStyle), "/c"}}};
    EXPECT_EQ(Running("codex", lister.fn(), 13).value(), (Infos{{10, upper, "/a/CODEX"}, {11, variant, ""}}))
        << "names kept as reported";
    EXPECT_EQ(Running("claude-code", lister.fn(), 13).value(),
              (Infos{{14, styledName("claude.exe", kHostStyle), "/c"}}));
}

TEST(RunningAt, LauncherScriptsHaveNoProcessOfTheirOwn) {
    testing::TempDir tmp;
    // This process has a matching name and no readable path, which RunningAt would report for a
    // native program. The empty results below therefore come from the program path alone.
    FakeLister lister{.procs = {{10, kCodexName, ""}}};
    std::string script = testsupport::makeFakeTool(tmp.path() / base::pathFromUtf8("npm 全局"), "codex.cmd");
    EXPECT_EQ(RunningAt("codex", script, lister.fn(), 1).value(), Infos());
    EXPECT_EQ(RunningAt("codex", "", lister.fn(), 1).value(), Infos());
    EXPECT_EQ(RunningAt("codex", "C:\\Users\\u\\AppData\\Roaming\\npm\\codex.cmd", lister.fn(), 1).value(), Infos());
    EXPECT_EQ(lister.calls, 0) << "nothing is listed for a program that cannot be recognised";
}

TEST(RunningAt, SameProgramThroughLinksAndDotsAndUnreadablePaths) {
    testing::TempDir tmp;
    fs::path dir = tmp.path() / base::pathFromUtf8("程序 目录");
    std::string exe = testsupport::makeFakeNative(dir / "versions" / base::pathFromUtf8(kCodexName));
    // Same file name in another folder, so only the path can tell the two programs apart.
    std::string elsewhere =
        testsupport::makeFakeNative(tmp.path() / base::pathFromUtf8("别处") / base::pathFromUtf8(kCodexName));
    // Names the same file as exe by stepping out of "versions" and back in; as plain text the two
    // paths differ.
    std::string dotted = base::pathToUtf8(dir / "versions" / ".." / "versions" / base::pathFromUtf8(kCodexName));
    FakeLister lister{.procs = {{20, kCodexName, dotted}, {21, kCodexName, elsewhere}, {22, kCodexName, ""}}};

    // Process 20 matches once its path is cleaned, yet is returned with the dotted path it
    // reported. Process 22 has no path to compare, so its name is enough and it appears for either
    // program.
    EXPECT_EQ(RunningAt("codex", exe, lister.fn(), 1).value(), (Infos{{20, kCodexName, dotted}, {22, kCodexName, ""}}));
    EXPECT_EQ(RunningAt("codex", elsewhere, lister.fn(), 1).value(),
              (Infos{{21, kCodexName, elsewhere}, {22, kCodexName, ""}}));

#ifndef _WIN32
    // The detected program is a link into a versions folder, as native installers lay it out.
    fs::path link = dir / "bin" / kCodexName;
    fs::create_directories(link.parent_path());
    fs::create_symlink(base::pathFromUtf8(exe), link);
    // The link sits in "bin" while process 20 reports a path in "versions". They match only when
    // the link is followed to its target.
    EXPECT_EQ(RunningAt("codex", base::pathToUtf8(link), lister.fn(), 1).value(),
              (Infos{{20, kCodexName, dotted}, {22, kCodexName, ""}}));
    EXPECT_EQ(normalizeExePath(base::pathToUtf8(link)), exe);
    // Nothing exists here to resolve, so the text itself is reduced: "such/.." cancels out and the
    // trailing slash goes, leaving "/no/file".
    EXPECT_EQ(normalizeExePath("/no/such/../file/"), "/no/file") << "unresolvable paths are still cleaned";
#endif
}

#ifdef _WIN32
TEST(RunningAt, VerbatimPrefixAndLetterCase) {
    // Both processes have the same name, so each expectation below must pick its one process by
    // path. The test creates neither file.
    FakeLister lister{.procs = {{30, "codex.exe", "\\\\?\\C:\\X\\codex.exe"}, {31, "codex.exe", "C:\\Y\\codex.exe"}}};
    EXPECT_EQ(RunningAt("codex", "c:\\x\\codex.exe", lister.fn(), 1).value(),
              (Infos{{30, "codex.exe", "\\\\?\\C:\\X\\codex.exe"}}));
    // "sub\.." cancels out and letter case is ignored, which leaves the path of process 31.
    EXPECT_EQ(RunningAt("codex", "c:\\y\\sub\\..\\CODEX.EXE", lister.fn(), 1).value(),
              (Infos{{31, "codex.exe", "C:\\Y\\codex.exe"}}));
}
#endif

}  // namespace
}  // namespace corvalet::toolrun
