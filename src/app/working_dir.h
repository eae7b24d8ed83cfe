#pragma once
// The remembered working folder of a tool, shown on the tools screen and used at launch.

#include <string>

namespace corvalet::appcore {
class Core;
}

namespace corvalet::app {

// The tool's remembered working folder while it still exists; empty without a Core.
std::string rememberedWorkingDir(appcore::Core* core, const std::string& tool);

}  // namespace corvalet::app
