#pragma once
// Hands an address to the desktop's default browser.

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvalet::platform {

// Only web addresses go to the browser: "https://" or "http://", exactly so (the scheme in
// lower case). Any other scheme could start a local program.
bool opensInBrowser(std::string_view url);

// The address is passed as one argument to the opener (xdg-open on Linux), never through a shell.
base::Status openInBrowser(const std::string& url);

}  // namespace corvalet::platform
