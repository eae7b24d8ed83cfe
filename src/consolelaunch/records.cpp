/*
 * Turns the two records into JSON and back, and judges apart from that whether a discovery record
 * is usable. Decoding checks types only: an absent member leaves its field empty, so a successful
 * decodeDiscovery says nothing about the URL or the token until validDiscovery has passed it.
 */
#include "consolelaunch/records.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/crypto.h"

namespace corvalet::consolelaunch {

using ojson = nlohmann::ordered_json;

namespace {

// The text member of an object, or nothing when it is missing or not text.
bool textMember(const nlohmann::json& j, const char* name, std::string& out, bool required) {
    auto it = j.find(name);
    // A null counts as missing, and `out` then keeps what it held.
    if (it == j.end() || it->is_null()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

std::string encodeDiscovery(const Discovery& d) {
    ojson j;
    j["url"] = d.URL;
    j["token"] = d.Token;
    return j.dump();
}

base::Result<Discovery> decodeDiscovery(std::string_view text) {
    // With exceptions off, a syntax error gives a discarded value, which is no object, so the test
    // below catches it too.
    auto j = nlohmann::json::parse(text, nullptr, false);
    Discovery d;
    if (!j.is_object() || !textMember(j, "url", d.URL, false) || !textMember(j, "token", d.Token, false)) {
        return base::fail("invalid discovery record");
    }
    return d;
}

std::string encodeConfig(const Config& c) {
    ojson j;
    j["tool"] = c.Tool;
    j["bin"] = c.Bin;
    j["endpoint"] = c.Endpoint;
    j["key"] = c.Key;
    if (!c.ConfigDir.empty()) j["config_dir"] = c.ConfigDir;
    // Bytes that are not UTF-8 become U+FFFD; the default handler would throw on them.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<Config> decodeConfig(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    Config c;
    if (!j.is_object() || !textMember(j, "tool", c.Tool, false) || !textMember(j, "bin", c.Bin, false) ||
        !textMember(j, "endpoint", c.Endpoint, false) || !textMember(j, "key", c.Key, false) ||
        !textMember(j, "config_dir", c.ConfigDir, false)) {
        return base::fail("invalid configuration");
    }
    return c;
}

bool validDiscovery(const Discovery& d) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    std::string_view url = d.URL;
    if (!url.starts_with(prefix)) return false;
    // Everything after the host must be the port alone: no path, query, fragment or second colon.
    std::string_view port = url.substr(prefix.size());
    // Five digits give at most 99999, which fits an unsigned, so from_chars below cannot overflow.
    // 65536 passes this test and falls at the range test.
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    unsigned value = 0;
    std::from_chars(port.data(), port.data() + port.size(), value);
    if (value < 1 || value > 65535) return false;
    auto token = base::hexDecode(d.Token);
    return token && token->size() == 32;
}

}  // namespace corvalet::consolelaunch
