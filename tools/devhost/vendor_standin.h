#pragma once
// The vendors' latest-version endpoints at their own paths on a stand-in for the vendors' hosts
// (corvalet-sim's "vendors"), so that a test host asks loopback instead of the vendors.

#include <string>

#include "toolinstall/native.h"

namespace corvalet::devhost {

toolinstall::SourceMap vendorLatestSources(const std::string& standInBase);

// The installer's script sources of this system (the vendors' scripts, then the mirror's copies)
// with the vendors' scheme, host and port replaced by the stand-in's and the mirror's base by
// mirrorBase. A stand-in on the mirror's own host is named "localhost", because the installer
// tells a mirror source by its host.
toolinstall::SourceMap vendorInstallSources(const std::string& standInBase, const std::string& mirrorBase);

}  // namespace corvalet::devhost
