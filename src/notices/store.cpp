/*
 * Keeps local alerts and the account feed copy together in one State. Open loads and checks the
 * file once; from then on readers get copies of the memory state, and a changing method edits a
 * copy of state_ that it hands to commitLocked. A call that would change nothing returns before
 * any write. Observe has one exception, where a repeated balance moves the time in memory without
 * touching the file.
 */
#include "notices/store.h"

#include <algorithm>
#include <set>

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "notices/account_sync.h"
#include "notices/balance.h"

namespace corvalet::notices {
namespace fs = std::filesystem;

// The hash gives a name of fixed length in hex digits, so slashes or other odd characters in the
// identity cannot shape the path. The bytes are hashed as given: a change of case means another
// file.
fs::path storePath(const fs::path& dataDir, std::string_view identity) {
    return dataDir / "notifications" / (base::sha256Hex(identity) + ".json");
}

base::Result<std::unique_ptr<Store>> Store::Open(const fs::path& path) {
    State state = newState();
    // The size is checked before reading, so an oversized file is never read whole.
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // A missing file sets ec and passes here; the read below then decides what it means.
    if (!ec && size > kMaxFileBytes) return base::fail(kFileTooLarge);
    auto bytes = CV_TRY(base::readFileIfExists(path));
    if (bytes) {
        // The file may have grown since its size was asked, or the size query may have failed, so
        // the bytes really read are measured again.
        if (bytes->size() > kMaxFileBytes) return base::fail(kFileTooLarge);
        state = CV_TRY(decodeState(*bytes));
        // decodeState leaves absent members at zero, so a file without a version or a next id is
        // refused here.
        if (state.Version != 1 || state.NextID <= 0 || state.Items.size() > kMaxLocalItems ||
            state.AccountItems.size() > kMaxAccountItems || state.Level < 0 || state.Level > 3) {
            return base::fail(kFileUnsupported);
        }
        // A file from the older level rules: start the levels afresh (saved with the next change).
        if (state.BalancePolicy < kBalancePolicy) {
            // The balance and its time stay. With the level at 0, the next accepted reading that
            // is low enough raises its alert again.
            state.Level = 0;
            state.BalancePolicy = kBalancePolicy;
        }
    }
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<Store>(new Store(path, std::move(state)));
}

// The caller must hold mu and keep it: the lock is not recursive, and state_ is replaced here.
base::Status Store::commitLocked(State next) {
    std::string bytes = encodeState(next);
    // The same limit as in Open, so a file too large to be opened again is not written.
    if (bytes.size() > kMaxFileBytes) return base::fail(kFileTooLarge);
    if (writeFile) {
        CV_TRY_STATUS(writeFile(path_, bytes));
    } else {
        base::AtomicWriteOptions options;
        options.tempPrefix = ".notifications-";
        options.sync = true;
        CV_TRY_STATUS(base::writeFileAtomic(path_, bytes, options));
    }
    state_ = std::move(next);
    return {};
}

Feed Store::GetFeed() {
    std::lock_guard lock(mu);
    Feed f;
    f.Items = state_.Items;
    f.UnreadCount = std::ranges::count_if(f.Items, [](const Item& i) { return !i.IsRead; });
    return f;
}

base::Result<std::optional<Item>> Store::Observe(Time at, double balanceYuan) {
    std::lock_guard lock(mu);
    auto fen = toFen(balanceYuan);
    if (!fen || at == kZeroTime) return std::optional<Item>{};
    // A late answer must not replace a newer one. At the same time, a different balance is still
    // accepted.
    if (at < state_.ObservedAt || (at == state_.ObservedAt && state_.BalanceCents == fen)) return std::optional<Item>{};

    int stored = static_cast<int>(state_.Level);
    int level = levelOf(*fen);
    State next = state_;
    std::optional<Item> made;
    // The first balance ever seen can alert whatever the stored level; later ones must be worse.
    // Stored 1 and now 2 gives an alert, stored 2 and now 2 gives none.
    if (level > 0 && (!state_.BalanceCents || stored < level)) {
        LevelText text = levelText(level);
        // The id is taken from the copy, so a failed write does not use it up.
        made = Item{next.NextID++, text.kind, text.title, balanceBody(*fen), at, false};
        next.Items.insert(next.Items.begin(), *made);
    }
    int kept = keptLevel(stored, *fen);
    next.BalanceCents = fen;
    next.ObservedAt = at;
    next.Level = kept;
    // New items go in at the front, so the cut drops the oldest: with 200 kept, the 201st goes.
    if (next.Items.size() > kMaxLocalItems) next.Items.resize(kMaxLocalItems);

    // The same balance again: only the time moves on, and only in memory.
    if (state_.BalanceCents == fen && kept == stored && !made) {
        // The next commit saves this time as well, since it starts from a copy of state_.
        state_.ObservedAt = at;
        return std::optional<Item>{};
    }
    CV_TRY_STATUS(commitLocked(std::move(next)));
    return made;
}

base::Status Store::MarkRead(const std::vector<std::int64_t>& ids) {
    std::lock_guard lock(mu);
    std::set<std::int64_t> wanted;
    for (auto id : ids)
        if (id > 0) wanted.insert(id);
    State next = state_;
    bool changed = false;
    for (auto& item : next.Items) {
        if (!item.IsRead && wanted.contains(item.ID)) {
            item.IsRead = true;
            changed = true;
        }
    }
    if (!changed) return {};
    return commitLocked(std::move(next));
}

StoredAccountFeed Store::AccountFeed() {
    std::lock_guard lock(mu);
    StoredAccountFeed out;
    out.feed.Version = 1;
    out.feed.Source = "account";
    out.feed.Items = state_.AccountItems;
    out.feed.UnreadCount = std::ranges::count_if(out.feed.Items, [](const auto& i) { return !i.IsRead; });
    out.initialized = state_.AccountInitialized;
    return out;
}

base::Result<bool> Store::SyncAccount(Time now, const account::AccountFeed& feed) {
    // Needs only the argument, so a bad feed is turned away before the lock is taken.
    CV_TRY_STATUS(checkSiteFeed(feed));
    std::lock_guard lock(mu);
    AccountSide merged =
        mergeSiteFeed({state_.AccountItems, state_.AccountInitialized, state_.AccountWatermark}, feed, now);
    State next = state_;
    next.AccountItems = std::move(merged.items);
    next.AccountInitialized = merged.initialized;
    next.AccountWatermark = std::move(merged.watermark);
    // Compares the text that would be written, so a merge that leaves the file's content as it was
    // costs no disk write.
    if (encodeState(next) == encodeState(state_)) return false;
    CV_TRY_STATUS(commitLocked(std::move(next)));
    return true;
}

base::Status Store::AccountAlertsShown(const std::vector<std::string>& ids) {
    std::lock_guard lock(mu);
    std::set<std::string_view> shown(ids.begin(), ids.end());
    State next = state_;
    bool changed = false;
    for (auto& item : next.AccountItems) {
        // Only the pop-up mark is cleared; IsRead stays as it was.
        if (item.IsNew && shown.contains(item.ID)) {
            item.IsNew = false;
            changed = true;
        }
    }
    if (!changed) return {};
    return commitLocked(std::move(next));
}

}  // namespace corvalet::notices
