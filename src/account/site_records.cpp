/*
 * Turns parsed JSON from the site into typed records and turns announcements and account feeds
 * back into JSON. Each object decoder wraps its JSON in a Reader, names the members it wants and
 * returns the Reader's verdict, which stays false after the first mismatch. Nested objects and
 * list elements get a Reader of their own, and their failure spreads outwards, so one bad element
 * fails the whole record. Fields are written straight into the target as they are read, so after a
 * false result the target may be half filled and must be dropped.
 */
#include "account/site_records.h"

namespace corvalet::account {
namespace {

using nlohmann::json;

// Reads members the way the site's records are meant: absent or null leaves the default, a wrong
// type marks the whole record as unreadable.
class Reader {
public:
    // A null document counts as readable: member() then finds nothing, so the target keeps its
    // values and the decoder returns true. An array, string or number fails at once.
    explicit Reader(const json& j) : j_(j), ok_(j.is_object() || j.is_null()) {}
    bool ok() const { return ok_; }

    // Null means "nothing to read", whether the member is absent, is null or an earlier check has
    // failed. The pointer leads into the JSON itself and is good only as long as that lives.
    const json* member(const char* key) {
        if (!ok_ || !j_.is_object()) return nullptr;
        auto it = j_.find(key);
        if (it == j_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    void text(const char* key, std::string& out) {
        // The assignment sits behind && so that it runs only when the type check passed; get on a
        // wrong type would throw. The comma expression only gives && a bool to work on.
        if (auto* m = member(key)) check(m->is_string()) && (out = m->get<std::string>(), true);
    }
    void text(const char* key, std::optional<std::string>& out) {
        if (auto* m = member(key)) check(m->is_string()) && (out = m->get<std::string>(), true);
    }
    void integer(const char* key, std::int64_t& out) {
        if (auto* m = member(key)) check(readInt(*m, out));
    }
    void integer(const char* key, std::optional<std::int64_t>& out) {
        // Read into a local first, so that the optional stays empty when the number is refused.
        std::int64_t v = 0;
        if (auto* m = member(key); m && check(readInt(*m, v))) out = v;
    }
    void number(const char* key, double& out) {
        // Whole numbers pass too: a balance sent as 5 is read as 5.0.
        if (auto* m = member(key)) check(m->is_number()) && (out = m->get<double>(), true);
    }
    void number(const char* key, std::optional<double>& out) {
        if (auto* m = member(key)) check(m->is_number()) && (out = m->get<double>(), true);
    }
    void flag(const char* key, bool& out) {
        if (auto* m = member(key)) check(m->is_boolean()) && (out = m->get<bool>(), true);
    }
    template <typename T, typename Fn>
    void object(const char* key, T& out, Fn decode) {
        // The object test comes first because a nested Reader would accept null or refuse other
        // types only by itself; decode writes directly into out.
        if (auto* m = member(key)) check(m->is_object() && decode(*m, out));
    }
    template <typename T, typename Fn>
    void list(const char* key, std::vector<T>& out, Fn decode) {
        auto* m = member(key);
        if (!m) return;
        if (!check(m->is_array())) return;
        // Collected aside, so that a bad element leaves out untouched. A null element is kept as a
        // default item: [null, {"id": 7}] gives two items, the first one empty.
        std::vector<T> items;
        for (const auto& e : *m) {
            T item{};
            if (!e.is_null() && !check(e.is_object() && decode(e, item))) return;
            items.push_back(std::move(item));
        }
        out = std::move(items);
    }
    // Failure sticks: the result is the state of the whole record so far, not just of this test,
    // and a later good member cannot turn it back to true.
    bool check(bool good) {
        ok_ = ok_ && good;
        return ok_;
    }

private:
    static bool readInt(const json& v, std::int64_t& out) {
        // The parser stores non-negative integers as unsigned, so the upper bound is tested before
        // the cast: 9223372036854775807 passes, while 9223372036854775808 would turn negative and
        // is refused.
        if (v.is_number_unsigned()) {
            if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
            out = static_cast<std::int64_t>(v.get<std::uint64_t>());
            return true;
        }
        // Negative integers get past this; a fraction does not, nor does 3.0, which is parsed as
        // floating point.
        if (!v.is_number_integer()) return false;
        out = v.get<std::int64_t>();
        return true;
    }
    // A reference, not a copy: the JSON must outlive the Reader.
    const json& j_;
    bool ok_;
};

bool decodeUser(const json& j, User& u) {
    Reader r(j);
    r.integer("id", u.ID);
    r.text("email", u.Email);
    r.text("name", u.Name);
    return r.ok();
}

bool decodeKeyInfo(const json& j, KeyInfo& k) {
    Reader r(j);
    r.text("id", k.ID);
    r.text("name", k.Name);
    r.text("preview", k.Preview);
    r.flag("active", k.Active);
    r.text("created_at", k.CreatedAt);
    r.number("used", k.Used);
    // Optional, unlike "used": no value stays distinct from a remainder of 0.
    r.number("remain", k.Remain);
    return r.ok();
}

bool decodeCostCount(const json& j, CostCount& c) {
    Reader r(j);
    r.number("cost", c.Cost);
    r.integer("count", c.Count);
    return r.ok();
}

bool decodeAnnouncement(const json& j, Announcement& a) {
    Reader r(j);
    r.integer("id", a.ID);
    r.text("title", a.Title);
    r.text("content", a.Content);
    r.text("priority", a.Priority);
    r.text("starts_at", a.StartsAt);
    r.text("ends_at", a.EndsAt);
    r.text("created_at", a.CreatedAt);
    r.flag("is_read", a.IsRead);
    return r.ok();
}

// The time check must follow the read of "created_at", as it tests the stored text. A present but
// empty text fails it, and with it the whole feed.
bool decodeAccountItem(const json& j, AccountItem& item) {
    Reader r(j);
    r.text("id", item.ID);
    r.text("kind", item.Kind);
    r.text("title", item.Title);
    r.text("body", item.Body);
    r.text("created_at", item.CreatedAt);
    r.flag("is_read", item.IsRead);
    r.flag("is_new", item.IsNew);
    // The creation time is a time value: present means a valid RFC 3339 text.
    if (r.member("created_at")) r.check(isRFC3339(item.CreatedAt));
    return r.ok();
}

}  // namespace

bool isRFC3339(std::string_view text) {
    // The longest sane form, nanoseconds and an offset, has 35 characters. The text comes from the
    // network, so it is bounded first and then read in one pass: a backtracking matcher recurses
    // per character and a long fraction would exhaust the stack.
    if (text.size() > kMaxTimeTextBytes) return false;
    std::size_t i = 0;
    // Takes exactly n digits. On failure i may already have moved, so the caller has to give up
    // rather than try another form.
    auto digits = [&](std::size_t n) {
        for (std::size_t k = 0; k < n; ++k, ++i) {
            if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
        }
        return true;
    };
    // Takes one character out of choices. On a mismatch i stays put, which lets the optional parts
    // below be probed with it.
    auto literal = [&](std::string_view choices) {
        if (i >= text.size() || choices.find(text[i]) == std::string_view::npos) return false;
        ++i;
        return true;
    };
    // The && chain runs left to right and each step moves i: "2025-03-14T09:30:15" leaves it at
    // 19, where the fraction or the zone starts.
    if (!(digits(4) && literal("-") && digits(2) && literal("-") && digits(2) && literal("Tt") && digits(2) &&
          literal(":") && digits(2) && literal(":") && digits(2))) {
        return false;
    }
    // A point needs at least one digit after it, so "15.Z" is refused and "15.5Z" is accepted.
    if (literal(".")) {
        if (!digits(1)) return false;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    }
    // The zone is required and must end the text, so anything after "Z" or "+08:00" makes the
    // answer false.
    if (literal("Zz")) return i == text.size();
    return literal("+-") && digits(2) && literal(":") && digits(2) && i == text.size();
}

// True says only that the types fit; a missing token leaves its field as it was, so the caller has
// to look for an empty one.
bool decodeRecord(const json& j, TokenPair& out) {
    Reader r(j);
    r.text("access_token", out.AccessToken);
    r.integer("expires_in", out.ExpiresIn);
    r.text("refresh_token", out.RefreshToken);
    r.object("user", out.user, decodeUser);
    return r.ok();
}

bool decodeRecord(const json& j, Me& out) {
    Reader r(j);
    r.integer("id", out.ID);
    r.text("email", out.Email);
    r.text("name", out.Name);
    r.text("created_at", out.CreatedAt);
    r.number("balance", out.Balance);
    r.number("used", out.Used);
    r.integer("requests", out.Requests);
    return r.ok();
}

bool decodeRecord(const json& j, KeyList& out) {
    Reader r(j);
    r.list("keys", out.Keys, decodeKeyInfo);
    return r.ok();
}

bool decodeRecord(const json& j, RevealedKey& out) {
    Reader r(j);
    r.text("key", out.Key);
    return r.ok();
}

bool decodeRecord(const json& j, Overview& out) {
    Reader r(j);
    r.object("today", out.Today, decodeCostCount);
    r.object("week", out.Week, decodeCostCount);
    r.object("month", out.Month, decodeCostCount);
    r.object("total", out.Total, [](const json& t, TotalUsage& u) {
        Reader tr(t);
        tr.number("cost", u.Cost);
        tr.integer("count", u.Count);
        tr.integer("tokens", u.Tokens);
        return tr.ok();
    });
    r.object("keys", out.Keys, [](const json& k, KeyCounts& c) {
        Reader kr(k);
        kr.integer("active", c.Active);
        kr.integer("total", c.Total);
        return kr.ok();
    });
    r.number("balance", out.Balance);
    return r.ok();
}

bool decodeRecord(const json& j, ToolInstallTicket& out) {
    Reader r(j);
    r.text("proxy_url", out.ProxyURL);
    r.text("username", out.Username);
    r.text("password", out.Password);
    r.text("expires_at", out.ExpiresAt);
    r.integer("expires_in", out.ExpiresIn);
    return r.ok();
}

// The member names are data here, so the object is walked directly instead of through a Reader.
// {"a": "1.2", "b": null} gives two entries, "b" with no version; any other value type fails the
// record.
bool decodeRecord(const json& j, ToolVersions& out) {
    if (j.is_null()) return true;
    if (!j.is_object()) return false;
    ToolVersions versions;
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (it->is_null())
            versions[it.key()] = std::nullopt;
        else if (it->is_string())
            versions[it.key()] = it->get<std::string>();
        else
            return false;
    }
    // Replaces the old map only after every entry was read, so a failure leaves it unchanged.
    out = std::move(versions);
    return true;
}

bool decodeRecord(const json& j, ListResponse& out) {
    Reader r(j);
    r.text("error", out.Error);
    r.list("announcements", out.Announcements, decodeAnnouncement);
    r.integer("unread_count", out.UnreadCount);
    r.integer("unread_important_count", out.UnreadImportantCount);
    return r.ok();
}

bool decodeRecord(const json& j, AccountFeed& out) {
    Reader r(j);
    r.integer("version", out.Version);
    // Tells an empty list from a missing one: "items": [] sets this to true, absent or null sets
    // it to false, and Items is empty in both cases.
    out.HasItems = r.member("items") != nullptr;
    r.list("items", out.Items, decodeAccountItem);
    r.integer("unread_count", out.UnreadCount);
    r.text("error", out.Error);
    r.text("source", out.Source);
    return r.ok();
}

// The JSON library finds these overloads through the argument's namespace, so they must stay in
// the same one as the records.
void to_json(json& j, const Announcement& a) {
    j = json{{"id", a.ID},
             {"title", a.Title},
             {"content", a.Content},
             {"priority", a.Priority},
             {"starts_at", a.StartsAt ? json(*a.StartsAt) : json(nullptr)},
             {"ends_at", a.EndsAt ? json(*a.EndsAt) : json(nullptr)},
             {"created_at", a.CreatedAt},
             {"is_read", a.IsRead}};
}

void to_json(json& j, const ListResponse& r) {
    j = json::object();
    if (!r.Error.empty()) j["error"] = r.Error;
    j["announcements"] = r.Announcements;  // an empty list, never null
    j["unread_count"] = r.UnreadCount;
    j["unread_important_count"] = r.UnreadImportantCount;
}

void to_json(json& j, const AccountItem& item) {
    j = json{{"id", item.ID},
             {"kind", item.Kind},
             {"title", item.Title},
             {"body", item.Body},
             {"created_at", item.CreatedAt},
             {"is_read", item.IsRead}};
    // Written only when true; a reader has to take absence as false.
    if (item.IsNew) j["is_new"] = true;
}

// An empty Items still becomes [], and HasItems is not passed on, so the output does not show
// whether the site sent a list.
void to_json(json& j, const AccountFeed& feed) {
    j = json{{"version", feed.Version}, {"items", feed.Items}, {"unread_count", feed.UnreadCount}};
    if (!feed.Error.empty()) j["error"] = feed.Error;
    if (!feed.Source.empty()) j["source"] = feed.Source;
}

}  // namespace corvalet::account
