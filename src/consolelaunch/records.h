#pragma once
// What the desktop client and corvalet-term exchange: the discovery record that tells where the
// terminal bridge listens, and the configuration the bridge answers for a tool.

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvalet::consolelaunch {

// The discovery file's name in the data folder.
inline constexpr const char* kDiscoveryFile = "cli-endpoint.dat";

// Where the bridge listens and the token it expects.
struct Discovery {
    std::string URL;    // "http://127.0.0.1:PORT"
    std::string Token;  // 64 lower-case hexadecimal characters

    bool operator==(const Discovery&) const = default;
};

// The answer to "/prepare".
struct Config {
    std::string Tool;
    std::string Bin;
    std::string Endpoint;
    std::string Key;
    std::string ConfigDir;  // left out of the JSON when empty

    bool operator==(const Config&) const = default;
};

// Compact JSON with the keys in their fixed order.
std::string encodeDiscovery(const Discovery& d);
base::Result<Discovery> decodeDiscovery(std::string_view json);
std::string encodeConfig(const Config& c);
base::Result<Config> decodeConfig(std::string_view json);

// A discovery record that can only lead to this machine's loopback bridge: an "http" URL whose
// host is exactly 127.0.0.1 with a port from 1 to 65535 and nothing else, and a token of 32 bytes
// in hexadecimal.
bool validDiscovery(const Discovery& d);

}  // namespace corvalet::consolelaunch
