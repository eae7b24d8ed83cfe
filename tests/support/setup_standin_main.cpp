// Stands in for a downloaded setup program in the update tests: writes its arguments as JSON
// ({"program": "setup-standin", "args": [...]}) into the file named by CORVALET_SETUP_RECORD
// (written beside it and renamed, so the file appears whole), then exits. On Windows the name is
// read and opened wide, so a Chinese folder works there too.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <cwchar>
using PathText = std::wstring;
static PathText recordName() {
    const wchar_t* v = ::_wgetenv(L"CORVALET_SETUP_RECORD");
    return v ? v : L"";
}
static std::FILE* openForWriting(const PathText& p) { return ::_wfopen(p.c_str(), L"wb"); }
static int replace(const PathText& from, const PathText& to) {
    ::_wremove(to.c_str());
    return ::_wrename(from.c_str(), to.c_str());
}
#define PARTIAL L".partial"
#else
using PathText = std::string;
static PathText recordName() {
    const char* v = std::getenv("CORVALET_SETUP_RECORD");
    return v ? v : "";
}
static std::FILE* openForWriting(const PathText& p) { return std::fopen(p.c_str(), "wb"); }
static int replace(const PathText& from, const PathText& to) { return std::rename(from.c_str(), to.c_str()); }
#define PARTIAL ".partial"
#endif

int main(int argc, char** argv) {
    PathText target = recordName();
    if (target.empty()) return 2;
    nlohmann::json record = {{"program", "setup-standin"}, {"args", nlohmann::json::array()}};
    for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
    PathText temp = target + PARTIAL;
    std::FILE* out = openForWriting(temp);
    if (!out) return 3;
    std::string text = record.dump();
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    ok = std::fclose(out) == 0 && ok;
    if (!ok) return 4;
    return replace(temp, target) == 0 ? 0 : 5;
}
