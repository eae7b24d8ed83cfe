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

}  // namespace corvalet::devhost
