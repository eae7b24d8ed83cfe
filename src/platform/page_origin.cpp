#include "platform/page_origin.h"

#include "platform/open_url.h"

namespace corvalet::platform {

bool isAppPage(std::string_view uri) {
    if (!uri.starts_with(kAppOrigin)) return false;
    std::string_view rest = uri.substr(kAppOrigin.size());
    // The origin alone, or followed by its path, query or fragment; never another host such as
    // "corvalet://app.example" or "corvalet://app:1" or "corvalet://app@host".
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

Navigation judgeNavigation(std::string_view uri, bool userClickedLink, bool newWindow) {
    // The app's own address is never a web link for the browser, even where its origin is https.
    if (isAppPage(uri)) return newWindow ? Navigation::Refuse : Navigation::Show;
    if (userClickedLink && opensInBrowser(uri)) return Navigation::OpenInBrowser;
    return Navigation::Refuse;
}

}  // namespace corvalet::platform
