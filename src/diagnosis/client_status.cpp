/*
 * Carries LiveFacts over the bridge as one flat JSON object. A single member list drives both
 * encoding and decoding, so the two cannot disagree on a name, and a field outside the list does
 * not travel. askRunningClient fetches the text and hands it to decodeLiveFacts.
 */
#include "diagnosis/client_status.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "consolelaunch/bridge_client.h"
#include "diagnosis/rules.h"

namespace corvalet::diagnosis {

namespace {

using ojson = nlohmann::ordered_json;

// Each member with its name on the wire.
template <typename Visit>
void members(Visit&& visit, auto& live) {
    // A new field must be listed here to be sent. It has to be a bool or a string, as the decoder
    // treats whatever is not a bool as text.
    visit("line_name", live.lineName);
    visit("line_url", live.lineURL);
    visit("last_probe", live.lastProbe);
    visit("line_down", live.lineDown);
    visit("signed_in", live.signedIn);
    visit("key_name", live.keyName);
    visit("key_active", live.keyActive);
    visit("key_sha256", live.keyDigest);
    visit("key_shown", live.keyShown);
    visit("balance", live.balance);
}

}  // namespace

void setLiveKey(LiveFacts& live, std::string_view key) {
    // Without a key both fields are cleared: the digest of an empty text would look like that of a
    // real key.
    live.keyDigest = key.empty() ? std::string() : base::sha256Hex(key);
    live.keyShown = key.empty() ? std::string() : maskSecret(key);
}

std::string encodeLiveFacts(const LiveFacts& live) {
    ojson j = ojson::object();
    members([&](const char* name, const auto& value) { j[name] = value; }, live);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<LiveFacts> decodeLiveFacts(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    LiveFacts live;
    bool ok = true;
    members(
        [&](const char* name, auto& value) {
            auto it = j.find(name);
            // Only an absent member keeps its default, so "{}" decodes with keyActive true; an
            // explicit null has the wrong type and fails the whole text.
            if (it == j.end()) return;
            using T = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<T, bool>) {
                if (it->is_boolean())
                    value = it->template get<bool>();
                else
                    ok = false;
            } else {
                if (it->is_string())
                    value = it->template get<std::string>();
                else
                    ok = false;
            }
        },
        live);
    if (!ok) return std::nullopt;
    return live;
}

std::optional<LiveFacts> askRunningClient(const base::Context& token, const std::filesystem::path& dataDir) {
    auto body = consolelaunch::RequestStatus(token, dataDir);
    // No answer and an undecodable one both end as nullopt, so the caller cannot tell them apart.
    if (!body) return std::nullopt;
    return decodeLiveFacts(*body);
}

}  // namespace corvalet::diagnosis
