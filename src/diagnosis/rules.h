#pragma once
// The rules of the diagnosis: pure functions from a Snapshot to a Report. They read no file and
// no environment, so that every situation is a row of a table in the tests.

#include <string>
#include <string_view>

#include "diagnosis/facts.h"
#include "diagnosis/report.h"

namespace corvalet::diagnosis {

// The whole report: Claude Code, Codex, then the line and the account.
Report diagnose(const Snapshot& s);

Section diagnoseClaude(const Snapshot& s);
Section diagnoseCodex(const Snapshot& s);
Section diagnoseLine(const Snapshot& s);

// A secret as the report may show it: the prefix before its first "-" (when short) and the
// last four characters, e.g. "cv-…9f3a"; short values are hidden entirely.
std::string maskSecret(std::string_view value);

// Whether the bytes are UTF-8 text (a byte-order mark allowed).
bool isUtf8(std::string_view bytes);

}  // namespace corvalet::diagnosis
