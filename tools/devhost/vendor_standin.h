#pragma once
// The vendors' latest-version endpoints at their own paths on a stand-in for the vendors' hosts
// (corvalet-sim's "vendors"), so that a test host asks loopback instead of the vendors.

#include <string>

#include "toolinstall/native.h"

namespace corvalet::devhost {

toolinstall::SourceMap vendorLatestSources(const std::string& standInBase);

}  // namespace corvalet::devhost
