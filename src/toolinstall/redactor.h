#pragma once
// Masks a mirror ticket's credentials in everything written to the install log or shown, also
// when the installer's output splits a secret across two writes.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "toolinstall/url.h"

namespace corvalet::toolinstall {

class SecretRedactor {
public:
    using Writer = std::function<base::Status(std::string_view)>;

    // The password in its plain and escaped forms, the user name joined to it, its Base64
    // header form and, with a proxy URL, the URL's own texts. The user name alone is no secret.
    SecretRedactor(Writer out, const std::string& password, const std::string& username,
                   const std::optional<URL>& proxy);

    // Masks and passes on what can be passed on; holds back an end that may begin a secret.
    base::Status Write(std::string_view bytes);
    // Passes on what was held back: unchanged when shorter than 8 bytes, else as "***".
    void Flush();
    // Masks a message: every secret, and every "/t/<user>/<password>/" piece of a mirror path.
    std::string String(std::string_view text) const;

    const std::vector<std::string>& secrets() const { return secrets_; }
    std::size_t heldSuffix(std::string_view text) const;

private:
    std::string replace(std::string_view text) const;

    Writer out_;
    std::vector<std::string> secrets_;  // longest first, then by bytes; immutable after construction
    std::mutex mu_;
    std::string pending_;
};

}  // namespace corvalet::toolinstall
