/*
 * Supplies two fixed sets of named sample files, JSON settings and TOML configurations, as exact
 * bytes. Line ends, tabs and byte-order marks are part of the samples and written as escapes, so
 * that an editor cannot alter them. The non-ASCII text stands in the source itself, which
 * therefore has to stay UTF-8. Each call builds a new vector that the caller may change.
 */
#include "toolcfg/corpus.h"

namespace corvalet::toolcfg::testing {

std::vector<CorpusFile> claudeCorpus() {
    return {
        {"empty", ""},
        {"whitespace", " \n\t\n"},
        {"bom only", "\xEF\xBB\xBF"},
        {"typical",
         "{\n  \"$schema\": \"https://json.schemastore.org/claude-code-settings.json\",\n  \"model\": \"opus\",\n"
         "  \"permissions\": {\n    \"allow\": [\"Bash(npm run lint)\", \"Read(~/.zshrc)\"],\n    \"deny\": []\n  },\n"
         "  \"env\": {\n    \"DISABLE_TELEMETRY\": \"1\"\n  },\n  \"includeCoAuthoredBy\": false\n}\n"},
        {"bom crlf",
         "\xEF\xBB\xBF{\r\n    \"env\": {\r\n        \"FOO\": \"bar\"\r\n    },\r\n    \"theme\": \"dark\"\r\n}\r\n"},
        {"non-ascii",
         "{\"statusLine\": {\"type\": \"command\", \"command\": \"echo 状态 ✓ \\u00e9\\ud83d\\ude00\"}, \"备注\": "
         "\"中文键\"}"},
        {"numbers", "{\"a\": 1.0e+3, \"b\": -0, \"c\": 1E-7, \"d\": 10.50, \"e\": [0.0, 12345678901234567890]}"},
        {"duplicates", "{\"model\": \"a\", \"env\": {\"X\": 1, \"X\": 2}, \"model\": \"b\"}"},
        {"nested env", "{\"env\": {\"NESTED\": {\"a\": [1, {\"b\": null}]}, \"LIST\": [\"x\", \"y\"]}}"},
        {"other service",
         "{\"env\": {\"ANTHROPIC_AUTH_TOKEN\": \"sk-other\", \"ANTHROPIC_BASE_URL\": \"https://other.example/\", "
         "\"HTTP_PROXY\": \"\"}}"},
        {"token only", "{\"env\":{\"ANTHROPIC_AUTH_TOKEN\":null}}"},
        {"env null", "{\"env\": null, \"hooks\": {\"PreToolUse\": [{\"matcher\": \"Bash\", \"hooks\": []}]}}"},
        {"compact tabs", "{\"a\":{\"b\":{\"c\":[]}},\t\"env\":{}}\n\n"},
        {"escapes", "{\"path\": \"C:\\\\Users\\\\me\", \"html\": \"<b>&amp;</b>\", \"sep\": \"\\u2028\"}"},
    };
}

// Some samples hold traps for line-based editing: a header and a model key inside a multi-line
// string, and a model that exists only in a profile. "bom" and "trailing blank" cannot return byte
// for byte, as codexRestore gives back neither the mark nor the last blank line, so a round-trip
// check has to allow for both.
std::vector<CorpusFile> codexCorpus() {
    return {
        {"empty", ""},
        {"model only", "model = \"o3\"\n"},
        {"no final newline", "model = \"o3\"\napproval_policy = \"on-request\""},
        {"comment first", "# Codex settings\n\n[tui]\nnotifications = true\n"},
        {"crlf",
         "# mine\r\nmodel = \"gpt-5\"\r\nmodel_reasoning_effort = "
         "\"high\"\r\n\r\n[sandbox_workspace_write]\r\nnetwork_access = false\r\n"},
        {"bom",
         "\xEF\xBB\xBF"
         "model = \"o3\"\n[history]\npersistence = \"none\"\n"},
        {"trailing blank", "model = \"o3\"\n\n"},
        {"multi-line strings",
         "instructions = \"\"\"\nBe brief.\n[not.a.header]\nmodel = \"inside\"\n\"\"\"\nnotes = '''\nraw '' "
         "quotes\n'''\nmodel = \"o3\"\n"},
        {"inline tables and arrays",
         "model = \"o4-mini\"\ntui = { theme = \"dark\", compact = true }\nnotify = [\n  \"notify-send\",\n  "
         "\"Codex\", # who\n]\n"
         "\n[shell_environment_policy]\ninherit = \"core\"\nexclude = [\"AWS_*\", \"AZURE_*\"]\n"},
        {"user provider",
         "model = \"mistral\"\nmodel_provider = \"ollama\"   # local\n\n[model_providers.ollama]\nname = "
         "\"Ollama\"\nbase_url = \"http://localhost:11434/v1\"\n\n"
         "[model_providers.\"azure\"]\nname = \"Azure\"\nquery_params = { api-version = \"2025-04-01-preview\" }\n"},
        {"no top-level model", "[profiles.fast]\nmodel = \"o4-mini\"\n\n[[mcp.servers]]\nname = \"a\"\n"},
        {"indented provider", "  model_provider = \"openai\" # was\nmodel = \"o3\"\n"},
        {"own corvalet section",
         "model_provider = \"corvalet\"\n[model_providers.corvalet]\nname = \"Mine\"\nrequest_max_retries = 4\n# about "
         "it\n"},
        {"non-ascii", "# 我的配置\nmodel = \"o3\" # 模型\n[profiles.\"中文\"]\nmodel = \"gpt-5\"\n"},
        {"mcp servers",
         "model = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"docs-mcp\"]\nenv = { \"API_KEY\" "
         "= \"x\" }\n"},
    };
}

}  // namespace corvalet::toolcfg::testing
