/*
 * Runs real takeovers on files in a temporary folder and compares what is on disk before, during
 * and after. A typical test writes the user's tool file, applies a key or a custom text through
 * the manager in Harness, then edits the disk or arms a failure, and ends with a restore or a
 * snapshot comparison. The state under test is the tool file, the backup folder, the manifest and
 * the environment variable, and a change must leave the four in agreement. Failures are armed
 * after the setup steps, because the same switches would also stop the setup.
 */
#include "toolcfg/manager.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/timefmt.h"
#include "toolcfg/claude.h"
#include "toolcfg/codex.h"
#include "toolcfg/manager_harness.h"
#ifndef _WIN32
#include "account/stderr_capture.h"
#endif
#include "toolcfg/toml_oracle.h"

namespace corvalet::toolcfg {
namespace {

using corvalet::testing::readFile;
using corvalet::testing::writeFile;
using testing::Harness;
namespace fs = std::filesystem;

// Both lines are spelled without a trailing slash, the form in which the record stores an
// endpoint, so tests can pass them in and compare against them directly.
constexpr std::string_view kLine = "https://line1.test";
constexpr std::string_view kLine2 = "https://line2.test";

// Pins the whole merge cycle down to the byte: file, backup, record and manifest text after the
// takeover, then the same places after the restore.
TEST(Manager, FirstClaudeTakeoverBacksUpAndRecords) {
    Harness h;
    // The four-space indent and the missing final newline are deliberate: a restore that
    // re-serialized the JSON instead of giving the old bytes back would fail the comparison
    // further down.
    std::string original = "{\n    \"model\": \"opus\"\n}";
    writeFile(h.claudePath(), original);
#ifndef _WIN32
    // As most files are made: readable by everyone. The key closes it; the record keeps the bits.
    fs::permissions(h.claudePath(), fs::perms(0644), fs::perm_options::replace);
    // The fragment starts with a comma because it is spliced in right after applied_at, the last
    // field otherwise. The mode is kept as octal digits without a leading zero, so 0644 becomes
    // 644.
    const std::string keptMode = ",\n      \"file_mode\": \"644\"";
#else
    // No mode is recorded here, so the expected manifest ends with applied_at.
    const std::string keptMode;
#endif
    // The three trailing slashes are trimmed before the address is used, so both the file and the
    // record below must hold exactly kLine.
    ASSERT_TRUE(h.m.ApplyKey("claude-code", "https://line1.test///", "cv-k1"));

    auto m = claudeManagedValues(readFile(h.claudePath()));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->baseURL, kLine);
    EXPECT_EQ(m->token, "cv-k1");

    // The backup name carries the time of the takeover. The harness clock stands still unless a
    // test moves it, which makes the full path predictable.
    auto backup =
        h.tmp / "data" / "backups" / "claude-code" / ("settings.json." + base::compactStamp(h.clock) + ".orig");
    EXPECT_EQ(readFile(backup), original);

    auto rec = h.m.Active("claude-code");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Mode, "merge");
    EXPECT_TRUE(rec->Existed);
    EXPECT_EQ(rec->File, h.claudePath().string());
    EXPECT_EQ(rec->Backup, backup.string());
    EXPECT_EQ(rec->Endpoint, kLine);
    // The hash covers the tool file as it stands after the merge, not the original. It has to
    // match the bytes on disk, since it records what the manager last wrote.
    EXPECT_EQ(rec->WrittenSHA, base::sha256Hex(readFile(h.claudePath())));
    EXPECT_EQ(rec->AppliedAt, base::rfc3339Local(h.clock));
    EXPECT_FALSE(rec->EnvSet);

    // Compared as text rather than parsed, so field order, the two-space indent, the final newline
    // and the absence of unset fields such as env_set are all part of the format. Paths go through
    // dump() to get their quotes and escapes, which matters for backslashes.
    std::string manifest = readFile(h.manifestPath());
    std::string want =
        "{\n  \"version\": 1,\n  \"records\": {\n    \"claude-code\": {\n      \"tool\": \"claude-code\",\n"
        "      \"mode\": \"merge\",\n      \"file\": " +
        nlohmann::json(h.claudePath().string()).dump() +
        ",\n"
        "      \"existed\": true,\n      \"backup\": " +
        nlohmann::json(backup.string()).dump() +
        ",\n"
        "      \"endpoint\": \"https://line1.test\",\n      \"written_sha256\": \"" +
        rec->WrittenSHA +
        "\",\n"
        "      \"applied_at\": \"" +
        rec->AppliedAt + "\"" + keptMode + "\n    }\n  }\n}\n";
    EXPECT_EQ(manifest, want);

    // A finished restore deletes the backup and drops the record, but the manifest itself stays,
    // with an empty records object.
    ASSERT_TRUE(h.m.Restore("claude-code"));
    EXPECT_EQ(readFile(h.claudePath()), original);
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(h.m.Active("claude-code"));
    EXPECT_EQ(readFile(h.manifestPath()), "{\n  \"version\": 1,\n  \"records\": {}\n}\n");
    EXPECT_TRUE(h.strayTemps().empty());
}

// For Codex the key goes into an environment variable and the file gets only the provider
// settings. Both halves have to be undone by the restore.
TEST(Manager, CodexTakeoverSetsAndClearsEnvironment) {
    Harness h;
    std::string original = "model = \"o3\"\n";
    writeFile(h.codexPath(), original);
    ASSERT_TRUE(h.m.ApplyKey("codex", kLine, "cv-k1"));
    EXPECT_EQ(h.env->Vars.at("CORVALET_API_KEY"), "cv-k1");
    std::string text = readFile(h.codexPath());
    EXPECT_EQ(corvalet::testing::tomlStringAt(text, "model_providers.corvalet.base_url"), "https://line1.test/v1");
    auto rec = h.m.Active("codex");
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->EnvSet);
    // The user's file already names a model, so the takeover adds none. A false flag is left out
    // of the manifest instead of being written as false, as the check on added_model shows.
    EXPECT_FALSE(rec->AddedModel);
    auto manifest = nlohmann::json::parse(readFile(h.manifestPath()));
    EXPECT_EQ(manifest["records"]["codex"]["env_set"], true);
    EXPECT_FALSE(manifest["records"]["codex"].contains("added_model"));

    ASSERT_TRUE(h.m.Restore("codex"));
    EXPECT_EQ(readFile(h.codexPath()), original);
    EXPECT_FALSE(h.env->Vars.contains("CORVALET_API_KEY"));
}

// With no file to save there is nothing to back up, and Existed = false tells the restore to
// delete the file that the takeover created. An empty Backup is therefore a normal value here.
TEST(Manager, MissingFileTakeoverMakesNoBackupAndRestoreDeletes) {
    for (std::string tool : {"claude-code", "codex"}) {
        Harness h;
        ASSERT_TRUE(h.m.ApplyKey(tool, kLine, "cv-k1"));
        auto rec = h.m.Active(tool);
        ASSERT_TRUE(rec);
        EXPECT_FALSE(rec->Existed);
        EXPECT_EQ(rec->Backup, "");
        // Starting from nothing, a Codex configuration also needs a model, so the takeover
        // supplies one and notes it. Claude Code gets no such addition.
        EXPECT_EQ(rec->AddedModel, tool == "codex");
        EXPECT_TRUE(h.snapshot().backups.empty());
        ASSERT_TRUE(h.m.Restore(tool));
        EXPECT_FALSE(fs::exists(h.pathOf(tool))) << tool;
    }
}

// A second key over a running takeover updates the record but keeps the first backup. Backing up
// again would save the already merged file, and the user's own bytes would be lost.
TEST(Manager, SecondTakeoverReusesRecordAndBackup) {
    Harness h;
    writeFile(h.claudePath(), "{\"a\":1}");
    ASSERT_TRUE(h.m.ApplyKey("claude-code", kLine, "cv-k1"));
    auto first = *h.m.Active("claude-code");
    // Moving the clock gives a second backup, if one were made, a different name, so it would show
    // as a count of 2 below. It also makes the new AppliedAt distinguishable from the first.
    h.clock += std::chrono::hours(1);
    ASSERT_TRUE(h.m.ApplyKey("claude-code", kLine2, "cv-k2"));
    auto second = *h.m.Active("claude-code");
    EXPECT_EQ(second.Backup, first.Backup);
    EXPECT_EQ(h.snapshot().backups.size(), 1u);
    EXPECT_EQ(second.Endpoint, kLine2);
    EXPECT_NE(second.AppliedAt, first.AppliedAt);
    EXPECT_EQ(claudeManagedValues(readFile(h.claudePath()))->token, "cv-k2");
    ASSERT_TRUE(h.m.Restore("claude-code"));
    EXPECT_EQ(readFile(h.claudePath()), "{\"a\":1}");
}

TEST(Manager, RestoreCases) {
    {  // no record: nothing happens
        Harness h;
        // This is not valid JSON on purpose: without a record the restore has to succeed before it
        // tries to parse anything.
        writeFile(h.claudePath(), "x");
        auto before = h.snapshot();
        ASSERT_TRUE(h.m.Restore("claude-code"));
        EXPECT_EQ(h.snapshot(), before);
        EXPECT_EQ(h.saves, 0);
    }
    {  // the user deleted the file: the pre-takeover bytes come back
        Harness h;
        // The CRLF ending shows that the bytes come from the backup unconverted.
        writeFile(h.codexPath(), "# mine\r\n");
        ASSERT_TRUE(h.m.ApplyKey("codex", kLine, "cv-k1"));
        fs::remove(h.codexPath());
        ASSERT_TRUE(h.m.Restore("codex"));
        EXPECT_EQ(readFile(h.codexPath()), "# mine\r\n");
    }
    {  // the file already equals what would be written: no write
        Harness h;
        std::string original = "{\"a\":1}";
        writeFile(h.claudePath(), original);
        ASSERT_TRUE(h.m.ApplyCustom("claude-code", "{\"b\":2}"));
        // Puts the original back by hand, behind the manager's back. The helper does not go
        // through the harness hooks, so h.writes still counts only the manager's own writes.
        writeFile(h.claudePath(), original);
        int writes = h.writes;
        ASSERT_TRUE(h.m.Restore("claude-code"));
        EXPECT_EQ(h.writes, writes);
        EXPECT_EQ(readFile(h.claudePath()), original);
    }
    {  // a missing backup stops the restore and keeps the record
        Harness h;
        writeFile(h.claudePath(), "{}");
        ASSERT_TRUE(h.m.ApplyKey("claude-code", kLine, "cv-k1"));
        auto rec = *h.m.Active("claude-code");
        // Without the backup the previous values are unknown. The restore must fail and keep the
        // record, so that it can be tried again once the backup is back.
        fs::remove(rec.Backup);
        auto st = h.m.Restore("claude-code");
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().text().starts_with("读取备份文件 " + rec.Backup + " 失败："));
        EXPECT_TRUE(h.m.Active("claude-code"));
    }
    {  // a merge restore whose current file no longer parses names file and backup
        Harness h;
        writeFile(h.claudePath(), "{}");
        ASSERT_TRUE(h.m.ApplyKey("claude-code", kLine, "cv-k1"));
        auto rec = *h.m.Active("claude-code");
        // A merge restore edits the current file instead of overwriting it, so that file has to
        // parse. When it does not, the broken text stays untouched and the message names the
        // backup, from which the user can recover by hand.
        writeFile(h.claudePath(), "{broken");
        auto st = h.m.Restore("claude-code");
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().text().starts_with("还原 " + rec.File + " 失败：settings.json 不是合法的 JSON 对象"));
        EXPECT_TRUE(st.error().text().ends_with("（备份文件在 " + rec.Backup + "）"));
        EXPECT_EQ(readFile(h.claudePath()), "{broken");
    }
}

// Undoing a merge touches only the managed values. The earlier base URL comes back from the
// backup, the token disappears because the original had none, and the theme added during the
// takeover stays.
TEST(Manager, UserEditSurvivesRestore) {
    Harness h;
    writeFile(h.claudePath(), "{\"env\":{\"ANTHROPIC_BASE_URL\":\"http://mine\"}}");
    ASSERT_TRUE(h.m.ApplyKey("claude-code", kLine, "cv-k1"));
    auto root = *parseJSONObject(readFile(h.claudePath()));
    root.setString("theme", "dark");
    writeFile(h.claudePath(), root.marshal());
    ASSERT_TRUE(h.m.Restore("claude-code"));
    // Both sides are parsed because key order and spacing do not matter in this case, unlike in
    // the tests where the user changed nothing.
    auto j = nlohmann::json::parse(readFile(h.claudePath()));
    EXPECT_EQ(j, nlohmann::json::parse(R"({"env":{"ANTHROPIC_BASE_URL":"http://mine"},"theme":"dark"})"));
}

// Going from merge to replace and back first undoes the running takeover. Otherwise the new backup
// would hold the merged text, and the last restore would return that instead of the user's file.
TEST(Manager, SwitchingModesGoesThroughRestore) {
    Harness h;
    std::string original = "model = \"o3\"\n";
    writeFile(h.codexPath(), original);
    ASSERT_TRUE(h.m.ApplyKey("codex", kLine, "cv-k1"));
    ASSERT_TRUE(h.m.ApplyCustom("codex", "model = \"custom\"\n"));
    // A custom text brings its own settings, so the variable left by the key takeover has to go
    // with it.
    EXPECT_FALSE(h.env->Vars.contains("CORVALET_API_KEY"));
    auto rec = *h.m.Active("codex");
    EXPECT_EQ(rec.Mode, "replace");
    EXPECT_FALSE(rec.EnvSet);
    EXPECT_EQ(readFile(rec.Backup), original);
    EXPECT_EQ(readFile(h.codexPath()), "model = \"custom\"\n");
    ASSERT_TRUE(h.m.ApplyKey("codex", kLine, "cv-k2"));
    EXPECT_EQ(h.m.Active("codex")->Mode, "merge");
    // Each switch consumes the old backup and makes a new one from the restored original, so one
    // file remains, not three.
    EXPECT_EQ(h.snapshot().backups.size(), 1u);
    ASSERT_TRUE(h.m.Restore("codex"));
    EXPECT_EQ(readFile(h.codexPath()), original);
    EXPECT_TRUE(h.snapshot().backups.empty());
}

// An unreadable manifest must not be taken for an empty one: the next save would then erase the
// only link between a tool file and its backup. Each operation listed here has to stop with the
// same message and leave the disk as it was.
TEST(Manager, CorruptManifestStopsEveryLockedOperation) {
    Harness h;
    writeFile(h.claudePath(), "{}");
    // Planted so that the snapshot comparison also proves that the backups survive, which is what
    // the end of the error message promises.
    writeFile(h.tmp / "data" / "backups" / "claude-code" / "settings.json.20250101-000000.orig", "{\"a\":1}");
    writeFile(h.manifestPath(), "{\"records\": [");
    auto before = h.snapshot();
    std::string prefix = "接管记录 " + h.manifestPath().string() + " 损坏：";
    std::string suffix = "（备份文件仍在 " + (h.tmp / "data" / "backups").string() + " 下）";
    std::vector<std::pair<std::string, base::Status>> results;
    results.emplace_back("ApplyKey", h.m.ApplyKey("claude-code", kLine, "k"));
    results.emplace_back("ApplyCustom", h.m.ApplyCustom("claude-code", "{}"));
    results.emplace_back("Restore", h.m.Restore("claude-code"));
    results.emplace_back("Retarget", h.m.Retarget("claude-code", kLine));
    results.emplace_back("RetargetManaged", h.m.RetargetManaged({"claude-code"}, kLine, {}));
    auto view = h.m.KeyView("claude-code");
    // KeyView and SaveKeyView return a value on success, so their outcome is reduced to a plain
    // status to share the list with the others.
    results.emplace_back("KeyView", view ? base::Status{} : base::Status(std::unexpected(view.error())));
    auto save = h.m.SaveKeyView("claude-code", "{}");
    results.emplace_back("SaveKeyView", save ? base::Status{} : base::Status(std::unexpected(save.error())));
    for (auto& [op, st] : results) {
        ASSERT_FALSE(st) << op;
        EXPECT_TRUE(st.error().text().starts_with(prefix)) << op << ": " << st.error().text();
        EXPECT_TRUE(st.error().text().ends_with(suffix)) << op;
    }
    // Active has no way to report an error, so a damaged manifest looks the same as having no
    // record.
    EXPECT_FALSE(h.m.Active("claude-code"));
    EXPECT_EQ(h.snapshot(), before);
    // Once mended, the manager loads it.
    writeFile(h.manifestPath(), "{\"version\": 7, \"records\": null}");
    // The same manager object recovers, so the failed load is not remembered. A version of 7 and a
    // null records field are accepted as an empty set, which leaves nothing to restore.
    EXPECT_TRUE(h.m.Restore("claude-code"));
}

// Rewriting a record must carry along fields that the operation does not deal with. The manifest
// is written by hand here, with a profile_hint and placeholder values for the hash and the time.
TEST(Manager, ManifestKeepsUnknownHintAndOmitsEmptyFields) {
    Harness h;
    nlohmann::json manifest = nlohmann::json::parse(
        R"({"version":1,"records":{"codex":{"tool":"codex","mode":"merge","existed":false,"backup":"","written_sha256":"x","applied_at":"t","profile_hint":"hint"}}})");
    manifest["records"]["codex"]["file"] = h.codexPath().string();
    writeFile(h.manifestPath(), manifest.dump());
    writeFile(h.codexPath(), "");
    ASSERT_TRUE(h.m.Retarget("codex", kLine));
    // An ordered parse is needed for the key list below; the default JSON type sorts its keys and
    // would hide a change of order. An empty backup is still written, while false flags are left
    // out.
    auto j = nlohmann::ordered_json::parse(readFile(h.manifestPath()));
    auto rec = j["records"]["codex"];
    std::vector<std::string> keys;
    for (auto& [k, v] : rec.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"tool", "mode", "file", "existed", "backup", "endpoint", "written_sha256",
                                              "applied_at", "profile_hint"}));
    EXPECT_EQ(rec["profile_hint"], "hint");
    // Moving to another line keeps the time of the takeover. Only applying a key renews it.
    EXPECT_EQ(rec["applied_at"], "t");
}

// Moves both tools in one step together with a commit supplied by the caller. If any part fails,
// files, records and variable must equal the snapshot taken before the call.
TEST(Manager, RetargetManagedMovesAllOrNothing) {
    Harness h;
    writeFile(h.claudePath(), "{\"a\":1}");
    writeFile(h.codexPath(), "model = \"o3\"\n");
    ASSERT_TRUE(h.m.ApplyKey("claude-code", kLine, "cv-k1"));
    ASSERT_TRUE(h.m.ApplyKey("codex", kLine, "cv-k1"));

    int commits = 0;
    // The commit runs once for the whole group, not once per tool, and its result decides whether
    // the changes stay.
    ASSERT_TRUE(h.m.RetargetManaged({"claude-code", "codex"}, "https://line2.test/", [&] {
        ++commits;
        return base::Status{};
    }));
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(claudeManagedValues(readFile(h.claudePath()))->baseURL, kLine2);
    EXPECT_EQ(codexManagedValue(readFile(h.codexPath()), "base_url"), "https://line2.test/v1");
    EXPECT_EQ(h.m.Active("codex")->Endpoint, kLine2);

    // The caller's commit fails: both files and records go back.
    auto before = h.snapshot();
    auto st =
        h.m.RetargetManaged({"claude-code", "codex"}, kLine, [] { return base::Status(base::fail("状态保存失败")); });
    ASSERT_FALSE(st);
    // An error from the commit reaches the caller unchanged, whereas an error from a tool gets a
    // prefix naming that tool, as the next case shows.
    EXPECT_EQ(st.error().text(), "状态保存失败");
    EXPECT_EQ(h.snapshot(), before);
    EXPECT_EQ(h.m.Active("claude-code")->Endpoint, kLine2);

    // The second tool fails: the first is put back too.
    writeFile(h.codexPath(), "model_providers.x = 1\n" + readFile(h.codexPath()));
    // Taken again because the test has just edited config.toml itself. The older snapshot would
    // differ even after a perfect rollback.
    before = h.snapshot();
    // An empty commit function is allowed and means that there is nothing to save on the caller's
    // side.
    st = h.m.RetargetManaged({"claude-code", "codex"}, kLine, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "更新 codex 的线路失败：config.toml 第 1 行用点号或内联表的写法定义了 "
              "model_providers，无法安全修改，已停止，没有修改任何文件");
    EXPECT_EQ(h.snapshot(), before);
    EXPECT_EQ(h.m.Active("claude-code")->Endpoint, kLine2);
}

// Problems that can be seen in advance are reported before anything is written and before the
// commit runs.
TEST(Manager, RetargetManagedChecksBeforeChanging) {
    Harness h;
    writeFile(h.claudePath(), "{}");
    ASSERT_TRUE(h.m.ApplyKey("claude-code", kLine, "cv-k1"));
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::vector<std::string> tools;
        std::string message;
    };
    // The cases share one harness and run in order. The first two need the intact file from the
    // setup; the later ones each put a worse state in its place, and removing the file comes last.
    std::vector<Case> cases = {
        {"no record", [] {}, {"claude-code", "codex"}, "codex 的接管记录不一致，请重新选择密钥配置"},
        {"bad tool", [] {}, {"vim"}, "暂只支持 Claude Code 和 Codex"},
        {"token gone",
         [&] { writeFile(h.claudePath(), R"({"env":{"ANTHROPIC_AUTH_TOKEN":""}})"); },
         {"claude-code"},
         "Claude Code 配置缺少密钥，请重新选择密钥配置"},
        {"unparsable",
         [&] { writeFile(h.claudePath(), "[]"); },
         {"claude-code"},
         "settings.json 不是合法的 JSON 对象，已停止，没有修改任何文件：顶层不是 JSON 对象"},
        {"file gone",
         [&] { fs::remove(h.claudePath()); },
         {"claude-code"},
         "claude-code 配置文件不存在，请重新选择密钥配置"},
    };
    for (auto& c : cases) {
        c.arrange();
        // Taken after arrange, so that the comparison covers only what the manager did and not the
        // damage done by the case.
        auto before = h.snapshot();
        bool committed = false;
        auto st = h.m.RetargetManaged(c.tools, kLine2, [&] {
            committed = true;
            return base::Status{};
        });
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(st.error().text(), c.message) << c.name;
        EXPECT_FALSE(committed) << c.name;
        EXPECT_EQ(h.snapshot(), before) << c.name;
    }
}

// Retarget acts on key takeovers alone. With no record, or with a custom text that Corvalet does
// not manage, it reports success and changes nothing, so a caller need not check first.
TEST(Manager, RetargetWithoutKeyTakeoverDoesNothing) {
    Harness h;
    writeFile(h.claudePath(), "{}");
    ASSERT_TRUE(h.m.Retarget("claude-code", kLine));
    ASSERT_TRUE(h.m.ApplyCustom("claude-code", "{\"x\":1}"));
    auto before = h.snapshot();
    ASSERT_TRUE(h.m.Retarget("claude-code", kLine));
    EXPECT_EQ(h.snapshot(), before);
}

TEST(Manager, KeyViewAndSaveKeyView) {
    Harness h;
    writeFile(h.claudePath(), R"({"z":1,"env":{"MINE":"1"}})");
    // The view works without a takeover; it then shows the user's file as it is. Saving does need
    // one, as the refusal below shows.
    auto view = h.m.KeyView("claude-code");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->Path, "~/.claude/settings.json");
    EXPECT_EQ(view->Language, "json");
    EXPECT_EQ(view->Text, R"({"z":1,"env":{"MINE":"1"}})");
    EXPECT_EQ(view->Managed, (std::vector<std::string>{"env.ANTHROPIC_BASE_URL", "env.ANTHROPIC_AUTH_TOKEN"}));
    // Lists the paths of values outside the managed set, nested ones joined with dots. The order
    // is not that of the file, where z comes first.
    EXPECT_EQ(view->Disk, (std::vector<std::string>{"env.MINE", "z"}));
    nlohmann::json j = *view;
    // Empty lists must appear as arrays in the JSON, not as null, so a reader can loop over them
    // without a check.
    EXPECT_EQ(j["yours"], nlohmann::json::array());
    EXPECT_EQ(j["removed"], nlohmann::json::array());

    auto none = h.m.SaveKeyView("claude-code", "{}");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "这个工具当前没有使用 Corvalet 密钥，没有可保存的内容");

    ASSERT_TRUE(h.m.ApplyKey("claude-code", kLine, "cv-k1"));
    // Of the three values sent in, z is the user's and is accepted. The base URL equals the
    // enforced one, so it is not reported. The token differs, so the old one is kept and its path
    // is returned as ignored.
    auto ignored = h.m.SaveKeyView(
        "claude-code", R"({"z":2,"env":{"ANTHROPIC_BASE_URL":"https://line1.test","ANTHROPIC_AUTH_TOKEN":"stolen"}})");
    ASSERT_TRUE(ignored) << ignored.error().text();
    ASSERT_EQ(ignored->size(), 1u);
    EXPECT_EQ((*ignored)[0], (Ignored{"~/.claude/settings.json", "env.ANTHROPIC_AUTH_TOKEN"}));
    auto text = readFile(h.claudePath());
    EXPECT_EQ(claudeManagedValues(text)->token, "cv-k1");
    EXPECT_EQ(nlohmann::json::parse(text)["z"], 2);
    // A save counts as a write by the manager, so the recorded hash has to move with it.
    EXPECT_EQ(h.m.Active("claude-code")->WrittenSHA, base::sha256Hex(text));

    // A null token counts as no token. The record does not hold the key, so there is nothing to
    // enforce and the save has to refuse.
    writeFile(h.claudePath(), R"({"env":{"ANTHROPIC_AUTH_TOKEN":null}})");
    auto noToken = h.m.SaveKeyView("claude-code", "{}");
    ASSERT_FALSE(noToken);
    EXPECT_EQ(noToken.error().text(), "当前文件里没有 Corvalet 的密钥，请重新选择密钥");

    // Codex: the base URL the file held before the edit is written back.
    ASSERT_TRUE(h.m.ApplyKey("codex", kLine, "cv-k1"));
    auto doc = parseTOMLText(readFile(h.codexPath()));
    doc.setSectionValue("model_providers.corvalet", "base_url", tomlString("https://other.test/v1"));
    auto codexIgnored = h.m.SaveKeyView("codex", doc.String());
    ASSERT_TRUE(codexIgnored);
    ASSERT_EQ(codexIgnored->size(), 1u);
    EXPECT_EQ((*codexIgnored)[0].Key, "model_providers.corvalet.base_url");
    EXPECT_EQ(codexManagedValue(readFile(h.codexPath()), "base_url"), "https://line1.test/v1");
    auto codexView = h.m.KeyView("codex");
    ASSERT_TRUE(codexView);
    // The provider section is managed as a whole and shown as a single entry. The model is listed
    // under Disk although the takeover added it, because there was no config.toml before.
    EXPECT_EQ(codexView->Managed, (std::vector<std::string>{"model_provider", "[model_providers.corvalet]"}));
    EXPECT_EQ(codexView->Disk, (std::vector<std::string>{"model"}));
}

// The file lost its managed base URL (an edit outside the client, or an empty value): the save
// enforces the line of the record, never an empty address.
TEST(Manager, KeyViewSaveFallsBackToTheRecordedLine) {
    for (std::string current : {R"({"env":{"ANTHROPIC_AUTH_TOKEN":"cv-k1"}})",
                                R"({"env":{"ANTHROPIC_BASE_URL":"","ANTHROPIC_AUTH_TOKEN":"cv-k1"}})"}) {
        SCOPED_TRACE(current);
        Harness h;
        // The line is recorded without its slash, so the fallback writes exactly kLine.
        ASSERT_TRUE(h.m.ApplyKey("claude-code", "https://line1.test/", "cv-k1"));
        writeFile(h.claudePath(), current);
        // The submitted text repeats the token but has no base URL. Only the base URL is therefore
        // reported as overruled, and the theme is taken over.
        auto ignored = h.m.SaveKeyView("claude-code", R"({"theme":"暗色","env":{"ANTHROPIC_AUTH_TOKEN":"cv-k1"}})");
        ASSERT_TRUE(ignored) << ignored.error().text();
        ASSERT_EQ(ignored->size(), 1u);
        EXPECT_EQ((*ignored)[0].Key, "env.ANTHROPIC_BASE_URL");
        auto managed = claudeManagedValues(readFile(h.claudePath()));
        ASSERT_TRUE(managed);
        EXPECT_EQ(managed->baseURL, kLine);
        EXPECT_EQ(managed->token, "cv-k1");
    }
}

TEST(Manager, ValidationTemplatesAndToolCheck) {
    Harness h;
    auto bad = h.m.ValidateText("codex", "a =\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "config.toml 格式有误：第 1 行：缺少值");
    bad = h.m.ValidateText("claude-code", "[]");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "settings.json 不是合法的 JSON 对象：顶层不是 JSON 对象");
    // The text is validated before the takeover begins, so a bad one leaves not even a manifest
    // behind.
    auto applyBad = h.m.ApplyCustom("claude-code", "[]");
    ASSERT_FALSE(applyBad);
    EXPECT_EQ(applyBad.error().text(), "settings.json 不是合法的 JSON 对象：顶层不是 JSON 对象");
    EXPECT_FALSE(fs::exists(h.manifestPath()));

    auto t = h.m.Templates("codex", "https://x.test//");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 1u);
    EXPECT_NE((*t)[0].Template.find("base_url = \"https://x.test/v1\""), std::string::npos);

    EXPECT_EQ(h.m.ApplyKey("codex", kLine, "").error().text(), "密钥为空");
    // An empty key is reported ahead of an unknown tool: with both wrong, the message is about the
    // key.
    EXPECT_EQ(h.m.ApplyKey("vim", kLine, "").error().text(), "密钥为空");
    for (auto st : {h.m.ApplyKey("vim", kLine, "k"), h.m.ApplyCustom("vim", "{}"), h.m.Restore("vim"),
                    h.m.Retarget("vim", kLine), h.m.ValidateText("vim", "")}) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "暂只支持 Claude Code 和 Codex");
    }
    EXPECT_FALSE(h.m.Templates("vim", ""));
    EXPECT_FALSE(h.m.KeyView("vim"));
    EXPECT_FALSE(h.m.ConfigPath("vim"));
}

// A configured folder replaces the whole tool folder, not the home: /c gives /c/settings.json,
// without .claude in between.
TEST(Manager, ConfigPathsFollowToolFolders) {
    Manager m;
    m.Home = "/home/u";
    EXPECT_EQ(*m.ConfigPath("claude-code"), fs::path("/home/u/.claude/settings.json"));
    EXPECT_EQ(*m.ConfigPath("codex"), fs::path("/home/u/.codex/config.toml"));
    m.ClaudeDir = "/c";
    m.CodexDir = "/x";
    EXPECT_EQ(*m.ConfigPath("claude-code"), fs::path("/c/settings.json"));
    EXPECT_EQ(*m.ConfigPath("codex"), fs::path("/x/config.toml"));
}

#ifndef _WIN32
TEST(Manager, NewManagerReadsEnvironment) {
    setenv("CLAUDE_CONFIG_DIR", "/cc", 1);
    // An empty value counts as unset, so CodexDir stays empty and the default folder under the
    // home applies.
    setenv("CODEX_HOME", "", 1);
    auto m = NewManager("/data");
    // The environment belongs to the whole process. It is cleared before the first assertion,
    // since a failed ASSERT leaves the test at once and would pass these values on to later tests.
    unsetenv("CLAUDE_CONFIG_DIR");
    unsetenv("CODEX_HOME");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->ClaudeDir, fs::path("/cc"));
    EXPECT_TRUE((*m)->CodexDir.empty());
    EXPECT_EQ((*m)->Home, fs::path(getenv("HOME")));
    EXPECT_NE(dynamic_cast<UserEnv*>((*m)->Env.get()), nullptr);
}

// A file that receives no secret keeps the permission bits it had (Codex's config.toml under a
// key takeover only names the variable that holds the key).
TEST(Manager, KeptPermissionBits) {
    Harness h;
    writeFile(h.codexPath(), "model = \"gpt-5\"\n");
    fs::permissions(h.codexPath(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(h.m.ApplyKey("codex", kLine, "cv-k1"));
    EXPECT_EQ(fs::status(h.codexPath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The manager's own files do not follow the user's bits: the manifest is open to its owner
    // alone, and so is the backup folder, which holds copies of the user's configuration.
    EXPECT_EQ(fs::status(h.manifestPath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(h.tmp / "data" / "backups").permissions() & fs::perms::all, fs::perms::owner_all);
}

// Follows links, so for a linked tool file it reports the bits of the target, where the content
// lives.
fs::perms modeOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

// A secret never goes into a file that group or others can read: the file is closed to them first
// (logged once), and a restore gives it back its own bits with its own bytes.
TEST(Manager, SecretGoesOnlyIntoAFileClosedToOthers) {
    struct Case {
        const char* name;
        std::string tool;
        bool custom;  // a custom configuration instead of a service key
        bool linked;  // the tool file is a link into a dotfiles folder
        fs::perms before;
        fs::perms during;  // while taken over
    };
    const fs::perms p600 = fs::perms(0600), p644 = fs::perms(0644), p640 = fs::perms(0640), p664 = fs::perms(0664),
                    p604 = fs::perms(0604), p620 = fs::perms(0620);
    // Read access decides. 0604 and 0640 are closed to 0600, and 0664 loses its write bit along
    // with the read bit. 0620 stays as it is, because the group can write the file but not read
    // the secret in it.
    const Case cases[] = {
        {"key into a world-readable settings.json", "claude-code", false, false, p644, p600},
        {"key into a group-readable settings.json", "claude-code", false, false, p640, p600},
        {"key into a group-writable settings.json", "claude-code", false, false, p664, p600},
        {"key into a settings.json others alone can read", "claude-code", false, false, p604, p600},
        {"key into a private settings.json", "claude-code", false, false, p600, p600},
        {"key into a settings.json group may only write", "claude-code", false, false, p620, p620},
        {"key into a linked settings.json", "claude-code", false, true, p644, p600},
        {"custom configuration of Codex", "codex", true, false, p644, p600},
        {"custom configuration of Claude Code", "claude-code", true, false, p640, p600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const fs::path toolPath = h.pathOf(c.tool);
        const std::string original = c.tool == "codex" ? "model = \"gpt-5\"\n" : "{\"model\": \"opus\"}\n";
        fs::path file = toolPath;
        if (c.linked) {
            file = h.tmp / "点文件" / "claude" / "settings.json";
            writeFile(file, original);
            fs::create_directories(toolPath.parent_path());
            // The real file lies elsewhere and the tool path only points to it. The takeover has
            // to write through the link, not put a regular file in its place.
            fs::create_symlink(file, toolPath);
        } else {
            writeFile(file, original);
        }
        fs::permissions(file, c.before, fs::perm_options::replace);

        corvalet::testing::StderrCapture log(h.tmp / "stderr.txt");
        if (c.custom) {
            // A custom text may contain a secret of its own, so it gets the same protection as a
            // service key. Here each text carries a token in the file itself, for Codex too.
            const std::string text = c.tool == "codex" ? "model = \"other\"\nexperimental_bearer_token = \"sk-其他\"\n"
                                                       : "{\"env\": {\"ANTHROPIC_AUTH_TOKEN\": \"sk-其他\"}}\n";
            ASSERT_TRUE(h.m.ApplyCustom(c.tool, text));
        } else {
            ASSERT_TRUE(h.m.ApplyKey(c.tool, kLine, "cv-secret-1"));
            // Later writes of the key (another line, a second key) find the file closed already.
            ASSERT_TRUE(h.m.Retarget(c.tool, kLine2));
            ASSERT_TRUE(h.m.ApplyKey(c.tool, kLine2, "cv-secret-2"));
        }
        std::string text = log.stop();
        EXPECT_EQ(modeOf(file), c.during);
        if (c.linked) EXPECT_TRUE(fs::is_symlink(toolPath));
        std::size_t lines = 0;
        // Counts the notices about closing a file; the ++at moves past the start of each hit so
        // that the search goes on.
        for (std::size_t at = 0; (at = text.find("写入密钥前已改为仅本人可读写", at)) != std::string::npos; ++at)
            ++lines;
        // A key case writes three times, yet only the first write finds the file open, so one
        // notice is expected. A file that needs no change gives none.
        EXPECT_EQ(lines, c.before == c.during ? 0u : 1u) << text;
        EXPECT_EQ(text.find("cv-secret"), std::string::npos) << "a key reached the log";

        ASSERT_TRUE(h.m.Restore(c.tool));
        EXPECT_EQ(readFile(file), original);
        EXPECT_EQ(modeOf(file), c.before);
    }
}

// The user opens the file again while it is taken over: the next write of the key closes it once
// more, and the restore still gives back the bits the file had before the takeover. A write that
// fails leaves the file as it was, bits included.
TEST(Manager, SecretFileReopenedByTheUserAndFailedWrites) {
    Harness h;
    writeFile(h.claudePath(), "{}\n");
    fs::permissions(h.claudePath(), fs::perms(0644), fs::perm_options::replace);
    // The backup does not count towards this switch, so the value 1 hits the write of the settings
    // file itself, after the backup has been made.
    h.failToolWrite = 1;
    ASSERT_FALSE(h.m.ApplyKey("claude-code", kLine, "cv-k1"));
    EXPECT_EQ(modeOf(h.claudePath()), fs::perms(0644));
    EXPECT_EQ(readFile(h.claudePath()), "{}\n");
    h.disarm();

    ASSERT_TRUE(h.m.ApplyKey("claude-code", kLine, "cv-k1"));
    EXPECT_EQ(modeOf(h.claudePath()), fs::perms(0600));
    EXPECT_EQ(h.m.Active("claude-code")->FileMode, "644");
    fs::permissions(h.claudePath(), fs::perms(0660), fs::perm_options::replace);
    h.failToolWrite = 1;
    ASSERT_FALSE(h.m.Retarget("claude-code", kLine2));
    EXPECT_EQ(modeOf(h.claudePath()), fs::perms(0660)) << "a failed write puts back the bits it changed";
    h.disarm();
    ASSERT_TRUE(h.m.Retarget("claude-code", kLine2));
    EXPECT_EQ(modeOf(h.claudePath()), fs::perms(0600));
    // The 0660 set in the meantime does not replace the recorded 644. Otherwise the restore would
    // give back bits that the file never had before the takeover.
    EXPECT_EQ(h.m.Active("claude-code")->FileMode, "644");
    ASSERT_TRUE(h.m.Restore("claude-code"));
    EXPECT_EQ(readFile(h.claudePath()), "{}\n");
    EXPECT_EQ(modeOf(h.claudePath()), fs::perms(0644));
}
#endif

// What a launch finds in force already is left alone: the same inode and time stamp, no write,
// no manifest save, no change of the variable (every one of them armed to fail here). Any
// difference is written again.
TEST(Manager, UnchangedKeyTakeoverWritesNothingAndADifferenceIsWrittenAgain) {
    // The drift runs between two applies. line and key are the arguments of the second one; the
    // first uses kLine and cv-k1 throughout.
    struct Case {
        std::string name;
        std::string tool;
        std::function<void(Harness&)> drift;  // what changes before the second apply; null: nothing
        std::string line = std::string(kLine);
        std::string key = "cv-k1";
    };
    // The two edits differ in kind: the Codex one appends a comment and leaves the managed values
    // intact, the Claude one drops them all. Either has to count as a difference.
    auto editTool = [](Harness& h, std::string_view tool) {
        std::string text = readFile(h.pathOf(tool));
        writeFile(h.pathOf(tool), tool == "codex" ? text + "\n# 用户的注释\n" : "{\"model\":\"opus\"}");
    };
    const std::vector<Case> cases = {
        {"claude unchanged", "claude-code", nullptr},
        {"codex unchanged", "codex", nullptr},
        {"claude file drifted", "claude-code", [&](Harness& h) { editTool(h, "claude-code"); }},
        {"codex file drifted", "codex", [&](Harness& h) { editTool(h, "codex"); }},
        {"codex variable drifted", "codex", [](Harness& h) { h.env->Vars["CORVALET_API_KEY"] = "cv-other"; }},
        {"codex variable removed", "codex", [](Harness& h) { h.env->Vars.clear(); }},
        {"takeover.json deleted", "claude-code", [](Harness& h) { fs::remove(h.manifestPath()); }},
        {"claude another line", "claude-code", nullptr, std::string(kLine2)},
        {"codex another line", "codex", nullptr, std::string(kLine2)},
        {"claude another key", "claude-code", nullptr, std::string(kLine), "cv-k2"},
        {"codex another key", "codex", nullptr, std::string(kLine), "cv-k2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        writeFile(h.pathOf(c.tool), c.tool == "codex" ? "model = \"o3\"\n" : "{\n  \"model\": \"opus\"\n}\n");
        ASSERT_TRUE(h.m.ApplyKey(c.tool, kLine, "cv-k1"));
        const std::string applied = readFile(h.pathOf(c.tool));
        const std::string manifest = readFile(h.manifestPath());
        // Back-dated, so that a rewrite within the same clock tick still shows.
        const auto old = fs::last_write_time(h.pathOf(c.tool)) - std::chrono::hours(1);
        fs::last_write_time(h.pathOf(c.tool), old);
        fs::last_write_time(h.manifestPath(), old);
        if (c.drift) c.drift(h);
        // True only when nothing drifted and line and key are repeated, which holds for the first
        // two cases.
        const bool same = !c.drift && c.line == kLine && c.key == "cv-k1";
#ifndef _WIN32
        struct stat before {};
        ASSERT_EQ(::stat(h.pathOf(c.tool).c_str(), &before), 0);
#endif
        const int writes = h.writes, saves = h.saves;
        if (same) {
            h.failSave = h.failBackup = true;
            // The first takeover has already raised the write counter above 0, so with this
            // threshold every further write of a tool file fails.
            h.failToolWriteFrom = 0;
            h.env->failSet = h.env->failUnset = true;
        }

        bool changed = false;
        auto st = h.m.ApplyKey(c.tool, c.line, c.key, &changed);
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_EQ(changed, !same);
        if (same) {
            EXPECT_EQ(h.writes, writes);
            EXPECT_EQ(h.saves, saves);
            EXPECT_EQ(fs::last_write_time(h.pathOf(c.tool)), old);
            EXPECT_EQ(fs::last_write_time(h.manifestPath()), old);
#ifndef _WIN32
            struct stat after {};
            ASSERT_EQ(::stat(h.pathOf(c.tool).c_str(), &after), 0);
            // Replacing a file by renaming a temporary one over it would give a new inode even if
            // the bytes were equal.
            EXPECT_EQ(after.st_ino, before.st_ino);
#endif
            EXPECT_EQ(readFile(h.pathOf(c.tool)), applied);
            EXPECT_EQ(readFile(h.manifestPath()), manifest);
        } else {
            // The tool file is written again even where only the variable or the manifest had
            // changed: a difference repeats the whole takeover, not just the part that drifted.
            EXPECT_NE(fs::last_write_time(h.pathOf(c.tool)), old);
            EXPECT_EQ(h.saves, saves + 1);
            EXPECT_TRUE(fs::exists(h.manifestPath()));
            auto rec = h.m.Active(c.tool);
            ASSERT_TRUE(rec);
            EXPECT_EQ(rec->Endpoint, c.line);
            EXPECT_EQ(rec->WrittenSHA, base::sha256Hex(readFile(h.pathOf(c.tool))));
            if (c.tool == "codex") {
                EXPECT_EQ(h.env->Vars.at("CORVALET_API_KEY"), c.key);
                EXPECT_EQ(codexManagedValue(readFile(h.pathOf(c.tool)), "base_url"), c.line + "/v1");
            } else {
                auto m = claudeManagedValues(readFile(h.pathOf(c.tool)));
                ASSERT_TRUE(m);
                EXPECT_EQ(m->baseURL, c.line);
                EXPECT_EQ(m->token, c.key);
            }
        }
        if (c.tool == "codex") {
            EXPECT_EQ(h.env->Vars.at("CORVALET_API_KEY"), c.key);
        }
        EXPECT_TRUE(h.strayTemps().empty());
    }
}

TEST(Manager, WithoutEnvStoreUsesMemory) {
    Harness h;
    h.m.Env = nullptr;
    // With no variable store set, the takeover still goes through and is recorded as having set
    // the variable, so the restore takes its usual course.
    ASSERT_TRUE(h.m.ApplyKey("codex", kLine, "cv-k1"));
    EXPECT_TRUE(h.m.Active("codex")->EnvSet);
    ASSERT_TRUE(h.m.Restore("codex"));
    // Clearing succeeds even though the restore has already removed the variable.
    EXPECT_TRUE(h.m.ClearEnv());
}

TEST(Manager, ClearEnvRemovesVariable) {
    Harness h;
    h.env->Vars["CORVALET_API_KEY"] = "x";
    ASSERT_TRUE(h.m.ClearEnv());
    EXPECT_TRUE(h.env->Vars.empty());
    // The variable is gone by now, yet the call still fails: ClearEnv asks the store to delete
    // without checking first and passes the store's error on.
    h.env->failUnset = true;
    EXPECT_FALSE(h.m.ClearEnv());
}

}  // namespace
}  // namespace corvalet::toolcfg
