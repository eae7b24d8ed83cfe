// ValidateTOML and the line document: never crash, and reading then writing a file keeps its bytes
// (apart from a byte-order mark and a lone line end, and with one line-end style).

#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "toolcfg/tomledit.h"

using namespace corvalet::toolcfg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // Only crashes matter for these calls; their answers are checked by the unit tests.
    (void)ValidateTOML(in);
    auto doc = parseTOMLText(in);
    (void)doc.headers();
    (void)doc.topLevelKeys();
    (void)doc.conflict("corvalet");
    std::string_view body = in;
    if (body.size() > 2 && body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    if (!corvalet::fuzz::mixedLineEnds(in) && body != "\n" && body != "\r\n") {
        FUZZ_CHECK(doc.String() == body, "read + write keeps the bytes");
    }
    return 0;
}
