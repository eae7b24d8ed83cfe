#pragma once
// Diagnostic lines on the standard error stream, each with the local date and time in front
// ("2025/03/14 09:30:15 "). Never pass a key, token, password or ticket.

#include <initializer_list>
#include <string_view>

#include "base/error.h"

namespace corvalet::base {

void logLine(std::string_view text);

inline void logf(std::string_view tmpl, std::initializer_list<FormatArg> args) { logLine(format(tmpl, args)); }

// The prefix for a moment, exposed for tests.
std::string logTimestamp();

}  // namespace corvalet::base
