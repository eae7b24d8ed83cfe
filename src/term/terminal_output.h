#pragma once
// Whether standard output is a terminal that shows colour codes as colours (on Windows, after
// turning the console's colour handling on).

namespace corvalet::term {

bool outputIsTerminal();

}  // namespace corvalet::term
