/*
 * Answers simple questions about a report or snapshot by linear search, and turns the report into
 * JSON. The to_json overloads are found by nlohmann::json through their argument types, so writing
 * a Report calls the one for Section, which calls those for Finding and Fact.
 */
#include "diagnosis/report.h"

#include "diagnosis/facts.h"

namespace corvalet::diagnosis {

bool Report::needsAttention() const {
    for (const auto& s : sections) {
        for (const auto& f : s.findings) {
            if (f.level != kInfo) return true;
        }
    }
    return false;
}

// The pointer leads into this report's own vectors and is valid only while they are unchanged.
const Finding* Report::find(std::string_view id) const {
    for (const auto& s : sections) {
        for (const auto& f : s.findings) {
            if (f.id == id) return &f;
        }
    }
    return nullptr;
}

const EnvFact* findEnv(const Snapshot& s, std::string_view name) {
    for (const auto& e : s.env) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

void to_json(nlohmann::json& j, const Finding& f) {
    j = nlohmann::json{{"id", f.id},   {"level", f.level},     {"title", f.title},  {"detail", f.detail},
                       {"fix", f.fix}, {"command", f.command}, {"action", f.action}};
}

void to_json(nlohmann::json& j, const Fact& f) { j = nlohmann::json{{"label", f.label}, {"value", f.value}}; }

void to_json(nlohmann::json& j, const Section& s) {
    j = nlohmann::json{{"id", s.id}, {"title", s.title}, {"findings", s.findings}, {"facts", s.facts}};
}

void to_json(nlohmann::json& j, const Report& r) {
    // needs_attention is worked out afresh on each conversion, so it cannot disagree with the
    // findings.
    j = nlohmann::json{{"sections", r.sections}, {"needs_attention", r.needsAttention()}};
}

}  // namespace corvalet::diagnosis
