#pragma once
// The fixed table of the two command-line tools the client manages.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvalet::toolrun {

// The refusal of every operation that is handed a slug outside the table.
inline constexpr const char* kUnsupportedTool = "暂只支持 Claude Code 和 Codex";

struct Tool {
    std::string Slug;
    std::string Name;
    std::vector<std::string> Exes;   // names searched on the PATH, in this order
    std::vector<std::string> Procs;  // process image names, lower case; one ending in "-" is a prefix
};

// The tools in their fixed order: "claude-code", then "codex".
std::span<const Tool> tools();

// The table entry of a slug; null for any other text.
const Tool* findTool(std::string_view slug);

// The names of the table are the Windows ones ("codex.exe", "codex.cmd"). On Linux the same
// programs carry no extension: a native build is "codex", and npm's launcher is a script "codex".
enum class NameStyle { Windows, Posix };

#ifdef _WIN32
inline constexpr NameStyle kHostStyle = NameStyle::Windows;
#else
inline constexpr NameStyle kHostStyle = NameStyle::Posix;
#endif

// A file name of the table as the platform of that style writes it.
std::string styledName(std::string_view windowsName, NameStyle style);

// The tool's Exes in that style, without repetitions, in table order.
std::vector<std::string> searchNames(const Tool& tool, NameStyle style);

// Whether a process image name belongs to the tool: lower-cased, it equals one of the tool's
// Procs or begins with one that ends in "-".
bool matchesProcessName(const Tool& tool, std::string_view imageName, NameStyle style);

}  // namespace corvalet::toolrun
