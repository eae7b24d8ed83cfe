// Stands in for Claude Code or Codex: records its arguments, environment, working folder and,
// when it was given "--settings FILE", that file's permission bits and content, into the file
// named by CORVALET_FAKE_TOOL_RECORD; then exits with CORVALET_FAKE_TOOL_EXIT (default 0).

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

int main(int argc, char** argv) {
    nlohmann::json record;
    record["args"] = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
    record["env"] = nlohmann::json::array();
    for (char** e = environ; *e; ++e) record["env"].push_back(*e);
    char cwd[4096];
    record["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) != "--settings") continue;
        struct stat st {};
        if (::stat(argv[i + 1], &st) == 0) {
            record["settings_mode"] = st.st_mode & 07777;
            std::ifstream in(argv[i + 1], std::ios::binary);
            record["settings"] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    if (const char* path = std::getenv("CORVALET_FAKE_TOOL_RECORD")) {
        std::ofstream(path, std::ios::binary) << record.dump();
    }
    const char* code = std::getenv("CORVALET_FAKE_TOOL_EXIT");
    return code ? std::atoi(code) : 0;
}
