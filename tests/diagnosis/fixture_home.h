#pragma once
// A home folder with a Chinese name, the client's data folder in it, and the tools' files put
// there the way the client puts them: a real takeover through the takeover manager.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/path_text.h"
#include "diagnosis/gather.h"
#include "support/temp_dir.h"

namespace corvalet::testing {

inline constexpr const char* kLine = "https://127.0.0.1:9";
inline constexpr const char* kClientKey = "cv-ClientKey0123456789abcdef";

class FixtureHome {
public:
    FixtureHome();
    ~FixtureHome();

    std::filesystem::path home() const { return tmp_.path() / base::pathFromUtf8("家目录 张三"); }
    std::filesystem::path dataDir() const { return home() / ".config" / "Corvalet"; }
    std::filesystem::path claudeFile() const { return home() / ".claude" / "settings.json"; }
    std::filesystem::path codexFile() const { return home() / ".codex" / "config.toml"; }
    std::filesystem::path project() const { return home() / base::pathFromUtf8("项目 甲"); }
    std::filesystem::path root() const { return tmp_.path(); }
    // A non-ASCII name as a path on every system (a narrow literal would go through the ANSI code
    // page on Windows).
    static std::filesystem::path u8(std::string_view name) { return base::pathFromUtf8(name); }

    void write(const std::filesystem::path& p, std::string_view bytes);
    // Takes a tool over for kClientKey on kLine, as the client does.
    void takeOver(const std::string& tool);
    // A variable of the user's environment: Linux this session's, Windows HKCU\Environment.
    void setUserEnv(const std::string& name, const std::string& value);
    // A folder on the new terminal's PATH, in this order.
    void addPathDir(const std::filesystem::path& dir);

    diagnosis::GatherOptions options() const;
    // Puts the environment and PATH as they are now into options made earlier.
    void finish(diagnosis::GatherOptions& o) const;

private:
    TempDir tmp_;
    std::map<std::string, std::string> env_;
    std::vector<std::filesystem::path> path_;
    std::vector<std::string> registryNames_;  // Windows: values to delete at the end
};

// Every file under a folder with its bytes, to show that nothing was written.
std::map<std::string, std::string> treeContents(const std::filesystem::path& root);

}  // namespace corvalet::testing
