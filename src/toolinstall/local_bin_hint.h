#pragma once
// The vendors' Linux install scripts put the tool into ~/.local/bin, which many systems put on
// the PATH only when it existed at login. A freshly made folder is then missing from every
// terminal the user opens until the next login, and typing the tool's name finds nothing. The
// client does not edit the user's shell files for this; it says so, with the line to add.

#include <optional>
#include <string>

namespace corvalet::toolinstall {

struct PathHint {
    std::string note;  // what is wrong and where the line goes
    std::string line;  // the line to add (or, for fish, to run once)
};

// The hint for a program installed at binPath, when it lies directly in home/.local/bin and that
// folder is not among the entries of pathValue (the PATH the client's own session hands to the
// terminals it opens); none otherwise. shell is $SHELL, which chooses the file and the line.
std::optional<PathHint> localBinHint(const std::string& binPath, const std::string& home, const std::string& pathValue,
                                     const std::string& shell);

}  // namespace corvalet::toolinstall
