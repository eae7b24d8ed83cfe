#pragma once
// The line and the account of the running client for `corvalet doctor`: the client answers the
// terminal bridge's "/status" with them, and the command asks for them with the same proven
// round trip as the launcher (consolelaunch/bridge_client.h). Only what the report shows goes on
// the wire: the Codex key travels as its digest and masked form, the redactor's list of secrets
// stays in the client.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "diagnosis/facts.h"

namespace corvalet::diagnosis {

// Compact JSON of everything but `secrets`.
std::string encodeLiveFacts(const LiveFacts& live);

// The facts of such a JSON object; members that are missing keep their defaults. Nothing when
// the text is not an object or a member has the wrong type.
std::optional<LiveFacts> decodeLiveFacts(std::string_view json);

// The running client's facts; nothing when no client answers with a valid proof.
std::optional<LiveFacts> askRunningClient(const base::Context& token, const std::filesystem::path& dataDir);

}  // namespace corvalet::diagnosis
