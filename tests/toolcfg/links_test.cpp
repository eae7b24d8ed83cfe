// Tool files that are symbolic links into a dotfiles folder: every write goes to the end of the
// link chain, the links stay links, and a link that leads nowhere is refused without a change.

#include <gtest/gtest.h>

#include "toolcfg/claude.h"
#include "toolcfg/codex.h"
#include "toolcfg/manager_harness.h"

namespace corvalet::toolcfg {
namespace {

using corvalet::testing::readFile;
using corvalet::testing::writeFile;
using testing::Harness;
namespace fs = std::filesystem;

constexpr std::string_view kLine = "https://line1.test";
constexpr std::string_view kLine2 = "https://line2.test";

// A way of linking the tool's path to the real file. The lambdas below capture nothing, so they
// fit a plain function pointer.
struct Layout {
    const char* name;
    // Makes the links at the tool's path; returns the file they finally lead to.
    fs::path (*arrange)(const Harness& h, std::string_view tool);
};

// The folder names are not ASCII, so each link target also exercises path handling for such names.
fs::path dotfiles(const Harness& h) { return h.tmp / "我的点文件" / "配置"; }

fs::path realFile(const Harness& h, std::string_view tool) {
    return dotfiles(h) / (tool == "codex" ? "config.toml" : "settings.json");
}

// Four-space indentation and no final newline differ from what the JSON editor prints, so a
// restore that reformats the file instead of copying the backup would be noticed.
std::string original(std::string_view tool) {
    return tool == "codex" ? "# 我的设置\nmodel = \"o3\"\n" : "{\n    \"model\": \"opus\"\n}";
}

const Layout kLayouts[] = {
    {"absolute link",
     [](const Harness& h, std::string_view tool) {
         fs::create_directories(h.pathOf(tool).parent_path());
         fs::create_symlink(realFile(h, tool), h.pathOf(tool));
         return realFile(h, tool);
     }},
    {"relative link to a link",
     [](const Harness& h, std::string_view tool) {
         fs::create_directories(h.pathOf(tool).parent_path());
         fs::path middle = h.tmp / "中转" / "当前";
         fs::create_directories(middle.parent_path());
         fs::create_symlink(realFile(h, tool), middle);
         // A relative target is resolved from the folder holding the link, not from the working
         // folder. Two steps up from the tool's folder is the temp folder, where the middle link
         // lies; resolving just one link would stop at that middle link instead of the file.
         fs::create_symlink(fs::path("..") / ".." / "中转" / "当前", h.pathOf(tool));
         return realFile(h, tool);
     }},
};

// The links themselves, to check that no operation replaced one by a file.
std::vector<std::pair<fs::path, fs::path>> linksOf(const Harness& h) {
    // Each entry pairs a link's path with its stored target, so both a link replaced by a file and
    // a redirected one change the list. Iteration order is unspecified, hence the sort.
    std::vector<std::pair<fs::path, fs::path>> out;
    for (auto& e : fs::recursive_directory_iterator(h.tmp.path())) {
        if (e.is_symlink()) out.emplace_back(e.path(), fs::read_symlink(e.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ToolFileLinks, WritesGoToTheLinkedFileAndTheLinksStay) {
    for (std::string tool : {"claude-code", "codex"}) {
        for (const auto& layout : kLayouts) {
            SCOPED_TRACE(tool + ", " + layout.name);
            Harness h;
            fs::path target = realFile(h, tool);
            writeFile(target, original(tool));
            layout.arrange(h, tool);
            // Taken after the links are made and before the first operation; each later step is
            // compared with this one list.
            const auto links = linksOf(h);

            ASSERT_TRUE(h.m.ApplyKey(tool, kLine, "cv-k1"));
            EXPECT_EQ(linksOf(h), links);
            std::string written = readFile(target);
            if (tool == "codex") {
                EXPECT_EQ(codexManagedValue(written, "base_url"), std::string(kLine) + "/v1");
            } else {
                EXPECT_EQ(claudeManagedValues(written)->token, "cv-k1");
            }
            auto rec = h.m.Active(tool);
            ASSERT_TRUE(rec);
            EXPECT_TRUE(rec->Existed);
            EXPECT_EQ(rec->File, h.pathOf(tool).string()) << "the record keeps the link's path";
            // The backup holds the text of the file at the end of the chain, not a copy of the
            // link.
            EXPECT_EQ(readFile(rec->Backup), original(tool));

            ASSERT_TRUE(h.m.Retarget(tool, kLine2));
            EXPECT_EQ(linksOf(h), links);
            if (tool == "claude-code") {
                // The edited view still carries the key and adds "theme", which must land in the
                // linked file.
                auto edited =
                    h.m.SaveKeyView(tool, "{\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"cv-k1\"},\"theme\":\"dark\"}");
                ASSERT_TRUE(edited) << edited.error().text();
                EXPECT_EQ(linksOf(h), links);
                EXPECT_NE(readFile(target).find("dark"), std::string::npos);
            }

            ASSERT_TRUE(h.m.Restore(tool));
            EXPECT_EQ(linksOf(h), links);
            // Only Codex is compared byte for byte. The Claude Code file was edited through the
            // view above, and a restore keeps such edits, so it no longer returns to its first
            // text; the same holds for the check after the custom configuration.
            if (tool == "codex") {
                EXPECT_EQ(readFile(target), original(tool));
            }
            EXPECT_TRUE(h.strayTemps().empty());

            // A custom configuration goes the same way.
            ASSERT_TRUE(h.m.ApplyCustom(tool, tool == "codex" ? "model = \"x\"\n" : "{\"a\":1}"));
            EXPECT_EQ(linksOf(h), links);
            ASSERT_TRUE(h.m.Restore(tool));
            EXPECT_EQ(linksOf(h), links);
            if (tool == "codex") {
                EXPECT_EQ(readFile(target), original(tool));
            }
        }
    }
}

// A key takeover of the tool's file kept at the end of the layout's links; returns that file.
fs::path takeOverThroughLinks(Harness& h, const std::string& tool, const Layout& layout) {
    fs::path target = realFile(h, tool);
    writeFile(target, original(tool));
    layout.arrange(h, tool);
    // A non-fatal check, because the fatal kind cannot be used in a function that returns a value.
    EXPECT_TRUE(h.m.ApplyKey(tool, kLine, "cv-k1"));
    return target;
}

TEST(ToolFileLinks, ByteExactRestoreThroughALink) {
    Harness h;
    // Uses the two-link chain, and makes no edit between takeover and restore, so here the Claude
    // Code file must come back exactly.
    fs::path target = takeOverThroughLinks(h, "claude-code", kLayouts[1]);
    ASSERT_TRUE(h.m.Restore("claude-code"));
    EXPECT_EQ(readFile(target), original("claude-code"));
    EXPECT_TRUE(fs::is_symlink(h.claudePath()));
}

TEST(ToolFileLinks, ALinkThatLeadsNowhereIsRefusedWithoutAChange) {
    for (std::string tool : {"claude-code", "codex"}) {
        SCOPED_TRACE(tool);
        Harness h;
        fs::create_directories(h.pathOf(tool).parent_path());
        // Neither this file nor its folder is ever created, which leaves the link dangling.
        fs::path gone = h.tmp / "已删除的点文件" / "settings";
        fs::create_symlink(gone, h.pathOf(tool));
        const auto before = h.snapshot();
        const auto links = linksOf(h);

        auto st = h.m.ApplyKey(tool, kLine, "cv-k1");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), h.pathOf(tool).string() + " 是符号链接，但它指向的 " + gone.string() +
                                         " 不存在，已停止，没有修改任何文件");
        EXPECT_FALSE(h.m.ApplyCustom(tool, tool == "codex" ? "" : "{}"));
        EXPECT_EQ(h.snapshot(), before);
        EXPECT_EQ(linksOf(h), links);
        // The refusal has to come before folders are made, or the missing dotfiles folder would
        // appear as a side effect.
        EXPECT_FALSE(fs::exists(gone.parent_path()));
        EXPECT_FALSE(h.m.Active(tool));
        EXPECT_EQ(h.env->Vars.count("CORVALET_API_KEY"), 0u);
    }
}

TEST(ToolFileLinks, RestoreRefusesALinkWhoseFileWasRemoved) {
    Harness h;
    fs::path target = takeOverThroughLinks(h, "codex", kLayouts[0]);
    // The link now dangles although the takeover went through it properly, so the restore has
    // nowhere to write the backup.
    fs::remove(target);
    const auto before = h.snapshot();

    auto st = h.m.Restore("codex");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("符号链接"), std::string::npos) << st.error().text();
    // Dropping the record here would lose the way back to the original text, so a failed restore
    // changes nothing.
    EXPECT_EQ(h.snapshot(), before) << "record, backup and variable stay for a later restore";
    EXPECT_TRUE(h.m.Active("codex"));
    EXPECT_FALSE(fs::exists(target));
}

TEST(ToolFileLinks, LinkWithoutEndIsRefused) {
    Harness h;
    fs::create_directories(h.claudePath().parent_path());
    // The settings path leads to b and b leads back to it. A link may be created before its target
    // exists, so the order of these calls does not matter to the first one. Following the chain
    // has to end in an error, not run forever.
    fs::create_symlink(h.tmp / "环" / "b", h.claudePath());
    fs::create_directories(h.tmp / "环");
    fs::create_symlink(h.claudePath(), h.tmp / "环" / "b");
    auto st = h.m.ApplyKey("claude-code", kLine, "cv-k1");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("没有修改任何文件"), std::string::npos) << st.error().text();
    // Even the early record that a first takeover saves before touching the file must not have
    // been written.
    EXPECT_FALSE(fs::exists(h.manifestPath()));
}

// A takeover made the file; the user then moved it into dotfiles and linked it. Restoring must
// not delete the link, nor leave the key in the dotfiles copy.
TEST(ToolFileLinks, RestoreOfAFileTheTakeoverMadeEmptiesTheLinkedFile) {
    for (std::string tool : {"claude-code", "codex"}) {
        SCOPED_TRACE(tool);
        Harness h;
        // There was no file before, so on its own the restore would delete the path; the move and
        // link that follow change what that path is.
        ASSERT_TRUE(h.m.ApplyKey(tool, kLine, "cv-k1"));
        fs::path target = realFile(h, tool);
        fs::create_directories(target.parent_path());
        fs::rename(h.pathOf(tool), target);
        fs::create_symlink(target, h.pathOf(tool));

        ASSERT_TRUE(h.m.Restore(tool));
        EXPECT_TRUE(fs::is_symlink(h.pathOf(tool)));
        // The linked file is kept but emptied in the tool's own format: no text for TOML, an empty
        // object for JSON.
        EXPECT_EQ(readFile(target), tool == "codex" ? "" : "{}\n");
    }
}

}  // namespace
}  // namespace corvalet::toolcfg
