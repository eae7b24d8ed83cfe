#pragma once
// Codex's config.toml: the top-level model_provider (and model when the file has none) and the
// provider section [model_providers.corvalet]. Pure functions over text.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "toolcfg/decision.h"
#include "toolcfg/records.h"
#include "toolcfg/tomledit.h"

namespace corvalet::toolcfg {

inline constexpr std::string_view kCodexProviderID = "corvalet";
inline constexpr std::string_view kCodexSection = "model_providers.corvalet";
inline constexpr std::string_view kCodexProviderName = "Corvalet";
inline constexpr std::string_view kCodexModel = "gpt-6.1-sol";
inline constexpr std::string_view kCodexWireAPI = "responses";
// The provider keys, always handled in this order.
inline constexpr std::string_view kCodexProviderKeys[] = {"name", "base_url", "env_key", "wire_api"};

struct CodexApplied {
    std::string text;
    bool addedModel = false;
};

struct CodexEnforced {
    std::string text;
    std::vector<Ignored> ignored;
};

// baseURL already ends in "/v1".
base::Result<CodexApplied> codexApply(std::string_view current, std::string_view baseURL);
base::Status codexVerify(std::string_view text, std::string_view baseURL);
RestoreDecision codexRestore(std::string_view current, std::string_view backup, bool existed, bool addedModel);
std::string codexManagedValue(std::string_view text, std::string_view key);
std::vector<std::string> codexDisk(std::string_view text);
base::Result<CodexEnforced> codexEnforce(std::string_view text, std::string_view baseURL);
Template codexTemplate(std::string_view baseURL);

}  // namespace corvalet::toolcfg
