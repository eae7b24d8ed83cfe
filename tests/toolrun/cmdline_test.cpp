// The Windows rules of starting programs, checked as plain functions on every platform.

#include <gtest/gtest.h>

#include <map>

#include "toolrun/cmdline.h"

namespace corvalet::toolrun {
namespace {

TEST(BatchCommandLine, RewritesPercentAndRefusesWhatCannotBeQuoted) {
    const std::string cmd = R"(C:\Windows\System32\cmd.exe)";
    // With /S, cmd.exe removes the first and the last quote after /C, so the doubled quotes leave
    // the path still quoted. /V:OFF keeps "!" literal and /D skips AutoRun commands.
    EXPECT_EQ(*batchCommandLine(cmd, R"(C:\Users\张三\npm\codex.cmd)"),
              R"("C:\Windows\System32\cmd.exe" /D /V:OFF /S /C ""C:\Users\张三\npm\codex.cmd"")");
    // Each "%" becomes "%%cd:~,%": cmd.exe keeps the first sign and expands "%cd:~,%" to nothing,
    // so one plain "%" is left and PATH is never read as a variable name.
    EXPECT_EQ(*batchCommandLine(cmd, R"(C:\a%PATH%b\x.cmd)"),
              R"("C:\Windows\System32\cmd.exe" /D /V:OFF /S /C ""C:\a%%cd:~,%PATH%%cd:~,%b\x.cmd"")");
    EXPECT_EQ(batchCommandLine(cmd, "").error().text(), "没有指定要启动的程序");
    EXPECT_EQ(batchCommandLine(cmd, "C:\\a\"b.cmd").error().text(),
              "程序路径含有无法安全处理的字符（双引号或换行），已拒绝启动：\"C:\\\\a\\\"b.cmd\"");
    EXPECT_FALSE(batchCommandLine(cmd, "C:\\a\nb.cmd"));
    // The length of 10 is given because a plain literal would end at the NUL and leave only "C:\a"
    // to check.
    EXPECT_FALSE(batchCommandLine(cmd, std::string("C:\\a\0b.cmd", 10)));
    EXPECT_EQ(batchCommandLine("", "C:\\x.cmd").error().text(), "找不到 cmd.exe");
    EXPECT_EQ(batchCommandLine("C:\\c\"md.exe", "C:\\x.cmd").error().text(), "找不到 cmd.exe");
}

// The variables are added step by step to one map: with none the answer is empty, with SystemRoot
// the path is built from it, and ComSpec then wins while SystemRoot is still set.
TEST(ComSpec, PrefersComSpecThenSystemRoot) {
    std::map<std::string, std::string> env;
    auto get = [&](const char* n) { return env.contains(n) ? env[n] : std::string(); };
    EXPECT_EQ(comSpec(get), "");
    env["SystemRoot"] = R"(C:\Windows)";
    EXPECT_EQ(comSpec(get), R"(C:\Windows\System32\cmd.exe)");
    env["ComSpec"] = R"(D:\cmd.exe)";
    EXPECT_EQ(comSpec(get), R"(D:\cmd.exe)");
}

TEST(WindowsQuoting, QuotesOnlyWhatNeedsIt) {
    // Backslashes are doubled only in front of a quote. The two in a\\"b become four, plus one
    // that escapes the quote; the one at the end of "C:\dir with space\" is doubled so that it
    // does not escape the closing quote.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\tb\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
        {R"(a\\"b)", R"("a\\\\\"b")"},
        {R"(C:\no\quote)", R"(C:\no\quote)"},
    };
    for (const auto& [arg, quoted] : cases) EXPECT_EQ(quoteWindowsArg(arg), quoted) << arg;
    EXPECT_EQ(joinWindowsCommandLine({R"(C:\Program Files\corvalet-term.exe)", "__run-tool", R"(C:\x\codex.exe)"}),
              R"("C:\Program Files\corvalet-term.exe" __run-tool C:\x\codex.exe)");
    // An empty argument must appear as "" or the program would not receive it at all.
    EXPECT_EQ(windowsCommandLine(R"(C:\a b\codex.exe)", {"exec", ""}, ""), R"("C:\a b\codex.exe" exec "")");
    // A ready-made command line in the last parameter is used as it stands, and the arguments are
    // ignored.
    EXPECT_EQ(windowsCommandLine(R"(C:\cmd.exe)", {"ignored"}, R"("C:\cmd.exe" /C x)"), R"("C:\cmd.exe" /C x)");
}

TEST(EnvBlock, ReplacesNamesIgnoringCaseAtTheFirstPosition) {
    // PATH=b takes the place of Path=a, and the empty entry is dropped. The names "=C:" and "=D:"
    // begin with "=", so they must not both be read as an empty name and merged.
    EXPECT_EQ(envBlockEntries({"Path=a", "HOME=h", "", "PATH=b", "=C:=C:\\x", "=D:=D:\\", "CORVALET_API_KEY=new"}),
              (std::vector<std::string>{"PATH=b", "HOME=h", "=C:=C:\\x", "=D:=D:\\", "CORVALET_API_KEY=new"}));
    EXPECT_EQ(envBlockEntries({"corvalet_api_key=old", "X=1", "CORVALET_API_KEY=cv-1"}),
              (std::vector<std::string>{"CORVALET_API_KEY=cv-1", "X=1"}));
    // An empty block still needs two NULs.
    EXPECT_EQ(*envBlock({}), std::u16string(2, u'\0'));
    // The 9 units are 3 for each entry, one NUL after each, and one more to close the block.
    EXPECT_EQ(*envBlock({"A=1", "名=值"}), std::u16string(u"A=1\0名=值\0\0", 9));
    // A NUL inside an entry would cut it in two, so the block is refused.
    EXPECT_FALSE(envBlock({std::string("A=1\0x", 5)}));
}

TEST(ExitCode, DecimalForSmallCodesHexForStatusCodes) {
    // The border lies between 65535 and 65536. Negative codes are shown as their 32 unsigned bits,
    // so 0xC000013A reads the same whether it arrives as 3221225786 or as a negative number.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0"},
        {3, "3"},
        {65535, "65535"},
        {65536, "0x10000"},
        {-1, "0xFFFFFFFF"},
        {3221225786LL, "0xC000013A"},
        {static_cast<std::int32_t>(0xC000013A), "0xC000013A"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(formatExitCode(code), text) << code;
}

TEST(KeyWait, ModifierAndLockKeysKeepWaiting) {
    for (std::uint16_t vk : {16, 17, 18, 20, 91, 92, 144, 145, 160, 161, 162, 163, 164, 165}) {
        EXPECT_FALSE(endsKeyWait({1, true, vk})) << vk;
    }
    for (std::uint16_t vk : {13, 32, 65, 27, 112}) EXPECT_TRUE(endsKeyWait({1, true, vk})) << vk;
    // Key 65 ended the wait above, so here only the changed field can make the difference.
    EXPECT_FALSE(endsKeyWait({1, false, 65})) << "a key release";
    EXPECT_FALSE(endsKeyWait({2, true, 65})) << "a mouse event";
}

}  // namespace
}  // namespace corvalet::toolrun
