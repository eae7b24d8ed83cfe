#pragma once
// The production probe: GET <line>/v1/models with a 5-second limit, never following a redirect.
// 200 and 401 mean the line is reachable; anything else is a failed sample with a short reason.

#include <memory>
#include <string>
#include <vector>

#include "linewatch/instant.h"
#include "linewatch/line.h"
#include "platform/http_client.h"

namespace corvalet::linewatch {

inline constexpr const char* kProbePath = "/v1/models";
inline constexpr const char* kProbeUserAgent = "Corvalet-Desktop/linecheck";
inline constexpr std::chrono::milliseconds kProbeTimeout{5000};

// Sample reasons.
inline constexpr const char* kReasonBadURL = "地址无效";
inline constexpr const char* kReasonUnreachable = "连不上";

// The settings of the probe's HTTP client: 5-second limit, redirects never followed.
platform::HttpClientOptions probeClientOptions(std::vector<std::string> extraCAFiles = {});

struct HTTPProberOptions {
    // The client to send with; empty means one made from probeClientOptions(extraCAFiles).
    std::shared_ptr<platform::HttpClient> client;
    // Trusted in addition to the system's authorities when the client is made here.
    std::vector<std::string> extraCAFiles;
    // The clock; empty means the system clock.
    ClockFn now;
};

Prober HTTPProber(HTTPProberOptions options = {});

}  // namespace corvalet::linewatch
