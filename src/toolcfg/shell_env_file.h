#pragma once
// The form of the shells' private environment file (kShellEnvFileName in shell_startup.h): one
// "export NAME='value'" line per variable. ShellHook writes it and the diagnosis reads it, both
// through these functions, so that what is read is what was written.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalet::toolcfg {

// "export NAME=": how every line of the variable starts.
std::string shellExportPrefix(std::string_view name);

// The whole line (without its line feed), the value as one single-quoted shell word.
std::string shellExportLine(std::string_view name, std::string_view value);

// Every "export NAME=value" line in file order, the value as the shell would see it: quotes
// removed, a backslash outside them taking the next character, an unquoted blank ending it.
// Other lines are passed over.
std::vector<std::pair<std::string, std::string>> parseShellExports(std::string_view content);

}  // namespace corvalet::toolcfg
