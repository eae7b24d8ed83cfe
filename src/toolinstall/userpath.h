#pragma once
// The user's own PATH: adding a folder to it, and taking one out again, conservatively. An entry
// is never duplicated (entries are compared the way Windows resolves them), the value keeps its
// registry type and every other entry exactly as written, and a value that is not a string is
// never touched.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvalet::toolinstall {

// One PATH value as stored.
struct PathValue {
    std::string text;
    bool expandable = true;  // REG_EXPAND_SZ rather than REG_SZ
    bool exists = false;
};

// The storage of one PATH value (the registry on Windows; memory in tests).
class PathStore {
public:
    virtual ~PathStore() = default;
    virtual base::Result<PathValue> Read() = 0;
    virtual base::Status Write(std::string_view text, bool expandable) = 0;
};

// The value of an environment variable, or empty.
using EnvLookup = std::function<std::string(std::string_view name)>;

// Replaces each %NAME% whose variable has a non-empty value; "%%", unknown names and a lone "%"
// stay as they are.
std::string expandPercent(std::string_view text, const EnvLookup& lookup);

// The form in which two entries naming the same folder are equal: trimmed, outer quotes removed,
// variables expanded, "/" as "\", no trailing "\", lower case.
std::string normalizePathEntry(std::string_view entry, const EnvLookup& lookup);

// Whether two normalized entries name the same folder, with case ignored as the system ignores it
// in names: on Windows by its own uppercase table (CompareStringOrdinal), so that "Ä" and "ä"
// are one letter; elsewhere only ASCII letters are folded (normalizePathEntry did that).
bool sameFolderText(std::string_view a, std::string_view b);

// Appends the folder (as given) unless an entry already names it. The result tells whether it
// was added; a value that did not exist is created as REG_EXPAND_SZ.
struct PathChange {
    bool changed = false;
};
base::Result<PathChange> addToPath(PathStore& store, std::string_view folder, const EnvLookup& lookup);

// Takes out every entry that names the folder, keeping the others and their order as written.
base::Result<PathChange> removeFromPath(PathStore& store, std::string_view folder, const EnvLookup& lookup);

// The message for a PATH value of another registry type.
base::Error notAStringError(unsigned long type);

// The user's PATH in HKEY_CURRENT_USER\Environment (the key created when missing); after a change
// running programs are told that the environment changed. Only Windows has such a value: elsewhere
// both fail without touching anything.
base::Result<PathChange> AddToUserPath(std::string_view folder);
base::Result<PathChange> RemoveFromUserPath(std::string_view folder);

}  // namespace corvalet::toolinstall
