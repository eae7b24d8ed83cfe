#pragma once
// An order-preserving editor of one JSON object. Member values are kept as raw JSON text exactly
// as they stood in the input, so that whatever the editor does not touch keeps its bytes: only
// the layout between tokens is normalised when the object is written back.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvalet::toolcfg {

struct jsonObject {
    std::vector<std::string> keys;                         // names in order of first occurrence
    std::map<std::string, std::string, std::less<>> vals;  // name -> raw JSON value

    bool has(std::string_view name) const { return vals.find(name) != vals.end(); }
    // The raw value, or empty when the member is absent.
    std::string get(std::string_view name) const;
    // Replaces the raw value; a new name goes to the end.
    void set(std::string_view name, std::string raw);
    void del(std::string_view name);
    std::size_t len() const { return keys.size(); }

    // The text as a JSON string.
    void setString(std::string_view name, std::string_view text);
    // The member as an object; absent or null gives a new empty object (not attached).
    base::Result<jsonObject> sub(std::string_view name) const;
    void setSub(std::string_view name, const jsonObject& obj);

    // "{" name ":" raw, ... "}" with the raw values as they are.
    std::string marshalCompact() const;
    // Two-space indentation, one member or element per line, final line feed.
    std::string marshal() const;
    // Same names in the same order with the same values, ignoring insignificant whitespace.
    bool sameAs(const jsonObject& other) const;
};

inline jsonObject newJSONObject() { return {}; }

// Parses a JSON object, keeping every member's raw value. A leading UTF-8 byte-order mark is
// dropped; an empty or whitespace-only input is an empty object. Duplicate names keep their
// first position and take the last value.
base::Result<jsonObject> parseJSONObject(std::string_view bytes);

// The text as a JSON string: standard escapes, plus <, >, & as \u003c \u003e \u0026 and
// U+2028/U+2029 as \u2028 \u2029; bytes that are not UTF-8 are kept as they are.
std::string jsonQuote(std::string_view text);

// The text of a raw value that is a JSON string; nullopt for any other value (null included).
std::optional<std::string> rawString(std::string_view raw);

// Checks that the bytes are exactly one JSON value (with optional surrounding whitespace) and
// returns its span without the whitespace; the error is the reader's own text.
base::Result<std::string_view> scanJSONValue(std::string_view bytes);

// The JSON text re-indented with two spaces per level (no final line feed); the input must be
// valid JSON.
std::string indentJSON(std::string_view compact);
// The JSON text without insignificant whitespace.
std::string compactJSON(std::string_view json);

}  // namespace corvalet::toolcfg
