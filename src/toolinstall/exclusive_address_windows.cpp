/*
 * Sets the exclusive-use option on the socket and returns a failure as a system error code, read
 * before another Winsock call can replace it.
 */
#include <winsock2.h>

#include "toolinstall/exclusive_address.h"

namespace corvalet::toolinstall {

boost::system::error_code exclusiveAddressUse(std::uintptr_t nativeSocket) {
    BOOL on = TRUE;
    if (::setsockopt(static_cast<SOCKET>(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        return {::WSAGetLastError(), boost::system::system_category()};
    }
    return {};
}

}  // namespace corvalet::toolinstall
