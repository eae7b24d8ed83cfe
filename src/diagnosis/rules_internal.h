#pragma once
// Pieces shared by the rule files of the diagnosis.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnosis/facts.h"
#include "diagnosis/report.h"

namespace corvalet::diagnosis::detail {

std::string toolName(std::string_view tool);

// The finding for a file that could not be used as text: unreadable, too large, a folder, a
// broken link, not UTF-8. Null when the file is missing or fine.
std::optional<Finding> fileTrouble(const FileFact& f, std::string_view idPrefix, const char* level);

// A fact line for a file: missing, its size, a link and where it points.
Fact fileFact(std::string_view label, const FileFact& f);

// Takeover: whether the file still holds what the client wrote, the backup, what a restore does.
void checkTakeover(const Snapshot& s, const ToolFacts& t, Section& out);

// The programs on the PATH, which one a new terminal runs and which one the client starts.
void checkPrograms(const Snapshot& s, const ToolFacts& t, Section& out);

// What every tool's section ends with: a fact line for each of the tool's own files (label and
// file, in this order) and for each project file found, then the takeover and the programs.
void finishToolSection(const Snapshot& s, const ToolFacts& t,
                       std::initializer_list<std::pair<std::string_view, const FileFact*>> files, Section& out);

// The advice for removing an environment variable where it was found.
void envRemoval(const EnvFact& e, Finding& f);

// "a.b.c" dotted version compare: negative, zero, positive; nullopt when either is no version.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

// The first dotted version number in a text ("codex-cli 0.140.2" -> "0.140.2"), or empty.
std::string versionIn(std::string_view text);

}  // namespace corvalet::diagnosis::detail
