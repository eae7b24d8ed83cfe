// The update manifest the service publishes: never crashes; what it accepts is unverified, has
// a release version and reads back the same from its own JSON form.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "selfupdate/manifest.h"

using namespace corvalet::selfupdate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto latest = Parse(in);
    (void)Newer("1.0.8", in);
    (void)IsRelease(in);
    if (!latest) return 0;
    FUZZ_CHECK(!latest->Verified(), "a parsed manifest is not verified");
    FUZZ_CHECK(IsRelease(latest->Version), "the version is a release");
    nlohmann::json j = *latest;
    auto again = Parse(j.dump());
    FUZZ_CHECK(again.has_value(), "its JSON form parses");
    FUZZ_CHECK(again->Version == latest->Version && again->URL == latest->URL && again->SHA256 == latest->SHA256 &&
                   again->Notes == latest->Notes && again->Sig == latest->Sig,
               "its JSON form reads back the same");
    (void)SignedMessage(*latest);
    return 0;
}
