#pragma once
// Which files the launcher may start, and which of them corvalet-term's run-tool mode may wrap.
// Windows decides by extension; Linux by the file: a native executable, or an executable "#!"
// script, which plays the part of a ".cmd" launcher there.

#include <string>

namespace corvalet::toolrun {

// Windows: ".exe", ".com", ".bat" or ".cmd". Linux: a native executable or an executable script.
bool launchable(const std::string& path);

// Windows: ".exe" or ".cmd" (a ".bat" or ".com" file is started directly). Linux: as launchable.
bool wrappable(const std::string& path);

// Linux: an executable regular file that begins with "#!". Windows: a ".bat" or ".cmd" file.
bool isLauncherScript(const std::string& path);

}  // namespace corvalet::toolrun
