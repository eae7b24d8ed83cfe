#include "platform/loopback_listener.h"

namespace corvalet::platform {

// Linux lets a second socket bind a port in use only when both asked for SO_REUSEPORT under the
// same user, which the listeners of this program never do.
std::error_code claimAddressExclusively(std::intptr_t) { return {}; }

}  // namespace corvalet::platform
