/*
 * Exercises sealing and opening of local secrets on Linux against a real key file in a temporary
 * folder. The fixture points HOME and XDG_DATA_HOME into that folder, so sealing creates
 * protect.key there and opening reads it back. Tests use unprotect where success or failure is
 * enough, and openSealed where the kind of failure matters. A change of XDG_DATA_HOME switches
 * keys in the middle of a test, because the key's path is worked out again on later calls. Other
 * tests plant key files or fixed earlier values by hand before they open anything.
 */
#include "account/local_secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "account/protect_key_linux.h"
#include "base/crypto.h"
#include "earlier_seal_fixture.h"
#include "env_guard.h"
#include "support/temp_dir.h"

namespace corvalet::account {
namespace {
namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

constexpr std::string_view kPurpose = kSessionPurpose;

// stat follows links, so for a link this is the mode of its target. The mask keeps only the nine
// permission bits. If stat fails, the zeroed struct gives mode 0, which matches none of the modes
// expected here.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

class LocalSecretTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Neither folder is created here, so the first seal has to make the missing ones itself.
        // The non-ASCII names also take the path handling through multi-byte characters.
        env.set("HOME", (tmp / "家").string());
        env.set("XDG_DATA_HOME", (tmp / "数据").string());
    }
    fs::path keyFile() const { return tmp / "数据" / "Corvalet" / "protect.key"; }
    // Members are destroyed in reverse order, so env goes before tmp and the variables no longer
    // point into the folder when its TempDir is destroyed. Keep this order.
    TempDir tmp;
    EnvGuard env;
};

TEST_F(LocalSecretTest, RoundTripCreatesPrivateKeyFile) {
    // The explicit length, 13 + 1 + 8 = 22, keeps the bytes after the NUL. Built from the literal
    // alone, the string would end at "refresh-token" and a cut at the NUL would go unnoticed.
    std::string secret("refresh-token\0with nul", 22);
    auto sealed = SealLocalSecret(secret, kPurpose);
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(sealed->find("refresh-token"), std::string::npos);
    auto opened = OpenLocalSecret(*sealed, kPurpose);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, secret);

    ASSERT_TRUE(fs::exists(keyFile()));
    EXPECT_EQ(fs::file_size(keyFile()), 32u);
    EXPECT_EQ(modeOf(keyFile()), 0600u);
    // The folder counts as much as the file: whoever may write to a folder can replace a file in
    // it, whatever the file's own mode is.
    EXPECT_EQ(modeOf(keyFile().parent_path()), 0700u);
}

TEST_F(LocalSecretTest, DefaultKeyPlaceIsUnderHome) {
    env.unset("XDG_DATA_HOME");
    auto path = protectKeyPath();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, tmp / "家" / ".local" / "share" / "Corvalet" / "protect.key");
    // A relative value counts as unset. Otherwise the key's place would depend on the working
    // directory of each launch, and values sealed in one launch might not open in the next.
    env.set("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(*protectKeyPath(), tmp / "家" / ".local" / "share" / "Corvalet" / "protect.key");
    ASSERT_TRUE(protect("x", kPurpose));
    EXPECT_TRUE(fs::exists(*path));
}

TEST_F(LocalSecretTest, EmptyInputFails) {
    // Empty input is refused in both directions. An empty sealed value has no form marker to read,
    // so it is BadFormat and not a question of the key.
    auto sealed = protect("", kPurpose);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().text(), "empty");
    EXPECT_FALSE(unprotect("", kPurpose));
    EXPECT_EQ(openSealed("", kPurpose, true).error().kind, OpenFailure::BadFormat);
}

TEST_F(LocalSecretTest, EachSealUsesAFreshNonce) {
    // Text, key and purpose are the same for both, so only the nonce can make the results differ.
    // The first call creates the key file and the second reuses it.
    auto a = protect("same", kPurpose), b = protect("same", kPurpose);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

// A value names the key it was sealed with: under another key (another user, or this user with
// another XDG_DATA_HOME for one launch) it is "key unavailable", not damaged, so that a file
// holding it is kept for the launch that has its key again.
TEST_F(LocalSecretTest, ValueOfAnotherKeyIsKeyUnavailable) {
    auto sealed = protect("secret", kPurpose);
    ASSERT_TRUE(sealed);
    // Another key: made by sealing under another data home.
    env.set("HOME", (tmp / "别人").string());
    env.set("XDG_DATA_HOME", (tmp / "别人的数据").string());
    // This seal is what puts a second key in place. Without it the opening below would fail for
    // want of a key file, which is the case OpeningNeverCreatesAKey covers.
    ASSERT_TRUE(protect("theirs", kPurpose));
    auto opened = openSealed(*sealed, kPurpose, true);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, OpenFailure::KeyUnavailable) << opened.error().error.text();
    EXPECT_FALSE(unprotect(*sealed, kPurpose));
    // The key it names opens it again.
    env.set("XDG_DATA_HOME", (tmp / "数据").string());
    // HOME still points at the other user's folder here; that has no effect while XDG_DATA_HOME
    // holds an absolute path.
    EXPECT_EQ(unprotect(*sealed, kPurpose).value_or(""), "secret");
}

TEST_F(LocalSecretTest, DoesNotOpenForAnotherPurpose) {
    auto sealed = protect("secret", kSessionPurpose);
    ASSERT_TRUE(sealed);
    // The value names the key that is in place, so the key is found and the purpose is the only
    // mismatch. That is why the kind is Rejected and not KeyUnavailable.
    auto opened = openSealed(*sealed, kEndpointFilePurpose, true);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, OpenFailure::Rejected);
    EXPECT_FALSE(unprotect(*sealed, kEndpointFilePurpose));
    EXPECT_EQ(unprotect(*sealed, kSessionPurpose).value_or(""), "secret");
}

TEST_F(LocalSecretTest, TamperedOrForeignDataFails) {
    auto sealed = protect("secret value", kPurpose);
    ASSERT_TRUE(sealed);
    struct Case {
        std::string name;
        std::string bytes;
        OpenFailure kind;
    };
    std::vector<Case> cases;
    // Bytes 0-3 the form, 4-11 the key's name, 12-23 the nonce, then the ciphertext and the tag.
    struct Flip {
        std::size_t at;
        OpenFailure kind;
    };
    // One flip for each field. A changed byte 5 alters the key's name, which looks just like a
    // value sealed under another key, hence KeyUnavailable. Flips at 17, 26 and the last byte
    // leave the name whole, so the key is found and the value itself is rejected.
    for (Flip flip :
         {Flip{0, OpenFailure::BadFormat}, Flip{5, OpenFailure::KeyUnavailable}, Flip{17, OpenFailure::Rejected},
          Flip{26, OpenFailure::Rejected}, Flip{sealed->size() - 1, OpenFailure::Rejected}}) {
        std::string bad = *sealed;
        bad[flip.at] ^= 0x01;
        cases.push_back({"flipped byte " + std::to_string(flip.at), bad, flip.kind});
    }
    // With one byte gone the form and the key's name are still whole, so this gets as far as the
    // key and is Rejected, not BadFormat.
    cases.push_back({"cut short", sealed->substr(0, sealed->size() - 1), OpenFailure::Rejected});
    cases.push_back({"plain text", "not sealed at all, just text", OpenFailure::BadFormat});
    cases.push_back({"magic only", "CVS2", OpenFailure::BadFormat});
    cases.push_back({"current form cut inside its key name", sealed->substr(0, 30), OpenFailure::BadFormat});
    for (auto& c : cases) {
        EXPECT_FALSE(unprotect(c.bytes, kPurpose)) << c.name;
        // Passing true admits the earlier unlabelled form, so none of these failures can come from
        // refusing that form.
        auto opened = openSealed(c.bytes, kPurpose, true);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().kind, c.kind) << c.name;
    }
}

TEST_F(LocalSecretTest, OpeningNeverCreatesAKey) {
    auto sealed = protect("secret", kPurpose);
    ASSERT_TRUE(sealed);
    // This launch sees another data home, where no key exists yet.
    env.set("XDG_DATA_HOME", (tmp / "另一个数据目录").string());
    auto opened = openSealed(*sealed, kPurpose, true);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, OpenFailure::KeyUnavailable);
    // Checks the whole data home and not just the key file, so even an empty folder left behind by
    // an opening would fail the test.
    EXPECT_FALSE(fs::exists(tmp / "另一个数据目录"));
    EXPECT_FALSE(unprotect(*sealed, kPurpose));
    EXPECT_FALSE(fs::exists(tmp / "另一个数据目录"));
}

// A key file that only this user controls is the only one used; anything else at its place is
// unavailable for opening and refused (not replaced) for sealing.
TEST_F(LocalSecretTest, KeyFileMustBeAPrivateRegularFileOfTheUser) {
    auto sealed = protect("secret", kPurpose);
    ASSERT_TRUE(sealed);
    // The link, mode and owner cases reuse these right bytes, so a refusal there can only come
    // from what kind of file it is, who owns it or who may access it.
    const std::string key = testing::readFile(keyFile());
    const fs::path elsewhere = tmp / "点文件" / "真正的.key";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool sealingReplacesIt;
    };
    std::vector<Case> cases = {
        {"link to the right key",
         [&] {
             testing::writeFile(elsewhere, key);
             // The target is as private as a real key file, which leaves the link as the only
             // thing wrong.
             fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
             fs::create_symlink(elsewhere, keyFile());
         },
         false},
        {"link to a link",
         [&] {
             testing::writeFile(elsewhere, key);
             fs::create_symlink(elsewhere, tmp / "点文件" / "中间");
             fs::create_symlink(tmp / "点文件" / "中间", keyFile());
         },
         false},
        {"dangling link", [&] { fs::create_symlink(tmp / "不存在", keyFile()); }, false},
        {"readable by the group",
         [&] {
             testing::writeFile(keyFile(), key);
             fs::permissions(keyFile(), fs::perms(0640), fs::perm_options::replace);
         },
         false},
        {"writable by others",
         [&] {
             testing::writeFile(keyFile(), key);
             fs::permissions(keyFile(), fs::perms(0602), fs::perm_options::replace);
         },
         false},
        {"owned by another user",
         [&] {
             testing::writeFile(keyFile(), key);
             fs::permissions(keyFile(), fs::perms(0600), fs::perm_options::replace);
             // Giving a file away needs privilege, so this case can be arranged only as root or
             // with the matching capability. The offset only has to yield a different user, and -1
             // leaves the group unchanged.
             ASSERT_EQ(::chown(keyFile().c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)), 0);
         },
         false},
        {"a folder", [&] { fs::create_directory(keyFile()); }, false},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(keyFile().c_str(), 0600), 0); }, false},
        {"wrong size",
         [&] {
             // 33 bytes instead of 32, with the right kind, owner and mode. Opening still finds no
             // usable key, but sealing may replace this file.
             testing::writeFile(keyFile(), key + "x");
             fs::permissions(keyFile(), fs::perms(0600), fs::perm_options::replace);
         },
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all takes away a link itself and not what it points to, and it also handles the
        // folder case, so each case starts with nothing at the key's place.
        fs::remove_all(keyFile());
        fs::remove_all(tmp / "点文件");
        fs::create_directories(tmp / "点文件");
        c.arrange();
        // Opening a FIFO for reading normally blocks until a writer comes, so for that case
        // returning at all is part of the test.
        auto opened = openSealed(*sealed, kPurpose, true);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, OpenFailure::KeyUnavailable) << opened.error().error.text();

        // symlink_status looks at the entry itself. With status, a link replaced by a regular file
        // would look the same as the link to a regular file before it.
        auto before = fs::symlink_status(keyFile()).type();
        auto resealed = protect("new", kPurpose);
        EXPECT_EQ(bool(resealed), c.sealingReplacesIt);
        if (!c.sealingReplacesIt) {
            EXPECT_EQ(fs::symlink_status(keyFile()).type(), before) << "left as it was";
        }
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(testing::readFile(elsewhere), key) << "the link's target is never written";
        }
    }
}

TEST_F(LocalSecretTest, EarlierFormOpensOnlyWhereAccepted) {
    // The fixed value opens only with the key it was made with, so that key is planted first. Mode
    // 0600 is needed because a key file others can access is refused.
    testing::writeFile(keyFile(), base::hexDecode(testing::kEarlierKeyHex).value());
    fs::permissions(keyFile(), fs::perms(0600), fs::perm_options::replace);
    std::string sealed = base::hexDecode(testing::kEarlierSealedHex).value();

    auto opened = openSealed(sealed, kSessionPurpose, true);
    ASSERT_TRUE(opened) << opened.error().error.text();
    EXPECT_TRUE(opened->unlabelled);
    EXPECT_NE(opened->plain.find("rt-legacy-令牌"), std::string::npos);

    // unprotect has no way to report that a value is unlabelled, and it refuses the form just as
    // openSealed does with false.
    EXPECT_FALSE(unprotect(sealed, kSessionPurpose));
    auto refused = openSealed(sealed, kSessionPurpose, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, OpenFailure::Rejected);

    auto current = protect("now", kSessionPurpose);
    ASSERT_TRUE(current);
    auto reopened = openSealed(*current, kSessionPurpose, true);
    ASSERT_TRUE(reopened);
    // The flag describes the value and not the argument: a value sealed now carries its purpose
    // even when the earlier form is allowed.
    EXPECT_FALSE(reopened->unlabelled);
}

// The form that names no key (what earlier versions wrote) still opens with its key, and says that
// it should be sealed again. Under another key it cannot be told from damage, so it is taken as
// "key unavailable" and kept rather than lost.
TEST_F(LocalSecretTest, KeyNamelessFormOpensAndIsNeverCalledDamaged) {
    const std::string sealed = base::hexDecode(testing::kKeyNamelessSealedHex).value();
    const std::string key = base::hexDecode(testing::kKeyNamelessKeyHex).value();
    testing::writeFile(keyFile(), key);
    fs::permissions(keyFile(), fs::perms(0600), fs::perm_options::replace);

    // false is enough here, because this form does carry its purpose and lacks only the key's
    // name.
    auto opened = openSealed(sealed, kSessionPurpose, false);
    ASSERT_TRUE(opened) << opened.error().error.text();
    EXPECT_TRUE(opened->olderForm);
    EXPECT_FALSE(opened->unlabelled);
    EXPECT_NE(opened->plain.find("rt-cvs2-令牌"), std::string::npos);
    EXPECT_EQ(unprotect(sealed, kSessionPurpose).value_or(""), opened->plain);
    // The key is right and only the purpose is wrong, yet the kind differs from the Rejected that
    // the current form gives: without a key name the two causes look alike.
    EXPECT_EQ(openSealed(sealed, kEndpointFilePurpose, true).error().kind, OpenFailure::KeyUnavailable);

    // What this version seals names its key and is not of the older form.
    auto current = protect("now", kSessionPurpose);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->substr(0, 4), "CVS3");
    EXPECT_FALSE(openSealed(*current, kSessionPurpose, false).value().olderForm);

    env.set("XDG_DATA_HOME", (tmp / "另一个数据目录").string());
    // Puts a real but different key in the new place, so the opening below is tried with a wrong
    // key and does not fail just because no key exists.
    ASSERT_TRUE(protect("another key", kEndpointFilePurpose));
    auto underAnother = openSealed(sealed, kSessionPurpose, true);
    ASSERT_FALSE(underAnother);
    EXPECT_EQ(underAnother.error().kind, OpenFailure::KeyUnavailable);
}

TEST_F(LocalSecretTest, DamagedKeyFileIsReplaced) {
    testing::writeFile(keyFile(), "short");
    // The mode must be private for the replacement to happen; with wider permissions the file
    // would be refused and left alone.
    fs::permissions(keyFile(), fs::perms(0600), fs::perm_options::replace);
    auto sealed = protect("v", kPurpose);
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(fs::file_size(keyFile()), 32u);
    EXPECT_EQ(unprotect(*sealed, kPurpose).value_or(""), "v");
}

}  // namespace
}  // namespace corvalet::account
