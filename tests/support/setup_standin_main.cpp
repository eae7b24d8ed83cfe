// Stands in for a downloaded setup program in the update tests: writes its arguments as JSON
// ({"program": "setup-standin", "args": [...]}) into the file named by CORVALET_SETUP_RECORD
// (written beside it and renamed, so the file appears whole), then exits.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
    const char* target = std::getenv("CORVALET_SETUP_RECORD");
    if (!target || !*target) return 2;
    nlohmann::json record = {{"program", "setup-standin"}, {"args", nlohmann::json::array()}};
    for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
    std::string temp = std::string(target) + ".partial";
    std::FILE* out = std::fopen(temp.c_str(), "wb");
    if (!out) return 3;
    std::string text = record.dump();
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    ok = std::fclose(out) == 0 && ok;
    if (!ok) return 4;
    std::remove(target);
    return std::rename(temp.c_str(), target) == 0 ? 0 : 5;
}
