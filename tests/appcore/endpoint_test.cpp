// Line choice: resolution of the active line, pinning, automatic switches, undo, and a change of
// line as one transaction with the tool files.
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "toolcfg/atomic.h"

namespace corvalet::appcore {
namespace {
using namespace testsupport;
using corvalet::testing::readFile;
using corvalet::testing::writeFile;

// Tests how one address out of core->Lines becomes the active line and how a change reaches the
// tools' files. The state holds the pinned, the active and the previous line:
// SetEndpointPreference sets the pin, ApplyAutomatic moves on only from the expected line and with
// nothing pinned, and UndoLineSwitch returns to the previous line. A tool's file follows a change
// only if the tool was put on a service key before. The LineTransaction tests copy files, records
// and backups, make one step fail and require everything to be as it was.
class Endpoints : public CoreFixture {
protected:
    // Both tools on a service key, Claude Code's file made by the user before.
    void takeOverBoth() {
        // The switches below pass only the ID k1 and leave the name and the key text empty, so the
        // list has to be filled first.
        keys = {{"k1", "主力", "cv-k1", true}};
        // Both files exist before the switches, so each takeover has an original to go back to.
        writeFile(claudeFile(), "{\n  \"theme\": \"dark\"\n}\n");
        writeFile(codexFile(), "model = \"gpt\"\n");
        ASSERT_TRUE(core->SwitchToKey("claude-code", "k1", "", ""));
        ASSERT_TRUE(core->SwitchToKey("codex", "k1", "", ""));
        // The switches send events of their own. Dropping them lets the tests count from zero.
        events.clear();
    }

    std::string claudeBase() { return claudeJSON()["env"]["ANTHROPIC_BASE_URL"]; }
    bool codexOn(const std::string& line) {
        // The closing quote is part of the search, so only the complete value matches and a longer
        // address that begins with line + "/v1" does not.
        return readFile(codexFile()).find("\"" + line + "/v1\"") != std::string::npos;
    }
};

TEST_F(Endpoints, ActiveLineResolution) {
    struct Case {
        std::string pinned, active, wantActive, wantPinned;
    } cases[] = {
        {"", "", kL1, ""},
        {"", kL3, kL3, ""},
        {kL2, kL3, kL2, kL2},
        {"https://gone.test", kL3, kL3, ""},
        {"https://gone.test", "https://old.test", kL1, ""},
        {kL2 + "/", "", kL1, ""},  // byte for byte
    };
    for (auto& c : cases) {
        nlohmann::json doc = {{"current", nlohmann::json::object()}};
        // Empty columns are left out of the document, as in a state that never had the field.
        if (!c.pinned.empty()) doc["pinned_endpoint"] = c.pinned;
        if (!c.active.empty()) doc["active_endpoint"] = c.active;
        writeFile(dataDir / "state.json", doc.dump());
        // The core has to be opened after the file is written, so that it loads this row's
        // document.
        openCore();
        EXPECT_EQ(core->ActiveEndpoint(), c.wantActive) << doc.dump();
        EXPECT_EQ(core->Pinned(), c.wantPinned) << doc.dump();
        auto st = core->ActiveEndpointStatus();
        EXPECT_EQ(st.URL, c.wantActive);
        EXPECT_EQ(st.Name, core->lineName(c.wantActive));
        EXPECT_FALSE(st.Changed);
    }
    // Without any lines there is no default to fall back to, and the answer is an empty string
    // rather than an error.
    core->Lines.clear();
    EXPECT_EQ(core->ActiveEndpoint(), "");
}

TEST_F(Endpoints, LineNamesNeedANonEmptyName) {
    // A listed line without a name is treated like one that is not listed: it cannot be chosen and
    // gets the same message.
    core->Lines.push_back({"https://nameless.test", ""});
    EXPECT_EQ(core->lineName(kL2), "备用 API 1");
    EXPECT_FALSE(core->validLine("https://nameless.test"));
    auto res = core->SetEndpointPreference("https://nameless.test");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "不认识这条线路");
}

TEST_F(Endpoints, AutomaticPreferenceWithNothingPinnedChangesNothing) {
    takeOverBoth();
    std::string claudeBefore = readFile(claudeFile());
    // An empty address asks for automatic choice, which means removing a pin. None is set here, so
    // neither files nor events may change.
    auto st = core->SetEndpointPreference("");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_FALSE(st->Changed);
    EXPECT_EQ(st->URL, kL1);
    EXPECT_EQ(st->Name, "主 API");
    EXPECT_EQ(readFile(claudeFile()), claudeBefore);
    // The raw text is searched because an empty pin must be left out of the file, not stored as an
    // empty string.
    EXPECT_EQ(stateFile().find("pinned_endpoint"), std::string::npos);
    EXPECT_EQ(countEvents("profiles-updated"), 0);
    nlohmann::json j = *st;
    // The region is sent even when it is empty, so the page can count on all four members.
    EXPECT_EQ(j, nlohmann::json({{"url", kL1}, {"name", "主 API"}, {"region", ""}, {"changed", false}}));
}

TEST_F(Endpoints, PinMovesToolsAndUndoBringsEverythingBack) {
    keys = {{"k1", "主力", "cv-k1", true}};
    ASSERT_TRUE(core->SwitchToKey("claude-code", "k1", "", ""));
    events.clear();

    auto st = core->SetEndpointPreference(kL2);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(st->Changed);
    EXPECT_EQ(st->URL, kL2);
    EXPECT_EQ(claudeBase(), kL2);
    State s = state();
    EXPECT_EQ(s.PinnedEndpoint, kL2);
    EXPECT_EQ(s.ActiveEndpoint, kL2);
    // The line just left is stored as the previous one; this is what UndoLineSwitch goes back to.
    EXPECT_EQ(s.PrevEndpoint, kL1);
    ASSERT_EQ(countEvents("profiles-updated"), 1);
    EXPECT_EQ(events.back().second["profiles"][0]["endpoint"], kL2);
    EXPECT_TRUE(core->CanUndoLineSwitch());

    auto undo = core->UndoLineSwitch();
    ASSERT_TRUE(undo) << undo.error().text();
    // Only Claude Code was taken over, so it alone is reported and no tool is listed for a
    // restart. CanUndo is false because undo goes one step deep and has used up the previous line.
    EXPECT_EQ(
        *undo,
        (LineSwitch{.FromName = "备用 API 1", .ToName = "主 API", .ToURL = kL1, .ClaudeCode = true, .CanUndo = false}));
    EXPECT_EQ(claudeBase(), kL1);
    s = state();
    // Undo pins the line it returns to, although nothing was pinned before the switch. The pin
    // keeps ApplyAutomatic from moving away again at once.
    EXPECT_EQ(s.PinnedEndpoint, kL1);
    EXPECT_EQ(s.ActiveEndpoint, kL1);
    EXPECT_EQ(s.PrevEndpoint, "");
    EXPECT_FALSE(core->CanUndoLineSwitch());
    auto again = core->UndoLineSwitch();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "没有可以撤销的线路切换");
}

TEST_F(Endpoints, PinningTheActiveLineOnlyRecordsThePin) {
    takeOverBoth();
    std::string claudeBefore = readFile(claudeFile());
    auto st = core->SetEndpointPreference(kL1);
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->Changed);
    EXPECT_EQ(state().PinnedEndpoint, kL1);
    // The line did not move, so there is no previous line to record and nothing to undo.
    EXPECT_EQ(state().PrevEndpoint, "");
    EXPECT_EQ(readFile(claudeFile()), claudeBefore);
    EXPECT_EQ(countEvents("profiles-updated"), 0);
    auto unknown = core->SetEndpointPreference("https://elsewhere.test");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "不认识这条线路");
}

TEST_F(Endpoints, AutomaticSwitchIsACompareAndSet) {
    keys = {{"k1", "主力", "cv-k1", true}};
    ASSERT_TRUE(core->SwitchToKey("codex", "k1", "", ""));

    // Stale "from", same line, or a pin: nothing happens.
    for (auto [from, to] : {std::pair{kL3, kL2}, std::pair{kL1, kL1}}) {
        // The first pair expects kL3 while kL1 is active, the second names the active line as its
        // target. Both calls succeed with an empty optional, since not switching is no error.
        auto r = core->ApplyAutomatic(from, to);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_value());
    }
    // An unknown target is an error even though the expected line is right.
    auto unknown = core->ApplyAutomatic(kL1, "https://x.test");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "不认识这条线路");

    auto r = core->ApplyAutomatic(kL1, kL2);
    ASSERT_TRUE(r) << r.error().text();
    // The result has two layers: the outer one tells whether the call failed, the inner one
    // whether a switch took place. Hence the double dereference below.
    ASSERT_TRUE(r->has_value());
    // Codex is the only tool taken over here. It is reported through the restart list, while
    // Claude Code has a flag of its own.
    EXPECT_EQ(**r, (LineSwitch{.FromName = "主 API",
                               .ToName = "备用 API 1",
                               .ToURL = kL2,
                               .ClaudeCode = false,
                               .NeedsRestart = {"Codex"},
                               .CanUndo = true}));
    nlohmann::json j = **r;
    EXPECT_EQ(j, nlohmann::json::parse(R"({"from_name": "主 API", "to_name": "备用 API 1", "to_url": "https://l2.test",
        "claude_code": false, "needs_restart": ["Codex"], "can_undo": true})"));
    EXPECT_TRUE(codexOn(kL2));
    EXPECT_EQ(state().PrevEndpoint, kL1);
    // An automatic switch leaves the pin empty, otherwise it would block the next automatic
    // switch.
    EXPECT_EQ(state().PinnedEndpoint, "");

    // kL2 is already active, so this call only adds the pin. The expected line of the next call is
    // then correct, and the pin alone stops the move to kL3.
    ASSERT_TRUE(core->SetEndpointPreference(kL2));
    auto pinned = core->ApplyAutomatic(kL2, kL3);
    ASSERT_TRUE(pinned);
    EXPECT_FALSE(pinned->has_value());
    EXPECT_TRUE(codexOn(kL2));
}

TEST_F(Endpoints, LineChangeWithoutManagedToolsStillRecordsTheLine) {
    auto r = core->ApplyAutomatic(kL1, kL3);
    ASSERT_TRUE(r && r->has_value());
    EXPECT_FALSE((*r)->ClaudeCode);
    EXPECT_TRUE((*r)->NeedsRestart.empty());
    // With no tool file to rewrite, the new line still has to be saved, and the page is told of
    // it.
    EXPECT_EQ(state().ActiveEndpoint, kL3);
    EXPECT_EQ(core->ActiveEndpoint(), kL3);
    EXPECT_EQ(countEvents("profiles-updated"), 1);
}

TEST_F(Endpoints, InUseFollowsKeyProfiles) {
    EXPECT_FALSE(core->InUse());
    // The official profile does not use a line, so it does not count as use.
    ASSERT_TRUE(core->SwitchProfile("codex", "official"));
    EXPECT_FALSE(core->InUse());
    ASSERT_TRUE(core->SwitchToKey("codex", "k", "", "cv-k"));
    EXPECT_TRUE(core->InUse());
}

// Everything the transaction covers, byte for byte.
struct Files {
    std::string claude, codex, manifest, state;
    bool operator==(const Files&) const = default;
};

// Each test makes a different step of the line change fail: the edit of the second file, its
// write, the save of the state, or the check of the records.
class LineTransaction : public Endpoints {
protected:
    Files files() {
        return {readOr(claudeFile()), readOr(codexFile()), readOr(dataDir / "takeover.json"), stateFile()};
    }
    // Expects the situation takeOverBoth leaves behind: kL1 active, no previous line and no
    // events. Callers must take the copies after their last change to the files, or that change
    // looks like a failed rollback.
    void expectUnchanged(const Files& before, const std::map<std::string, std::string>& backups) {
        Files after = files();
        // The members are compared one by one so that a failure names the file that differs.
        EXPECT_EQ(after.claude, before.claude);
        EXPECT_EQ(after.codex, before.codex);
        EXPECT_EQ(after.manifest, before.manifest);
        EXPECT_EQ(after.state, before.state);
        // The backups belong to the transaction too: a failed change may neither add one nor lose
        // one.
        EXPECT_EQ(snapshotTree(dataDir / "backups"), backups);
        EXPECT_EQ(core->ActiveEndpoint(), kL1);
        EXPECT_EQ(state().PrevEndpoint, "");
        EXPECT_EQ(countEvents("profiles-updated"), 0);
    }
};

TEST_F(LineTransaction, SecondToolThatCannotBeMovedRollsBackTheFirst) {
    takeOverBoth();
    // After the takeover the user defined providers in a form the line editor refuses to touch.
    writeFile(codexFile(), "model_providers.other = { name = \"x\" }\n" + readFile(codexFile()));
    Files before = files();
    auto backups = snapshotTree(dataDir / "backups");

    auto r = core->SetEndpointPreference(kL2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("更新 codex 的线路失败：")) << r.error().text();
    expectUnchanged(before, backups);
    // The pin is part of the same change and must not outlast the failed move.
    EXPECT_EQ(state().PinnedEndpoint, "");
}

TEST_F(LineTransaction, SecondFileWriteFailureRollsBackTheFirst) {
    takeOverBoth();
    Files before = files();
    auto backups = snapshotTree(dataDir / "backups");
    fs::path blocked = codexFile();
    // Only the write to Codex's file fails. Others go to the real writer, so Claude Code's file
    // can be moved and then put back. The path is captured by value because manager keeps the
    // function after this test body has ended.
    manager->WriteFile = [blocked](const fs::path& p, std::string_view bytes) -> base::Status {
        if (p == blocked) return base::fail("disk refused " + p.string());
        return toolcfg::writeFileAtomic(p, bytes);
    };

    auto r = core->ApplyAutomatic(kL1, kL3);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("disk refused"), std::string::npos) << r.error().text();
    expectUnchanged(before, backups);
    EXPECT_EQ(claudeBase(), kL1);
    EXPECT_TRUE(codexOn(kL1));
}

TEST_F(LineTransaction, StateThatCannotBeSavedRollsBackBothFiles) {
    if (!kHaveFolderLinks) GTEST_SKIP() << "needs folder links";
    // The state lives behind a link; pointing the link nowhere makes its save fail after both
    // tool files were already moved.
    fs::create_directories(tmp / "state-real");
    fs::create_directory_symlink(tmp / "state-real", tmp / "state-link");
    openCore(tmp / "state-link/state.json");
    takeOverBoth();
    // Read from the real folder, because the path through the link stops working below.
    std::string stateBefore = readFile(tmp / "state-real/state.json");
    Files before = files();
    auto backups = snapshotTree(dataDir / "backups");
    // Removing a symbolic link leaves its target alone, so state.json stays in state-real.
    fs::remove(tmp / "state-link");
    fs::create_directory_symlink(tmp / "nowhere", tmp / "state-link");

    auto r = core->SetEndpointPreference(kL2);
    ASSERT_FALSE(r);
    expectUnchanged(before, backups);
    EXPECT_EQ(readFile(tmp / "state-real/state.json"), stateBefore);
    EXPECT_EQ(state().PinnedEndpoint, "");
    EXPECT_EQ(claudeBase(), kL1);
    EXPECT_TRUE(codexOn(kL1));

    // Once the state can be saved again the same change goes through.
    fs::remove(tmp / "state-link");
    fs::create_directory_symlink(tmp / "state-real", tmp / "state-link");
    // The same core is used again, so the failed attempt must not have left anything in memory
    // that blocks or skips the change.
    ASSERT_TRUE(core->SetEndpointPreference(kL2));
    EXPECT_EQ(claudeBase(), kL2);
    EXPECT_TRUE(codexOn(kL2));
}

TEST_F(LineTransaction, InconsistentRecordFailsBeforeAnyChange) {
    takeOverBoth();
    // The tool left its key profile behind the Core's back.
    ASSERT_TRUE(manager->Restore("codex"));
    // The state still has codex on key:k1, but the manager no longer holds a takeover for it.
    Files before = files();
    auto backups = snapshotTree(dataDir / "backups");
    auto r = core->SetEndpointPreference(kL2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "codex 的接管记录不一致，请重新选择密钥配置");
    // Claude Code's records are in order, yet its file must not move either: a line change covers
    // all the managed tools or none.
    expectUnchanged(before, backups);
}

}  // namespace
}  // namespace corvalet::appcore
