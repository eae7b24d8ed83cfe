/*
 * Checks hashing, message authentication, Ed25519 signatures, random bytes and the hex and Base64
 * codecs. Fixed vectors prove the exact output, while altered or malformed inputs prove that
 * errors are noticed. Binary values travel as std::string, and the vectors are kept as hex, so the
 * codecs are also used by the cryptographic tests.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

namespace corvalet::base {
namespace {

// Only for literals known to be valid hex, since a failed decode has no value to give.
std::string unhex(std::string_view h) { return hexDecode(h).value(); }

TEST(Sha256, PublishedVectors) {
    // The last message is 56 bytes long. SHA-256 padding needs at least 9 more, which passes the
    // 64-byte block and forces a second one.
    struct Case {
        std::string message;
        const char* digest;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256Hex(c.message), c.digest) << c.message;
}

TEST(Sha256, IncrementalMatchesOneShot) {
    std::string million(1000000, 'a');
    Sha256 h;
    // A million bytes make 244 full pieces of 4096 and a last one of 576; substr shortens that
    // last piece by itself.
    for (std::size_t i = 0; i < million.size(); i += 4096) h.update(std::string_view(million).substr(i, 4096));
    auto d = h.finish();
    // The digest is raw bytes without a terminator, so the view needs the explicit size.
    EXPECT_EQ(hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// RFC 4231, test cases 1, 2 and 6 (a key longer than the hash's block).
TEST(HmacSha256, PublishedVectors) {
    struct Case {
        std::string key, message;
        const char* mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        auto mac = hmacSha256(c.key, c.message);
        ASSERT_TRUE(mac) << c.message;
        EXPECT_EQ(hexEncode(std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size())), c.mac)
            << c.message;
    }
}

// All three fields are hex, the message included: "af82" stands for two bytes and "" for an empty
// message. Keys decode to 32 bytes and signatures to 64.
struct EdCase {
    const char* publicKey;
    const char* message;
    const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
const EdCase kRfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "027beceea1ec40a"},
};

TEST(Ed25519, AcceptsPublishedSignatures) {
    for (const auto& c : kRfc8032) {
        // The arguments are key, message, signature. All are strings, so the compiler would not
        // notice a swapped order.
        EXPECT_TRUE(ed25519Verify(unhex(c.publicKey), unhex(c.message), unhex(c.signature))) << c.message;
    }
}

TEST(Ed25519, RejectsAlteredInputs) {
    const auto& c = kRfc8032[1];
    std::string key = unhex(c.publicKey), msg = unhex(c.message), sig = unhex(c.signature);
    std::string badSig = sig;
    // One flipped bit is enough to spoil a signature or a key. Each check below alters a single
    // input and keeps the other two valid.
    badSig[10] ^= 1;
    std::string badMsg = msg + "x";
    std::string badKey = key;
    badKey[0] ^= 1;
    EXPECT_FALSE(ed25519Verify(key, msg, badSig));
    EXPECT_FALSE(ed25519Verify(key, badMsg, sig));
    EXPECT_FALSE(ed25519Verify(badKey, msg, sig));
    // Dropping a byte leaves 31 for the key here and 63 for the signature below; wrong lengths
    // must be refused, not read past.
    EXPECT_FALSE(ed25519Verify(key.substr(1), msg, sig)) << "short key";
    EXPECT_FALSE(ed25519Verify(key, msg, sig.substr(1))) << "short signature";
}

TEST(Ed25519, SignsWhatVerifies) {
    std::string secret = unhex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
    EXPECT_EQ(hexEncode(ed25519PublicKey(secret).value()), kRfc8032[0].publicKey);
    // Ed25519 signing is deterministic, so the signature can be compared with the published one
    // byte for byte.
    EXPECT_EQ(hexEncode(ed25519Sign(secret, "").value()), kRfc8032[0].signature);
    auto sig = ed25519Sign(secret, "manifest body").value();
    EXPECT_TRUE(ed25519Verify(ed25519PublicKey(secret).value(), "manifest body", sig));
}

TEST(Random, GivesDistinctBytesOfTheAskedLength) {
    auto a = randomBytes(32), b = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two honest draws of 32 bytes match with a chance of 1 in 2^256, so equality means a broken
    // source.
    EXPECT_NE(a, b);
}

TEST(Base64, RoundTripsAndRejectsBadInput) {
    struct Case {
        // Inputs of one, two and three bytes give two, one and no padding signs. The bytes ff fe
        // split into the six-bit values 63, 63 and 56, giving "//4=" and pinning the standard
        // alphabet's slash.
        std::string raw, encoded;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.raw), c.encoded);
        EXPECT_EQ(base64Decode(c.encoded).value(), c.raw);
    }
    // In order: incomplete padding, a lone character with too few bits for a byte, a foreign
    // character, data after padding, and a space.
    for (const char* bad : {"Zg=", "Z===", "Zm9v!", "Zg==Zg==", "Zm 9"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(Hex, RejectsOddAndNonHex) {
    // The length is given because the first byte is NUL.
    EXPECT_EQ(hexDecode("00ff").value(), std::string("\x00\xff", 2));
    EXPECT_FALSE(hexDecode("abc"));
    EXPECT_FALSE(hexDecode("zz"));
}

}  // namespace
}  // namespace corvalet::base
