#pragma once
// The mirror ticket: short-lived credentials that open the service's download mirror.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "toolinstall/url.h"

namespace corvalet::toolinstall {

struct ProxyTicket {
    std::string ProxyURL;
    std::string Username;
    std::string Password;
    std::optional<std::chrono::system_clock::time_point> ExpiresAt;  // none when unknown
};

// Obtains a ticket for a tool; nothing when the service answered without one.
using ProxyTicketFunc =
    std::function<base::Result<std::optional<ProxyTicket>>(const base::Context& token, const std::string& tool)>;

// The ticket's proxy address with its credentials, checked against the allow-list
// ("host:port" in lower case).
base::Result<URL> buildProxyURL(const std::optional<ProxyTicket>& ticket, const std::string& allowedHostPort);

// Checks of user name and password alone (step 1 of buildProxyURL).
base::Status checkTicketCredentials(const std::optional<ProxyTicket>& ticket);

// User name and password escaped for the user information of a URL, joined by ":".
std::string userInfoText(const URL& proxy);
std::string userInfoEscape(std::string_view text);
// The proxy URL as text, with its credentials.
std::string proxyURLText(const URL& proxy);

// A ticket as the site answers it: "expires_at" (RFC 3339 with a zone) wins; otherwise now plus
// "expires_in" seconds when that is positive; otherwise the expiry is unknown.
ProxyTicket ticketFromAnswer(std::string proxyURL, std::string username, std::string password,
                             const std::string& expiresAt, long long expiresIn,
                             std::chrono::system_clock::time_point now);

// An RFC 3339 timestamp with zone offset ("2025-01-02T03:04:05+08:00", "…Z", fractions allowed).
std::optional<std::chrono::system_clock::time_point> parseRFC3339(const std::string& text);

// An error's text on one line, at most 80 characters and "…".
std::string shortReason(const base::Error& error);

}  // namespace corvalet::toolinstall
