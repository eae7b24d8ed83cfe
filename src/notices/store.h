#pragma once
// The notification bell's data of one account in one file: the balance alerts the client raises
// itself and a copy of the site's account feed with the client's "new" marks.
//
// Every change is copy, change, write, swap: the whole new state is written to the file (flushed
// to the disk) before it becomes the state in memory, so a failed write leaves both as they were.
// One lock, held for the whole of each operation including the write.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/site_records.h"
#include "base/error.h"
#include "notices/state.h"

namespace corvalet::notices {

// The local notices as the store hands them back.
struct Feed {
    std::vector<Item> Items;
    std::int64_t UnreadCount = 0;
    std::string Error;
};

struct StoredAccountFeed {
    account::AccountFeed feed;  // version 1, source "account"
    bool initialized = false;   // the site's feed was synchronised at least once
};

class Store {
public:
    // Opens the store of a file; a missing file gives a new store. A file that is too large,
    // broken or of another format is refused and never overwritten.
    static base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path);

    Feed GetFeed();
    // Raises a local alert when the balance (yuan) falls into a worse level; returns it, if any.
    base::Result<std::optional<Item>> Observe(Time at, double balanceYuan);
    base::Status MarkRead(const std::vector<std::int64_t>& ids);
    StoredAccountFeed AccountFeed();
    // Takes over the site's feed; true when anything changed.
    base::Result<bool> SyncAccount(Time now, const account::AccountFeed& feed);
    // The page has shown the pop-up of these account items: they stop being new.
    base::Status AccountAlertsShown(const std::vector<std::string>& ids);

    // Replaces the file with the bytes; empty means an atomic write flushed to the disk.
    std::function<base::Status(const std::filesystem::path&, std::string_view)> writeFile;

    const std::filesystem::path& path() const { return path_; }

private:
    Store(std::filesystem::path path, State state) : path_(std::move(path)), state_(std::move(state)) {}
    base::Status commitLocked(State next);

    std::filesystem::path path_;
    std::mutex mu;
    State state_;
};

// The file of an account identity in the data folder: notifications/<sha256 hex>.json.
std::filesystem::path storePath(const std::filesystem::path& dataDir, std::string_view identity);

}  // namespace corvalet::notices
