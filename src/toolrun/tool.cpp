/*
 * Holds the table of supported tools and derives the file names each platform uses from its
 * Windows names. Lookup by slug, the search names and process matching all read this table, and
 * both kinds of name pass through styledName.
 */
#include "toolrun/tool.h"

#include <algorithm>
#include <array>

#include "toolrun/ascii.h"

namespace corvalet::toolrun {

namespace {

const std::array<Tool, 2>& table() {
    // Built on first use and never changed, so the pointers from findTool and the span from
    // tools() stay valid while the program runs.
    static const std::array<Tool, 2> kTools{{
        {"claude-code", "Claude Code", {"claude", "claude.exe", "claude.cmd"}, {"claude.exe"}},
        {"codex", "Codex", {"codex", "codex.exe", "codex.cmd"}, {"codex.exe", "codex-"}},
    }};
    return kTools;
}

}  // namespace

std::span<const Tool> tools() { return table(); }

const Tool* findTool(std::string_view slug) {
    for (const Tool& t : table()) {
        if (t.Slug == slug) return &t;
    }
    return nullptr;
}

std::string styledName(std::string_view windowsName, NameStyle style) {
    if (style == NameStyle::Windows) return std::string(windowsName);
    for (std::string_view ext : {".exe", ".cmd"}) {
        // The strict size test keeps a name that is only an extension from becoming empty.
        if (windowsName.size() > ext.size() && asciiLower(windowsName.substr(windowsName.size() - ext.size())) == ext)
            return std::string(windowsName.substr(0, windowsName.size() - ext.size()));
    }
    return std::string(windowsName);
}

std::vector<std::string> searchNames(const Tool& tool, NameStyle style) {
    std::vector<std::string> out;
    for (const std::string& exe : tool.Exes) {
        std::string name = styledName(exe, style);
        // In Posix style codex, codex.exe and codex.cmd all become codex, so one name is left.
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
    return out;
}

bool matchesProcessName(const Tool& tool, std::string_view imageName, NameStyle style) {
    std::string lower = asciiLower(imageName);
    for (const std::string& proc : tool.Procs) {
        std::string want = styledName(proc, style);
        // codex-helper matches the prefix codex-, while claude-helper fails the exact test against
        // claude.
        if (want.ends_with('-') ? lower.starts_with(want) : lower == want) return true;
    }
    return false;
}

}  // namespace corvalet::toolrun
