#pragma once
// The release notes as the update prompt shows them: a short bullet list for the task dialog and
// a few lines for the plain question that stands in for it.

#include <string>
#include <vector>

#include "base/error.h"

namespace corvalet::selfupdate {

// The notes' items: split at line breaks and semicolons (ASCII and full-width), trimmed, one
// leading bullet marker removed, empty ones dropped.
std::vector<std::string> splitNoteItems(const std::string& notes);
// At most 8 items and 300 characters in all; a list cut short ends in "…".
std::vector<std::string> noteBullets(const std::string& notes);
// "当前版本 " + current, then the bullets when there are any.
std::string updateDialogContent(const std::string& currentVersion, const std::string& notes);
// "发现新版本 " + the new version.
std::string updateDialogInstruction(const std::string& newVersion);
// The first 8 lines, at most 300 characters, for the plain question.
std::string shortNotes(const std::string& notes);
// The plain question's text.
std::string updatePromptMessage(const std::string& currentVersion, const std::string& newVersion,
                                const std::string& notes);

}  // namespace corvalet::selfupdate
