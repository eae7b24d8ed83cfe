#include "toolinstall/exclusive_address.h"

namespace corvalet::toolinstall {

// A second bind of a listening address fails here unless both sockets ask for SO_REUSEPORT,
// which the relay never does.
boost::system::error_code exclusiveAddressUse(std::uintptr_t) { return {}; }

}  // namespace corvalet::toolinstall
