// DPAPI protection and the session file on Windows (run under Wine).

#include <gtest/gtest.h>

#include "account/local_secret.h"
#include "account/store.h"
#include "support/temp_dir.h"

namespace corvalet::account {
namespace {

TEST(LocalSecretWindows, RoundTripAndFailures) {
    auto sealed = SealLocalSecret("refresh-token-value");
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(sealed->find("refresh-token-value"), std::string::npos);
    EXPECT_EQ(OpenLocalSecret(*sealed).value_or(""), "refresh-token-value");

    EXPECT_EQ(protect("").error().text(), "empty");
    std::string bad = *sealed;
    bad[bad.size() / 2] ^= 0x01;
    EXPECT_FALSE(unprotect(bad));
    EXPECT_FALSE(unprotect("plainly not protected"));
}

TEST(LocalSecretWindows, SessionFileRoundTrip) {
    testing::TempDir tmp;
    FileStore store(tmp / "Corvalet");
    Saved s{"rt-1", 42, "a@b.c", "A", "7", "main"};
    ASSERT_TRUE(store.Save(s));
    auto loaded = FileStore(tmp / "Corvalet").Load();
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ(**loaded, s);
    testing::writeFile(tmp / "Corvalet" / "session.dat", "damaged");
    auto gone = store.Load();
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
    EXPECT_EQ(store.DeviceID().size(), 32u);
}

}  // namespace
}  // namespace corvalet::account
