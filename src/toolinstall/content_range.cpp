/*
 * Cuts the text at its first "-" and first "/" and gives the three pieces to one strict number
 * reader; a single bad piece makes the whole result nullopt.
 */
#include "toolinstall/content_range.h"

#include <charconv>

namespace corvalet::toolinstall {

namespace {

// One or more decimal digits and nothing else, within the range of long long.
std::optional<long long> decimal(std::string_view text) {
    // from_chars would accept a leading minus sign, so the digit test comes first.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    auto b = text.find_first_not_of(blanks);
    if (b == std::string_view::npos) return std::nullopt;
    text = text.substr(b, text.find_last_not_of(blanks) - b + 1);
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    auto dash = text.find('-');
    auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    auto first = decimal(text.substr(0, dash));
    // For "0-99/200" the dash is at 1 and the slash at 4, so this takes two characters from index
    // 2: "99".
    auto last = decimal(text.substr(dash + 1, slash - dash - 1));
    auto size = decimal(text.substr(slash + 1));
    // The last position is inclusive: 0-99/100 passes, 0-100/100 does not.
    if (!first || !last || !size || *first > *last || *last >= *size) return std::nullopt;
    return ContentRange{*first, *last, *size};
}

}  // namespace corvalet::toolinstall
