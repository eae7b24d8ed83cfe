// codexApply / codexRestore: a takeover followed by a restore gives back the original text, except
// for a byte-order mark and one trailing blank line; also after two address changes.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "toolcfg/codex.h"

using namespace corvalet::toolcfg;

namespace {

bool roundTrips(std::string_view original, const std::string& restored) {
    if (original.size() > 2 && original.starts_with("\xEF\xBB\xBF")) original.remove_prefix(3);
    if (restored == original) return true;
    if (!original.starts_with(restored)) return false;
    auto tail = original.substr(restored.size());
    // One blank line: its line end and its blanks, or the whole file when it was one blank line.
    auto lineEnds = std::count(tail.begin(), tail.end(), '\n');
    return tail.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos &&
           (lineEnds == 1 || (lineEnds == 0 && restored.empty()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto applied = codexApply(in, "https://line1.test/v1");
    if (!applied) return 0;
    FUZZ_CHECK(codexVerify(applied->text, "https://line1.test/v1").has_value(), "written text verifies");
    // Written back with one line-end style.
    if (corvalet::fuzz::mixedLineEnds(in) || corvalet::fuzz::bareCR(in)) return 0;

    auto restored = codexRestore(applied->text, in, true, applied->addedModel);
    FUZZ_CHECK(!restored.Delete, "an existing file is not deleted");
    FUZZ_CHECK(roundTrips(in, restored.Content), "apply + restore gives the original text");

    auto moved = codexApply(applied->text, "https://line2.test/v1");
    FUZZ_CHECK(moved.has_value() && !moved->addedModel, "retarget succeeds and adds no model");
    auto moved2 = codexApply(moved->text, "https://line3.test/v1");
    FUZZ_CHECK(moved2.has_value(), "second retarget succeeds");
    FUZZ_CHECK(codexManagedValue(moved2->text, "base_url") == "https://line3.test/v1", "retarget writes the address");
    restored = codexRestore(moved2->text, in, true, applied->addedModel);
    FUZZ_CHECK(roundTrips(in, restored.Content), "apply + 2 retargets + restore gives the original text");
    return 0;
}
