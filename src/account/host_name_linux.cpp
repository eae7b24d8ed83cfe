/*
 * Returns the kernel's host name, or an empty string on failure.
 */
#include <unistd.h>

#include "account/service.h"

namespace corvalet::account {

std::string hostName() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

}  // namespace corvalet::account
