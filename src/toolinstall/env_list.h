#pragma once
// Environments handed to the installer and the tools it runs, as lists of "NAME=value" entries.

#include <string>
#include <string_view>
#include <vector>

namespace corvalet::toolinstall {

using EnvList = std::vector<std::string>;

// This process's environment as it is now.
EnvList processEnvironment();

// The environment without any key, token or password, and with the Codex installer told never
// to prompt: entries whose upper-cased name contains "API_KEY" or "PASSWORD", ends with "_TOKEN"
// or is "CODEX_NON_INTERACTIVE" are dropped, then "CODEX_NON_INTERACTIVE=1" is added.
EnvList installerEnv(const EnvList& env);

// Sends the Claude Code installer's traffic through the mirror's proxy, except loopback and the
// mirror host itself.
EnvList withProxyEnv(const EnvList& env, const std::string& proxyURL, const std::string& mirrorHost);

// Keeps the user's own proxy but makes sure loopback (the relay) is reached directly.
EnvList withLoopbackNoProxy(const EnvList& env);

// The name part of an entry (before the first "=").
std::string_view envName(std::string_view entry);

// The value of the first entry with exactly this name; empty when there is none.
std::string envValue(const EnvList& env, std::string_view name);

}  // namespace corvalet::toolinstall
