// The Content-Range of a mirror's resume answer: never crashes or overflows, whatever the
// numbers, and what it accepts is a consistent range that reads back the same when written out.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "toolinstall/content_range.h"

using namespace corvalet::toolinstall;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto range = parseContentRange(in);
    if (!range) return 0;
    FUZZ_CHECK(range->first >= 0 && range->first <= range->last && range->last < range->size, "a consistent range");
    std::string written =
        "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" + std::to_string(range->size);
    auto again = parseContentRange(written);
    FUZZ_CHECK(again.has_value(), "the written form parses");
    FUZZ_CHECK(again->first == range->first && again->last == range->last && again->size == range->size,
               "the same range");
    return 0;
}
