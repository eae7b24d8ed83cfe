#pragma once
// The report as text: what `corvalet doctor` prints and what "复制诊断信息" copies. Both go
// through the redactor as a whole.

#include <string>

#include "diagnosis/facts.h"
#include "diagnosis/redact.h"
#include "diagnosis/report.h"

namespace corvalet::diagnosis {

struct RenderOptions {
    bool color = false;   // ANSI colours, only for a terminal
    bool header = false;  // the --report header: versions, system, language, code page
};

std::string renderText(const Snapshot& s, const Report& r, const Redactor& redact, const RenderOptions& o);

// The redactor for a snapshot: every secret it holds, the build's key prefix.
Redactor redactorFor(const Snapshot& s);

}  // namespace corvalet::diagnosis
