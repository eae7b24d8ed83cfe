// A stand-in for the WebView2 runtime, loaded by the real corvalet.exe from a fixed runtime folder
// (WEBVIEW2_BROWSER_EXECUTABLE_FOLDER), for tests under Wine, which cannot run the real one.
//
// Its objects are built from plain arrays of function pointers indexed by the slot numbers of the
// runtime's published interface order, written out here independently of the shell's own
// declarations: a slot the shell declared one place off lands on another function here (every
// slot the shell should never call records itself), and the test sees it.
//
// Once the shell has made its view, a scripted session runs on the shell's UI thread (a timer of
// that thread): it fetches files through the shell's resource handler, posts web messages from
// the app origin and from foreign ones, starts navigations and new-window requests, reports a
// render-process failure, checks the window's size, cancels the folder picker, and finally closes
// the window with a call in flight. Everything it sees goes to the file named by
// CORVALET_TEST_RUNTIME_LOG, one "name value" line each, which the test reads after the program
// has ended.
//
// Instead, a test may hand the page's part to the runtime as a list of calls: the file named by
// CORVALET_TEST_RUNTIME_CALLS holds a JSON array of [method, arguments...] arrays. The first client
// that finds the file takes it (a client it starts again must not repeat the calls), makes each
// call once the one before has been answered, and notes "call METHOD" and "reply METHOD JSON".

#include <windows.h>

#include <objidl.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// ---- Log -------------------------------------------------------------------------------------

std::wstring env(const wchar_t* name) {
    wchar_t buffer[4096];
    DWORD n = ::GetEnvironmentVariableW(name, buffer, 4096);
    return n > 0 && n < 4096 ? std::wstring(buffer, n) : std::wstring();
}

std::string utf8(std::wstring_view w) {
    if (w.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring wide(std::string_view s) {
    if (s.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// One line per observation, written at once: the process may end at any moment.
void note(const std::string& name, const std::string& value) {
    std::ofstream out(std::filesystem::path(env(L"CORVALET_TEST_RUNTIME_LOG")), std::ios::app | std::ios::binary);
    out << name << ' ' << value << '\n';
}

LPWSTR taskCopy(const std::wstring& s) {
    auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
    return out;
}

std::string takeString(LPWSTR s) {
    std::string out = s ? utf8(s) : std::string();
    ::CoTaskMemFree(s);
    return out;
}

// ---- Objects as slot arrays ------------------------------------------------------------------

struct Object {
    void** vtbl;
    LONG refs = 1;
};

// A slot nobody should call: records which one of which object was reached.
template <int Kind, int Slot>
HRESULT STDMETHODCALLTYPE unexpected(void*) {
    static const char* const kinds[] = {"environment",     "controller",     "webview",      "settings",
                                        "navigation-args", "newwindow-args", "message-args", "resource-args",
                                        "request",         "response",       "failed-args"};
    note("unexpected-slot", std::string(kinds[Kind]) + "." + std::to_string(Slot));
    return E_NOTIMPL;
}

template <int Kind, std::size_t... Slots>
void fillUnexpected(void** table, std::index_sequence<Slots...>) {
    ((table[Slots] = reinterpret_cast<void*>(&unexpected<Kind, static_cast<int>(Slots)>)), ...);
}

HRESULT STDMETHODCALLTYPE queryNothing(Object* self, REFIID, void** out) {
    *out = self;
    ++self->refs;
    return S_OK;
}
ULONG STDMETHODCALLTYPE addRef(Object* self) { return static_cast<ULONG>(++self->refs); }
ULONG STDMETHODCALLTYPE release(Object* self) { return static_cast<ULONG>(--self->refs); }  // never freed: a test

template <int Kind, std::size_t N>
std::array<void*, N> slotTable(std::initializer_list<std::pair<int, void*>> slots) {
    std::array<void*, N> table{};
    fillUnexpected<Kind>(table.data(), std::make_index_sequence<N>());
    table[0] = reinterpret_cast<void*>(&queryNothing);
    table[1] = reinterpret_cast<void*>(&addRef);
    table[2] = reinterpret_cast<void*>(&release);
    for (auto [slot, fn] : slots) table[static_cast<std::size_t>(slot)] = fn;
    return table;
}

template <typename F>
void* fn(F f) {
    return reinterpret_cast<void*>(f);
}

// Calls slot `slot` of a COM object of the shell (its handlers and options).
template <typename R, typename... Args>
R callSlot(IUnknown* object, int slot, Args... args) {
    void** vtbl = *reinterpret_cast<void***>(object);
    return reinterpret_cast<R(STDMETHODCALLTYPE*)(IUnknown*, Args...)>(vtbl[slot])(object, args...);
}

// ---- Session state ---------------------------------------------------------------------------

enum Kind {
    kEnvironment,
    kController,
    kWebView,
    kSettings,
    kNavArgs,
    kNewWindowArgs,
    kMessageArgs,
    kResourceArgs,
    kRequest,
    kResponse,
    kFailedArgs
};

struct Session {
    HWND parent = nullptr;
    IUnknown* controllerHandler = nullptr;
    std::map<std::string, IUnknown*> handlers;  // event name → handler the shell registered
    std::wstring source;                        // the document shown
    std::vector<json> messages;                 // what the shell posted to the page
    int navigations = 0;
    int reloads = 0;
    RECT bounds{};
    bool closed = false;
    int step = 0;
    int waits = 0;
} session;

struct Response : Object {
    IStream* content = nullptr;
    int status = 0;
    std::wstring headers;
};

struct Request : Object {
    std::wstring uri;
    std::wstring method;
};

// ---- Environment -----------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE createController(Object*, HWND parent, IUnknown* handler) {
    session.parent = parent;
    handler->AddRef();
    session.controllerHandler = handler;
    note("controller-parent", parent && ::IsWindow(parent) ? "window" : "none");
    return S_OK;
}

HRESULT STDMETHODCALLTYPE createResponse(Object*, IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                         Object** out) {
    static auto table = slotTable<kResponse, 10>({});
    auto* r = new Response{};
    r->vtbl = table.data();
    if (content) content->AddRef();
    r->content = content;
    r->status = status;
    r->headers = headers ? headers : L"";
    (void)reason;
    *out = r;
    return S_OK;
}

auto environmentTable = slotTable<kEnvironment, 8>({{3, fn(&createController)}, {4, fn(&createResponse)}});
Object environment{environmentTable.data()};

// ---- Settings --------------------------------------------------------------------------------

template <int Slot>
HRESULT STDMETHODCALLTYPE putSetting(Object*, BOOL value) {
    static const char* const names[] = {
        "IsScriptEnabled",       "IsWebMessageEnabled",  "AreDefaultScriptDialogsEnabled",
        "IsStatusBarEnabled",    "AreDevToolsEnabled",   "AreDefaultContextMenusEnabled",
        "AreHostObjectsAllowed", "IsZoomControlEnabled", "IsBuiltInErrorPageEnabled"};
    note(std::string("setting-") + names[(Slot - 4) / 2], value ? "1" : "0");
    return S_OK;
}

auto settingsTable = slotTable<kSettings, 21>({{4, fn(&putSetting<4>)},
                                               {6, fn(&putSetting<6>)},
                                               {8, fn(&putSetting<8>)},
                                               {10, fn(&putSetting<10>)},
                                               {12, fn(&putSetting<12>)},
                                               {14, fn(&putSetting<14>)},
                                               {16, fn(&putSetting<16>)},
                                               {18, fn(&putSetting<18>)},
                                               {20, fn(&putSetting<20>)}});
Object settings{settingsTable.data()};

// ---- Web view --------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE getSettings(Object*, Object** out) {
    *out = &settings;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE getSource(Object*, LPWSTR* out) {
    *out = taskCopy(session.source);
    return S_OK;
}

bool fireNavigation(const std::wstring& uri, bool user);

HRESULT STDMETHODCALLTYPE navigate(Object*, LPCWSTR uri) {
    ++session.navigations;
    note("navigate", utf8(uri));
    if (fireNavigation(uri, false)) session.source = uri;
    return S_OK;
}

template <int Slot>
HRESULT STDMETHODCALLTYPE addHandler(Object*, IUnknown* handler, std::int64_t* token) {
    static const std::map<int, const char*> names{{7, "NavigationStarting"},
                                                  {25, "ProcessFailed"},
                                                  {34, "WebMessageReceived"},
                                                  {44, "NewWindowRequested"},
                                                  {55, "WebResourceRequested"}};
    handler->AddRef();
    session.handlers[names.at(Slot)] = handler;
    *token = Slot;
    note("add-handler", names.at(Slot));
    return S_OK;
}
template <int Slot>
HRESULT STDMETHODCALLTYPE removeHandler(Object*, std::int64_t token) {
    note("remove-handler", std::to_string(token == Slot - 1 ? Slot : -1));
    return S_OK;
}
HRESULT STDMETHODCALLTYPE reload(Object*) {
    ++session.reloads;
    note("reload", "1");
    return S_OK;
}
HRESULT STDMETHODCALLTYPE postJson(Object*, LPCWSTR text) {
    json message = json::parse(utf8(text), nullptr, false);
    session.messages.push_back(message);
    if (message.is_object() && message.contains("event")) note("event", message["event"].get<std::string>());
    return S_OK;
}
HRESULT STDMETHODCALLTYPE addFilter(Object*, LPCWSTR pattern, int context) {
    note("resource-filter", utf8(pattern) + " " + std::to_string(context));
    return S_OK;
}

auto webviewTable = slotTable<kWebView, 61>({{3, fn(&getSettings)},
                                             {4, fn(&getSource)},
                                             {5, fn(&navigate)},
                                             {7, fn(&addHandler<7>)},
                                             {8, fn(&removeHandler<8>)},
                                             {25, fn(&addHandler<25>)},
                                             {26, fn(&removeHandler<26>)},
                                             {31, fn(&reload)},
                                             {32, fn(&postJson)},
                                             {34, fn(&addHandler<34>)},
                                             {35, fn(&removeHandler<35>)},
                                             {44, fn(&addHandler<44>)},
                                             {45, fn(&removeHandler<45>)},
                                             {55, fn(&addHandler<55>)},
                                             {56, fn(&removeHandler<56>)},
                                             {57, fn(&addFilter)}});
Object webview{webviewTable.data()};

// ---- Controller (and Controller2 in the same table) -----------------------------------------

HRESULT STDMETHODCALLTYPE putVisible(Object*, BOOL visible) {
    note("visible", visible ? "1" : "0");
    return S_OK;
}
HRESULT STDMETHODCALLTYPE putBounds(Object*, RECT r) {
    session.bounds = r;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE putZoom(Object*, double zoom) {
    note("zoom", std::to_string(zoom));
    return S_OK;
}
HRESULT STDMETHODCALLTYPE moveFocus(Object*, int) { return S_OK; }
HRESULT STDMETHODCALLTYPE notifyMoved(Object*) { return S_OK; }
HRESULT STDMETHODCALLTYPE closeController(Object*) {
    session.closed = true;
    note("controller-closed", "1");
    return S_OK;
}
HRESULT STDMETHODCALLTYPE getWebView(Object*, Object** out) {
    if (session.closed) note("call-after-close", "get_CoreWebView2");
    *out = &webview;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE putBackground(Object*, std::uint32_t color) {
    // COREWEBVIEW2_COLOR is { A, R, G, B } bytes passed by value.
    char text[16];
    std::snprintf(text, sizeof text, "%u,%u,%u,%u", color & 0xff, (color >> 8) & 0xff, (color >> 16) & 0xff,
                  (color >> 24) & 0xff);
    note("background-argb", text);
    return S_OK;
}

auto controllerTable = slotTable<kController, 28>({{4, fn(&putVisible)},
                                                   {6, fn(&putBounds)},
                                                   {8, fn(&putZoom)},
                                                   {12, fn(&moveFocus)},
                                                   {23, fn(&notifyMoved)},
                                                   {24, fn(&closeController)},
                                                   {25, fn(&getWebView)},
                                                   {27, fn(&putBackground)}});
Object controller{controllerTable.data()};

// ---- Event arguments -------------------------------------------------------------------------

struct NavArgs : Object {
    std::wstring uri;
    BOOL user = FALSE;
    BOOL cancel = FALSE;
    BOOL handled = FALSE;
    int newWindowSet = 0;
};

HRESULT STDMETHODCALLTYPE navUri(NavArgs* a, LPWSTR* out) {
    *out = taskCopy(a->uri);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE navUser(NavArgs* a, BOOL* out) {
    *out = a->user;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE navGetCancel(NavArgs* a, BOOL* out) {
    *out = a->cancel;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE navPutCancel(NavArgs* a, BOOL v) {
    a->cancel = v;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE newWindowPut(NavArgs* a, Object*) {
    ++a->newWindowSet;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE putHandled(NavArgs* a, BOOL v) {
    a->handled = v;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE getHandled(NavArgs* a, BOOL* out) {
    *out = a->handled;
    return S_OK;
}

auto navArgsTable =
    slotTable<kNavArgs, 10>({{3, fn(&navUri)}, {4, fn(&navUser)}, {7, fn(&navGetCancel)}, {8, fn(&navPutCancel)}});
auto newWindowArgsTable = slotTable<kNewWindowArgs, 11>(
    {{3, fn(&navUri)}, {4, fn(&newWindowPut)}, {6, fn(&putHandled)}, {7, fn(&getHandled)}, {8, fn(&navUser)}});

// True when the shell let the navigation go on.
bool fireNavigation(const std::wstring& uri, bool user) {
    auto it = session.handlers.find("NavigationStarting");
    if (it == session.handlers.end()) return true;
    NavArgs args{};
    args.vtbl = navArgsTable.data();
    args.uri = uri;
    args.user = user ? TRUE : FALSE;
    callSlot<HRESULT>(it->second, 3, static_cast<void*>(&webview), static_cast<void*>(&args));
    return !args.cancel;
}

// handled, new window given
std::pair<bool, int> fireNewWindow(const std::wstring& uri, bool user) {
    NavArgs args{};
    args.vtbl = newWindowArgsTable.data();
    args.uri = uri;
    args.user = user ? TRUE : FALSE;
    callSlot<HRESULT>(session.handlers.at("NewWindowRequested"), 3, static_cast<void*>(&webview),
                      static_cast<void*>(&args));
    return {args.handled != FALSE, args.newWindowSet};
}

struct MessageArgs : Object {
    std::wstring source;
    std::wstring json;
};
HRESULT STDMETHODCALLTYPE messageSource(MessageArgs* a, LPWSTR* out) {
    *out = taskCopy(a->source);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE messageJson(MessageArgs* a, LPWSTR* out) {
    *out = taskCopy(a->json);
    return S_OK;
}
auto messageArgsTable = slotTable<kMessageArgs, 6>({{3, fn(&messageSource)}, {4, fn(&messageJson)}});

void postFromPage(const std::string& source, int id, const std::string& method, const json& args) {
    MessageArgs a{};
    a.vtbl = messageArgsTable.data();
    a.source = wide(source);
    a.json = wide(json{{"id", id}, {"method", method}, {"args", args}}.dump());
    callSlot<HRESULT>(session.handlers.at("WebMessageReceived"), 3, static_cast<void*>(&webview),
                      static_cast<void*>(&a));
}

const json* answer(int id) {
    for (const auto& m : session.messages)
        if (m.is_object() && m.contains("id") && m["id"] == id) return &m;
    return nullptr;
}

HRESULT STDMETHODCALLTYPE requestUri(Request* r, LPWSTR* out) {
    *out = taskCopy(r->uri);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE requestMethod(Request* r, LPWSTR* out) {
    *out = taskCopy(r->method);
    return S_OK;
}
auto requestTable = slotTable<kRequest, 10>({{3, fn(&requestUri)}, {5, fn(&requestMethod)}});

struct ResourceArgs : Object {
    Request* request = nullptr;
    Response* response = nullptr;
};
HRESULT STDMETHODCALLTYPE resourceRequest(ResourceArgs* a, Request** out) {
    ++a->request->refs;
    *out = a->request;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE resourcePutResponse(ResourceArgs* a, Response* r) {
    a->response = r;
    return S_OK;
}
auto resourceArgsTable = slotTable<kResourceArgs, 8>({{3, fn(&resourceRequest)}, {5, fn(&resourcePutResponse)}});

// Asks the shell for one address, as the view would for a document, script or style.
void fetch(const std::string& uri, int index) {
    Request request{};
    request.vtbl = requestTable.data();
    request.uri = wide(uri);
    request.method = L"GET";
    ResourceArgs args{};
    args.vtbl = resourceArgsTable.data();
    args.request = &request;
    callSlot<HRESULT>(session.handlers.at("WebResourceRequested"), 3, static_cast<void*>(&webview),
                      static_cast<void*>(&args));
    if (!args.response) {
        note("resource", uri + " none");
        return;
    }
    std::string type = "-";
    std::string headers = utf8(args.response->headers);
    if (auto at = headers.find("Content-Type: "); at != std::string::npos) {
        auto end = headers.find_first_of("\r\n", at);
        type = headers.substr(at + 14, end == std::string::npos ? std::string::npos : end - at - 14);
    }
    note("resource", uri + " " + std::to_string(args.response->status) + " " + type);
    std::string body;
    if (IStream* s = args.response->content) {
        char buffer[65536];
        ULONG got = 0;
        while (SUCCEEDED(s->Read(buffer, sizeof buffer, &got)) && got > 0) body.append(buffer, got);
    }
    std::ofstream(std::filesystem::path(env(L"CORVALET_TEST_RUNTIME_LOG") + L".body" + std::to_wstring(index)),
                  std::ios::binary)
        << body;
}

struct FailedArgs : Object {
    int kind = 1;
};
HRESULT STDMETHODCALLTYPE failedKind(FailedArgs* a, int* out) {
    *out = a->kind;
    return S_OK;
}
auto failedArgsTable = slotTable<kFailedArgs, 4>({{3, fn(&failedKind)}});

// ---- The scripted session --------------------------------------------------------------------

const std::string kApp = "https://corvalet.localhost";

std::string clientSize() {
    RECT r{};
    ::GetClientRect(session.parent, &r);
    return std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top);
}

// Sets the window's client area to w × h pixels, as the user dragging its frame would.
void resizeClient(int w, int h) {
    RECT r{0, 0, w, h};
    ::AdjustWindowRectEx(&r, static_cast<DWORD>(::GetWindowLongW(session.parent, GWL_STYLE)), FALSE,
                         static_cast<DWORD>(::GetWindowLongW(session.parent, GWL_EXSTYLE)));
    ::SetWindowPos(session.parent, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER);
}

void noteAnswer(int id) {
    const json* a = answer(id);
    note("answer-" + std::to_string(id), a ? (*a)["reply"].dump() : std::string("none"));
}

bool dataFile(const wchar_t* name) {
    return ::GetFileAttributesW((env(L"APPDATA") + L"\\Corvalet\\" + name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Cancels the dialogs the program opens on this thread, noting each one's title and owner.
void CALLBACK cancelDialogs(HWND, UINT, UINT_PTR, DWORD) {
    ::EnumThreadWindows(
        ::GetCurrentThreadId(),
        [](HWND w, LPARAM) -> BOOL {
            wchar_t cls[64] = {};
            ::GetClassNameW(w, cls, 64);
            if (std::wstring(cls) != L"#32770" || !::IsWindowVisible(w)) return TRUE;
            wchar_t title[256] = {};
            ::GetWindowTextW(w, title, 256);
            note("dialog",
                 utf8(title) + (::GetWindow(w, GW_OWNER) == session.parent ? " owner=window" : " owner=other"));
            ::PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
            return TRUE;
        },
        0);
}

// One step per timer tick; a step that waits for answers returns false until they are there.
bool runStep(int step) {
    switch (step) {
        case 0:  // the shell has made its view and loaded the app
            return session.navigations > 0;
        case 1: {
            note("source", utf8(session.source));
            note("bounds", std::to_string(session.bounds.right - session.bounds.left) + "x" +
                               std::to_string(session.bounds.bottom - session.bounds.top));
            note("client", clientSize());
            note("dpi", std::to_string(::GetDpiForWindow(session.parent)));
            note("screen", std::to_string(::GetSystemMetrics(SM_CXSCREEN)) + "x" +
                               std::to_string(::GetSystemMetrics(SM_CYSCREEN)));
            int index = 0;
            std::wstring list = env(L"CORVALET_TEST_RUNTIME_FETCH");
            for (std::size_t start = 0; start <= list.size();) {
                auto comma = list.find(L',', start);
                std::wstring path =
                    list.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start);
                if (!path.empty()) fetch(kApp + utf8(path), index++);
                if (comma == std::wstring::npos) break;
                start = comma + 1;
            }
            fetch("https://corvalet.localhost.evil.example/index.html", index++);
            return true;
        }
        case 2:  // calls: foreign sources first, then the app's own
            postFromPage("https://corvalet.localhost.evil.example/", 1, "SwitchAppProfile", {"codex", "official"});
            postFromPage("https://127.0.0.1:9/", 2, "SwitchAppProfile", {"codex", "official"});
            postFromPage(kApp + "/", 3, "GetPlatform", json::array());
            postFromPage(kApp + "/index.html#/settings", 4, "GetVersion", json::array());
            return true;
        case 3:
            if (!answer(3) || !answer(4)) return false;
            postFromPage(kApp + "/", 5, "GetProfileState", json::array());
            return true;
        case 4:
            if (!answer(5)) return false;
            postFromPage(kApp + "/", 6, "SwitchAppProfile", {"claude-code", "official"});
            return true;
        case 5:
            if (!answer(6)) return false;
            for (int id = 1; id <= 6; ++id) noteAnswer(id);
            return true;
        case 6: {  // navigations
            note("nav-app", fireNavigation(wide(kApp + "/#/keys"), true) ? "allowed" : "cancelled");
            note("nav-script", fireNavigation(L"https://127.0.0.1:9/script", false) ? "allowed" : "cancelled");
            note("nav-lookalike",
                 fireNavigation(L"https://corvalet.localhost.evil.example/", false) ? "allowed" : "cancelled");
            note("nav-link", fireNavigation(L"https://127.0.0.1:9/link", true) ? "allowed" : "cancelled");
            note("nav-file", fireNavigation(L"file:///C:/windows/win.ini", true) ? "allowed" : "cancelled");
            auto [handled, given] = fireNewWindow(L"https://127.0.0.1:9/new-window", true);
            note("new-window-link",
                 std::string(handled ? "handled" : "unhandled") + " windows=" + std::to_string(given));
            auto [handledApp, givenApp] = fireNewWindow(wide(kApp + "/#/keys"), true);
            note("new-window-app",
                 std::string(handledApp ? "handled" : "unhandled") + " windows=" + std::to_string(givenApp));
            note("source-after-navigations", utf8(session.source));
            return true;
        }
        case 7: {  // sizes: the minimum holds; the wide mode widens and restores
            resizeClient(300, 200);
            note("client-after-shrink", clientSize());
            resizeClient(1000, 700);
            note("client-before-wide", clientSize());
            postFromPage(kApp + "/", 7, "EnterWideMode", json::array());
            return true;
        }
        case 8:
            if (!answer(7)) return false;
            note("client-wide", clientSize());
            note("bounds-wide", std::to_string(session.bounds.right - session.bounds.left) + "x" +
                                    std::to_string(session.bounds.bottom - session.bounds.top));
            postFromPage(kApp + "/", 8, "ExitWideMode", json::array());
            return true;
        case 9: {
            if (!answer(8)) return false;
            note("client-after-wide", clientSize());
            FailedArgs failed{};
            failed.vtbl = failedArgsTable.data();
            failed.kind = 1;  // the render process exited
            callSlot<HRESULT>(session.handlers.at("ProcessFailed"), 3, static_cast<void*>(&webview),
                              static_cast<void*>(&failed));
            note("reloads-after-failure", std::to_string(session.reloads));
            // The page keeps crashing: three more in a row. Two more reloads, then the shell's
            // own error page instead of a fourth.
            for (int i = 0; i < 3; ++i)
                callSlot<HRESULT>(session.handlers.at("ProcessFailed"), 3, static_cast<void*>(&webview),
                                  static_cast<void*>(&failed));
            note("reloads-after-crash-loop", std::to_string(session.reloads));
            note("source-after-crash-loop", utf8(session.source));
            return true;
        }
        case 10:  // the folder picker opens, owned by the window, and a cancel gives an empty text
            ::SetTimer(nullptr, 0, 100, cancelDialogs);
            postFromPage(kApp + "/", 10, "PickWorkingDir", {"claude-code"});
            return true;
        case 11:
            if (!answer(10)) return false;
            noteAnswer(10);
            return true;
        case 12:  // the terminal bridge wrote its discovery file once the window started
            if (!dataFile(L"cli-endpoint.dat") && ++session.waits < 250) return false;
            note("bridge-file-while-open", dataFile(L"cli-endpoint.dat") ? "1" : "0");
            // A call still running when the window closes finishes before the program ends.
            postFromPage(kApp + "/", 9, "SetLaunchSkipHint", {true});
            ::PostMessageW(session.parent, WM_CLOSE, 0, 0);
            note("closing", "1");
            return true;
        default:
            return false;
    }
}

void CALLBACK tick(HWND, UINT, UINT_PTR timer, DWORD) {
    if (session.closed) {
        ::KillTimer(nullptr, timer);
        return;
    }
    static bool busy = false;  // a step may pump messages (dialogs, resizing): no re-entry
    if (busy) return;
    busy = true;
    while (runStep(session.step)) ++session.step;
    busy = false;
}

// ---- Calls handed over by a test ---------------------------------------------------------------

struct Calls {
    json list = json::array();
    std::size_t next = 0;
    int waitingFor = 0;  // the id of the call in flight; 0: none
} calls;

// The list of calls, taken out of its file so that nobody else makes them.
json takeCalls() {
    std::wstring file = env(L"CORVALET_TEST_RUNTIME_CALLS");
    if (file.empty()) return json::array();
    std::filesystem::path path(file);
    std::filesystem::path taken = path.wstring() + L"." + std::to_wstring(::GetCurrentProcessId());
    std::error_code ec;
    std::filesystem::rename(path, taken, ec);  // fails for every client but the first
    if (ec) return json::array();
    std::ifstream in(taken, std::ios::binary);
    json list = json::parse(in, nullptr, false);
    if (!list.is_array()) {
        note("calls", "unreadable");
        return json::array();
    }
    return list;
}

void CALLBACK makeCalls(HWND, UINT, UINT_PTR timer, DWORD) {
    if (session.closed) {
        ::KillTimer(nullptr, timer);
        return;
    }
    if (session.navigations == 0) return;  // the page is not there yet
    if (calls.waitingFor) {
        const json* a = answer(calls.waitingFor);
        if (!a) return;
        note("reply", calls.list[calls.next - 1][0].get<std::string>() + " " + (*a)["reply"].dump());
        calls.waitingFor = 0;
    }
    if (calls.next == calls.list.size()) {
        ::KillTimer(nullptr, timer);
        return;
    }
    const json& call = calls.list[calls.next++];
    std::string method = call.at(0).get<std::string>();
    note("call", method);
    calls.waitingFor = 1000 + static_cast<int>(calls.next);
    postFromPage(kApp + "/", calls.waitingFor, method, json(call.begin() + 1, call.end()));
}

void CALLBACK controllerReady(HWND, UINT, UINT_PTR timer, DWORD) {
    ::KillTimer(nullptr, timer);
    if (!session.controllerHandler) return;
    callSlot<HRESULT>(session.controllerHandler, 3, static_cast<HRESULT>(S_OK), static_cast<void*>(&controller));
    if (calls.list = takeCalls(); !calls.list.empty()) {
        ::SetTimer(nullptr, 0, 50, makeCalls);
        return;
    }
    // Held: the view is made and stays as it is, for tests that drive the program from outside.
    if (env(L"CORVALET_TEST_RUNTIME_HOLD") != L"1") ::SetTimer(nullptr, 0, 20, tick);
}

void CALLBACK environmentReady(HWND, UINT, UINT_PTR timer, DWORD);
IUnknown* environmentHandler = nullptr;

void CALLBACK environmentReady(HWND, UINT, UINT_PTR timer, DWORD) {
    ::KillTimer(nullptr, timer);
    if (env(L"CORVALET_TEST_RUNTIME_FAIL") == L"environment") {
        callSlot<HRESULT>(environmentHandler, 3, static_cast<HRESULT>(E_FAIL), static_cast<void*>(nullptr));
        return;
    }
    callSlot<HRESULT>(environmentHandler, 3, static_cast<HRESULT>(S_OK), static_cast<void*>(&environment));
    // The controller arrives a moment later, as the real runtime's does.
    ::SetTimer(nullptr, 0, 10, controllerReady);
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool alwaysTrue, int runtimeType, PCWSTR userDataFolder,
                                                IUnknown* options, IUnknown* handler) {
    note("client-started", std::to_string(::GetCurrentProcessId()));
    wchar_t program[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, program, MAX_PATH);
    note("client-program", utf8(program));
    note("create-environment", std::string(alwaysTrue ? "true" : "false") + " type=" + std::to_string(runtimeType));
    note("user-data-folder", userDataFolder ? utf8(userDataFolder) : std::string("none"));
    if (options) {
        LPWSTR version = nullptr;
        HRESULT hr = callSlot<HRESULT>(options, 7, &version);  // get_TargetCompatibleBrowserVersion
        note("target-version", SUCCEEDED(hr) ? takeString(version) : std::string("failed"));
    }
    if (!handler) return E_INVALIDARG;
    handler->AddRef();
    environmentHandler = handler;
    // The environment arrives through the handler, later, from the thread's message loop.
    ::SetTimer(nullptr, 0, 10, environmentReady);
    return S_OK;
}

// A normal end of the client (ExitProcess, not a kill) unloads the runtime: tests that close and
// restart the client from outside tell its starts and ends apart by process id.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH) note("client-ended", std::to_string(::GetCurrentProcessId()));
    return TRUE;
}
