#pragma once
// corvalet-term's side of one round trip to the terminal bridge: the request carries a proof of
// the token over a fresh nonce, and the answer counts only when it proves in turn that it comes
// from the bridge holding that token and was made for this request (see proof.h). Whatever else
// answers on the port named by the discovery file is, to the caller, no client at all.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace corvalet::consolelaunch {

// The routes of the bridge.
inline constexpr std::string_view kPrepareRoute = "/prepare";
inline constexpr std::string_view kStatusRoute = "/status";

struct BridgeAnswer {
    int status = 0;
    std::string body;
};

// POSTs the body to the route of the client named by the discovery file in the data folder.
// Nothing when there is no readable discovery file of this user, no connection, no answer within
// the time limit, or an answer without a valid proof.
std::optional<BridgeAnswer> askBridge(const base::Context& token, const std::filesystem::path& dataDir,
                                      std::string_view route, std::string body, std::chrono::milliseconds timeout);

// The running client's line and account, as the JSON its "/status" route answers; nothing when no
// client proves itself (see askBridge) or it answers anything but 200.
std::optional<std::string> RequestStatus(const base::Context& token, const std::filesystem::path& dataDir);

}  // namespace corvalet::consolelaunch
