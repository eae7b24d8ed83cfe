// The pure rules of tool discovery: the table, name matching, Windows file-name and PATH rules,
// the fixed locations, and the records' JSON.

#include <gtest/gtest.h>

#include <algorithm>

#include "toolrun/detect.h"
#include "toolrun/env.h"
#include "toolrun/exe_path.h"
#include "toolrun/records.h"
#include "toolrun/tool.h"

namespace corvalet::toolrun {
namespace {
using nlohmann::json;
using Names = std::vector<std::string>;

// Expected paths are written with "/"; Windows joins with "\\".
Names native(Names paths) {
#ifdef _WIN32
    // The separator follows the platform of the build, not the NameStyle: a Windows-style case
    // built on Linux still expects "/".
    for (auto& p : paths) std::replace(p.begin(), p.end(), '/', '\\');
#endif
    return paths;
}

TEST(ToolTable, FixedOrderAndEntries) {
    auto all = tools();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].Slug, "claude-code");
    EXPECT_EQ(all[0].Name, "Claude Code");
    EXPECT_EQ(all[0].Exes, Names({"claude", "claude.exe", "claude.cmd"}));
    EXPECT_EQ(all[0].Procs, Names({"claude.exe"}));
    EXPECT_EQ(all[1].Slug, "codex");
    EXPECT_EQ(all[1].Name, "Codex");
    EXPECT_EQ(all[1].Exes, Names({"codex", "codex.exe", "codex.cmd"}));
    // An entry ending in a dash stands for a prefix: "codex-x86_64-pc-windows-msvc.exe" belongs to
    // codex, "codexer.exe" does not. Claude Code has no such entry, so "claude-helper" is not
    // taken for it.
    EXPECT_EQ(all[1].Procs, Names({"codex.exe", "codex-"}));
    // Compares addresses: findTool returns a pointer into the table itself, not to a copy.
    EXPECT_EQ(findTool("codex"), &all[1]);
    for (const char* other : {"", "codex-cli", "Codex", "claude", "gemini"})
        EXPECT_EQ(findTool(other), nullptr) << other;
}

TEST(ToolTable, NamesPerPlatform) {
    EXPECT_EQ(searchNames(*findTool("codex"), NameStyle::Windows), Names({"codex", "codex.exe", "codex.cmd"}));
    // Without their extensions the three names are all "codex", and the repeats are dropped.
    EXPECT_EQ(searchNames(*findTool("codex"), NameStyle::Posix), Names({"codex"}));
    // Posix style takes off .EXE as well as .cmd, and leaves a name without an extension, such as
    // the prefix "codex-", alone.
    EXPECT_EQ(styledName("claude.EXE", NameStyle::Posix), "claude");
    EXPECT_EQ(styledName("codex.cmd", NameStyle::Posix), "codex");
    EXPECT_EQ(styledName("codex-", NameStyle::Posix), "codex-");
    EXPECT_EQ(styledName("codex.exe", NameStyle::Windows), "codex.exe");
}

// In Windows style letter case is ignored, and neither the bare "codex" nor "codex.cmd" is a match
// for the table's "codex.exe". In Posix style the same entries lose their extension, so "codex"
// matches and "codex.exe" does not.
TEST(ToolTable, ProcessNames) {
    struct Case {
        const char* slug;
        const char* image;
        NameStyle style;
        bool matches;
    } cases[] = {
        {"codex", "codex.exe", NameStyle::Windows, true},
        {"codex", "codex-x86_64-pc-windows-msvc.exe", NameStyle::Windows, true},
        {"codex", "Codex-Aarch64.EXE", NameStyle::Windows, true},
        {"codex", "codexer.exe", NameStyle::Windows, false},
        {"codex", "codex", NameStyle::Windows, false},
        {"codex", "codex.cmd", NameStyle::Windows, false},
        {"claude-code", "CLAUDE.EXE", NameStyle::Windows, true},
        {"claude-code", "claude.exe.bak", NameStyle::Windows, false},
        {"claude-code", "codex.exe", NameStyle::Windows, false},
        {"codex", "codex", NameStyle::Posix, true},
        {"codex", "codex-x86_64-unknown-linux-musl", NameStyle::Posix, true},
        {"codex", "codexer", NameStyle::Posix, false},
        {"codex", "codex.exe", NameStyle::Posix, false},
        {"claude-code", "claude", NameStyle::Posix, true},
        {"claude-code", "claude-helper", NameStyle::Posix, false},
        {"claude-code", "node", NameStyle::Posix, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matchesProcessName(*findTool(c.slug), c.image, c.style), c.matches) << c.slug << " " << c.image;
}

// The extension of the last path component counts, after either separator: in "C:\a.exe/codex" the
// .exe belongs to the folder, so the answer is false.
TEST(ExePathRules, ExeExtension) {
    struct Case {
        const char* path;
        bool exe;
    } cases[] = {
        {"C:\\Tools\\codex.exe", true},
        {"C:\\Tools\\codex.EXE", true},
        {"/home/u/.local/bin/codex.Exe", true},
        {"C:\\Users\\u\\AppData\\Roaming\\npm\\codex.cmd", false},
        {"C:\\a.exe\\codex", false},
        {"C:\\a.exe/codex", false},
        {"codex", false},
        {"", false},
        {"C:\\tools\\codex.exex", false},
        {"C:\\工具\\代码.exe", true},
    };
    for (const auto& c : cases) EXPECT_EQ(hasExeExtension(c.path), c.exe) << c.path;
}

TEST(ExePathRules, VerbatimPrefix) {
    EXPECT_EQ(stripVerbatimPrefix("\\\\?\\C:\\X\\codex.exe"), "C:\\X\\codex.exe");
    // The UNC form needs more than cutting "\\?\": "UNC\" goes too, and the two leading
    // backslashes of a network path come back.
    EXPECT_EQ(stripVerbatimPrefix("\\\\?\\UNC\\host\\share\\codex.exe"), "\\\\host\\share\\codex.exe");
    EXPECT_EQ(stripVerbatimPrefix("\\\\host\\share\\codex.exe"), "\\\\host\\share\\codex.exe");
    EXPECT_EQ(stripVerbatimPrefix("C:\\X\\codex.exe"), "C:\\X\\codex.exe");
    EXPECT_EQ(stripVerbatimPrefix("/usr/bin/codex"), "/usr/bin/codex");
}

// An empty PATHEXT falls back to .com, .exe, .bat and .cmd, in that order. ";EXE;;.cmd;" shows the
// clean-up: empty entries are skipped, a missing dot is added and letters become small. A name
// with an extension is tried as it stands first and then with each extension added, so
// "claude.cmd" under ".exe" gives "claude.cmd" and "claude.cmd.exe".
TEST(WindowsPathRules, LookupNames) {
    struct Case {
        const char* name;
        const char* pathExt;
        Names tried;
    } cases[] = {
        {"claude", "", {"claude.com", "claude.exe", "claude.bat", "claude.cmd"}},
        {"claude", ".EXE;.CMD", {"claude.exe", "claude.cmd"}},
        {"claude", ";EXE;;.cmd;", {"claude.exe", "claude.cmd"}},
        {"claude.exe", ".EXE;.CMD", {"claude.exe", "claude.exe.exe", "claude.exe.cmd"}},
        {"claude.cmd", ".exe", {"claude.cmd", "claude.cmd.exe"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(windowsLookupNames(c.name, c.pathExt), c.tried) << c.name << " / " << c.pathExt;
}

TEST(WindowsPathRules, PathList) {
    // A semicolon inside quotes does not split, so "C:\Program Files\x;y" stays one folder and
    // loses its quotes; the empty entries between and after semicolons vanish.
    EXPECT_EQ(splitWindowsPathList("C:\\a;;\"C:\\Program Files\\x;y\";D:\\工具;"),
              Names({"C:\\a", "C:\\Program Files\\x;y", "D:\\工具"}));
    EXPECT_EQ(splitWindowsPathList(""), Names());
}

TEST(Candidates, CodexOrderAndSkippedFolders) {
    // The slash at the end of "/lad/" must not double in the result, and an empty CodexHome means
    // ~/.codex.
    Env env{.Home = "/h/张三", .AppData = "/ad", .LocalAppData = "/lad/", .CodexHome = "", .CodexBinDir = "/cbd"};
    env.NpmPrefix = [] { return std::string("/npm 前缀"); };
    EXPECT_EQ(candidates(*findTool("codex"), env, NameStyle::Posix),
              native({"/cbd/codex", "/lad/Programs/OpenAI/Codex/bin/codex",
                      "/h/张三/.codex/packages/standalone/current/bin/codex",
                      "/h/张三/.codex/packages/standalone/current/codex", "/h/张三/.local/bin/codex", "/ad/npm/codex",
                      "/h/张三/.cargo/bin/codex",
                      // Linux only: volta's shims (nvm's and the native versions' folders are
                      // listed entry by entry, and do not exist here), then npm's prefix.
                      "/h/张三/.volta/bin/codex", "/npm 前缀/bin/codex"}));

    env.CodexHome = "/ch/../codex-home";
    // A folder that is not known takes out just its own entries: these two remove the first two of
    // the list above.
    env.CodexBinDir.clear();
    env.LocalAppData.clear();
    // Windows style picks the .exe name for each folder but npm's, which gets codex.cmd. NpmPrefix
    // is still set, yet adds nothing in this style.
    EXPECT_EQ(candidates(*findTool("codex"), env, NameStyle::Windows),
              native({"/codex-home/packages/standalone/current/bin/codex.exe",
                      "/codex-home/packages/standalone/current/codex.exe", "/h/张三/.local/bin/codex.exe",
                      "/ad/npm/codex.cmd", "/h/张三/.cargo/bin/codex.exe"}))
        << "CODEX_HOME replaces ~/.codex, paths are cleaned";

    EXPECT_EQ(candidates(*findTool("codex"), Env{}, NameStyle::Posix), Names()) << "no folder known, no location";
}

TEST(Candidates, ClaudeOrder) {
    // LocalAppData and the two Codex folders are set, yet add nothing for Claude Code.
    Env env{.Home = "/h", .AppData = "/ad", .LocalAppData = "/lad", .CodexHome = "/ch", .CodexBinDir = "/cbd"};
    EXPECT_EQ(candidates(*findTool("claude-code"), env, NameStyle::Windows),
              native({"/h/.local/bin/claude.exe", "/h/.claude/local/claude.exe", "/ad/npm/claude.cmd"}));
    // Without a home the two entries under it go, and Posix style turns npm's claude.cmd into
    // claude.
    env.Home.clear();
    EXPECT_EQ(candidates(*findTool("claude-code"), env, NameStyle::Posix), native({"/ad/npm/claude"}));
}

TEST(Records, ToolStateJSON) {
    // Fields left at their defaults are still written, except update_error and source, which are
    // left out when empty. Objects are compared by content, so key order does not matter.
    ToolState bare{.Tool = "codex", .Name = "Codex", .State = "not_installed"};
    EXPECT_EQ(json(bare), json::parse(R"({"tool":"codex","name":"Codex","kind":"cli","state":"not_installed",
        "installed_version":"","bin_path":"","latest_version":"","size":0,"price":0,"free_for_subscriber":false})"));
    ToolState full{.UpdateError = "无法比较版本",
                   .Tool = "claude-code",
                   .Name = "Claude Code",
                   .State = "unknown",
                   .InstalledVersion = "2.0.1",
                   .BinPath = "/h/.local/bin/claude",
                   .LatestVersion = "2.0.2",
                   .Size = 7,
                   .Price = 1.5,
                   .FreeForSub = true,
                   .Source = "path"};
    json j = full;
    EXPECT_EQ(j["update_error"], "无法比较版本");
    EXPECT_EQ(j["source"], "path");
    EXPECT_EQ(j["price"], 1.5);
    EXPECT_EQ(j["free_for_subscriber"], true);
    // The 10 keys of the bare state plus update_error and source.
    EXPECT_EQ(j.size(), 12u);
    EXPECT_EQ(json(CliProcessInfo{42, "codex.exe", "C:\\x\\codex.exe"}),
              json::parse(R"({"pid":42,"name":"codex.exe","path":"C:\\x\\codex.exe"})"));
}

}  // namespace
}  // namespace corvalet::toolrun
