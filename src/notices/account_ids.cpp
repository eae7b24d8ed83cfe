/*
 * Ranks ids without parsing them: "n:10" beats "n:9" on length alone.
 */
#include "notices/account_ids.h"

namespace corvalet::notices {

bool laterID(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a > b;
}

}  // namespace corvalet::notices
