/*
 * Counts, cuts and trims UTF-8 text without decoding it to code points. The walks go from one
 * character to the next by charLength, and a byte that fits no sequence counts as one character,
 * so damaged text is still processed to its end and kept byte for byte. trimSpace works from both
 * ends with the two space finders.
 */
#include "selfupdate/unicode_text.h"

#include <array>

namespace corvalet::selfupdate {

namespace {

// Bytes of the character that starts at text[i]; 1 for a byte that starts no valid sequence.
std::size_t charLength(std::string_view text, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The leading bits give the length: 0xE4 >> 4 is 14, so three bytes.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text counts byte by byte, so a walk never steps past
    // the end.
    if (i + n > text.size()) return 1;
    for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
    }
    return n;
}

// The UTF-8 encodings of the Unicode white space besides ASCII (Go's unicode.IsSpace).
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Returns the byte length of the white space starting here, or 0 when there is none.
std::size_t spaceAt(std::string_view text, std::size_t i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
    for (auto s : kWideSpaces) {
        if (text.substr(i).starts_with(s)) return s.size();
    }
    return 0;
}

// The same test looking backwards; end must be at least 1.
std::size_t spaceEndingAt(std::string_view text, std::size_t end) {
    char c = text[end - 1];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
    for (auto s : kWideSpaces) {
        if (text.substr(0, end).ends_with(s)) return s.size();
    }
    return 0;
}

}  // namespace

std::size_t countChars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); i += charLength(text, i)) ++count;
    return count;
}

// Cuts between characters: the first 2 of "a中b" are 4 bytes. Shorter text comes back whole.
std::string firstChars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) i += charLength(text, i);
    return std::string(text.substr(0, i));
}

std::string trimSpace(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        std::size_t n = spaceAt(text, begin);
        if (n == 0) break;
        begin += n;
    }
    while (end > begin) {
        // Dropping the part before begin keeps a match from reaching back into it. Text of nothing
        // but white space is used up by the first loop and gives an empty string.
        std::size_t n = spaceEndingAt(text.substr(begin), end - begin);
        if (n == 0) break;
        end -= n;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace corvalet::selfupdate
