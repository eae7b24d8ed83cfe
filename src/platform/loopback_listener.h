#pragma once
// What a loopback listener of this program must ask of the system before it binds its port.

#include <cstdint>
#include <system_error>

namespace corvalet::platform {

// Makes the port the socket is about to bind its own alone. On Windows another program could
// otherwise bind the same address with SO_REUSEADDR and take over connections meant for this
// one; SO_EXCLUSIVEADDRUSE forbids that. Elsewhere a listening port is never shared with a
// socket that did not ask for it, so nothing is done. Call between opening and binding.
std::error_code claimAddressExclusively(std::intptr_t socket);

}  // namespace corvalet::platform
