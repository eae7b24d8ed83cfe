#pragma once
// A loopback listener that no other program can share: on Windows another socket may bind the
// same address and port with SO_REUSEADDR and receive the connections meant for us, unless the
// listener asks for SO_EXCLUSIVEADDRUSE before it binds. Other systems refuse such a second
// bind already, so there it does nothing.

#include <cstdint>

#include <boost/system/error_code.hpp>

namespace corvalet::toolinstall {

// Call on an open socket before bind; `nativeSocket` is its handle (Windows) or descriptor.
boost::system::error_code exclusiveAddressUse(std::uintptr_t nativeSocket);

}  // namespace corvalet::toolinstall
