#pragma once
// Finding where a tool is installed: the PATH first, then the fixed folders its installers use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolrun/env.h"
#include "toolrun/records.h"
#include "toolrun/tool.h"

namespace corvalet::toolrun {

// The fixed install locations of a tool, in the order they are tried; a location is left out
// when the folder it is built from is empty. File names follow the style's platform.
std::vector<std::string> candidates(const Tool& tool, const Env& env, NameStyle style = kHostStyle);

// The executable of a tool: the first of its names the PATH search finds, else the first fixed
// location that exists and is not a folder. Nothing for an unknown slug.
std::optional<std::string> Detect(std::string_view slug, const Env& env);

// The tool's own program (IsNativeExecutable), which a terminal launch runs directly: the
// detected file when it is one, otherwise the fixed locations are searched without the PATH, so
// that a launcher script on the PATH (npm's) is passed over. The desktop client and
// corvalet-term both decide with this, so that they agree on the program. Nothing when no
// native program is found.
std::optional<std::string> DetectNative(std::string_view slug, Env env);

// One record per tool, in table order: "not_installed", or "unknown" with the path found.
std::vector<ToolState> States(const Env& env);

}  // namespace corvalet::toolrun
