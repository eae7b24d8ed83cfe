#pragma once
// toml++ as an independent judge of what the line editor writes.

#include <optional>
#include <string>
#include <string_view>

namespace corvalet::testing {

// The parser's error, or nullopt when the text is valid TOML.
std::optional<std::string> tomlError(std::string_view text);
// The string at a dotted path ("model_providers.corvalet.base_url"; the parts are plain keys),
// or nullopt when the text does not parse or there is no string there.
std::optional<std::string> tomlStringAt(std::string_view text, std::string_view path);
// Whether anything is at that path.
bool tomlHas(std::string_view text, std::string_view path);

}  // namespace corvalet::testing
