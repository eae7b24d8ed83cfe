#include "base/path_text.h"

#ifdef _WIN32
#include "base/wide_text_windows.h"
#endif

namespace corvalet::base {

// The standard library's own conversions throw on text that does not convert; the system's
// replace what they cannot read, which is what a message or a record needs.
std::string pathToUtf8(const std::filesystem::path& path) {
#ifdef _WIN32
    return narrow(path.native());
#else
    return path.native();
#endif
}

std::filesystem::path pathFromUtf8(std::string_view text) {
#ifdef _WIN32
    return std::filesystem::path(widen(text));
#else
    return std::filesystem::path(std::string(text));
#endif
}

}  // namespace corvalet::base
