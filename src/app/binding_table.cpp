/*
 * Answers the page's calls by method name. callFromText parses a request's text, call finds the
 * handler and turns its exceptions into a rejection, and toJson shapes the outcome for the reply.
 * The handler map is the only state; it has no lock, so registration must not overlap with calls.
 */
#include "app/binding_table.h"

#include <stdexcept>

#include "base/log.h"

namespace corvalet::app {

nlohmann::json CallOutcome::toJson() const {
    switch (kind) {
        case Kind::Resolved: {
            nlohmann::json out = nlohmann::json::object();
            // Without a result the answer is {}, which differs from a result of null.
            if (result) out["result"] = *result;
            return out;
        }
        case Kind::UnknownMethod:
            return {{"error", "unknown method"}};
        default:
            return {{"error", error}};
    }
}

CallOutcome BindingTable::call(std::string_view name, const nlohmann::json& args) const {
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return {CallOutcome::Kind::UnknownMethod, std::nullopt, "unknown method"};
    try {
        return it->second(args);
    } catch (const std::exception& e) {
        base::logf("bound method %s threw: %s", {std::string(name), e.what()});
        return {CallOutcome::Kind::Rejected, std::nullopt, e.what()};
    }
}

std::string BindingTable::callFromText(const std::string& request) const {
    // With exceptions off, broken text parses to a discarded value, which fails is_object like any
    // non-object.
    auto parsed = nlohmann::json::parse(request, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("method") || !parsed["method"].is_string())
        return nlohmann::json{{"error", "malformed call"}}.dump();
    nlohmann::json args = parsed.value("args", nlohmann::json::array());
    // The replace handler turns invalid UTF-8 into U+FFFD; the strict default would throw here,
    // outside call's try block.
    return call(parsed["method"].get<std::string>(), args)
        .toJson()
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void BindingTable::refuse(const std::string& name, const char* why) {
    throw std::logic_error("bound method " + name + " " + why);
}

std::vector<std::string> BindingTable::names() const {
    std::vector<std::string> out;
    for (auto& [name, h] : handlers_) out.push_back(name);
    return out;
}

}  // namespace corvalet::app
