// One row per situation users meet: a home folder built from fixtures, gathered for real and
// judged, and the finding that the situation must produce. The same table runs on Linux and,
// through the Windows build, under Wine with the registry and Windows paths.

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "diagnosis/fixture_home.h"
#include "diagnosis/render.h"
#include "diagnosis/rules.h"
#include "support/temp_dir.h"

namespace corvalet::testing {
namespace {
namespace fs = std::filesystem;
using diagnosis::Report;

struct Situation {
    const char* name;
    std::function<void(FixtureHome&, diagnosis::GatherOptions&)> build;
    const char* findingId;
    const char* level;
    const char* mentions;  // a text the finding's title, detail or command must hold
};

#ifdef _WIN32
constexpr const char* kUserEnvSource = "HKCU\\Environment";
constexpr const char* kClaudeName = "claude.cmd";
constexpr const char* kNativeName = "claude.exe";
#else
constexpr const char* kUserEnvSource = "当前会话";
constexpr const char* kClaudeName = "claude";
constexpr const char* kNativeName = "claude";
#endif

void executable(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    writeFile(p, bytes);
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
}

const Situation kSituations[] = {
    {"ApiKeyInUserEnvironment",
     [](FixtureHome& h, diagnosis::GatherOptions&) {
         h.takeOver("claude-code");
         h.setUserEnv("ANTHROPIC_API_KEY", "sk-ant-OldPersonalKey0123456789");
     },
     "claude.api-key", diagnosis::kProblem, kUserEnvSource},
    {"ProjectLocalSettingsWithAnotherBaseUrl",
     [](FixtureHome& h, diagnosis::GatherOptions&) {
         h.takeOver("claude-code");
         h.write(h.project() / ".claude" / "settings.local.json",
                 R"({"env": {"ANTHROPIC_BASE_URL": "https://relay.example.test"}})");
     },
     "claude.project-override", diagnosis::kProblem, "https://relay.example.test"},
    {"ManagedFile",
     [](FixtureHome& h, diagnosis::GatherOptions& o) {
         h.takeOver("claude-code");
         h.write(o.managedFile, R"({"env": {"ANTHROPIC_BASE_URL": "https://gateway.corp.test"}})");
     },
     "claude.managed-override", diagnosis::kProblem, "managed-settings.json"},
    {"NpmShimShadowsNativeProgram",
     [](FixtureHome& h, diagnosis::GatherOptions&) {
         fs::path npmDir = h.home() / FixtureHome::u8("npm 全局");
         fs::path nativeDir = h.home() / ".local" / "bin";
#ifdef _WIN32
         executable(npmDir / kClaudeName,
                    "@IF EXIST \"%~dp0\\node.exe\" (\r\n  \"%~dp0\\node.exe\" "
                    "\"%~dp0\\node_modules\\@anthropic-ai\\claude-code\\cli.js\" %*\r\n)\r\n");
         executable(nativeDir / kNativeName, "MZ native stand-in");
#else
         executable(npmDir / kClaudeName,
                    "#!/usr/bin/env node\nrequire('../lib/node_modules/@anthropic-ai/claude-code/cli.js')\n");
         executable(nativeDir / kNativeName, std::string("\x7f"
                                                         "ELF\x02\x01\x01",
                                                         7) +
                                                 std::string(64, '\0'));
#endif
         h.addPathDir(npmDir);
         h.addPathDir(nativeDir);
     },
     "program.shadowed", diagnosis::kWarning, "npm 全局"},
    {"CodexProfileLine",
     [](FixtureHome& h, diagnosis::GatherOptions&) {
         h.write(h.codexFile(), "# 我的配置\nmodel = \"o4\"\nprofile = \"work\"\n\n[profiles.work]\nmodel = \"o3\"\n");
     },
     "codex.profile-line", diagnosis::kProblem, "第 3 行"},
    {"OpenAiBaseUrl",
     [](FixtureHome& h, diagnosis::GatherOptions&) {
         h.write(h.codexFile(), "model = \"o4\"\n");
         h.setUserEnv("OPENAI_BASE_URL", "https://openai-proxy.example.test/v1");
     },
     "codex.openai-base-url", diagnosis::kWarning, "https://openai-proxy.example.test/v1"},
    {"ToolFileEditedAfterSwitch",
     [](FixtureHome& h, diagnosis::GatherOptions&) {
         h.takeOver("claude-code");
         h.write(h.claudeFile(),
                 R"({"env": {"ANTHROPIC_BASE_URL": "https://elsewhere.example.test", "ANTHROPIC_AUTH_TOKEN": "x"}})");
     },
     "takeover.edited", diagnosis::kProblem, "env.ANTHROPIC_BASE_URL"},
    {"ProxyRefusesLine",
     [](FixtureHome& h, diagnosis::GatherOptions& o) {
         h.takeOver("codex");
         // Port 9 on loopback: nothing listens there, so the proxy refuses every request.
         h.setUserEnv("HTTPS_PROXY", "http://127.0.0.1:9");
         o.probeLine = kLine;
     },
     "proxy.refuses-line", diagnosis::kProblem, "http://127.0.0.1:9"},
    {"CodexWireApiChat",
     [](FixtureHome& h, diagnosis::GatherOptions&) {
         h.write(h.codexFile(),
                 "model_provider = \"mine\"\n\n[model_providers.mine]\nbase_url = \"https://x.test/v1\"\nwire_api = "
                 "\"chat\"\n");
     },
     "codex.wire-api-chat", diagnosis::kProblem, "第 5 行"},
    {"CodexKeyVariableMissing",
     [](FixtureHome& h, diagnosis::GatherOptions&) {
         h.takeOver("codex");
#ifdef _WIN32
         h.setUserEnv("CORVALET_API_KEY", "");
#else
         h.setUserEnv("CORVALET_API_KEY", "");
#endif
     },
     "codex.env-key-missing", diagnosis::kProblem, "CORVALET_API_KEY"},
    // A project's .codex/config.toml counts only for a project the user's config.toml trusts.
    {"CodexProfileLineInTrustedProject",
     [](FixtureHome& h, diagnosis::GatherOptions&) {
         h.write(h.codexFile(),
                 "model = \"o4\"\n\n[projects.'" + base::pathToUtf8(h.project()) + "']\ntrust_level = \"trusted\"\n");
         h.write(h.project() / ".codex" / "config.toml", "profile = \"work\"\n");
     },
     "codex.profile-line", diagnosis::kProblem, "项目 甲"},
    {"CodexFileOfUntrustedProject",
     [](FixtureHome& h, diagnosis::GatherOptions&) {
         h.write(h.codexFile(), "model = \"o4\"\n\n[projects.'" + base::pathToUtf8(h.home() / "别的项目") +
                                    "']\ntrust_level = \"trusted\"\n");
         h.write(h.project() / ".codex" / "config.toml", "profile = \"work\"\n");
     },
     "codex.project-untrusted", diagnosis::kInfo, "项目 甲"},
    // Bad input: each file trouble is reported for that item and the rest is still checked.
    {"SettingsNotUtf8",
     [](FixtureHome& h, diagnosis::GatherOptions&) {
         h.write(h.claudeFile(), "{\"env\": {\"NOTE\": \"\xd6\xd0\xce\xc4\"}}");  // GBK bytes
     },
     "claude.not-utf8", diagnosis::kWarning, "UTF-8"},
    {"SettingsNotJson",
     [](FixtureHome& h, diagnosis::GatherOptions&) { h.write(h.claudeFile(), "{\"env\": {\"A\": 1,}"); },
     "claude.bad-json", diagnosis::kWarning, "settings.json"},
    {"SettingsTooLarge",
     [](FixtureHome& h, diagnosis::GatherOptions& o) {
         o.maxFileBytes = 1024;
         h.write(h.claudeFile(), "{\"env\": {\"A\": \"" + std::string(4096, 'a') + "\"}}");
     },
     "claude.unreadable", diagnosis::kWarning, "文件过大"},
    {"SettingsIsAFolder", [](FixtureHome& h, diagnosis::GatherOptions&) { fs::create_directories(h.claudeFile()); },
     "claude.unreadable", diagnosis::kWarning, "文件夹"},
    {"CodexConfigNotToml",
     [](FixtureHome& h, diagnosis::GatherOptions&) { h.write(h.codexFile(), "model = \"o4\nprofile\n"); },
     "codex.bad-toml", diagnosis::kWarning, "第 1 行"},
#ifndef _WIN32
    {"SettingsBrokenLink",
     [](FixtureHome& h, diagnosis::GatherOptions&) {
         fs::create_directories(h.claudeFile().parent_path());
         fs::create_symlink(h.home() / "dotfiles" / FixtureHome::u8("不存在.json"), h.claudeFile());
     },
     "claude.unreadable", diagnosis::kWarning, "链接"},
#endif
};

class SituationTest : public ::testing::TestWithParam<Situation> {};

std::string describe(const Report& r) {
    std::string out;
    for (const auto& s : r.sections) {
        for (const auto& f : s.findings) out += "  " + f.id + " [" + f.level + "] " + f.title + "\n";
    }
    return out;
}

TEST_P(SituationTest, ProducesItsFindingAndWritesNothing) {
    const auto& row = GetParam();
    FixtureHome h;
    auto o = h.options();
    row.build(h, o);
    h.finish(o);
    auto before = treeContents(h.root());

    auto snapshot = diagnosis::gather(o);
    auto report = diagnosis::diagnose(snapshot);

    const auto* f = report.find(row.findingId);
    ASSERT_NE(f, nullptr) << "findings:\n" << describe(report);
    EXPECT_EQ(f->level, row.level);
    EXPECT_FALSE(f->fix.empty());
    std::string all = f->title + "\n" + f->detail + "\n" + f->command + "\n" + f->fix;
    EXPECT_THAT(all, ::testing::HasSubstr(row.mentions));
    EXPECT_EQ(report.needsAttention(), std::string(row.level) != diagnosis::kInfo);
    EXPECT_EQ(treeContents(h.root()), before) << "the diagnosis wrote something";
}

INSTANTIATE_TEST_SUITE_P(Diagnosis, SituationTest, ::testing::ValuesIn(kSituations),
                         [](const auto& info) { return std::string(info.param.name); });

// Within a project settings.local.json wins over settings.json: a project file whose value the
// local file overrides is not what Claude Code uses, and only the value that wins is a finding.
TEST(DiagnosisTest, ProjectLocalSettingsWinOverTheProjectsOwn) {
    FixtureHome h;
    h.takeOver("claude-code");
    auto wrote = nlohmann::json::parse(readFile(h.claudeFile()))["env"]["ANTHROPIC_BASE_URL"].get<std::string>();
    auto settings = [&](const char* name, const std::string& url) {
        h.write(h.project() / ".claude" / name, nlohmann::json{{"env", {{"ANTHROPIC_BASE_URL", url}}}}.dump());
    };
    struct Row {
        std::string local, project;
        bool finding;
        const char* from;  // the file the finding names
    };
    for (const Row& row :
         {Row{wrote, "https://relay.example.test", false, ""},
          Row{"https://relay.example.test", wrote, true, "settings.local.json"},
          Row{"https://local.example.test", "https://shared.example.test", true, "settings.local.json"}}) {
        SCOPED_TRACE(row.local + " / " + row.project);
        settings("settings.local.json", row.local);
        settings("settings.json", row.project);
        auto report = diagnosis::diagnose(diagnosis::gather(h.options()));
        std::vector<const diagnosis::Finding*> found;
        for (const auto& sec : report.sections) {
            for (const auto& f : sec.findings) {
                if (f.id == "claude.project-override") found.push_back(&f);
            }
        }
        ASSERT_EQ(found.size(), row.finding ? 1u : 0u) << describe(report);
        if (row.finding) {
            EXPECT_THAT(found[0]->command, ::testing::EndsWith(row.from));
        }
    }
}

// Both tools taken over and nothing else: no finding needs attention, so the screen and the
// command show a clean report (no false alarm in the common case).
TEST(DiagnosisTest, CleanTakeoverNeedsNoAttention) {
    FixtureHome h;
    h.write(h.claudeFile(), "{\n    \"theme\": \"dark\"\n}\n");
    h.write(h.codexFile(), "# 注释\nmodel = \"o4\"\n");
    h.takeOver("claude-code");
    h.takeOver("codex");
    auto snapshot = diagnosis::gather(h.options());
    auto report = diagnosis::diagnose(snapshot);
    EXPECT_FALSE(report.needsAttention()) << describe(report);
    auto text = diagnosis::renderText(snapshot, report, diagnosis::redactorFor(snapshot), {});
    EXPECT_THAT(text, ::testing::HasSubstr("没有需要处理的问题"));
    // The restore outcome is told from the pure restore functions on the real files.
    EXPECT_THAT(text, ::testing::HasSubstr("把文件恢复成接管前的原样"));
}

// A takeover whose backup has gone: restore cannot give the file back, and the report says so.
TEST(DiagnosisTest, MissingBackupIsAProblem) {
    FixtureHome h;
    h.write(h.claudeFile(), "{\"theme\": \"dark\"}\n");
    h.takeOver("claude-code");
    fs::remove_all(h.dataDir() / "backups");
    auto report = diagnosis::diagnose(diagnosis::gather(h.options()));
    const auto* f = report.find("takeover.backup-missing");
    ASSERT_NE(f, nullptr) << describe(report);
    EXPECT_EQ(f->level, diagnosis::kProblem);
}

// Without the client, the line and account parts say they need it and count as no trouble.
TEST(DiagnosisTest, WithoutClientLineAndAccountSayTheyNeedIt) {
    FixtureHome h;
    auto snapshot = diagnosis::gather(h.options());
    auto text = diagnosis::renderText(snapshot, diagnosis::diagnose(snapshot), diagnosis::redactorFor(snapshot), {});
    EXPECT_THAT(text, ::testing::HasSubstr("需要客户端"));
    EXPECT_EQ(text.find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace corvalet::testing
