#pragma once
// Hands an address to the desktop's default browser.

#include <string>

#include "base/error.h"

namespace corvalet::platform {

// The address is passed as one argument to the opener (xdg-open on Linux), never through a shell.
base::Status openInBrowser(const std::string& url);

}  // namespace corvalet::platform
