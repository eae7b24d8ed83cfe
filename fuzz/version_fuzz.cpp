// Version texts from the vendors and the site: the hand-written syntax check agrees with the
// pattern it replaces (within its length bound), and the comparison is a
// consistent order on every valid pair.

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "toolinstall/version_text.h"
#include "toolupdate/compare.h"

using namespace corvalet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    bool valid = toolinstall::isVersionSyntax(in);
    if (in.size() <= 128) {
        static const std::regex pattern(R"(^\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.-]+)?$)");
        bool matches = in.size() <= toolinstall::kMaxVersionText && std::regex_match(std::string(in), pattern);
        FUZZ_CHECK(valid == matches, "the syntax check agrees with its pattern within the length bound");
    }

    // Two versions, split at the first NUL (or the same text twice).
    auto cut = in.find('\0');
    std::string_view a = in.substr(0, cut);
    std::string_view b = cut == std::string_view::npos ? a : in.substr(cut + 1);
    auto ab = toolupdate::Compare(a, b);
    auto ba = toolupdate::Compare(b, a);
    FUZZ_CHECK(ab.has_value() == ba.has_value(), "both orders agree on validity");
    if (ab) FUZZ_CHECK(*ab == -*ba, "the order is antisymmetric");
    if (auto aa = toolupdate::Compare(a, a)) FUZZ_CHECK(*aa == 0, "a version equals itself");
    return 0;
}
