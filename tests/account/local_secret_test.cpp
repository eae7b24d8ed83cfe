#include "account/local_secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "account/protect_key_linux.h"
#include "env_guard.h"
#include "support/temp_dir.h"

namespace corvalet::account {
namespace {
namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

class LocalSecretTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", (tmp / "home").string());
        env.set("XDG_DATA_HOME", (tmp / "data").string());
    }
    TempDir tmp;
    EnvGuard env;
};

TEST_F(LocalSecretTest, RoundTripCreatesPrivateKeyFile) {
    std::string secret("refresh-token\0with nul", 22);
    auto sealed = SealLocalSecret(secret);
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(sealed->find("refresh-token"), std::string::npos);
    auto opened = OpenLocalSecret(*sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, secret);

    fs::path key = tmp / "data" / "Corvalet" / "protect.key";
    ASSERT_TRUE(fs::exists(key));
    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_EQ(modeOf(key.parent_path()), 0700u);
}

TEST_F(LocalSecretTest, DefaultKeyPlaceIsUnderHome) {
    env.unset("XDG_DATA_HOME");
    auto path = protectKeyPath();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, tmp / "home" / ".local" / "share" / "Corvalet" / "protect.key");
    env.set("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(*protectKeyPath(), tmp / "home" / ".local" / "share" / "Corvalet" / "protect.key");
    ASSERT_TRUE(protect("x"));
    EXPECT_TRUE(fs::exists(*path));
}

TEST_F(LocalSecretTest, EmptyInputFails) {
    auto sealed = protect("");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().text(), "empty");
    EXPECT_FALSE(unprotect(""));
}

TEST_F(LocalSecretTest, EachSealUsesAFreshNonce) {
    auto a = protect("same"), b = protect("same");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

TEST_F(LocalSecretTest, DoesNotOpenForAnotherUser) {
    auto sealed = protect("secret");
    ASSERT_TRUE(sealed);
    env.set("HOME", (tmp / "other-home").string());
    env.set("XDG_DATA_HOME", (tmp / "other-data").string());
    auto opened = unprotect(*sealed);
    EXPECT_FALSE(opened);
    // The same user's key opens it again.
    env.set("XDG_DATA_HOME", (tmp / "data").string());
    EXPECT_EQ(unprotect(*sealed).value_or(""), "secret");
}

TEST_F(LocalSecretTest, TamperedOrForeignDataFails) {
    auto sealed = protect("secret value");
    ASSERT_TRUE(sealed);
    for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{17}, sealed->size() - 1}) {
        std::string bad = *sealed;
        bad[at] ^= 0x01;
        EXPECT_FALSE(unprotect(bad)) << "flipped byte " << at;
    }
    EXPECT_FALSE(unprotect(sealed->substr(0, sealed->size() - 1)));
    EXPECT_FALSE(unprotect("not sealed at all, just text"));
}

TEST_F(LocalSecretTest, DamagedKeyFileIsReplaced) {
    testing::writeFile(tmp / "data" / "Corvalet" / "protect.key", "short");
    auto sealed = protect("v");
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(fs::file_size(tmp / "data" / "Corvalet" / "protect.key"), 32u);
    EXPECT_EQ(unprotect(*sealed).value_or(""), "v");
}

}  // namespace
}  // namespace corvalet::account
