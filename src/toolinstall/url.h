#pragma once
// The few URL facts the installer checks: parts of an absolute URL and the two escapings used
// to put a ticket's credentials into a path.

#include <optional>
#include <string>
#include <string_view>

namespace corvalet::toolinstall {

struct URL {
    std::string scheme;   // lower case
    bool opaque = false;  // "scheme:" not followed by "/" (mailto:x)
    bool hasUserInfo = false;
    std::string user, password;
    std::string host;       // without brackets or port
    std::string port;       // empty when not written
    std::string path;       // as written (escaped)
    bool hasQuery = false;  // a "?" was written, even with nothing after it
    std::string query;
    bool hasFragment = false;

    // Host and port as written after the user information ("host:port" or "host").
    std::string hostPort() const;
};

// Parses an absolute URL; nothing when it has no scheme or a malformed authority.
std::optional<URL> parseURL(std::string_view text);

// Escapes text for one path segment: everything but letters, digits, "-._~" and "$&+=:@" is
// written as %XX.
std::string pathEscape(std::string_view text);
// Escapes text for a query component: space becomes "+", everything but letters, digits and
// "-._~" is written as %XX.
std::string queryEscape(std::string_view text);
// Decodes %XX escapes; nothing when an escape is malformed.
std::optional<std::string> pathUnescape(std::string_view text);

std::string toLower(std::string_view text);

}  // namespace corvalet::toolinstall
