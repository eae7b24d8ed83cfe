/*
 * Judges TOML text with toml++ and answers questions on it: the parse error, the string at a
 * dotted path, or whether a path exists. Each query parses the text afresh, so nothing is shared
 * between calls.
 */
#include "toolcfg/toml_oracle.h"

#include <sstream>
#include <vector>

#include <toml++/toml.h>

namespace corvalet::testing {
namespace {

std::optional<toml::table> parse(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
}

// Goes down one table per dotted part: "a.b" gets "a", then "b" inside it. A scalar or array met
// before the last part gives nullptr, so with a = 1 the path "a.b" is absent.
const toml::node* at(const toml::table& t, std::string_view path) {
    const toml::node* node = &t;
    std::size_t start = 0;
    while (node) {
        auto dot = path.find('.', start);
        auto part = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        auto tbl = node->as_table();
        if (!tbl) return nullptr;
        node = tbl->get(part);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return node;
}

}  // namespace

std::optional<std::string> tomlError(std::string_view text) {
    try {
        (void)toml::parse(text);
        return std::nullopt;
    } catch (const toml::parse_error& e) {
        std::ostringstream out;
        out << e;
        return out.str();
    }
}

std::optional<std::string> tomlStringAt(std::string_view text, std::string_view path) {
    auto t = parse(text);
    if (!t) return std::nullopt;
    // The node points into *t, so the table must live until the string has been copied out.
    auto node = at(*t, path);
    if (!node) return std::nullopt;
    if (auto s = node->value<std::string>()) return *s;
    return std::nullopt;
}

bool tomlHas(std::string_view text, std::string_view path) {
    auto t = parse(text);
    return t && at(*t, path) != nullptr;
}

}  // namespace corvalet::testing
