#pragma once
// The standard English reason phrase of an HTTP status code.

#include <string_view>

namespace corvalet::linewatch {

// "Not Found" for 404; empty for a code without a standard phrase.
std::string_view statusText(int code);

}  // namespace corvalet::linewatch
