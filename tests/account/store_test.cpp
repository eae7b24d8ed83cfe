#include "account/store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "account/data_dir.h"
#include "account/local_secret.h"
#include "base/crypto.h"
#include "base/stale_temps.h"
#include "earlier_seal_fixture.h"
#include "env_guard.h"
#include "support/temp_dir.h"

namespace corvalet::account {
namespace {
namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", (tmp / "home").string());
        env.set("XDG_DATA_HOME", (tmp / "home" / "share").string());
    }
    fs::path dir() const { return tmp / "cfg" / "Corvalet"; }
    TempDir tmp;
    EnvGuard env;
};

Saved sample() { return Saved{"rt-secret-1", 42, "Alice@Example.com", "Alice", "7", "main"}; }

TEST(SavedJson, ExactBytesAndOmittedSelection) {
    EXPECT_EQ(encodeSaved(sample()),
              R"({"refresh_token":"rt-secret-1","user_id":42,"email":"Alice@Example.com","name":"Alice",)"
              R"("selected_key_id":"7","selected_key_name":"main"})");
    Saved s = sample();
    s.SelectedKeyID.clear();
    s.SelectedKeyName.clear();
    EXPECT_EQ(encodeSaved(s),
              R"({"refresh_token":"rt-secret-1","user_id":42,"email":"Alice@Example.com","name":"Alice"})");
    EXPECT_EQ(decodeSaved(encodeSaved(sample())).value(), sample());
}

TEST(SavedJson, RejectsWrongTypes) {
    for (const char* bad : {"[]", "nope", R"({"refresh_token":5})", R"({"user_id":"42"})", R"({"user_id":1.5})",
                            R"({"user_id":18446744073709551615})"}) {
        EXPECT_FALSE(decodeSaved(bad)) << bad;
    }
    EXPECT_TRUE(decodeSaved(R"({"refresh_token":"x","user_id":null})"));
}

TEST_F(StoreTest, SaveLoadClear) {
    FileStore store(dir());
    auto none = store.Load();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(store.Save(sample()));
    fs::path file = dir() / "session.dat";
    std::string bytes = readFile(file);
    EXPECT_EQ(bytes.find("rt-secret-1"), std::string::npos);
    EXPECT_EQ(bytes.find("Alice"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(unprotect(bytes, kSessionPurpose).value(), encodeSaved(sample()));

    // A second store over the same folder (a restart) sees the session.
    auto loaded = FileStore(dir()).Load();
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ(**loaded, sample());
    // Nothing but session.dat is left behind.
    int files = 0;
    for (auto& e : fs::directory_iterator(dir())) files += e.path().filename() != "device-id";
    EXPECT_EQ(files, 1);

    ASSERT_TRUE(store.Clear());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(store.Clear());  // already gone
}

TEST_F(StoreTest, UnusableFilesAreDeletedAndMeanSignedOut) {
    struct Case {
        const char* name;
        std::function<std::string()> bytes;
    };
    std::vector<Case> cases = {
        {"garbage", [] { return std::string("definitely not protected"); }},
        {"not json", [] { return protect("{{{", kSessionPurpose).value(); }},
        {"empty refresh token", [] { return protect(R"({"refresh_token":"","user_id":1})", kSessionPurpose).value(); }},
        {"wrong type", [] { return protect(R"({"refresh_token":"x","email":3})", kSessionPurpose).value(); }},
        {"sealed for another file", [] { return protect(encodeSaved(sample()), kEndpointFilePurpose).value(); }},
        {"damaged under its own key",
         [] {
             std::string sealed = protect(encodeSaved(sample()), kSessionPurpose).value();
             sealed[sealed.size() / 2] ^= 0x20;
             return sealed;
         }},
    };
    for (auto& c : cases) {
        writeFile(dir() / "session.dat", c.bytes());
        auto loaded = FileStore(dir()).Load();
        ASSERT_TRUE(loaded) << c.name;
        EXPECT_FALSE(loaded->has_value()) << c.name;
        EXPECT_FALSE(fs::exists(dir() / "session.dat")) << c.name;
    }
}

// A key that cannot be had for one launch (another XDG_DATA_HOME, a missing or unsafe key
// file) signs out only that launch: session.dat stays and opens again once the key is back.
TEST_F(StoreTest, UnavailableKeyKeepsTheSession) {
    ASSERT_TRUE(FileStore(dir()).Save(sample()));
    const fs::path file = dir() / "session.dat";
    const fs::path key = tmp / "home" / "share" / "Corvalet" / "protect.key";
    const std::string sealed = readFile(file);
    struct Case {
        const char* name;
        std::function<void()> arrange, undo;
    };
    std::vector<Case> cases = {
        {"another data home", [&] { env.set("XDG_DATA_HOME", (tmp / "临时数据").string()); },
         [&] { env.set("XDG_DATA_HOME", (tmp / "home" / "share").string()); }},
        // The launch seals something of its own first (the bridge's discovery file), which makes
        // a key in that other data home.
        {"another data home with a key of its own",
         [&] {
             env.set("XDG_DATA_HOME", (tmp / "沙盒数据").string());
             ASSERT_TRUE(protect("endpoint", kEndpointFilePurpose));
         },
         [&] { env.set("XDG_DATA_HOME", (tmp / "home" / "share").string()); }},
        {"key file moved away", [&] { fs::rename(key, tmp / "钥匙"); }, [&] { fs::rename(tmp / "钥匙", key); }},
        {"key file open to others", [&] { fs::permissions(key, fs::perms(0644), fs::perm_options::replace); },
         [&] { fs::permissions(key, fs::perms(0600), fs::perm_options::replace); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto loaded = FileStore(dir()).Load();
        EXPECT_FALSE(loaded) << "the key is not there: no session for now, and an error saying why";
        EXPECT_EQ(readFile(file), sealed);
        c.undo();
        auto again = FileStore(dir()).Load();
        ASSERT_TRUE(again && again->has_value());
        EXPECT_EQ(**again, sample());
    }
}

// session.dat as an earlier version sealed it (no purpose bound in), with that user's key.
TEST_F(StoreTest, EarlierSessionFileOpensOnceAndIsSealedAgain) {
    const fs::path key = tmp / "home" / "share" / "Corvalet" / "protect.key";
    writeFile(key, base::hexDecode(testing::kEarlierKeyHex).value());
    fs::permissions(key, fs::perms(0600), fs::perm_options::replace);
    writeFile(dir() / "session.dat", base::hexDecode(testing::kEarlierSealedHex).value());
    const Saved expected{"rt-legacy-令牌", 7, "li@example.com", "李四", "", ""};

    auto loaded = FileStore(dir()).Load();
    ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "" : loaded.error().text());
    EXPECT_EQ(**loaded, expected);
    // Now in the current form: it opens for its purpose without the earlier form's leniency.
    const std::string now = readFile(dir() / "session.dat");
    EXPECT_EQ(now.substr(0, 4), "CVS3");
    EXPECT_EQ(unprotect(now, kSessionPurpose).value_or(""), encodeSaved(expected));
    auto again = FileStore(dir()).Load();
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ(**again, expected);
}

// A copy under another user's key does not open there; it is not theirs to delete either (it
// cannot be told from the user's own file seen with another key for one launch).
TEST_F(StoreTest, SessionCopiedToAnotherUserDoesNotOpen) {
    ASSERT_TRUE(FileStore(dir()).Save(sample()));
    // The other user has another home and so another protection key, made by their own use.
    fs::path otherDir = tmp / "other" / ".config" / "Corvalet";
    fs::create_directories(otherDir);
    fs::copy_file(dir() / "session.dat", otherDir / "session.dat");
    env.set("HOME", (tmp / "other").string());
    env.unset("XDG_DATA_HOME");
    ASSERT_TRUE(protect("their own", kEndpointFilePurpose));
    auto loaded = FileStore(otherDir).Load();
    EXPECT_FALSE(loaded && loaded->has_value());
    EXPECT_EQ(readFile(otherDir / "session.dat"), readFile(dir() / "session.dat"));
}

// session.dat as versions before key identifiers sealed it: it opens, is sealed again in the
// current form, and a launch under another key before that keeps it.
TEST_F(StoreTest, KeyNamelessSessionFileSurvivesTheUpgrade) {
    const fs::path key = tmp / "home" / "share" / "Corvalet" / "protect.key";
    writeFile(key, base::hexDecode(testing::kKeyNamelessKeyHex).value());
    fs::permissions(key, fs::perms(0600), fs::perm_options::replace);
    const std::string earlier = base::hexDecode(testing::kKeyNamelessSealedHex).value();
    writeFile(dir() / "session.dat", earlier);
    const Saved expected{"rt-cvs2-令牌", 9, "wang@example.com", "王五", "3", "主密钥"};

    // First start after the upgrade sees another data home, with a key of its own.
    env.set("XDG_DATA_HOME", (tmp / "沙盒数据").string());
    ASSERT_TRUE(protect("endpoint", kEndpointFilePurpose));
    auto elsewhere = FileStore(dir()).Load();
    EXPECT_FALSE(elsewhere && elsewhere->has_value());
    EXPECT_EQ(readFile(dir() / "session.dat"), earlier);

    env.set("XDG_DATA_HOME", (tmp / "home" / "share").string());
    auto loaded = FileStore(dir()).Load();
    ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "" : loaded.error().text());
    EXPECT_EQ(**loaded, expected);
    EXPECT_EQ(readFile(dir() / "session.dat").substr(0, 4), "CVS3");
    auto again = FileStore(dir()).Load();
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ(**again, expected);
}

// Runs the write in a child process that the system ends at its first byte (a file size limit of
// nothing), as a power cut or a kill would: whatever the write left lies on disk.
void cutOffWrite(const std::function<void()>& write) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit limit{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        write();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the write was not cut off: " << status;
}

std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(folder, ec))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
}

// The session file, the device identifier and the protection key are written through temporary
// files; when a write is cut off, what it leaves is found by the start-up's clean-up (the data
// folder and the key's folder, the client's temporary prefix) and nothing else is.
TEST_F(StoreTest, CutOffWritesLeaveOnlyWhatTheStartUpRemoves) {
    const fs::path keyFolder = tmp / "home" / "share" / "Corvalet";
    cutOffWrite([&] { (void)protect("first seal makes the key", kSessionPurpose); });
    EXPECT_EQ(protectionKeyFolders(), std::vector<fs::path>{keyFolder});
    ASSERT_FALSE(filesIn(keyFolder).empty()) << "the cut-off key write left nothing to find";

    ASSERT_TRUE(protect("a key for the store", kSessionPurpose));
    cutOffWrite([&] { (void)FileStore(dir()).Save(sample()); });
    cutOffWrite([&] { (void)FileStore(dir()).DeviceID(); });

    std::vector<fs::path> left = filesIn(dir());
    for (const auto& f : filesIn(keyFolder))
        if (f.filename() != "protect.key") left.push_back(f);
    EXPECT_GE(left.size(), 3u);
    for (const auto& f : left) {
        EXPECT_TRUE(f.filename().string().starts_with(base::kTempPrefix)) << f << " is not named as a temporary file";
        fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    base::removeStaleTemps(dir(), {.recursive = true});
    for (const auto& folder : protectionKeyFolders()) base::removeStaleTemps(folder);
    EXPECT_EQ(filesIn(dir()), std::vector<fs::path>{});
    EXPECT_EQ(filesIn(keyFolder), std::vector<fs::path>{keyFolder / "protect.key"});
}

TEST_F(StoreTest, DeviceIDRules) {
    struct Case {
        const char* name;
        std::optional<std::string> content;
        std::optional<std::string> expected;  // none: a new 32-hex identifier
    };
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "abcdefghij"[i % 10];
    std::vector<Case> cases = {
        {"twenty with line feed", "Abcdefghij0123456789\n", "Abcdefghij0123456789"},
        {"ten is too short", "abcdefghij", std::nullopt},
        {"hundred cut to 64", hundred, hundred.substr(0, 64)},
        {"strange characters dropped", "ab cd.ef/gh-ij_kl\tmn op!qr", "abcdefgh-ij_klmnopqr"},
        {"missing file", std::nullopt, std::nullopt},
    };
    for (auto& c : cases) {
        fs::remove(dir() / "device-id");
        if (c.content) writeFile(dir() / "device-id", *c.content);
        FileStore store(dir());
        std::string id = store.DeviceID();
        if (c.expected) {
            EXPECT_EQ(id, *c.expected) << c.name;
            EXPECT_EQ(readFile(dir() / "device-id"), *c.content) << c.name << ": a good file is kept as it is";
        } else {
            ASSERT_EQ(id.size(), 32u) << c.name;
            EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << c.name;
            EXPECT_EQ(readFile(dir() / "device-id"), id) << c.name;
            EXPECT_EQ(FileStore(dir()).DeviceID(), id) << c.name << ": stable once written";
        }
    }
}

TEST_F(StoreTest, DeviceIDStillWorksWhenItCannotBeWritten) {
    writeFile(tmp / "blocker", "a file where the folder should be");
    FileStore store(tmp / "blocker" / "Corvalet");
    std::string id = store.DeviceID();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_FALSE(store.Save(sample()));
}

TEST_F(StoreTest, DefaultDirFollowsTheEnvironment) {
    env.set("XDG_CONFIG_HOME", (tmp / "xdg").string());
    EXPECT_EQ(DefaultDir().value(), tmp / "xdg" / "Corvalet");
    env.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(DefaultDir().value(), tmp / "home" / ".config" / "Corvalet");
    env.unset("HOME");
    EXPECT_FALSE(DefaultDir());
}

}  // namespace
}  // namespace corvalet::account
