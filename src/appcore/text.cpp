/*
 * Trims and counts user text held as UTF-8, working on byte offsets without allocating. Both
 * public functions move through the text with one decoder, which reports how many bytes to
 * advance; that width is at least 1, so the loops end on malformed input too. The trimmed result
 * is a view into the caller's buffer and must not outlive it.
 */
#include "appcore/text.h"

#include <cstdint>

namespace corvalet::appcore {
namespace {

bool isSpace(std::uint32_t c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes the code point starting at text[i]; width 1 and an impossible value for a bad byte.
std::uint32_t decodeAt(std::string_view text, std::size_t i, std::size_t& width) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = b(i);
    width = 1;
    if (c < 0x80) return c;
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > text.size()) return 0xFFFFFFFF;
    // Keeps the lead byte's payload bits: for n = 3 the mask is 0xFF >> 4 = 0x0F, so E3 80 80 goes
    // 3, 0xC0, 0x3000.
    std::uint32_t cp = c & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0xFFFFFFFF;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    width = n;
    return cp;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t w;
        if (!isSpace(decodeAt(text, start, w))) break;
        start += w;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the first byte of the last code point.
        std::size_t k = end - 1;
        while (k > start && end - k < 4 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
        std::size_t w;
        std::uint32_t c = decodeAt(text, k, w);
        // For "A" and a stray 0x80, k lands on the A, whose width 1 falls short of end, so
        // trimming stops and the bad byte stays.
        if (k + w != end || !isSpace(c)) break;
        end = k;
    }
    return text.substr(start, end - start);
}

std::size_t codePoints(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t w;
        decodeAt(text, i, w);
        i += w;
        ++count;
    }
    return count;
}

}  // namespace corvalet::appcore
