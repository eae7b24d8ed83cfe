#pragma once
// A stand-in for the official installer, for browser tests of the tools screen: it reports the
// installer's steps, waits while the file "install-hold" exists in the home folder (so a test
// can cancel it midway), fails when "install-fail" exists, and otherwise puts a copy of the tool
// stand-in into ~/.local/bin with a version of its own.

#include <string>

#include "toolinstall/progress.h"

namespace corvalet::devhost {

toolinstall::InstallFunc installerStandIn(std::string toolStandIn);

}  // namespace corvalet::devhost
