#pragma once
// Claude Code's settings.json: the two managed members ANTHROPIC_BASE_URL and
// ANTHROPIC_AUTH_TOKEN inside the top-level "env" object. Pure functions over bytes.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "toolcfg/decision.h"
#include "toolcfg/jsonedit.h"
#include "toolcfg/records.h"

namespace corvalet::toolcfg {

inline constexpr std::string_view kClaudeBaseURL = "ANTHROPIC_BASE_URL";
inline constexpr std::string_view kClaudeToken = "ANTHROPIC_AUTH_TOKEN";
// The token of the custom-configuration template, for the user to replace.
inline constexpr std::string_view kClaudeTemplateToken = "在这里填入你的 API 密钥";

struct ClaudeDoc {
    jsonObject root;
    jsonObject env;
};

struct ClaudeManaged {
    std::string baseURL;
    std::string token;
};

struct ClaudeEnforced {
    std::string bytes;
    std::vector<Ignored> ignored;
};

base::Result<ClaudeDoc> claudeLoad(std::string_view bytes);
// An empty key changes only the address (the token member must already be there).
base::Result<std::string> claudeApply(std::string_view current, std::string_view baseURL, std::string_view key);
base::Result<RestoreDecision> claudeRestore(std::string_view current, std::string_view backup, bool existed);
base::Result<ClaudeManaged> claudeManagedValues(std::string_view bytes);
std::vector<std::string> claudeDisk(std::string_view bytes);
base::Result<ClaudeEnforced> claudeEnforce(std::string_view text, std::string_view baseURL, std::string_view token);
// A custom settings.json must be a JSON object.
base::Status ValidateJSON(std::string_view text);
Template claudeTemplate(std::string_view baseURL);

}  // namespace corvalet::toolcfg
