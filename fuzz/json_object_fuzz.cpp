// The JSON object reader: never crashes, and what the editor writes reads back as the same object.

#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "toolcfg/jsonedit.h"

using namespace corvalet::toolcfg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto obj = parseJSONObject(in);
    if (!obj) return 0;
    std::string written = obj->marshal();
    auto again = parseJSONObject(written);
    FUZZ_CHECK(again.has_value(), "marshal output parses");
    FUZZ_CHECK(again->sameAs(*obj), "marshal output is the same object");
    FUZZ_CHECK(again->keys == obj->keys, "member order kept");
    FUZZ_CHECK(again->marshal() == written, "the layout is a fixed point");
    for (const auto& k : obj->keys)
        FUZZ_CHECK(scanJSONValue(obj->get(k)).has_value(), "raw values are single JSON values");
    return 0;
}
