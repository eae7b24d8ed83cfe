#pragma once
// Which pages the window may show, and where a navigation goes. Only the embedded page, served
// under its own scheme and host, may be shown: any other page in the view could call every bound
// method (full keys included) and would receive every event.

#include <string_view>

namespace corvalet::platform {

// The scheme and host under which the window serves the embedded files.
#ifdef _WIN32
// WebView2 intercepts requests only for addresses it would fetch itself, so the page gets an https
// origin of its own: a ".localhost" name, which never resolves to anything on the network.
inline constexpr std::string_view kAppOrigin = "https://corvalet.localhost";
inline constexpr std::string_view kAppStartURL = "https://corvalet.localhost/";
#else
inline constexpr std::string_view kAppScheme = "corvalet";
inline constexpr std::string_view kAppOrigin = "corvalet://app";
inline constexpr std::string_view kAppStartURL = "corvalet://app/";
#endif

// True for an address of the embedded page: the app origin's scheme and host, nothing else.
bool isAppPage(std::string_view uri);

enum class Navigation {
    Show,           // the embedded page: load it in the view
    OpenInBrowser,  // a web link the user clicked: hand it to the default browser
    Refuse,         // anything else: the view stays as it is
};

// Decides a navigation of the view (or of a frame in it). userClickedLink: the user clicked a
// link (not a script, a redirect or a drop). newWindow: the page asked for a new window, which
// the shell never opens.
Navigation judgeNavigation(std::string_view uri, bool userClickedLink, bool newWindow);

}  // namespace corvalet::platform
