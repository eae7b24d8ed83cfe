// Adding a folder to the user's PATH: entries compared the way Windows resolves them, the value's
// type kept, nothing written when the folder is already there.

#include "toolinstall/userpath.h"

#include <gtest/gtest.h>

namespace corvalet::toolinstall {
namespace {

struct MemPath : PathStore {
    std::optional<Value> value;
    int writes = 0;
    base::Result<Value> Read() override { return value.value_or(Value{"", true, false}); }
    base::Status Write(const std::string& text, bool expandable) override {
        ++writes;
        value = Value{text, expandable, true};
        return {};
    }
};

std::string lookup(const std::string& name) {
    if (name == "USERPROFILE" || name == "userprofile") return "C:\\Users\\张三";
    return {};
}

TEST(UserPath, AlreadyPresentInAnyWritingIsLeftAlone) {
    const std::string folder = "C:\\Users\\张三\\.local\\bin";
    for (const std::string present : {"%USERPROFILE%\\.local\\bin", "\"%userprofile%\\.local\\bin\\\"", "C:/Users/张三/.local/bin/",
                                      " c:\\users\\张三\\.LOCAL\\bin "}) {
        MemPath store;
        store.value = PathStore::Value{"C:\\Windows;" + present + ";D:\\x", true, true};
        auto [added, st] = addToPath(store, folder, lookup);
        EXPECT_FALSE(added) << present;
        EXPECT_TRUE(st);
        EXPECT_EQ(store.writes, 0) << present;
    }
}

TEST(UserPath, AppendsOnceKeepingTypeAndReferences) {
    struct Case {
        std::optional<PathStore::Value> before;
        PathStore::Value after;
    };
    std::vector<Case> cases = {
        {std::nullopt, {"D:\\新", true, true}},
        {PathStore::Value{"%JAVA_HOME%\\bin;;", true, true}, {"%JAVA_HOME%\\bin;D:\\新", true, true}},
        {PathStore::Value{"C:\\a; ", false, true}, {"C:\\a;D:\\新", false, true}},
        {PathStore::Value{"", false, true}, {"D:\\新", false, true}},
    };
    for (const auto& c : cases) {
        MemPath store;
        store.value = c.before;
        auto [added, st] = addToPath(store, "D:\\新", lookup);
        EXPECT_TRUE(added);
        EXPECT_TRUE(st);
        EXPECT_EQ(store.value->text, c.after.text);
        EXPECT_EQ(store.value->expandable, c.after.expandable);
    }
}

TEST(UserPath, ReadErrorsAndEmptyFolders) {
    struct Broken : PathStore {
        base::Result<Value> Read() override { return base::fail("用户 PATH 的类型不是字符串（7），为避免破坏它不做修改"); }
        base::Status Write(const std::string&, bool) override { return base::fail("must not write"); }
    } broken;
    auto [added, st] = addToPath(broken, "D:\\x", lookup);
    EXPECT_FALSE(added);
    EXPECT_EQ(st.error().text(), "用户 PATH 的类型不是字符串（7），为避免破坏它不做修改");
    MemPath store;
    auto [added2, st2] = addToPath(store, " \"\" ", lookup);
    EXPECT_FALSE(added2);
    EXPECT_TRUE(st2);
    EXPECT_EQ(store.writes, 0);
}

TEST(ExpandPercent, KnownNamesOnly) {
    EXPECT_EQ(expandPercent("%USERPROFILE%\\bin;%%;%NOPE%;50%", lookup), "C:\\Users\\张三\\bin;%%;%NOPE%;50%");
    EXPECT_EQ(normalizePathEntry(" \"%USERPROFILE%/A/\" ", lookup), "c:\\users\\张三\\a");
}

}  // namespace
}  // namespace corvalet::toolinstall
