#include "vendor_standin.h"

#include "toolinstall/url.h"

namespace corvalet::devhost {

toolinstall::SourceMap vendorLatestSources(const std::string& standInBase) {
    // The same endpoints the client knows (its release bases plus the fixed tails), with the
    // stand-in's scheme, host and port in place of the vendor's.
    auto at = [&](const std::string& tool, const char* tail) {
        return standInBase + toolinstall::parseURL(toolinstall::relayToolFor(tool)->officialBase)->path + tail;
    };
    return {{"claude-code", {at("claude-code", "/latest")}}, {"codex", {at("codex", "/channels/latest")}}};
}

toolinstall::SourceMap vendorInstallSources(const std::string& standInBase, const std::string& mirrorBase) {
    std::string vendor = standInBase;
    auto v = toolinstall::parseURL(standInBase);
    auto m = toolinstall::parseURL(mirrorBase);
    if (v && m && toolinstall::toLower(v->host) == toolinstall::toLower(m->host)) {
        vendor = v->scheme + "://localhost" + (v->port.empty() ? "" : ":" + v->port);
    }
    toolinstall::Native builtin;
    builtin.MirrorBase = mirrorBase;
    toolinstall::SourceMap out;
    for (const char* tool : {"claude-code", "codex"}) {
        for (const std::string& src : builtin.sources(tool)) {
            auto u = toolinstall::parseURL(src);
            out[tool].push_back(builtin.isMirror(src) ? src : vendor + u->path);
        }
    }
    return out;
}

}  // namespace corvalet::devhost
