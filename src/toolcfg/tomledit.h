#pragma once
// A line-based editor of a TOML file. It finds top-level keys, section headers and the keys of a
// section with a few simple rules, replaces or inserts single lines, and writes every other line
// back untouched with the file's own line ends, so that a user's comments and layout survive.
//
// A key's value may span several lines (a multi-line string or array); such a key is handled as
// the whole span of its lines, and lines inside a span are never taken for keys or headers.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvalet::toolcfg {

struct tomlHeader {
    std::size_t idx = 0;  // index of the header's line
    std::string name;     // normalised: parts trimmed, quotes dropped, joined with "."
};

// What one line of a document is.
struct tomlLineInfo {
    enum Kind { Other, Header, Key, Inside };
    Kind kind = Other;
    std::string name;     // header name or key
    std::size_t end = 0;  // Key: index of the last line of its value
};

struct tomlDoc {
    std::vector<std::string> lines;  // without line ends
    std::string eol = "\n";          // "\r\n" when the text had one anywhere
    bool finalEOL = true;            // the text ended with a line feed

    std::string String() const;

    // openAtEnd, when given, is set to what the last line leaves open: 0 nothing, 1 a multi-line
    // string, 2 a multi-line array or inline table.
    std::vector<tomlLineInfo> scan(int* openAtEnd = nullptr) const;
    std::vector<tomlHeader> headers() const;
    // Index of the first header, or the number of lines.
    std::size_t topEnd() const;

    std::optional<std::size_t> topLine(std::string_view key) const;
    std::size_t topInsertPos() const;
    void setTopValue(std::string_view key, std::string_view value);
    // Puts the given lines (one key with its value) in place of the key, or inserts them.
    void setTopLine(std::string_view key, const std::vector<std::string>& whole);
    void delTopKey(std::string_view key);
    std::vector<std::string> topLevelKeys() const;

    // Header index and the end (exclusive) of the first section with that name.
    std::optional<std::pair<std::size_t, std::size_t>> section(std::string_view name) const;
    std::optional<std::size_t> sectionLine(std::string_view section, std::string_view key) const;
    void setSectionLine(std::string_view section, std::string_view key, const std::vector<std::string>* whole,
                        std::string_view value);
    void setSectionValue(std::string_view section, std::string_view key, std::string_view value) {
        setSectionLine(section, key, nullptr, value);
    }
    void delSectionKey(std::string_view section, std::string_view key);
    bool sectionHasKeys(std::string_view section) const;
    void removeSection(std::string_view section);

    // The lines of a key line's value span.
    std::vector<std::string> spanLines(std::size_t idx) const;

    void insertAt(std::size_t idx, std::string line);
    void removeAt(std::size_t idx);
    // Error: "config.toml 第 %d 行…" when model_providers.<id> is defined where this editor does not look.
    base::Status conflict(std::string_view id) const;
};

tomlDoc parseTOMLText(std::string_view text);

// The part before the comment (trailing spaces and tabs removed) and the comment ("#" on, or empty).
std::pair<std::string, std::string> splitComment(std::string_view line);
std::string splitCommentText(std::string_view line);
std::optional<std::string> keyOfLine(std::string_view line);
std::optional<std::string> parseHeaderName(std::string_view line);
std::string lineIndent(std::string_view line);
// A new or rewritten key line; a rewritten one keeps the old line's indentation and comment.
std::string keyLine(const std::string* old, std::string_view key, std::string_view value);
// The text as a TOML basic string, quotes included.
std::string tomlString(std::string_view text);
// The value of a key line when it is a one-line string.
std::optional<std::string> lineStringValue(std::string_view line);
int bracketDelta(std::string_view text);
bool quotedClosed(std::string_view value);

// A light syntax check of a whole file; errors name the 1-based line.
base::Status ValidateTOML(std::string_view text);

}  // namespace corvalet::toolcfg
