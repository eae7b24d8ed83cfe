#pragma once
// Masks secrets in what the diagnosis shows or lets the user copy: every secret the client knows
// (keys, tokens, the session, tickets) by its text, and anything shaped like one (key prefixes,
// bearer tokens, JWTs, credentials in URLs, long random runs, values of secret-named settings).

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalet::diagnosis {

inline constexpr std::string_view kMasked = "***";

class Redactor {
public:
    explicit Redactor(std::vector<std::string> known, std::string keyPrefix = "");
    std::string operator()(std::string_view text) const;
    // Every string of a JSON value, names included.
    nlohmann::json tree(const nlohmann::json& value) const;

private:
    std::vector<std::string> known_;  // longest first
    std::string keyPrefix_;
};

}  // namespace corvalet::diagnosis
