#pragma once
// What the stand-in service keeps for tool installation: the tickets it handed out, the files of
// its download mirror (install scripts and release files; the vendors' stand-ins serve the same
// files), the faults injected into either, and a log of the requests they saw. Guarded by
// SimState::mu like the rest.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvalet::sim {

struct MirrorTicket {
    std::string user;
    std::string password;
    std::string tool;  // "claude-code" or "codex": the ticket opens that tool's path prefix only
    std::chrono::system_clock::time_point expiresAt;
};

struct MirrorFile {
    std::string body;
    std::string contentType;
    std::string etag;          // strong, with its quotes
    std::string lastModified;  // an HTTP date
    std::string sha256;        // of the body, lower-case hexadecimal
};

// A misbehaviour of the mirror or of the vendors' stand-in for requests whose file path (after the
// ticket part of a mirror path) starts with pathPrefix. Kinds that shape the validators
// ("weak_etag", "no_validators") combine with one kind that shapes the answer.
struct MirrorFault {
    std::int64_t id = 0;
    std::string server = "mirror";  // "mirror" or "vendor"
    std::string method;             // empty: any
    std::string pathPrefix = "/";
    std::string kind;
    std::size_t after = 0;  // stall, cut: body bytes sent before the answer stops
    int status = 0;
    std::string body;
    std::string contentType;
    std::size_t size = 0;  // status: the body repeated up to this many bytes
    std::chrono::milliseconds delay{0};
    int remaining = -1;  // negative: until cleared
};

struct MirrorRequest {
    std::string server, method, path, range, ifRange;
    int status = 0;
};

struct MirrorState {
    std::map<std::string, MirrorFile> files;      // by path, e.g. "/codex/install.ps1"
    std::map<std::string, MirrorTicket> tickets;  // by user name
    std::vector<MirrorFault> faults;
    std::vector<MirrorRequest> requests;  // the latest ones, oldest first
    std::int64_t nextFaultID = 1;
    std::string mirrorURL, vendorURL, proxyURL;  // set once they listen

    static bool isValidatorKind(const std::string& kind) { return kind == "weak_etag" || kind == "no_validators"; }

    // The first fault of that category that matches the request, used up by one. A
    // "full_for_range" fault matches range requests only.
    std::optional<MirrorFault> takeFaultLocked(const std::string& server, const std::string& method,
                                               const std::string& path, bool rangeRequest, bool validators);
    void recordLocked(MirrorRequest request);
};

}  // namespace corvalet::sim
