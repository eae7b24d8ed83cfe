/*
 * Runs the diagnosis in this process, telling it whether standard output is a terminal.
 */
#include <iostream>

#include "diagnosis/doctor.h"
#include "term/doctor_handoff.h"
#include "term/terminal_output.h"

namespace corvalet::term {

int runDoctor(const std::vector<std::string>& args) {
    return diagnosis::DoctorMain(args, std::cout, std::cerr, outputIsTerminal());
}

}  // namespace corvalet::term
