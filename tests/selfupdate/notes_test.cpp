/*
 * Checks how release notes become the texts a user sees: splitNoteItems cuts the notes into items,
 * noteBullets limits their count and length, and the dialog texts are built from those bullets.
 * The plain message prompt takes another way through shortNotes, which keeps the lines instead of
 * making bullets. The later tests cover the task dialog's contents and the mapping of button
 * numbers to answers, then the character counting that the limits depend on.
 */
#include "selfupdate/notes.h"

#include <gtest/gtest.h>

#include "selfupdate/task_dialog.h"
#include "selfupdate/unicode_text.h"

namespace corvalet::selfupdate {
namespace {

using Items = std::vector<std::string>;

// n counts copies of the unit, not bytes; zero or less gives an empty string.
std::string repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

// Items end at any kind of line break and at both the ASCII and the full-width semicolon, and
// empty ones are dropped. A marker is removed only when a space follows it, and only once: "-三"
// stays whole, and "- - 四" becomes "- 四".
TEST(NoteItems, SplitTrimAndMarkers) {
    struct Case {
        std::string notes;
        Items items;
    } cases[] = {
        {"- 修复 A\n* 修复 B；新增 C", {"修复 A", "修复 B", "新增 C"}},
        {"a;b\r\nc\rd", {"a", "b", "c", "d"}},
        {"• 一\n· 二\n-三\n- - 四", {"一", "二", "-三", "- 四"}},
        {"  \n\n ；;  ", {}},
        {"", {}},
        {"　全角空格　", {"全角空格"}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitNoteItems(c.notes), c.items) << c.notes;
}

// At most 8 items and 300 characters in all are kept, and "…" goes on the last kept item only when
// something was left out. Two items of 150 use up the 300 exactly, so the mark depends on whether
// a third follows. In the trimmed case the 300th character is a space; it is removed, which leaves
// 299 characters before the "…".
TEST(NoteBullets, LimitsOfCountAndLength) {
    std::string ten;
    for (int i = 1; i <= 10; ++i) ten += "条目" + std::to_string(i) + "\n";
    std::string long350 = repeat("长", 350);
    std::string half = repeat("半", 150);
    struct Case {
        const char* name;
        std::string notes;
        Items bullets;
    } cases[] = {
        {"markers", "- 修复 A\n* 修复 B；新增 C", {"修复 A", "修复 B", "新增 C"}},
        {"ten items", ten, {"条目1", "条目2", "条目3", "条目4", "条目5", "条目6", "条目7", "条目8…"}},
        {"one long item", long350, {repeat("长", 300) + "…"}},
        {"budget used up exactly with more to come", half + "\n" + half + "\n第三条", {half, half + "…"}},
        {"budget used up exactly by the last", half + "\n" + half, {half, half}},
        {"cut item trimmed", repeat("字", 299) + "  尾巴", {repeat("字", 299) + "…"}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(noteBullets(c.notes), c.bullets) << c.name;
}

TEST(NoteBullets, DialogContent) {
    // Without notes there are no blank lines after the version either.
    EXPECT_EQ(updateDialogContent("1.0.8", ""), "当前版本 1.0.8");
    EXPECT_EQ(updateDialogContent("1.0.8", "- 修复 A\n新增 B"), "当前版本 1.0.8\n\n• 修复 A\n• 新增 B");
    EXPECT_EQ(updateDialogInstruction("1.1.0"), "发现新版本 1.1.0");
}

// The limits are 8 lines and 300 characters, with "…" only when text was cut: 8 lines or exactly
// 300 characters stay as they are, while a 9th line or a 301st character brings the mark.
TEST(ShortNotes, LinesAndLength) {
    EXPECT_EQ(shortNotes(""), "");
    EXPECT_EQ(shortNotes("  \r\n "), "");
    EXPECT_EQ(shortNotes("a\r\nb\rc"), "a\nb\nc");
    EXPECT_EQ(shortNotes("1\n2\n3\n4\n5\n6\n7\n8\n9"), "1\n2\n3\n4\n5\n6\n7\n8…");
    EXPECT_EQ(shortNotes("1\n2\n3\n4\n5\n6\n7\n8"), "1\n2\n3\n4\n5\n6\n7\n8");
    EXPECT_EQ(shortNotes(repeat("长", 301)), repeat("长", 300) + "…");
    EXPECT_EQ(shortNotes(repeat("长", 300)), repeat("长", 300));
}

TEST(PromptMessage, WithAndWithoutNotes) {
    const std::string tail =
        "\n\n现在更新吗？更新时客户端会关闭，装完自动重新打开。\n（选“是”立即更新，选“否”稍后再说。）";
    EXPECT_EQ(updatePromptMessage("1.0.8", "1.1.0", ""), "Corvalet 1.1.0 可以更新了（当前 1.0.8）。" + tail);
    EXPECT_EQ(updatePromptMessage("1.0.8", "1.1.0", " 修复 A \n"),
              "Corvalet 1.1.0 可以更新了（当前 1.0.8）。\n\n修复 A" + tail);
}

TEST(TaskDialogContents, UpdateAndErrorContents) {
    auto update = updateTaskDialogContent("1.0.8", "1.1.0", "修复 A");
    EXPECT_EQ(update.windowTitle, "Corvalet");
    EXPECT_EQ(update.mainInstruction, "发现新版本 1.1.0");
    EXPECT_EQ(update.content, "当前版本 1.0.8\n\n• 修复 A");
    EXPECT_EQ(update.footer, "更新时客户端会关闭，装完会自动重新打开。");
    EXPECT_TRUE(update.useAppIcon);
    EXPECT_EQ(update.footerIcon, kInformationIcon);
    ASSERT_EQ(update.buttons.size(), 2u);
    EXPECT_EQ(update.buttons[0].ID, 1001);
    EXPECT_EQ(update.buttons[0].Text, "立即更新");
    EXPECT_EQ(update.buttons[1].ID, 1002);
    EXPECT_EQ(update.buttons[1].Text, "稍后提醒");
    // The default is the later button, so pressing Enter without reading does not start an update.
    EXPECT_EQ(update.defaultButton, 1002);

    auto error = errorTaskDialogContent("更新失败", "原因");
    EXPECT_EQ(error.windowTitle, "Corvalet");
    EXPECT_EQ(error.mainInstruction, "更新失败");
    EXPECT_EQ(error.content, "原因");
    EXPECT_TRUE(error.footer.empty());
    EXPECT_FALSE(error.useAppIcon);
    EXPECT_EQ(error.mainIcon, kErrorIcon);
    EXPECT_EQ(error.footerIcon, 0);
    ASSERT_EQ(error.buttons.size(), 1u);
    EXPECT_EQ(error.buttons[0].ID, 1001);
    EXPECT_EQ(error.buttons[0].Text, "知道了");
    EXPECT_EQ(error.defaultButton, 1001);
}

TEST(TaskDialogContents, AnswersOfTheButtons) {
    EXPECT_EQ(updateAnswerFromButton(1001).value(), "现在更新");
    EXPECT_EQ(updateAnswerFromButton(1002).value(), "稍后");
    EXPECT_EQ(updateAnswerFromButton(2).value(), "稍后");  // Esc or the close box
    // A number that belongs to no button is reported as an error with its value, instead of being
    // taken for one of the two answers.
    auto odd = updateAnswerFromButton(7);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().text(), "TaskDialog 返回了意料之外的按钮编号 7");
}

#ifndef _WIN32
TEST(TaskDialogContents, UnavailableHereSoCallersFallBack) {
    auto shown = showTaskDialog(errorTaskDialogContent("t", "x"));
    ASSERT_FALSE(shown);
    EXPECT_TRUE(isTaskDialogUnavailable(shown.error())) << shown.error().text();
    EXPECT_TRUE(shown.error().text().starts_with("TaskDialog 不可用："));
}
#endif

TEST(UnicodeText, CountsAndCuts) {
    EXPECT_EQ(countChars("a新b"), 3u);
    EXPECT_EQ(firstChars("a新b", 2), "a新");
    EXPECT_EQ(countChars("\xff\xfe"), 2u);  // bytes that start no character count one each
    // The ideographic space and the no-break space are trimmed too; a trim that knows only ASCII
    // would leave both.
    EXPECT_EQ(trimSpace("\u3000 x \u00a0"), "x");
}

}  // namespace
}  // namespace corvalet::selfupdate
