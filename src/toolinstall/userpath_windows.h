#pragma once
// The user PATH in the registry: HKEY_CURRENT_USER\Environment, value "Path".

#include <string_view>

#include "toolinstall/userpath.h"

namespace corvalet::toolinstall {

// Adds the folder to the user's PATH (creating the key when missing) and, when it changed the
// value, tells running programs that the environment changed.
base::Result<PathChange> AddToUserPath(std::string_view folder);

// Takes the folder out of the user's PATH, with the same broadcast after a change.
base::Result<PathChange> RemoveFromUserPath(std::string_view folder);

// WM_SETTINGCHANGE "Environment" to every top-level window (5 s each, hung ones skipped), so that
// Explorer hands the new PATH to the programs it starts later.
void broadcastEnvChange();

}  // namespace corvalet::toolinstall
