#pragma once
// Realistic tool files for the round-trip properties and the fuzzers' seeds.

#include <string>
#include <vector>

namespace corvalet::toolcfg::testing {

struct CorpusFile {
    std::string name;
    std::string bytes;
};

// settings.json as users have them: layouts, a byte-order mark, CRLF, non-ASCII text, odd number
// forms, duplicate names, nested values in env, managed members of another service, env null.
std::vector<CorpusFile> claudeCorpus();
// config.toml as users have them: comments, CRLF, multi-line strings, inline tables, arrays,
// another provider's [model_providers.*] section, with and without a top-level model.
std::vector<CorpusFile> codexCorpus();

}  // namespace corvalet::toolcfg::testing
