/*
 * Checks the path of an update manifest from JSON text to a trusted release: Parse brings the
 * fields to a normal form or refuses them, SignedMessage turns that form into the signed text, and
 * Verify checks the signature and sets the verified mark. The order matters, because the signature
 * covers the normal form and not the text as it was served. A test publisher with a random key
 * signs the manifests, so no fixed key is needed. Version comparison and the decoding of the
 * public key are checked on their own.
 */
#include "selfupdate/manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "selfupdate/signing.h"
#include "selfupdate/unicode_text.h"

namespace corvalet::selfupdate {
namespace {

// Upper and lower case are mixed on purpose: the same 64 digits must come out of Parse as
// kDigestLower.
const std::string kDigest = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
const std::string kDigestLower = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

// The "extra" field is in every manifest built here, so each case that parses also shows that
// unknown fields are ignored.
std::string manifestText(const std::string& version, const std::string& url, const std::string& digest = kDigest,
                         const std::string& notes = "") {
    return nlohmann::json{{"version", version}, {"url", url}, {"sha256", digest}, {"notes", notes}, {"extra", 1}}
        .dump();
}

// Each row is either refused with an exact message or parsed to an exact normal form. Surrounding
// spaces and one leading "v" are dropped from the version, so " vv1.0.0 " still has a "v" left and
// is refused, quoted as "vv1.0.0". The scheme becomes lower case while the path keeps its case,
// and characters outside ASCII and spaces are percent-encoded. The .exe ending is looked for in
// the path, so "a.msi?f=a.exe" does not pass.
TEST(Parse, NormalFormsAndRefusals) {
    struct Case {
        std::string version, url, digest;
        std::string error;  // empty: parses
        std::string wantVersion, wantURL;
    } cases[] = {
        {"v1.2.3", "https://dl.example.com/a/Setup.exe", kDigest, "", "1.2.3", "https://dl.example.com/a/Setup.exe"},
        {"  1.0.10\n", " https://dl.example.com/Setup.exe ", kDigest, "", "1.0.10", "https://dl.example.com/Setup.exe"},
        {"1.2.3", "HTTPS://dl.example.com:8443/x/SETUP.EXE", kDigest, "", "1.2.3",
         "https://dl.example.com:8443/x/SETUP.EXE"},
        {"1.2.3", "https://dl.example.com/新版/安装 包.exe?x=1", kDigest, "", "1.2.3",
         "https://dl.example.com/%E6%96%B0%E7%89%88/%E5%AE%89%E8%A3%85%20%E5%8C%85.exe?x=1"},
        {"1.2", "https://h/a.exe", kDigest, "版本号格式不对：\"1.2\""},
        {"1.2.3.4", "https://h/a.exe", kDigest, "版本号格式不对：\"1.2.3.4\""},
        {"12345.0.0", "https://h/a.exe", kDigest, "版本号格式不对：\"12345.0.0\""},
        // Long enough to overflow a number on the way to being refused.
        {"77777777777777777777.0.0", "https://h/a.exe", kDigest, "版本号格式不对：\"77777777777777777777.0.0\""},
        {" vv1.0.0 ", "https://h/a.exe", kDigest, "版本号格式不对：\"vv1.0.0\""},
        {"１.0.0", "https://h/a.exe", kDigest, "版本号格式不对：\"１.0.0\""},
        {"1.0.0", "http://h/a.exe", kDigest, "下载地址必须是 https"},
        {"1.0.0", "https://user:pw@h/a.exe", kDigest, "下载地址必须是 https"},
        {"1.0.0", "https:///a.exe", kDigest, "下载地址必须是 https"},
        {"1.0.0", "h/a.exe", kDigest, "下载地址必须是 https"},
        {"1.0.0", "https://h/a.msi", kDigest, "下载地址不是 .exe 安装包"},
        {"1.0.0", "https://h/a.msi?f=a.exe", kDigest, "下载地址不是 .exe 安装包"},
        {"1.0.0", "https://h/a.exe", kDigest.substr(1), "sha256 格式不对"},
        {"1.0.0", "https://h/a.exe", "g" + kDigest.substr(1), "sha256 格式不对"},
    };
    for (const auto& c : cases) {
        auto m = Parse(manifestText(c.version, c.url, c.digest));
        if (!c.error.empty()) {
            ASSERT_FALSE(m) << c.version << " " << c.url;
            EXPECT_EQ(m.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(m) << c.version << " " << c.url << ": " << m.error().text();
        EXPECT_EQ(m->Version, c.wantVersion);
        EXPECT_EQ(m->URL, c.wantURL);
        EXPECT_EQ(m->SHA256, kDigestLower);
        // Parsing alone never marks a manifest as verified; that takes a successful Verify.
        EXPECT_FALSE(m->Verified());
    }
}

TEST(Parse, NotesCutAtFourThousandCharacters) {
    std::string notes;
    // Each character takes three bytes in UTF-8, so 4001 characters are 12003 bytes and the cut
    // must fall after byte 12000. A limit counted in bytes would fail here.
    for (int i = 0; i < 4001; ++i) notes += "新";
    auto m = Parse(manifestText("1.0.0", "https://h/a.exe", kDigest, notes)).value();
    EXPECT_EQ(countChars(m.Notes), 4000u);
    EXPECT_EQ(m.Notes, notes.substr(0, 4000 * 3));
}

TEST(Parse, RefusesWhatIsNoManifest) {
    // In turn: no text, an array in place of an object, a version that is a number, text that is
    // not JSON, and a url of the wrong type.
    for (std::string text : {"", "[]", "{\"version\": 1}", "not json", "{\"version\":\"1.0.0\",\"url\":[]}"}) {
        EXPECT_FALSE(Parse(text)) << text;
    }
}

TEST(SignedMessage, CoversVersionDigestAndURLOnly) {
    auto m = Parse(manifestText("v2.0.1", "https://h/Setup.exe", kDigest, "notes")).value();
    // The message is four lines joined by newlines, with none at the end. The version has lost its
    // "v", the digest is in lower case, and the notes are left out, so they can change without a
    // new signature.
    EXPECT_EQ(SignedMessage(m), "corvalet-update-v1\n2.0.1\n" + kDigestLower + "\nhttps://h/Setup.exe");
}

TEST(Verify, SignatureRules) {
    testing::TestPublisher publisher, stranger;
    // Each case gets its own signed manifest, so a change made by one case cannot reach the next.
    auto fresh = [&] {
        Latest m = Parse(publisher.manifest("1.2.3", "https://h/Setup.exe", kDigest, "说明").dump()).value();
        return m;
    };
    struct Case {
        const char* name;
        // Applied after signing, so it alters a manifest whose signature was valid. The digest
        // case swaps the first digit between 'a' and 'b', which gives a different digest whatever
        // the digit was.
        std::function<void(Latest&)> change;
        // The raw key bytes, not Base64. Dropping one leaves 31, which is reported as a missing
        // usable key rather than as a bad signature.
        std::string key;
        std::string error;
    } cases[] = {
        {"valid", [](Latest&) {}, publisher.publicKey(), ""},
        {"notes changed after signing", [](Latest& m) { m.Notes = "别的说明"; }, publisher.publicKey(), ""},
        {"other key", [](Latest&) {}, stranger.publicKey(), kBadSignature},
        {"version changed", [](Latest& m) { m.Version = "1.2.4"; }, publisher.publicKey(), kBadSignature},
        {"url changed", [](Latest& m) { m.URL = "https://evil/Setup.exe"; }, publisher.publicKey(), kBadSignature},
        {"digest changed", [](Latest& m) { m.SHA256[0] = m.SHA256[0] == 'a' ? 'b' : 'a'; }, publisher.publicKey(),
         kBadSignature},
        {"63-byte sig", [](Latest& m) { m.Sig = base::base64Encode(base::base64Decode(m.Sig).value().substr(0, 63)); },
         publisher.publicKey(), kBadSignature},
        {"sig not base64", [](Latest& m) { m.Sig = "!!!"; }, publisher.publicKey(), kBadSignature},
        {"no sig", [](Latest& m) { m.Sig.clear(); }, publisher.publicKey(), kUnsigned},
        {"short key", [](Latest&) {}, publisher.publicKey().substr(1),
         "更新信息签名校验失败，已忽略（没有可用的公钥）"},
    };
    for (const auto& c : cases) {
        Latest m = fresh();
        c.change(m);
        auto st = Verify(m, c.key);
        if (c.error.empty()) {
            EXPECT_TRUE(st) << c.name << ": " << st.error().text();
            EXPECT_TRUE(m.Verified()) << c.name;
        } else {
            ASSERT_FALSE(st) << c.name;
            EXPECT_EQ(st.error().text(), c.error) << c.name;
            EXPECT_FALSE(m.Verified()) << c.name;
        }
    }
}

// The verified mark belongs to the last check, not to the best one: a manifest altered after a
// success must lose the mark when it is checked again.
TEST(Verify, AFailedCheckClearsAnEarlierSuccess) {
    testing::TestPublisher publisher;
    Latest m = Parse(publisher.manifest("1.2.3", "https://h/Setup.exe", kDigest).dump()).value();
    ASSERT_TRUE(Verify(m, publisher.publicKey()));
    m.Version = "9.9.9";
    EXPECT_FALSE(Verify(m, publisher.publicKey()));
    EXPECT_FALSE(m.Verified());
}

TEST(DecodePublicKey, ThirtyTwoBytesOnly) {
    testing::TestPublisher publisher;
    // Spaces and the newline around the Base64 text are dropped before decoding.
    EXPECT_EQ(decodePublicKey("  " + publisher.publicKeyBase64() + "\n").value(), publisher.publicKey());
    // "AAAA" is valid Base64 but gives only 3 bytes, and the next one gives 31. Wrong lengths and
    // text that cannot be decoded share one message.
    for (std::string bad :
         std::vector<std::string>{"", "AAAA", base::base64Encode(std::string(31, 'x')), "not base64 at all!"}) {
        auto key = decodePublicKey(bad);
        ASSERT_FALSE(key) << bad;
        EXPECT_EQ(key.error().text(), kBadBuiltinKey);
    }
}

// Parts are compared as numbers: 1.0.10 is newer than 1.0.8, though it sorts before it as text. If
// either side is not a release version, such as "dev", "1.0" or an empty string, the answer is
// false, so a development build is never offered an update.
TEST(Versions, NewerAndIsRelease) {
    struct Case {
        const char* current;
        const char* candidate;
        bool newer;
    } cases[] = {
        {"1.0.8", "1.0.10", true},   {"1.0.8", "1.0.8", false},     {"1.0.10", "1.0.9", false},
        {"1.0.8", "v1.1.0", true},   {"1.9.9", "2.0.0", true},      {"2.0.0", "1.9.9", false},
        {"dev", "9.9.9", false},     {"1.0.8-dev", "1.0.9", false}, {"1.0.8", "1.0", false},
        {" v1.0.8 ", "1.0.9", true}, {"0.0.0", "0.0.1", true},      {"1.0.8", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Newer(c.current, c.candidate), c.newer) << c.current << " -> " << c.candidate;
    EXPECT_TRUE(IsRelease("1.0.8"));
    // A part may have four digits; the parse cases above refuse one with five.
    EXPECT_TRUE(IsRelease("v9999.0.1"));
    EXPECT_FALSE(IsRelease("1.0.8-dev"));
    EXPECT_FALSE(IsRelease("dev"));
    EXPECT_FALSE(IsRelease(""));
}

}  // namespace
}  // namespace corvalet::selfupdate
