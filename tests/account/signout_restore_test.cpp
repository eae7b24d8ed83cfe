// Sign-out puts both tools back through the real takeover manager, on real files.

#include <gtest/gtest.h>

#include "account/bound_methods.h"
#include "sim_fixture.h"
#include "toolcfg/manager.h"

namespace corvalet::account {
namespace {

using nlohmann::json;
using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;

class SignOutRestoreTest : public SimTest {};

TEST_F(SignOutRestoreTest, BothToolsAreRestoredByteForByte) {
    // Values inherited from the shell that runs the test would point the tools away from the
    // private home, and the two files written below would then not be the ones taken over.
    env.unset("CLAUDE_CONFIG_DIR");
    env.unset("CODEX_HOME");
    env.unset("XDG_CONFIG_HOME");
    fs::path home = tmp / "home";
    fs::path claude = home / ".claude" / "settings.json";
    fs::path codex = home / ".codex" / "config.toml";
    // The inline object here and the comment line in the TOML would not survive parsing and
    // writing out again, so equality at the end means the same bytes, not merely equivalent
    // settings.
    const std::string claudeOriginal = "{\n  \"theme\": \"dark\",\n  \"env\": {\"FOO\": \"1\"}\n}\n";
    const std::string codexOriginal = "# mine\nmodel = \"o4-mini\"\n";
    writeFile(claude, claudeOriginal);
    writeFile(codex, codexOriginal);

    json account = addAccount({{"keys", json::array({{{"name", "默认密钥"}, {"active", true}}})}});
    auto manager = toolcfg::NewManager(dataDir());
    ASSERT_TRUE(manager) << manager.error().text();
    toolcfg::Manager& mgr = **manager;

    AccountMethods m(service());
    auto keys = m.Login(account["email"], account["password"]);
    ASSERT_TRUE(keys) << keys.error().text();
    const std::string key = (*keys)[0].Key;
    ASSERT_TRUE(m.SelectKey(key, "默认密钥"));
    ASSERT_TRUE(mgr.ApplyKey("claude-code", sim().lines()[0], key));
    ASSERT_TRUE(mgr.ApplyKey("codex", sim().lines()[0], key));
    // Without these two checks the test could pass emptily: had ApplyKey changed nothing, the
    // files would equal their originals with no restore at all.
    ASSERT_NE(readFile(claude), claudeOriginal);
    ASSERT_NE(readFile(codex), codexOriginal);

    // The test never calls Restore elsewhere, so the final checks depend on Logout running this
    // hook. It holds mgr by reference, which works because manager is declared before m and
    // outlives it.
    m.RestoreAll = [&]() -> base::Status {
        for (const char* tool : {"claude-code", "codex"}) {
            if (mgr.Active(tool)) CV_TRY_STATUS(mgr.Restore(tool));
        }
        return {};
    };
    ASSERT_TRUE(m.Logout());
    EXPECT_EQ(readFile(claude), claudeOriginal);
    EXPECT_EQ(readFile(codex), codexOriginal);
    EXPECT_FALSE(mgr.Active("claude-code"));
    EXPECT_FALSE(mgr.Active("codex"));
    EXPECT_FALSE(fs::exists(dataDir() / "session.dat"));
    EXPECT_EQ(m.GetStatus().State, "idle");
}

}  // namespace
}  // namespace corvalet::account
