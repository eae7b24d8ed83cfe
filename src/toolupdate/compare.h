#pragma once
// Version precedence of the tools' release numbers (semantic versions with an optional "v").

#include <string_view>

#include "base/error.h"

namespace corvalet::toolupdate {

// −1, 0 or 1 as a is older than, equal to or newer than b. Compare(v, v) checks that v is valid.
base::Result<int> Compare(std::string_view a, std::string_view b);

}  // namespace corvalet::toolupdate
