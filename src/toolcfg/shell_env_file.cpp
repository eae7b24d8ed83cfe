/*
 * Builds and parses the export lines of the shells' environment file. Writer and prefix share one
 * function, so a line built here starts with exactly the prefix that callers search for.
 */
#include "toolcfg/shell_env_file.h"

#include "toolcfg/shell_startup.h"
#include "toolcfg/text_lines.h"

namespace corvalet::toolcfg {

std::string shellExportPrefix(std::string_view name) { return "export " + std::string(name) + "="; }

std::string shellExportLine(std::string_view name, std::string_view value) {
    return shellExportPrefix(name) + shellSingleQuote(value);
}

std::vector<std::pair<std::string, std::string>> parseShellExports(std::string_view content) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::string_view line : splitLines(content)) {
        if (!line.starts_with("export ")) continue;
        line.remove_prefix(7);
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(line.substr(0, eq)), value;
        std::string_view v = line.substr(eq + 1);
        bool inQuote = false;
        // Quotes only switch the state and are not copied: 'a'\''b' gives a, then the escaped
        // quote, then b, so a'b.
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '\'') {
                inQuote = !inQuote;
            } else if (inQuote || (v[i] != ' ' && v[i] != '\\')) {
                value += v[i];
            } else if (v[i] == '\\' && i + 1 < v.size()) {
                value += v[++i];
            } else {
                // Reached at an unquoted blank or at a backslash that ends the line.
                break;
            }
        }
        // Repeated names stay as separate pairs.
        out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

}  // namespace corvalet::toolcfg
