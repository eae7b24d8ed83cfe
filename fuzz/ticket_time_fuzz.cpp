// The expiry of an install ticket as the site sends it ("expires_at", RFC 3339 with a zone):
// never crashes, whatever its length; what it accepts has the timestamp's shape.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "toolinstall/ticket.h"

using namespace corvalet::toolinstall;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    auto at = parseRFC3339(in);
    if (!at) return 0;
    FUZZ_CHECK(in.size() >= 20 && in.size() <= 64, "a timestamp's length");
    FUZZ_CHECK(in[4] == '-' && in[7] == '-' && (in[10] == 'T' || in[10] == 't') && in[13] == ':' && in[16] == ':',
               "a timestamp's shape");
    return 0;
}
