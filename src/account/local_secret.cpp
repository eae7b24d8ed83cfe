/*
 * Reduces openSealed to a plain Result: the failure kind is dropped and unlabelled values are
 * refused.
 */
#include "account/local_secret.h"

namespace corvalet::account {

base::Result<std::string> unprotect(std::string_view sealed, std::string_view purpose) {
    auto opened = openSealed(sealed, purpose, false);
    if (!opened) return base::fail(std::move(opened.error().error));
    return std::move(opened->plain);
}

}  // namespace corvalet::account
