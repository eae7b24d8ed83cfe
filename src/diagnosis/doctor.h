#pragma once
// `corvalet doctor` of corvalet-term: the diagnosis in a terminal. It reads the data folder
// directly, so it works while the client is closed; the line and the account it asks of the
// running client over the terminal bridge, and when no client proves itself those parts say
// that they need the client.

#include <ostream>
#include <string>
#include <vector>

#include "diagnosis/gather.h"

namespace corvalet::diagnosis {

// The text and the exit status: 0 when nothing needs attention, 1 otherwise.
struct DoctorOutcome {
    std::string text;
    int status = 0;
};

DoctorOutcome runDoctor(const GatherOptions& options, bool report, bool color);

// The command: args after "doctor" ("--report" or nothing). `terminal` says whether standard
// output is a terminal (colours only then, and never with NO_COLOR set).
int DoctorMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool terminal);

// The version line, usage words and exit codes of the command.
inline constexpr const char* kDoctorUsage = "用法：corvalet doctor [--report]";

}  // namespace corvalet::diagnosis
