#pragma once
// A value sealed on Linux by the earlier form of protect (no purpose bound in), with the key
// that sealed it: the JSON of the session {"rt-legacy-令牌", 7, "li@example.com", "李四"}.

#include <string_view>

namespace corvalet::testing {

inline constexpr std::string_view kEarlierKeyHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
inline constexpr std::string_view kEarlierSealedHex =
    "43565331bdd237f812a08d77ed7a88abbf6fc6c639007d73f1b6deb507c09c84f2b64f4ed4f3f44211068c65565e84f357e6305d9675"
    "4c69329c57f84803345b15f25b6a72d3127e7006bcec9cf10471e2110072d49e3c4ab37503890c99267bc269118116584b8a1aac230f"
    "4d7f84d8a7b792eecdd073a2f4";

}  // namespace corvalet::testing
