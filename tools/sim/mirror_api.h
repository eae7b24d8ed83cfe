#pragma once
// The download mirror (every path behind a ticket: /t/USER/PASSWORD/FILE) and the stand-in for the
// vendors' own hosts (the same files without a ticket, plus the official Claude Code scripts at
// "/install.ps1" and "/install.sh" and the vendors' release paths), both with faults on demand.

#include "mirror_state.h"
#include "sim_router.h"
#include "support/http_test_server.h"

namespace corvalet::sim {

// The latest versions the service, its mirror and the vendors' stand-in all announce.
inline constexpr const char* kClaudeVersion = "2.0.14";
inline constexpr const char* kCodexVersion = "0.46.0";

// The tool whose path prefix a ticket opens: "codex-cli" is another name for "codex".
std::string ticketTool(const std::string& tool);

// Bytes that differ at every offset (from a seed), so that a download resumed at the wrong byte
// shows in the digest; they begin with "MZ" like a Windows program.
std::string releaseBytes(std::size_t size, std::uint32_t seed);
// A Linux release file of about that size: the given program (an ELF file that runs) followed
// by such bytes; without a program, such bytes that begin like an ELF file.
std::string linuxReleaseBytes(const std::string& program, std::size_t size, std::uint32_t seed);
MirrorFile makeMirrorFile(std::string body, std::string contentType);
// toolProgram: the file the Linux release files begin with (the tools' stand-in); may be empty.
void seedMirrorFiles(MirrorState& mirror, const std::string& toolProgram);

// Whether user and password name a ticket that has not expired (mu held).
const MirrorTicket* validTicketLocked(SimState& sim, const std::string& user, const std::string& password);

testing::TestResponse serveMirror(SimState& sim, const testing::TestRequest& request);
testing::TestResponse serveVendor(SimState& sim, const testing::TestRequest& request);

}  // namespace corvalet::sim
