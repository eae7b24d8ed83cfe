/*
 * Judges an address by its prefix alone, without parsing the rest.
 */
#include "platform/open_url.h"

namespace corvalet::platform {

bool opensInBrowser(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

}  // namespace corvalet::platform
