// The site's JSON answers: every record decoder takes any JSON without crashing, and decoding
// is repeatable.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/site_records.h"
#include "fuzz_check.h"

using namespace corvalet::account;

namespace {

// Decodes the same JSON into two separate value-initialised records, so the second call cannot see
// what the first left behind, then compares the two verdicts.
template <class Record>
void decodeTwice(const nlohmann::json& j) {
    Record first{}, second{};
    bool a = decodeRecord(j, first);
    bool b = decodeRecord(j, second);
    FUZZ_CHECK(a == b, "decoding is repeatable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (isRFC3339(in)) FUZZ_CHECK(in.size() <= kMaxTimeTextBytes, "a time text within its bound");
    // The false argument turns exceptions off: malformed text gives a discarded value, which ends
    // the run before a decoder sees it.
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded()) return 0;
    // Each decoder gets the same value, so it also meets JSON shaped for another record.
    decodeTwice<TokenPair>(j);
    decodeTwice<Me>(j);
    decodeTwice<KeyList>(j);
    decodeTwice<RevealedKey>(j);
    decodeTwice<Overview>(j);
    decodeTwice<ToolInstallTicket>(j);
    decodeTwice<ToolVersions>(j);
    decodeTwice<ListResponse>(j);
    decodeTwice<AccountFeed>(j);
    return 0;
}
