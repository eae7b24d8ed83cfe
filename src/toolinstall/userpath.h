#pragma once
// Putting a folder on the user's own PATH: never a duplicate (entries compared the way Windows
// resolves them), the value's registry type kept, and a PATH that is not a string left alone.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvalet::toolinstall {

using EnvLookup = std::function<std::string(const std::string& name)>;

// Storage of one PATH value.
class PathStore {
public:
    struct Value {
        std::string text;
        bool expandable = true;
        bool exists = false;
    };
    virtual ~PathStore() = default;
    virtual base::Result<Value> Read() = 0;
    virtual base::Status Write(const std::string& text, bool expandable) = 0;
};

// Adds the folder unless an entry already names it; true when it was added. A failed write
// still reports added, with the error, which callers check first.
std::pair<bool, base::Status> addToPath(PathStore& store, const std::string& folder, const EnvLookup& lookup);

std::string normalizePathEntry(std::string_view entry, const EnvLookup& lookup);
std::string expandPercent(std::string_view text, const EnvLookup& lookup);

// The user's PATH in HKEY_CURRENT_USER\Environment, then WM_SETTINGCHANGE "Environment" after a
// change. Elsewhere there is no such value: it fails.
base::Result<bool> AddToUserPath(const std::string& folder);

}  // namespace corvalet::toolinstall
