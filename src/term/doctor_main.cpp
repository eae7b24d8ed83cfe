// corvalet-doctor: `corvalet doctor` on Linux. A program of its own because the diagnosis probes
// the line through a proxy with the HTTP stack (libcurl and the TLS and directory libraries behind
// it), and corvalet-term, which runs before every tool start, must not load all that each time.

#include <iostream>

#include "base/program_args.h"
#include "diagnosis/doctor.h"
#include "term/terminal_output.h"

int main(int argc, char** argv) {
    auto args = corvalet::base::programArguments(argc, argv);
    return corvalet::diagnosis::DoctorMain(args, std::cout, std::cerr, corvalet::term::outputIsTerminal());
}
