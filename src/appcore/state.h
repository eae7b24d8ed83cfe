#pragma once
// The client's own local decisions, kept in state.json in the data folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvalet::appcore {

// One custom configuration: a whole tool file written by the user.
struct CustomProfile {
    std::string ID;    // "custom:" + 16 lower-case hexadecimal digits
    std::string App;   // the tool it belongs to
    std::string Name;  // trimmed, 1 to 40 characters
    std::string BaseURL;
    // Exactly one member: the tool's display path -> full file text.
    std::map<std::string, std::string> Files;

    bool operator==(const CustomProfile&) const = default;
};

struct State {
    std::int64_t Version = 0;
    // Tool identifier -> profile identifier ("key:<id>", "custom:<hex>", "official").
    std::map<std::string, std::string> Current;
    // Empty (null in the file) until the first custom configuration is added.
    std::optional<std::vector<CustomProfile>> Custom;
    std::string PinnedEndpoint;
    std::string ActiveEndpoint;
    std::string PrevEndpoint;
    std::map<std::string, std::string> WorkingDirs;
    bool SkipLaunchHint = false;
    // Ascending, at most 500.
    std::vector<std::int64_t> ReadAnnouncements;

    bool operator==(const State&) const = default;
};

// The file's bytes for a state: members in a fixed order, two-space indentation, one final line feed.
std::string encodeState(const State& s);
// Decodes a file's bytes; the error's text is the decoder's description of what is wrong.
base::Result<State> decodeState(std::string_view bytes);

// Owns state.json: loads it once, then keeps the truth in memory and rewrites the whole file on
// every change (copy, change, write, swap), so that a failed write changes nothing.
class Store {
public:
    explicit Store(std::filesystem::path path) : path(std::move(path)) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path& Path() const { return path; }

    // Runs the reader with the live state under the store lock. The reader copies out what it
    // needs and keeps no reference. It must not call view or update (the lock is not re-entrant).
    void view(const std::function<void(const State&)>& reader);

    // Runs the changer on a private copy and makes the copy live only once it is on disk. An error
    // of the changer abandons the change and is returned unchanged.
    base::Status update(const std::function<base::Status(State&)>& changer);

private:
    friend base::Result<std::shared_ptr<Store>> OpenStore(const std::filesystem::path& path);

    std::filesystem::path path;
    std::mutex mu;
    State s;
};

// Loads the file once. A missing file gives an empty state and creates nothing.
base::Result<std::shared_ptr<Store>> OpenStore(const std::filesystem::path& path);

// Replaces the file: a ".corvalet-tmp-" file in the same folder (made 0700 when missing), 0600,
// renamed over the target. Not flushed to the disk: losing the last choice in a crash is harmless.
base::Status writeAtomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corvalet::appcore
