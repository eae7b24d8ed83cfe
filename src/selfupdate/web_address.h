#pragma once
// The few parts of an absolute web address that the update checks look at: scheme, user
// information, host (with its port), path, query and fragment. Not a general URL library: it
// reads "scheme://authority/path?query#fragment" and writes it back in one normal form.

#include <optional>
#include <string>
#include <string_view>

namespace corvalet::selfupdate {

struct WebAddress {
    std::string scheme;  // lower case
    bool hasUserInfo = false;
    std::string host;   // host and port as written ("example.com:8443")
    std::string path;   // percent-encoded, as it will be sent
    std::string query;  // after "?", without it; empty when none
    bool hasQuery = false;
    std::string fragment;  // after "#", without it
    bool hasFragment = false;

    // "scheme://host" + path + "?query" + "#fragment".
    std::string text() const;
};

// The address's parts; none when it has no "scheme://" or the scheme has characters a scheme
// cannot have.
std::optional<WebAddress> parseWebAddress(std::string_view text);

// An https address with a host and without user information.
bool isPlainHttps(const WebAddress& address);

}  // namespace corvalet::selfupdate
