// Every failing step of every changing operation must leave the tool files, the environment
// variable and takeover.json exactly as they were.

#include <gtest/gtest.h>

#include "toolcfg/claude.h"
#include "toolcfg/manager_harness.h"

namespace corvalet::toolcfg {
namespace {

using corvalet::testing::readFile;
using corvalet::testing::writeFile;
using testing::Harness;
namespace fs = std::filesystem;

constexpr std::string_view kLine = "https://line1.test";
constexpr std::string_view kLine2 = "https://line2.test";
// Tabs, uneven layout and no final newline here, and CRLF line ends in the Codex text, make a
// rewrite of the file show up in a byte comparison.
const std::string kClaudeFile = "{\n\t\"model\": \"opus\", \"env\": {\"MINE\": \"1\"}\n}";
const std::string kCodexFile = "# mine\r\nmodel = \"o3\"\r\n";

// The steps at which a change can be broken. The last value breaks two things in one run: the
// save, and then the attempt to undo the tool file.
enum class Fault { Backup, ToolWrite, EnvSet, EnvUnset, Save, FinalSave, SaveAndRollback };

const char* faultName(Fault f) {
    switch (f) {
        case Fault::Backup:
            return "backup write";
        case Fault::ToolWrite:
            return "tool file write";
        case Fault::EnvSet:
            return "environment set";
        case Fault::EnvUnset:
            return "environment unset";
        case Fault::Save:
            return "manifest save";
        case Fault::FinalSave:
            return "second manifest save";
        case Fault::SaveAndRollback:
            return "manifest save, then rollback";
    }
    return "";
}

// A first takeover saves the manifest twice: its record before the file changes, then the
// completed record; a later change saves it once.
void arm(Harness& h, Fault f, bool rollbackDeletes, bool newRecord) {
    switch (f) {
        case Fault::Backup:
            h.failBackup = true;
            break;
        case Fault::ToolWrite:
            // The harness counters are one-based: 1 fails the next write, 2 lets one through and
            // fails the one after.
            h.failToolWrite = 1;
            break;
        case Fault::EnvSet:
            h.env->failSet = true;
            break;
        case Fault::EnvUnset:
            h.env->failUnset = true;
            break;
        case Fault::Save:
            h.failSaveNth = 1;
            break;
        case Fault::FinalSave:
            h.failSaveNth = 2;
            break;
        case Fault::SaveAndRollback:
            // The failed save must come after the tool file has changed, or there is nothing to
            // roll back. A new record is saved once before the write, so its second save is
            // broken; an existing record is saved only after the write, so its first is.
            h.failSaveNth = newRecord ? 2 : 1;
            if (rollbackDeletes) {
                // Undoing a file that did not exist means deleting it, so the removal is what must
                // fail; a second tool write would never happen and the fault would stay unused.
                h.failRemove = true;
            } else {
                h.failToolWrite = 2;  // the change is written, putting it back fails
            }
            break;
    }
}

// One operation with its starting state and the faults that apply to it. Setup and operation are
// functions because each fault runs on a fresh harness.
struct Scenario {
    std::string name;
    std::function<void(Harness&)> setup;
    std::function<base::Status(Harness&)> op;
    std::vector<Fault> faults;     // each must make the operation fail
    bool rollbackDeletes = false;  // undoing the write deletes the file (it did not exist)
    bool newRecord = false;        // the operation makes the tool's record
};

std::vector<Scenario> scenarios() {
    auto existingClaude = [](Harness& h) { writeFile(h.claudePath(), kClaudeFile); };
    auto existingCodex = [](Harness& h) { writeFile(h.codexPath(), kCodexFile); };
    // Both tools already have a record after this, so operations that follow it are later changes:
    // they make no new backup and save the manifest once.
    auto keyedBoth = [](Harness& h) {
        writeFile(h.claudePath(), kClaudeFile);
        writeFile(h.codexPath(), kCodexFile);
        ASSERT_TRUE(h.m.ApplyKey("claude-code", kLine, "cv-k1"));
        ASSERT_TRUE(h.m.ApplyKey("codex", kLine, "cv-k1"));
    };
    using F = Fault;
    // A fault may be listed only if the operation reaches that step, since the test demands a
    // failure. A missing file has nothing to back up, Claude Code sets no environment variable,
    // and a retarget keeps the key and so leaves the variable alone.
    return {
        {"claude first takeover",
         existingClaude,
         [](Harness& h) { return h.m.ApplyKey("claude-code", kLine, "cv-k1"); },
         {F::Backup, F::ToolWrite, F::Save, F::FinalSave, F::SaveAndRollback},
         false,
         true},
        {"claude takeover of a missing file",
         [](Harness&) {},
         [](Harness& h) { return h.m.ApplyKey("claude-code", kLine, "cv-k1"); },
         {F::ToolWrite, F::Save, F::FinalSave, F::SaveAndRollback},
         true,
         true},
        {"codex first takeover",
         existingCodex,
         [](Harness& h) { return h.m.ApplyKey("codex", kLine, "cv-k1"); },
         {F::Backup, F::ToolWrite, F::EnvSet, F::Save, F::FinalSave, F::SaveAndRollback},
         false,
         true},
        {"codex takeover of a missing file",
         [](Harness&) {},
         [](Harness& h) { return h.m.ApplyKey("codex", kLine, "cv-k1"); },
         {F::ToolWrite, F::EnvSet, F::Save, F::FinalSave, F::SaveAndRollback},
         true,
         true},
        {"codex second key",
         keyedBoth,
         [](Harness& h) { return h.m.ApplyKey("codex", kLine2, "cv-k2"); },
         {F::ToolWrite, F::EnvSet, F::Save, F::SaveAndRollback}},
        {"claude custom",
         existingClaude,
         [](Harness& h) { return h.m.ApplyCustom("claude-code", "{\"custom\": true}"); },
         {F::Backup, F::ToolWrite, F::Save, F::FinalSave, F::SaveAndRollback},
         false,
         true},
        {"codex retarget",
         keyedBoth,
         [](Harness& h) { return h.m.Retarget("codex", kLine2); },
         {F::ToolWrite, F::Save, F::SaveAndRollback}},
        {"retarget both",
         keyedBoth,
         [](Harness& h) {
             // The callback is the caller's own commit step; here it succeeds, so the injected
             // fault is the sole reason for failure.
             return h.m.RetargetManaged({"claude-code", "codex"}, kLine2, [] { return base::Status{}; });
         },
         {F::ToolWrite, F::Save}},
        {"retarget both, second write fails",
         keyedBoth,
         [](Harness& h) {
             // The first tool is already rewritten when the second write fails, so the first must
             // be put back. Arming happens inside the operation because no Fault value describes
             // this, which is why the fault list is empty.
             h.failToolWrite = 2;
             return h.m.RetargetManaged({"claude-code", "codex"}, kLine2, [] { return base::Status{}; });
         },
         {}},
        {"claude view save",
         keyedBoth,
         [](Harness& h) {
             // SaveKeyView returns a value on success, so its result is reduced to a plain status
             // to fit the table.
             auto r = h.m.SaveKeyView("claude-code", "{\"x\": 1}");
             return r ? base::Status{} : base::Status(std::unexpected(r.error()));
         },
         {F::ToolWrite, F::Save, F::SaveAndRollback}},
        {"codex restore",
         keyedBoth,
         [](Harness& h) { return h.m.Restore("codex"); },
         {F::EnvUnset, F::ToolWrite, F::Save}},
        {"claude restore", keyedBoth, [](Harness& h) { return h.m.Restore("claude-code"); }, {F::ToolWrite, F::Save}},
    };
}

TEST(FailureInjection, EveryFailedStepLeavesEverythingAsItWas) {
    for (const auto& sc : scenarios()) {
        std::vector<std::optional<Fault>> runs;
        for (auto f : sc.faults) runs.push_back(f);
        // Without this entry a scenario with an empty list would run zero times and pass
        // unnoticed.
        if (sc.faults.empty()) runs.push_back(std::nullopt);  // the scenario arms its own fault
        for (auto fault : runs) {
            SCOPED_TRACE(sc.name + " / " + (fault ? faultName(*fault) : "own fault"));
            Harness h;
            sc.setup(h);
            // Moves time on after the setup, so that a record stamped by the failed operation
            // would differ from the one in the snapshot.
            h.clock += std::chrono::seconds(5);
            auto before = h.snapshot();
            auto envBefore = h.env->Vars;
            // Armed only after setup, whose own writes and saves would otherwise use up the
            // counters or fail.
            if (fault) arm(h, *fault, sc.rollbackDeletes, sc.newRecord);
            auto st = sc.op(h);
            ASSERT_FALSE(st);
            auto after = h.snapshot();
            if (fault == Fault::SaveAndRollback) {
                // The write could not be undone: the message says so, the takeover stays recorded
                // with its backup, and a restore puts the original file back.
                EXPECT_NE(st.error().text().find("（并且回滚 "), std::string::npos) << st.error().text();
                EXPECT_TRUE(st.error().text().ends_with("，请手动检查）")) << st.error().text();
                // Even when the file cannot be put back, the environment variable must return to
                // its old value.
                EXPECT_EQ(after.vars, envBefore);
                h.disarm();
                auto tool = sc.name.starts_with("codex") ? "codex" : "claude-code";
                ASSERT_TRUE(h.m.Restore(tool));
                // What a restore should give back: no file at all if the takeover created it, else
                // the text from setup. Wrapping "codex" in a string makes the comparison go by
                // content, as tool is a plain character pointer.
                auto original =
                    sc.rollbackDeletes
                        ? std::nullopt
                        : std::optional<std::string>(tool == std::string("codex") ? kCodexFile : kClaudeFile);
                if (sc.name == "claude view save") {
                    // The user's saved edit is theirs: the restore keeps it and takes the key out.
                    EXPECT_EQ(claudeManagedValues(readFile(h.pathOf(tool)))->token, "");
                } else {
                    EXPECT_EQ(Harness::read(h.pathOf(tool)), original);
                }
                // The file was left changed on purpose in this run, so the unchanged-state checks
                // below cannot apply.
                continue;
            }
            // Manifest and variables are part of the full comparison too; checking them first
            // tells which part moved.
            EXPECT_EQ(after.manifest, before.manifest);
            EXPECT_EQ(after.vars, envBefore);
            EXPECT_EQ(after, before) << st.error().text();
            EXPECT_TRUE(h.strayTemps().empty());
            // Nothing is left half-done: with the fault gone, the same operation succeeds.
            if (fault) {
                // Skipped for the self-arming scenario, since running its operation again would
                // set the fault again.
                h.disarm();
                EXPECT_TRUE(sc.op(h));
            }
        }
    }
}

TEST(FailureInjection, MessagesNameTheFailedStep) {
    struct Case {
        std::string tool;
        Fault fault;
        std::string message;
    };
    // A backup failure is wrapped with the assurance that nothing was modified, and environment
    // and manifest failures name their step, while a tool write error is passed on as it is.
    std::vector<Case> cases = {
        {"claude-code", Fault::Backup, "备份原文件失败，没有修改任何文件：备份写入失败（测试）"},
        {"claude-code", Fault::ToolWrite, "写入失败（测试）"},
        {"codex", Fault::EnvSet, "设置环境变量 CORVALET_API_KEY 失败：拒绝写入（测试）"},
        {"codex", Fault::Save, "保存接管记录失败：磁盘已满（测试）"},
    };
    for (const auto& c : cases) {
        Harness h;
        writeFile(h.claudePath(), kClaudeFile);
        writeFile(h.codexPath(), kCodexFile);
        arm(h, c.fault, false, true);
        auto st = h.m.ApplyKey(c.tool, kLine, "cv-k1");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), c.message);
    }
    // Unsetting happens only on restore, so this message needs a finished takeover on a fresh
    // harness before the fault is set.
    Harness h;
    writeFile(h.codexPath(), kCodexFile);
    ASSERT_TRUE(h.m.ApplyKey("codex", kLine, "cv-k1"));
    h.env->failUnset = true;
    EXPECT_EQ(h.m.Restore("codex").error().text(), "删除环境变量 CORVALET_API_KEY 失败：拒绝删除（测试）");
}

TEST(FailureInjection, RollbackOfSeveralToolsNamesEveryFailure) {
    Harness h;
    writeFile(h.claudePath(), kClaudeFile);
    writeFile(h.codexPath(), kCodexFile);
    ASSERT_TRUE(h.m.ApplyKey("claude-code", kLine, "cv-k1"));
    ASSERT_TRUE(h.m.ApplyKey("codex", kLine, "cv-k1"));
    h.failToolWrite = 3;  // the two retargets write, the first rollback write fails
    h.failSave = false;
    // The callback runs after both tool files and the manifest have been written. Failing saves
    // only from here lets the retarget itself through and hits the manifest rollback alone.
    auto st = h.m.RetargetManaged({"claude-code", "codex"}, kLine2, [&] {
        h.failSave = true;  // and the manifest cannot be rolled back either
        return base::Status(base::fail("提交失败"));
    });
    ASSERT_FALSE(st);
    // The commit error comes first, then each failed rollback on its own line. Codex is not named:
    // its rollback is the fourth write, which succeeds, so one failure does not stop the remaining
    // rollbacks.
    EXPECT_EQ(st.error().text(),
              "提交失败\n回滚 claude-code 失败，请检查配置：写入失败（测试）\n回滚接管记录失败：磁盘已满（测试）");
}

}  // namespace
}  // namespace corvalet::toolcfg
