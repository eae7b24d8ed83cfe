/*
 * Picks the injected fault for a mirror request, keeps a bounded request log and checks ticket
 * credentials. The functions named Locked take no lock themselves; their callers hold
 * SimState::mu.
 */
#include "mirror_state.h"

#include "mirror_api.h"
#include "sim_state.h"

namespace corvalet::sim {

std::optional<MirrorFault> MirrorState::takeFaultLocked(const std::string& server, const std::string& method,
                                                        const std::string& path, bool rangeRequest, bool validators) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->server != server || isValidatorKind(it->kind) != validators) continue;
        if (!it->method.empty() && it->method != method) continue;
        if (!path.starts_with(it->pathPrefix)) continue;
        if (it->kind == "full_for_range" && !rangeRequest) continue;
        // Copied before the erase below destroys the element. With remaining at 1 this use is the
        // last; a negative value is never counted down.
        MirrorFault f = *it;
        if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
        return f;
    }
    return std::nullopt;
}

void MirrorState::recordLocked(MirrorRequest request) {
    // Enough for any one test; a long local run must not grow without bound.
    if (requests.size() >= 1000) requests.erase(requests.begin());
    requests.push_back(std::move(request));
}

// Only "codex-cli" is renamed, to the spelling MirrorTicket::tool uses.
std::string ticketTool(const std::string& tool) { return tool == "codex-cli" ? "codex" : tool; }

// The result points into the tickets map, so use it only while the lock is held. A ticket is
// already invalid at the instant of expiresAt.
const MirrorTicket* validTicketLocked(SimState& sim, const std::string& user, const std::string& password) {
    auto it = sim.mirror.tickets.find(user);
    if (it == sim.mirror.tickets.end() || it->second.password != password) return nullptr;
    if (it->second.expiresAt <= std::chrono::system_clock::now()) return nullptr;
    return &it->second;
}

}  // namespace corvalet::sim
