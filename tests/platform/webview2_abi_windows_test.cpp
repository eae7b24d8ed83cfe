// The interface identifiers the window shell declares, held against the table of the WebView2
// facts sheet. The table below is that sheet's table pasted as it stands, not typed again: a
// transcription slip in the shell's declarations cannot then be repeated here.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/wide_text_windows.h"
#include "platform/webview2_abi_windows.h"
#include "platform/webview2_com_windows.h"

namespace corvalet::platform::wv2 {
namespace {

// The raw string opens with a newline and keeps the sheet's heading and separator rows, which the
// parser skips by prefix. Its rows are read by position, so each must keep the "| name | iid |"
// shape, with any note after the name.
constexpr std::string_view kFactsTable = R"table(
| Interface | IID |
|---|---|
| ICoreWebView2Environment | b96d755e-0319-4e92-a296-23436f46a1fc |
| ICoreWebView2EnvironmentOptions (implemented by the shell) | 2fde08a8-1e9a-4766-8c05-95a9ceb9d1c5 |
| ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler (shell) | 4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d |
| ICoreWebView2CreateCoreWebView2ControllerCompletedHandler (shell) | 6c4819f3-c9b7-4260-8127-c9f5bde7f68c |
| ICoreWebView2Controller | 4d00c0d1-9434-4eb6-8078-8697a560334f |
| ICoreWebView2Controller2 | c979903e-d4ca-4228-92eb-47ee3fa96eab |
| ICoreWebView2 | 76eceacb-0462-4d94-ac83-423a6793775e |
| ICoreWebView2Settings | e562e4f0-d7fa-43ac-8d71-c05150499f00 |
| ICoreWebView2NavigationStartingEventHandler (shell) | 9adbe429-f36d-432b-9ddc-f8881fbd76e3 |
| ICoreWebView2NavigationStartingEventArgs | 5b495469-e119-438a-9b18-7604f25f2e49 |
| ICoreWebView2NewWindowRequestedEventHandler (shell) | d4c185fe-c81c-4989-97af-2d3fa7ab5651 |
| ICoreWebView2NewWindowRequestedEventArgs | 34acb11c-fc37-4418-9132-f9c21d1eafb9 |
| ICoreWebView2WebMessageReceivedEventHandler (shell) | 57213f19-00e6-49fa-8e07-898ea01ecbd2 |
| ICoreWebView2WebMessageReceivedEventArgs | 0f99a40c-e962-4207-9e92-e3d542eff849 |
| ICoreWebView2WebResourceRequestedEventHandler (shell) | ab00b74c-15f1-4646-80e8-e76341d25d71 |
| ICoreWebView2WebResourceRequestedEventArgs | 453e667f-12c7-49d4-be6d-ddbe7956f57a |
| ICoreWebView2WebResourceRequest | 97055cd4-512c-4264-8b5f-e3f446cea6a5 |
| ICoreWebView2WebResourceResponse | aafcc94f-fa27-48fd-97df-830ef75aaec9 |
| ICoreWebView2ProcessFailedEventHandler (shell) | 79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1 |
| ICoreWebView2ProcessFailedEventArgs | 8155a9a4-1474-4a86-8cae-151b0fa6b8ca |
| ICoreWebView2ExecuteScriptCompletedHandler (shell) | 49511172-cc67-4bca-9923-137112f4c4cc |
| ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler (shell) | b99369f3-9b11-47b5-bc6f-8e7895fcea17 |
)table";

// Interface name → identifier in lower case, from the table's rows ("| name (note) | iid |").
std::map<std::string, std::string> factsIdentifiers() {
    std::map<std::string, std::string> out;
    std::istringstream lines{std::string(kFactsTable)};
    for (std::string line; std::getline(lines, line);) {
        // Drops the empty first line, the heading and the separator, since none of them starts
        // with this prefix.
        if (!line.starts_with("| ICoreWebView2")) continue;
        // Searching from 1 passes over the leading bar and finds the one that closes the name
        // column. For "| ICoreWebView2 | 76ec…" that is position 16, so substr(2, 14) takes the
        // name with its trailing space.
        auto bar = line.find('|', 1);
        std::string name = line.substr(2, bar - 2);
        // Cuts at the first space or parenthesis, which removes both the padding and a note such
        // as "(shell)".
        name = name.substr(0, name.find_first_of(" ("));
        std::string iid = line.substr(bar + 1);
        // The leading space has to go first: the cut on the next line stops at a space and would
        // otherwise leave an empty identifier.
        iid.erase(0, iid.find_first_not_of(' '));
        iid = iid.substr(0, iid.find_first_of(" |"));
        // A name listed twice overwrites its earlier row, which then shows as a count below 22 in
        // the first test.
        out[name] = iid;
    }
    return out;
}

std::string guidText(const GUID& g) {
    // 36 characters and the terminating zero: groups of 8, 4, 4, 4 and 12 digits with four dashes.
    // The fourth group is the first two bytes of Data4, and the digits are lower case to match the
    // table, because the texts are compared exactly.
    char text[37];
    std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// One identifier as the shell declares it. The interface name is the key into the facts table; the
// constant's name serves only the failure messages.
struct Declared {
    const char* constant;
    const char* interfaceName;
    GUID iid;
};

// Turns each entry of the shell's identifier list into a Declared: #name gives the constant's text
// and plain name its GUID value. Further arguments of an entry are accepted and dropped, so an
// identifier added to that list is checked without touching this test.
#define CV_WV2_DECLARED(name, interfaceName, ...) {#name, interfaceName, name},
const std::vector<Declared> kDeclared = {CV_WV2_INTERFACE_IDS(CV_WV2_DECLARED)};
#undef CV_WV2_DECLARED

// Guards the parser the other tests rely on: a lost row changes the count, and a badly cut
// identifier is not 36 characters long. A row added to the table needs the new count here.
TEST(WebView2Abi, TheFactsTableIsReadWhole) {
    auto facts = factsIdentifiers();
    EXPECT_EQ(facts.size(), 22u);
    for (const auto& [name, iid] : facts) EXPECT_EQ(iid.size(), 36u) << name << ": " << iid;
}

TEST(WebView2Abi, EveryDeclaredIdentifierIsTheOneOfTheFactsSheet) {
    auto facts = factsIdentifiers();
    // With an empty list the loop would check nothing and still pass.
    ASSERT_FALSE(kDeclared.empty());
    for (const auto& d : kDeclared) {
        auto it = facts.find(d.interfaceName);
        // Has to stop the test, since the next check dereferences the iterator.
        ASSERT_NE(it, facts.end()) << d.constant << " names " << d.interfaceName
                                   << ", which the facts sheet does not list";
        EXPECT_EQ(guidText(d.iid), it->second) << d.constant << " (" << d.interfaceName << ")";
    }
}

// The event handlers the shell makes answer QueryInterface for the identifiers the runtime asks
// with, the ones of the facts sheet (COM requires an object to answer for its own interface).
TEST(WebView2Abi, EventHandlersAnswerForTheirInterface) {
    auto facts = factsIdentifiers();
    struct Case {
        const char* interfaceName;
        const GUID& declared;
    };
    const Case cases[] = {
        {"ICoreWebView2NavigationStartingEventHandler", IID_NavigationStartingHandler},
        {"ICoreWebView2NewWindowRequestedEventHandler", IID_NewWindowRequestedHandler},
        {"ICoreWebView2WebMessageReceivedEventHandler", IID_WebMessageReceivedHandler},
        {"ICoreWebView2WebResourceRequestedEventHandler", IID_WebResourceRequestedHandler},
        {"ICoreWebView2ProcessFailedEventHandler", IID_ProcessFailedHandler},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interfaceName);
        // The identifier asked for is parsed from the table, not copied from c.declared; otherwise
        // a wrong declaration would be compared with itself.
        GUID asked{};
        // IIDFromString expects the braces, which the table leaves out.
        std::wstring text = L"{" + base::widen(facts.at(c.interfaceName)) + L"}";
        ASSERT_EQ(::IIDFromString(text.c_str(), &asked), S_OK);
        // The null callback is enough, since only QueryInterface is exercised and no event is
        // delivered.
        auto* handler = Handler<WebView*, void*>::make(c.declared, nullptr);
        IUnknown* unknown = handler->asUnknown();
        void* answered = nullptr;
        EXPECT_EQ(unknown->QueryInterface(asked, &answered), S_OK);
        EXPECT_EQ(answered, static_cast<void*>(unknown));
        // A successful QueryInterface adds a reference, which is returned here; handler->release()
        // then gives up the test's own.
        if (answered) unknown->Release();
        handler->release();
    }
}

}  // namespace
}  // namespace corvalet::platform::wv2
