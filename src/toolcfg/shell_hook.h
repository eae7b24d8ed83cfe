#pragma once
// The Linux shells' side of the user environment: the private file in the data folder that holds
// the variables, and the one marked line in each shell start-up file that reads it (see
// shell_startup.h for the names and places). Every start-up file is backed up byte for byte
// before its first change and recorded in shell-hook.json, so that removing the hook gives each
// file back exactly: the backup itself when the file is still as written, otherwise the file
// without exactly that line. A file that already reads the private file is never rewritten.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvalet::toolcfg {

// What the record keeps of one start-up file the hook was added to.
struct ShellHookEntry {
    std::string File;            // the start-up file, UTF-8
    bool Existed = false;        // it existed before the line was added
    std::string Backup;          // its bytes before the change, UTF-8 path; empty when !Existed
    std::string Line;            // the exact line added, without its line feed
    bool AddedLineFeed = false;  // a line feed was put before the line (the file did not end in one)
    std::string WrittenSHA;      // SHA-256 of the bytes written

    bool operator==(const ShellHookEntry&) const = default;
};

// Pure editors of the two file forms, exposed for tests.
// The private file: one "export NAME='value'" line per variable.
std::string shellEnvSet(std::string_view content, std::string_view name, std::string_view value);
std::string shellEnvUnset(std::string_view content, std::string_view name);
// A start-up file with the line appended; nullopt when a line of the file is already exactly it.
// `addedLineFeed` tells whether a line feed had to be put before it.
std::optional<std::string> shellAddHookLine(std::string_view content, std::string_view line, bool& addedLineFeed);
// The file without every line that is exactly `line` (and the line feed put before it when it is
// still the last line); the content unchanged when the line is not there.
std::string shellRemoveHookLine(std::string_view content, std::string_view line, bool addedLineFeed);

class ShellHook {
public:
    using WriteFn = std::function<base::Status(const std::filesystem::path&, std::string_view)>;

    ShellHook(std::filesystem::path home, std::filesystem::path dataDir, std::filesystem::path zdotdir)
        : Home(std::move(home)), DataDir(std::move(dataDir)), ZDotDir(std::move(zdotdir)) {}

    std::filesystem::path Home;
    std::filesystem::path DataDir;
    std::filesystem::path ZDotDir;  // ZDOTDIR as found; empty: the home
    // Writes of start-up files, backups, the record and the private file; empty: writeFileAtomic.
    WriteFn WriteFile;

    // Sets the variable in the private file and makes sure every start-up file reads it. On
    // failure everything this call changed is put back.
    base::Status Set(std::string_view name, std::string_view value);
    // Removes the variable; when the private file holds no other, every start-up file is given
    // back as it was and the private file and the record are deleted.
    base::Status Unset(std::string_view name);
    // Whether Set(name, value) would change nothing: the private file holds exactly that value
    // and every start-up file has its line. Reads only.
    base::Result<bool> Holds(std::string_view name, std::string_view value) const;

    std::filesystem::path EnvFile() const;
    std::filesystem::path RecordFile() const;
    // The entries of the record (empty when there is none); for tests and diagnosis.
    base::Result<std::vector<ShellHookEntry>> Entries() const;

private:
    base::Result<std::vector<ShellHookEntry>> loadLocked() const;
    base::Status saveLocked(const std::vector<ShellHookEntry>& entries);
    base::Status removeHooksLocked();
    base::Status write(const std::filesystem::path& path, std::string_view bytes);

    mutable std::mutex mu_;
};

}  // namespace corvalet::toolcfg
