/*
 * Passes the platform layer's answer through unchanged, its error included.
 */
#include "account/data_dir.h"

#include "platform/data_dir.h"

namespace corvalet::account {

base::Result<std::filesystem::path> DefaultDir() { return platform::appDataDir(); }

}  // namespace corvalet::account
