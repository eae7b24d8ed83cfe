#pragma once
// Tool files that are symbolic links (a settings.json kept in a dotfiles folder). Writes go to the
// file the link finally points to, resolved at the time of the write, so the link stays a link and
// the dotfiles copy stays the one the tool uses.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace corvalet::toolcfg {

// The path itself when it is not a link (existing or not); otherwise the end of its chain of
// links. A link whose end does not exist, or a chain that never ends, is refused: writing there
// would create a file the user never chose.
base::Result<std::filesystem::path> writeTarget(const std::filesystem::path& path);

// readFileIfExists of a tool file, refusing a link that writeTarget refuses, so that an operation
// stops before it changes anything.
base::Result<std::optional<std::string>> readToolFile(const std::filesystem::path& path);

}  // namespace corvalet::toolcfg
