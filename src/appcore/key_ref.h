#pragma once
// One service key as the Core sees it. It has no JSON form: the full key text never crosses
// to the page through it.

#include <string>

namespace corvalet::appcore {

struct KeyRef {
    std::string ID;
    std::string Name;
    // The full key text when the account service holds it; empty otherwise.
    std::string Key;
    // The key is enabled on the site.
    bool Active = false;
};

}  // namespace corvalet::appcore
