#pragma once
// Finding the system web view's runtime (WebView2) without the vendor's loader DLL: a fixed
// runtime folder named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, else the installed runtime from the
// registry. A runtime older than the interfaces the shell declares is refused.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvalet::platform {

// The third version component the shell's interfaces need at least.
inline constexpr int kWebView2MinimumBuild = 1150;

struct WebView2Runtime {
    std::filesystem::path dll;  // ...\EBWebView\x64\EmbeddedBrowserWebView.dll
    std::string version;        // "120.0.2210.91"
    int runtimeType = 0;        // 0 installed, 1 a fixed folder
};

// True for a dotted version of four numbers whose third is at least kWebView2MinimumBuild.
bool webView2VersionUsable(std::string_view version);

// The version as the folder of an installed runtime names it: the last component of the path.
std::string webView2VersionFromFolder(std::string_view folder);

// The runtime to start, or the error that tells the user what is missing.
base::Result<WebView2Runtime> findWebView2Runtime();

}  // namespace corvalet::platform
