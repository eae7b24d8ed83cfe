/*
 * Converts the notice state to JSON text and back. encodeState leaves out several members while
 * they hold their empty value, and decodeState accepts their absence by keeping the defaults of
 * State. Decoding runs through a Reader whose ok flag collects errors, so the members are read in
 * sequence and the outcome is checked once at the end.
 */
#include "notices/state.h"

#include <nlohmann/json.hpp>

namespace corvalet::notices {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json accountItemJson(const account::AccountItem& a) {
    ordered_json j{
        {"id", a.ID},         {"kind", a.Kind}, {"title", a.Title}, {"body", a.Body}, {"created_at", a.CreatedAt},
        {"is_read", a.IsRead}};
    if (a.IsNew) j["is_new"] = true;
    return j;
}

ordered_json itemJson(const Item& i) {
    return ordered_json{{"id", i.ID},
                        {"kind", i.Kind},
                        {"title", i.Title},
                        {"body", i.Body},
                        {"created_at", formatTime(i.CreatedAt)},
                        {"is_read", i.IsRead}};
}

// Reads members strictly: absent or null leaves the default, any other type is a broken file.
struct Reader {
    const json& j;
    // Once false it stays false, since it is only combined with &=; later reads then store
    // nothing.
    bool ok = true;

    const json* member(const char* key) {
        auto it = j.find(key);
        return it == j.end() || it->is_null() ? nullptr : &*it;
    }
    void text(const char* key, std::string& out) {
        // The && chain stores the value only while ok holds, so get is not called on a wrong type,
        // where it would throw. The trailing "true" merely makes the assignment usable as an
        // operand.
        if (auto* m = member(key)) (ok &= m->is_string()) && (out = m->get<std::string>(), true);
    }
    void flag(const char* key, bool& out) {
        if (auto* m = member(key)) (ok &= m->is_boolean()) && (out = m->get<bool>(), true);
    }
    void integer(const char* key, std::int64_t& out) {
        // Numbers above INT64_MAX are held as unsigned and would turn negative in the conversion,
        // so they are refused.
        if (auto* m = member(key))
            (ok &= m->is_number_integer() && !(m->is_number_unsigned() && m->get<std::uint64_t>() > INT64_MAX)) &&
                (out = m->get<std::int64_t>(), true);
    }
    void time(const char* key, Time& out) {
        std::string t;
        text(key, t);
        // An empty text counts as absent and leaves out unchanged; other text that does not parse
        // breaks the file.
        if (!ok || t.empty()) return;
        auto parsed = parseTime(t);
        ok &= parsed.has_value();
        if (parsed) out = *parsed;
    }
    template <typename T, typename Fn>
    void list(const char* key, std::vector<T>& out, Fn decode) {
        auto* m = member(key);
        if (!m) return;
        if (!(ok &= m->is_array())) return;
        for (const auto& e : *m) {
            if (!(ok &= e.is_object())) return;
            T item{};
            // Each element gets its own Reader, whose result must be carried over to the outer ok
            // below. A list that breaks midway keeps the elements decoded so far, which is
            // harmless only because decodeState discards the whole state when ok is false.
            Reader r{e};
            decode(r, item);
            if (!(ok &= r.ok)) return;
            out.push_back(std::move(item));
        }
    }
};

}  // namespace

State newState() {
    State s;
    s.BalancePolicy = kBalancePolicy;
    s.Version = 1;
    s.NextID = 1;
    return s;
}

// ordered_json keeps the members in the order they are added here, so the order of these
// statements is the order in the file.
std::string encodeState(const State& s) {
    ordered_json j = ordered_json::object();
    if (s.BalancePolicy != 0) j["balance_policy"] = s.BalancePolicy;
    if (!s.AccountItems.empty()) {
        ordered_json items = ordered_json::array();
        for (const auto& a : s.AccountItems) items.push_back(accountItemJson(a));
        j["account_items"] = std::move(items);
    }
    if (s.AccountInitialized) j["account_initialized"] = true;
    if (!s.AccountWatermark.empty()) j["account_watermark"] = s.AccountWatermark;
    j["version"] = s.Version;
    j["next_id"] = s.NextID;
    // Tests whether a balance is present, not its value: a known balance of 0 is written, an
    // unknown one is left out.
    if (s.BalanceCents) j["balance_cents"] = *s.BalanceCents;
    j["observed_at"] = formatTime(s.ObservedAt);
    j["level"] = s.Level;
    ordered_json items = ordered_json::array();
    for (const auto& i : s.Items) items.push_back(itemJson(i));
    j["items"] = std::move(items);
    // Texts come from the site; a stray invalid byte must not make the whole file unwritable.
    return j.dump(2, ' ', false, json::error_handler_t::replace);
}

base::Result<State> decodeState(std::string_view bytes) {
    // With exceptions turned off, a syntax error yields a discarded value, which the next line
    // turns into an ordinary failure.
    json j = json::parse(bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return base::fail(kFileCorrupt);
    // Starts from the plain defaults rather than newState, so a file without "balance_policy" does
    // not pass for one written under the current policy unless the default equals it.
    State s;
    Reader r{j};
    r.integer("balance_policy", s.BalancePolicy);
    r.list("account_items", s.AccountItems, [](Reader& m, account::AccountItem& a) {
        m.text("id", a.ID);
        m.text("kind", a.Kind);
        m.text("title", a.Title);
        m.text("body", a.Body);
        m.text("created_at", a.CreatedAt);
        m.flag("is_read", a.IsRead);
        m.flag("is_new", a.IsNew);
    });
    r.flag("account_initialized", s.AccountInitialized);
    r.text("account_watermark", s.AccountWatermark);
    r.integer("version", s.Version);
    r.integer("next_id", s.NextID);
    // Goes through a local variable so that an absent or null member leaves the optional empty
    // instead of setting it to 0.
    if (auto* m = r.member("balance_cents")) {
        std::int64_t cents = 0;
        r.integer("balance_cents", cents);
        if (r.ok && m) s.BalanceCents = cents;
    }
    r.time("observed_at", s.ObservedAt);
    r.integer("level", s.Level);
    r.list("items", s.Items, [](Reader& m, Item& i) {
        m.integer("id", i.ID);
        m.text("kind", i.Kind);
        m.text("title", i.Title);
        m.text("body", i.Body);
        m.time("created_at", i.CreatedAt);
        m.flag("is_read", i.IsRead);
    });
    if (!r.ok) return base::fail(kFileCorrupt);
    return s;
}

}  // namespace corvalet::notices
