/*
 * Checks how a folder is added to and removed from a PATH value, using an in-memory store and a
 * fixed table of variables instead of the real environment. Expansion of %NAME% and normalizing of
 * single entries are tested first, because adding and removing recognise a folder by its meaning
 * and not by its spelling. The later tests fill the store, run one operation, then compare the
 * reported change with the text and the number of writes. An operation with nothing to change must
 * succeed without writing.
 */
#include "toolinstall/userpath.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace corvalet::toolinstall {
namespace {

// A PATH value in memory that counts its writes.
class MemPath : public PathStore {
public:
    // Tests assign this directly, so preparing a value does not count as a write. The fields are
    // the text, whether it is expandable, and whether the value exists; a default one does not
    // exist.
    PathValue value;
    // Tells a value left alone from one rewritten with the same text.
    int writes = 0;
    // Holds success by default; a test stores an error here to make Read fail.
    base::Status readError;
    base::Result<PathValue> Read() override {
        if (!readError) return std::unexpected(readError.error());
        return value;
    }
    base::Status Write(std::string_view text, bool expandable) override {
        ++writes;
        // Any write makes the value exist, even with empty text.
        value = PathValue{std::string(text), expandable, true};
        return {};
    }
};

const std::map<std::string, std::string, std::less<>> kEnv = {{"USERPROFILE", "C:\\Users\\张三"},
                                                              {"LOCALAPPDATA", "C:\\Users\\张三\\AppData\\Local"}};

// Variable names ignore letter case, as on Windows.
std::string lookup(std::string_view name) {
    std::string upper(name);
    // The cast matters: the bytes of non-ASCII characters may be negative as char, which toupper
    // does not accept.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto it = kEnv.find(upper);
    // An unknown name gives an empty string, and expandPercent then leaves the %NAME% as written.
    return it == kEnv.end() ? std::string() : it->second;
}

// In the last row %NOPE% is unknown and kept together with its closing percent sign, which
// therefore cannot open %USERPROFILE%; the one remaining sign has no partner.
TEST(ExpandPercent, ReplacesOnlyKnownNonEmptyNames) {
    struct Case {
        std::string in, out;
    };
    std::vector<Case> cases = {
        {"%USERPROFILE%\\bin", "C:\\Users\\张三\\bin"},
        {"%%", "%%"},
        {"%NOPE%\\x", "%NOPE%\\x"},
        {"50% off", "50% off"},
        {"%USERPROFILE%%LOCALAPPDATA%", "C:\\Users\\张三C:\\Users\\张三\\AppData\\Local"},
        {"a%NOPE%USERPROFILE%", "a%NOPE%USERPROFILE%"},
    };
    for (const auto& c : cases) EXPECT_EQ(expandPercent(c.in, lookup), c.out) << c.in;
}

// Outer blanks, quotes, trailing separators, slash direction, letter case and variables must all
// stop mattering, so that entries can be compared as plain strings.
TEST(NormalizePathEntry, SameFolderWrittenDifferently) {
    const std::string want = "c:\\users\\张三\\appdata\\local\\programs\\corvalet\\bin";
    for (std::string entry :
         {"C:\\Users\\张三\\AppData\\Local\\Programs\\Corvalet\\bin", " \"%LOCALAPPDATA%\\Programs\\Corvalet\\bin\\\" ",
          "%localappdata%/programs/corvalet/BIN/", "%USERPROFILE%\\AppData\\Local\\Programs\\Corvalet\\bin\\\\"}) {
        EXPECT_EQ(normalizePathEntry(entry, lookup), want) << entry;
    }
}

// Empty or blank entries at the end are dropped before appending, so "D:\工具;;" gains the folder
// after a single semicolon. Other entries keep their variables unexpanded, and an existing value
// keeps its type.
TEST(AddToPath, AppendsOnceKeepingTypeAndOtherEntries) {
    const std::string folder = "C:\\Users\\张三\\AppData\\Local\\Programs\\Corvalet\\bin";
    struct Case {
        PathValue before;
        std::string after;  // empty: unchanged
        bool expandable;
    };
    std::vector<Case> cases = {
        {{"", true, false}, folder, true},
        {{"D:\\工具;%USERPROFILE%\\go\\bin", false, true}, "D:\\工具;%USERPROFILE%\\go\\bin;" + folder, false},
        {{"D:\\工具;;", true, true}, "D:\\工具;" + folder, true},
        {{"D:\\工具; ", true, true}, "D:\\工具;" + folder, true},
        {{"  ;", false, true}, folder, false},
        {{"D:\\工具;\"%LOCALAPPDATA%\\Programs\\Corvalet\\bin\\\"", true, true}, "", true},
        {{"%JAVA_HOME%\\bin;;", true, true}, "%JAVA_HOME%\\bin;" + folder, true},
        {{"", false, true}, folder, false},
    };
    for (const auto& c : cases) {
        MemPath store;
        store.value = c.before;
        auto added = addToPath(store, folder, lookup);
        ASSERT_TRUE(added) << c.before.text;
        EXPECT_EQ(added->changed, !c.after.empty()) << c.before.text;
        EXPECT_EQ(store.writes, c.after.empty() ? 0 : 1) << c.before.text;
        if (!c.after.empty()) {
            EXPECT_EQ(store.value.text, c.after);
            EXPECT_EQ(store.value.expandable, c.expandable) << c.before.text;
        }
    }
}

TEST(AddToPath, AlreadyPresentInAnyWritingIsLeftAlone) {
    const std::string folder = "C:\\Users\\张三\\.local\\bin";
    for (const std::string present : {"%USERPROFILE%\\.local\\bin", "\"%userprofile%\\.local\\bin\\\"",
                                      "C:/Users/张三/.local/bin/", " c:\\users\\张三\\.LOCAL\\bin "}) {
        MemPath store;
        // The folder stands between two others, so the match has to be made entry by entry.
        store.value = PathValue{"C:\\Windows;" + present + ";D:\\x", true, true};
        auto added = addToPath(store, folder, lookup);
        ASSERT_TRUE(added) << present;
        EXPECT_FALSE(added->changed) << present;
        EXPECT_EQ(store.writes, 0) << present;
    }
}

// Quotes and blanks alone name no folder. That counts as success without a change, not as an
// error.
TEST(AddToPath, AnEmptyFolderChangesNothing) {
    MemPath store;
    store.value = PathValue{"C:\\Windows", true, true};
    auto added = addToPath(store, " \"\" ", lookup);
    ASSERT_TRUE(added);
    EXPECT_FALSE(added->changed);
    EXPECT_EQ(store.writes, 0);
}

TEST(AddToPath, AReadErrorChangesNothing) {
    MemPath store;
    // The number given here reappears in the message, which addToPath must pass on as it is.
    store.readError = base::fail(notAStringError(7));
    auto added = addToPath(store, "C:\\x", lookup);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text(), "用户 PATH 的类型不是字符串（7），为避免破坏它不做修改");
    EXPECT_EQ(store.writes, 0);
}

// Unlike adding, removal keeps empty entries between the others, as the ";;" in the second row
// shows. Removing the only entry writes an empty text, so this table needs its own changed flag.
TEST(RemoveFromPath, TakesOutEveryEntryOfTheFolderAndKeepsTheRest) {
    const std::string folder = "C:\\Users\\张三\\AppData\\Local\\Programs\\Corvalet\\bin";
    struct Case {
        std::string before, after;  // after empty with changed false: untouched
        bool changed;
    };
    std::vector<Case> cases = {
        {"D:\\工具;" + folder, "D:\\工具", true},
        {folder + ";D:\\工具;;%USERPROFILE%\\go\\bin;%LOCALAPPDATA%\\Programs\\Corvalet\\bin\\",
         "D:\\工具;;%USERPROFILE%\\go\\bin", true},
        {folder, "", true},
        {"D:\\工具;C:\\Other\\bin", "", false},
    };
    for (const auto& c : cases) {
        MemPath store;
        store.value = {c.before, false, true};
        auto removed = removeFromPath(store, folder, lookup);
        ASSERT_TRUE(removed) << c.before;
        EXPECT_EQ(removed->changed, c.changed) << c.before;
        EXPECT_EQ(store.writes, c.changed ? 1 : 0) << c.before;
        EXPECT_EQ(store.value.text, c.changed ? c.after : c.before);
        EXPECT_FALSE(store.value.expandable) << "the type is kept";
    }
}

TEST(RemoveFromPath, AMissingValueStaysMissing) {
    MemPath store;
    auto removed = removeFromPath(store, "C:\\x", lookup);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(removed->changed);
    // Even writing back an empty text would have created the value.
    EXPECT_FALSE(store.value.exists);
    EXPECT_EQ(store.writes, 0);
}

}  // namespace
}  // namespace corvalet::toolinstall
