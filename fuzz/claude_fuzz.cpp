// claudeApply / claudeRestore: a takeover followed by a restore gives back the original bytes,
// also after two address changes; what is written is a JSON object holding the managed values.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "toolcfg/claude.h"

using namespace corvalet::toolcfg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto applied = claudeApply(in, "https://line1.test", "cv-key&<1>");
    if (!applied) {
        FUZZ_CHECK(!claudeLoad(in).has_value(), "apply fails only on files it cannot load");
        return 0;
    }
    auto managed = claudeManagedValues(*applied);
    FUZZ_CHECK(managed.has_value(), "written file loads");
    FUZZ_CHECK(managed->baseURL == "https://line1.test" && managed->token == "cv-key&<1>", "managed values written");

    auto restored = claudeRestore(*applied, in, true);
    FUZZ_CHECK(restored.has_value(), "restore succeeds");
    FUZZ_CHECK(!restored->Delete && restored->Content == in, "apply + restore gives the original bytes");

    auto moved = claudeApply(*applied, "https://line2.test", "");
    FUZZ_CHECK(moved.has_value(), "retarget succeeds");
    auto moved2 = claudeApply(*moved, "https://line3.test", "");
    FUZZ_CHECK(moved2.has_value(), "second retarget succeeds");
    FUZZ_CHECK(claudeManagedValues(*moved2)->baseURL == "https://line3.test", "retarget writes the address");
    restored = claudeRestore(*moved2, in, true);
    FUZZ_CHECK(restored.has_value() && restored->Content == in,
               "apply + 2 retargets + restore gives the original bytes");

    // As if the file had not existed: the takeover leaves nothing of its own behind.
    auto fresh = claudeRestore(*applied, "", false);
    FUZZ_CHECK(fresh.has_value(), "restore without backup succeeds");
    if (!fresh->Delete) {
        auto left = claudeManagedValues(fresh->Content);
        FUZZ_CHECK(left.has_value() && left->baseURL.empty() && left->token.empty(), "no managed member left");
    }
    return 0;
}
