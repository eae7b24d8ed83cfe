// DPAPI protection and the session file on Windows (run under Wine).

#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include "account/local_secret.h"
#include "account/store.h"
#include "support/temp_dir.h"

namespace corvalet::account {
namespace {

TEST(LocalSecretWindows, RoundTripAndFailures) {
    auto sealed = SealLocalSecret("refresh-token-value", kSessionPurpose);
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(sealed->find("refresh-token-value"), std::string::npos);
    EXPECT_EQ(OpenLocalSecret(*sealed, kSessionPurpose).value_or(""), "refresh-token-value");

    EXPECT_EQ(protect("", kSessionPurpose).error().text(), "empty");
    std::string bad = *sealed;
    // Flips one bit in the middle of the blob, so the length stays right and only the content is
    // damaged.
    bad[bad.size() / 2] ^= 0x01;
    EXPECT_FALSE(unprotect(bad, kSessionPurpose));
    EXPECT_FALSE(unprotect("plainly not protected", kSessionPurpose));
}

TEST(LocalSecretWindows, DoesNotOpenForAnotherPurpose) {
    auto sealed = protect("secret", kSessionPurpose);
    ASSERT_TRUE(sealed) << sealed.error().text();
    auto opened = openSealed(*sealed, kEndpointFilePurpose, true);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, OpenFailure::Rejected);
    EXPECT_FALSE(unprotect(*sealed, kEndpointFilePurpose));
}

// What an earlier version wrote: DPAPI without the purpose label.
std::string sealUnlabelled(std::string_view plain) {
    // DATA_BLOB has only a non-const pointer, but CryptProtectData does not write to its input, so
    // the cast does no harm.
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{0, nullptr};
    // The third argument is the optional entropy; leaving it null is what makes this value
    // unlabelled. The flag makes the call fail instead of showing a prompt.
    EXPECT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
    std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // The output buffer is allocated by CryptProtectData and must be freed with LocalFree, after
    // its bytes have been copied.
    LocalFree(out.pbData);
    return sealed;
}

TEST(LocalSecretWindows, EarlierSessionFileOpensOnceAndIsSealedAgain) {
    testing::TempDir tmp;
    const auto dir = tmp / "data" / "Corvalet";
    Saved s{"rt-旧", 42, "a@b.c", "张三", "", ""};
    std::string earlier = sealUnlabelled(encodeSaved(s));
    // Shows that the plain opening refuses this value, so the load below succeeds only because the
    // store accepts the earlier form.
    EXPECT_FALSE(unprotect(earlier, kSessionPurpose));
    testing::writeFile(dir / "session.dat", earlier);

    auto loaded = FileStore(dir).Load();
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ(**loaded, s);
    // Load has rewritten the file: the same content now opens with the purpose label.
    EXPECT_EQ(unprotect(testing::readFile(dir / "session.dat"), kSessionPurpose).value_or(""), encodeSaved(s));
}

TEST(LocalSecretWindows, SessionFileRoundTrip) {
    testing::TempDir tmp;
    FileStore store(tmp / "Corvalet");
    Saved s{"rt-1", 42, "a@b.c", "A", "7", "main"};
    ASSERT_TRUE(store.Save(s));
    // A second store on the same folder, so the session can only come from the file.
    auto loaded = FileStore(tmp / "Corvalet").Load();
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ(**loaded, s);
    testing::writeFile(tmp / "Corvalet" / "session.dat", "damaged");
    auto gone = store.Load();
    ASSERT_TRUE(gone);
    // A damaged file is a successful load with no session, not an error.
    EXPECT_FALSE(gone->has_value());
    EXPECT_EQ(store.DeviceID().size(), 32u);
}

}  // namespace
}  // namespace corvalet::account
