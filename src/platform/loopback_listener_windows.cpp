/*
 * Sets one option on a socket not yet bound and returns Winsock's error number as a
 * system-category code, or an empty code on success.
 */
#include <winsock2.h>

#include "platform/loopback_listener.h"

namespace corvalet::platform {

std::error_code claimAddressExclusively(std::intptr_t socket) {
    BOOL on = TRUE;
    if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof(on)) != 0) {
        return std::error_code(::WSAGetLastError(), std::system_category());
    }
    return {};
}

}  // namespace corvalet::platform
