// Detection against a temporary home with fake tool programs and a fake PATH; the folders carry
// Chinese names, as users' folders do.

#include <gtest/gtest.h>

#include "fake_tools.h"
#include "support/temp_dir.h"
#include "toolrun/detect.h"

namespace corvalet::toolrun {
namespace {
namespace fs = std::filesystem;
using testsupport::makeFakeTool;

#ifdef _WIN32
// Windows needs the list of extensions to find a program by its bare name; elsewhere the name is
// complete and the list stays empty.
constexpr const char* kPathExt = ".COM;.EXE;.BAT;.CMD";
#else
constexpr const char* kPathExt = "";
#endif

// The home and the PATH folder lie apart under one temporary folder, so the path that Detect
// returns tells which search found the tool. Neither folder exists until a test puts something in
// it.
class Detection : public ::testing::Test {
protected:
    fs::path home() const { return tmp.path() / base::pathFromUtf8("家目录 张三"); }
    fs::path pathDir() const { return tmp.path() / base::pathFromUtf8("工具 路径") / "bin"; }
    std::string homeText() const { return base::pathToUtf8(home()); }

    // The environment of a user whose PATH holds only pathDir().
    Env env(bool withPath = true) const {
        Env e{.Home = homeText()};
        if (withPath) {
            std::string list = base::pathToUtf8(pathDir());
            // The list is captured by value because the function lives on in the returned Env,
            // after this local is gone.
            e.LookPath = [list](const std::string& name) { return lookPathIn(name, list, kPathExt); };
        }
        return e;
    }

    testing::TempDir tmp;
};

TEST_F(Detection, PathWinsOverFixedLocations) {
    // The copy on the PATH is a .cmd and the one in the fixed location an .exe, so the place
    // decides and not the kind of file.
    std::string onPath = makeFakeTool(pathDir(), "claude.cmd");
    makeFakeTool(home() / ".local" / "bin", "claude.exe");
    EXPECT_EQ(Detect("claude-code", env()), onPath);
}

TEST_F(Detection, WithoutPathSearchOnlyFixedLocations) {
    // This copy stays in place throughout: without LookPath it must not be found, even after the
    // other one is removed.
    makeFakeTool(pathDir(), "claude.exe");
    std::string local = makeFakeTool(home() / ".local" / "bin", "claude.exe");
    EXPECT_EQ(Detect("claude-code", env(false)), local);
    fs::remove(base::pathFromUtf8(local));
    EXPECT_EQ(Detect("claude-code", env(false)), std::nullopt);
}

TEST_F(Detection, FailedOrEmptyPathAnswersFallBack) {
    std::string local = makeFakeTool(home() / ".claude" / "local", "claude.exe");
    Env e = env(false);
    std::vector<std::string> asked;
    // The first call fails and the later ones succeed with an empty path. Neither counts as a hit,
    // so the search goes on to the fixed locations. The return type is spelled out because the two
    // returns differ in type.
    e.LookPath = [&](const std::string& name) -> base::Result<std::string> {
        asked.push_back(name);
        if (asked.size() == 1) return base::fail("not found");
        return std::string();
    };
    EXPECT_EQ(Detect("claude-code", e), local);
    EXPECT_EQ(asked, searchNames(*findTool("claude-code"), kHostStyle)) << "every name is tried in order";
}

TEST_F(Detection, CodexHomeReplacesTheDefaultFolder) {
    // The settings are added one after another to the same Env, and the files made earlier stay,
    // so each step shows which folder takes precedence. This copy lies in current/bin and the
    // later one directly in current; both layouts are found.
    makeFakeTool(home() / ".codex" / "packages" / "standalone" / "current" / "bin", "codex.exe");
    Env e = env(false);
    EXPECT_NE(Detect("codex", e), std::nullopt) << "~/.codex is searched without CODEX_HOME";
    e.CodexHome = base::pathToUtf8(tmp.path() / base::pathFromUtf8("另一个 codex"));
    EXPECT_EQ(Detect("codex", e), std::nullopt) << "with CODEX_HOME, ~/.codex is not searched";
    std::string standalone =
        makeFakeTool(base::pathFromUtf8(e.CodexHome) / "packages" / "standalone" / "current", "codex.exe");
    EXPECT_EQ(Detect("codex", e), standalone);
    e.CodexBinDir = base::pathToUtf8(tmp.path() / base::pathFromUtf8("安装目录"));
    std::string installed = makeFakeTool(base::pathFromUtf8(e.CodexBinDir), "codex.exe");
    EXPECT_EQ(Detect("codex", e), installed) << "CODEX_INSTALL_DIR comes first";
}

TEST_F(Detection, FolderAtALocationDoesNotCount) {
    // A folder with exactly the tool's name passes a mere check for existence; the search must
    // skip it and go on to the next location.
    fs::create_directories(home() / ".local" / "bin" / base::pathFromUtf8(styledName("claude.exe", kHostStyle)));
    std::string second = makeFakeTool(home() / ".claude" / "local", "claude.exe");
    EXPECT_EQ(Detect("claude-code", env(false)), second);
}

TEST_F(Detection, UnknownSlugIsNotFound) {
    // A real program is on the PATH, so only the unknown slug can cause the empty answer.
    makeFakeTool(pathDir(), "codex.exe");
    EXPECT_EQ(Detect("codex-cli", env()), std::nullopt);
    EXPECT_EQ(Detect("", env()), std::nullopt);
}

TEST_F(Detection, PathSearchSkipsRelativeFoldersAndNonPrograms) {
    // A relative PATH entry that names a folder holding the tool, seen from the current folder.
    fs::path before = fs::current_path();
    // The current folder belongs to the whole process, so it is changed only around the search and
    // put back before the result is checked.
    fs::current_path(tmp.path());
    makeFakeTool(tmp.path() / "rel", "codex.exe");
#ifdef _WIN32
    // Holds a named relative folder, the current folder as "." and an empty entry; none of them
    // may be searched.
    std::string relative = "rel;.;";
#else
    std::string relative = "rel:.::";
#endif
    auto relHit = lookPathIn(styledName("codex", kHostStyle), relative, kPathExt);
    fs::current_path(before);
    EXPECT_FALSE(relHit) << "found " << relHit.value_or("");

    fs::create_directories(pathDir());
#ifndef _WIN32
    // Not executable: Linux does not run it, so it is not a program on the PATH.
    testing::writeFile(pathDir() / "codex", "#!/bin/sh\n");
    // The file may be read and written but has no execute permission.
    fs::permissions(pathDir() / "codex", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(lookPathIn("codex", base::pathToUtf8(pathDir()), kPathExt));
#endif
    fs::create_directories(pathDir() / base::pathFromUtf8(styledName("claude.exe", kHostStyle)));
    EXPECT_FALSE(lookPathIn(styledName("claude.exe", kHostStyle), base::pathToUtf8(pathDir()), kPathExt))
        << "a folder is no program";
}

TEST_F(Detection, StatesInTableOrder) {
    std::string codex = makeFakeTool(pathDir(), "codex.exe");
    auto states = States(env());
    // Stops the test here on a wrong count, since the lines below index the list.
    ASSERT_EQ(states.size(), 2u);
    // A tool that was not found still has its entry, without a path or a source.
    EXPECT_EQ(states[0], (ToolState{.Tool = "claude-code", .Name = "Claude Code", .State = "not_installed"}));
    EXPECT_EQ(states[1],
              (ToolState{.Tool = "codex", .Name = "Codex", .State = "unknown", .BinPath = codex, .Source = "path"}));
}

TEST_F(Detection, RealEnvReadsTheEnvironmentAtEachCall) {
    testsupport::ScopedEnv codexHome("CODEX_HOME", "/x/代码 家");
    // An empty value removes the variable, and RealEnv must then give an empty string.
    testsupport::ScopedEnv installDir("CODEX_INSTALL_DIR", "");
    testsupport::ScopedEnv appData("APPDATA", "/roaming/应用");
    Env e = RealEnv(nullptr);
    EXPECT_EQ(e.CodexHome, "/x/代码 家");
    EXPECT_EQ(e.CodexBinDir, "");
    EXPECT_EQ(e.AppData, "/roaming/应用");
    // The null search passed to RealEnv stays empty, which Detect takes as having no PATH search.
    EXPECT_FALSE(e.LookPath);
    {
        // The variable changes after e was built; a new call must see the new value, so nothing
        // may be cached between calls.
        testsupport::ScopedEnv changed("CODEX_INSTALL_DIR", "/安装");
        EXPECT_EQ(RealEnv(nullptr).CodexBinDir, "/安装");
    }
#ifndef _WIN32
    testsupport::ScopedEnv homeVar("HOME", homeText());
    EXPECT_EQ(RealEnv(nullptr).Home, homeText());
#endif
}

TEST_F(Detection, RealPathSearchFollowsThePathVariable) {
    std::string codex = makeFakeTool(pathDir(), "codex.exe");
    testsupport::ScopedEnv path("PATH", base::pathToUtf8(pathDir()));
    testsupport::ScopedEnv pathExt("PATHEXT", kPathExt);
    Env e = RealEnv(LookPath);
    // The real home could hold an installed tool, and the results below would then depend on the
    // machine.
    e.Home = homeText();
    EXPECT_EQ(Detect("codex", e), codex);
    // The PATH now holds only the temporary folder, where no claude program was made.
    EXPECT_EQ(Detect("claude-code", e), std::nullopt);
}

}  // namespace
}  // namespace corvalet::toolrun
