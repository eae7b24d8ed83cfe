#pragma once
// The mirror side of an installer attempt: the relay over the mirror's ticket path and the
// install script fetched from the mirror and pointed at that relay.

#include <memory>
#include <string>

#include "base/context.h"
#include "toolinstall/install_log.h"
#include "toolinstall/progress.h"
#include "toolinstall/redactor.h"
#include "toolinstall/relay.h"
#include "toolinstall/script.h"
#include "toolinstall/ticket.h"

namespace corvalet::toolinstall {

struct MirrorStart {
    std::unique_ptr<Relay> relay;
    std::string script;
};

struct MirrorSetup {
    std::string tool;
    std::string sourceURL;
    std::string mirrorBase;
    ProxyTicket ticket;
    SecretRedactor* redactor = nullptr;
    InstallLog* log = nullptr;
    ProgressFn progress;
    std::string logPath;
    std::optional<platform::HttpClientOptions> templateClient;
    RelayTuning tune;
    ScriptKind scriptKind = ScriptKind::PowerShell;
};

// Starts the relay and fetches the rewritten script; every error text is masked.
base::Result<MirrorStart> startMirror(const base::Context& token, const MirrorSetup& setup);

// The mirror's path for a ticket: base + "/t/" + user + "/" + password, each escaped.
std::string mirrorUpstream(const std::string& mirrorBase, const ProxyTicket& ticket);

}  // namespace corvalet::toolinstall
