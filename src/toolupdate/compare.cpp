/*
 * Orders two version texts by semantic-version precedence. Compare parses both, so a malformed one
 * on either side is an error, then settles on the first difference: the three numbers, then
 * whether a pre-release part is present, then its dot-separated identifiers from left to right.
 * Build metadata after a plus is accepted by the pattern but takes no part in the order.
 */
#include "toolupdate/compare.h"

#include <charconv>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace corvalet::toolupdate {

namespace {

constexpr std::size_t kMaxVersionText = 64;

struct Parsed {
    std::uint64_t nums[3];
    std::string pre;
};

base::Result<Parsed> parse(std::string_view text) {
    // Real versions are far shorter; std::regex recurses once per character, so a long text
    // from outside would overflow the stack before it could be refused.
    if (text.size() > kMaxVersionText) return base::fail("无效版本号");
    static const std::regex re(R"(^v?(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$)");
    std::string s(text);
    std::smatch m;
    if (!std::regex_match(s, m, re)) return base::fail("无效版本号");
    Parsed p{};
    for (int i = 0; i < 3; ++i) {
        std::string part = m.str(i + 1);
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), p.nums[i]);
        // The pattern accepts long runs of digits, so a number that does not fit 64 bits is caught
        // here.
        if (ec != std::errc())
            return base::fail(base::format("strconv.ParseUint: parsing %q: value out of range", {base::quote(part)}));
    }
    p.pre = m.str(4);
    return p;
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        // After the last dot the count is npos less start, still far too large, and substr cuts it
        // to the rest of the text. Empty identifiers are kept: a..b gives three parts.
        out.push_back(s.substr(start, dot - start));
        if (dot == std::string::npos) return out;
        start = dot + 1;
    }
}

bool numeric(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

int cmpNumericText(const std::string& a, const std::string& b) {
    // Both all digits: compare without converting, so any length works.
    auto strip = [](const std::string& s) { return s.substr(std::min(s.find_first_not_of('0'), s.size() - 1)); };
    // 007 becomes 7 and 000 keeps its last zero, so from here on a longer text means a larger
    // number.
    std::string x = strip(a), y = strip(b);
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

base::Result<int> Compare(std::string_view a, std::string_view b) {
    auto pa = CV_TRY(parse(a));
    auto pb = CV_TRY(parse(b));
    for (int i = 0; i < 3; ++i) {
        if (pa.nums[i] != pb.nums[i]) return pa.nums[i] < pb.nums[i] ? -1 : 1;
    }
    if (pa.pre == pb.pre) return 0;
    // A release is newer than its own pre-releases: 1.0.0 comes after 1.0.0-rc.1.
    if (pa.pre.empty()) return 1;
    if (pb.pre.empty()) return -1;
    auto ia = split(pa.pre), ib = split(pb.pre);
    for (std::size_t i = 0; i < std::min(ia.size(), ib.size()); ++i) {
        if (ia[i] == ib[i]) continue;
        bool na = numeric(ia[i]), nb = numeric(ib[i]);
        // rc.2 is older than rc.10 because 2 and 10 are compared as numbers; as text the order
        // would be reversed.
        if (na && nb) return cmpNumericText(ia[i], ib[i]);
        // A number ranks below a word, so alpha.1 is older than alpha.beta.
        if (na) return -1;
        if (nb) return 1;
        return ia[i] < ib[i] ? -1 : 1;
    }
    // The shared identifiers are all equal here, so the longer list is newer: alpha is older than
    // alpha.1.
    if (ia.size() == ib.size()) return 0;
    return ia.size() < ib.size() ? -1 : 1;
}

}  // namespace corvalet::toolupdate
