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

// One record per tool, in table order: "not_installed", or "unknown" with the path found.
std::vector<ToolState> States(const Env& env);

}  // namespace corvalet::toolrun
