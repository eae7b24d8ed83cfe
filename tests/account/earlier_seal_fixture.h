#pragma once
// A value sealed on Linux by the first form of protect (no purpose bound in), with the key
// that sealed it: the JSON of the session {"rt-legacy-令牌", 7, "li@example.com", "李四"}.

#include <string_view>

namespace corvalet::testing {

inline constexpr std::string_view kEarlierKeyHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
inline constexpr std::string_view kEarlierSealedHex =
    "43565331bdd237f812a08d77ed7a88abbf6fc6c639007d73f1b6deb507c09c84f2b64f4ed4f3f44211068c65565e84f357e6305d9675"
    "4c69329c57f84803345b15f25b6a72d3127e7006bcec9cf10471e2110072d49e3c4ab37503890c99267bc269118116584b8a1aac230f"
    "4d7f84d8a7b792eecdd073a2f4";

// A value sealed on Linux by the second form (purpose bound in, no key identifier), as versions
// before key identifiers wrote session.dat, with the key that sealed it: the JSON of the session
// {"rt-cvs2-令牌", 9, "wang@example.com", "王五", "3", "主密钥"}.
inline constexpr std::string_view kKeyNamelessKeyHex =
    "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf";
inline constexpr std::string_view kKeyNamelessSealedHex =
    "435653320713bf4deb649909b838a91ccc9f3c550846dfab606093fe11095176ef1d76735fe88af40161b7d13c8cd1102d69e76ebca3"
    "3b4951deaf5b1e43dd017422cc5c65055848b40acb5333534b1c6dd8858a6c16a169731e5ce8cd22a3aa627c99283986306148186ea7"
    "80cdc9d1193d869179dd9b4e972099734b65d6bd03357d67d05673a3cfc3828078f08b97bee8fc7eea24a6389de022cfe119c336bffd"
    "16daedad27c35c5e15eba5074d";

}  // namespace corvalet::testing
