// The desktop window on Windows: a Win32 top-level window hosting a WebView2 controller. The
// embedded page is served by intercepting requests to its own https origin; the page calls bound
// methods with chrome.webview messages and receives answers and events as posted web messages.
// Every WebView2 object lives on the UI thread; call threads reach it through the UI queue.

#include "platform/window_shell.h"

#include <windows.h>

#include <shlobj.h>
#include <shlwapi.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/wide_text_windows.h"
#include "platform/data_dir.h"
#include "platform/open_url.h"
#include "platform/page_crash_guard.h"
#include "platform/shell_dialogs_windows.h"
#include "platform/ui_queue_windows.h"
#include "platform/webview2_com_windows.h"
#include "platform/webview2_runtime.h"

namespace corvalet::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace wv2;

constexpr const wchar_t* kWindowClass = L"CorvaletMainWindow";
constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kWindowExStyle = 0;

std::string hresultText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
    return text;
}

// An address as the log shows it: without query and fragment, which may carry tokens.
std::string forLog(std::string_view uri) { return std::string(uri.substr(0, uri.find_first_of("?#"))); }

int scaled(int dips, UINT dpi) { return ::MulDiv(dips, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); }
int unscaled(int pixels, UINT dpi) { return ::MulDiv(pixels, USER_DEFAULT_SCREEN_DPI, static_cast<int>(dpi)); }

// The outer size of a window whose client area is `size` device-independent pixels at `dpi`.
SIZE outerSize(WindowSize size, UINT dpi) {
    RECT r{0, 0, scaled(size.width, dpi), scaled(size.height, dpi)};
    ::AdjustWindowRectExForDpi(&r, kWindowStyle, FALSE, kWindowExStyle, dpi);
    return {r.right - r.left, r.bottom - r.top};
}

// The web view's own files (cache, cookies, local storage) go to the local application-data
// folder: they are of this computer and must not roam with the data folder.
base::Result<fs::path> userDataFolder() {
    fs::path local = envPath("LOCALAPPDATA");
    if (local.empty()) {
        PWSTR raw = nullptr;
        if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw))) local = raw;
        ::CoTaskMemFree(raw);
    }
    if (local.empty()) return base::fail("无法确定本地应用数据文件夹");
    fs::path folder = local / L"Corvalet" / L"WebView";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return base::fail(base::errorf("无法创建网页数据文件夹：%s", {ec.message()}));
    return folder;
}

// The path of an address of the app origin, without query and fragment; "/" for the origin alone.
std::string appPath(std::string_view uri) {
    std::string_view rest = uri.substr(kAppOrigin.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    return rest.empty() ? std::string("/") : std::string(rest);
}

struct ShellState;

// The window as the application sees it. Once the window is gone (detach) every operation does
// nothing: calls still finishing at the end must not open dialogs without a window.
class Win32AppWindow final : public AppWindow, public std::enable_shared_from_this<Win32AppWindow> {
public:
    Win32AppWindow(std::shared_ptr<UiQueue> queue, HWND hwnd) : queue_(std::move(queue)), hwnd_(hwnd) {}

    // UI thread only.
    void attach(WebView* view) { view_ = view; }
    void detach() {
        view_ = nullptr;
        std::lock_guard lock(mu_);
        hwnd_ = nullptr;
    }
    HWND hwnd() {
        std::lock_guard lock(mu_);
        return hwnd_;
    }

    // The view when it shows the embedded page. UI thread only.
    WebView* appView() {
        if (!view_) return nullptr;
        std::string source = getString([&](LPWSTR* t) { return view_->lpVtbl->get_Source(view_, t); });
        return isAppPage(source) ? view_ : nullptr;
    }

    // Posts one message to the embedded page; false when it is not shown. UI thread only.
    bool postToPage(const std::string& jsonText) {
        WebView* view = appView();
        if (!view) return false;
        HRESULT hr = view->lpVtbl->PostWebMessageAsJson(view, base::widen(jsonText).c_str());
        if (FAILED(hr)) base::logf("无法把消息交给页面：%s", {hresultText(hr)});
        return SUCCEEDED(hr);
    }

    void emit(std::string_view event, const json& payload) override {
        json message{{"event", std::string(event)}, {"payload", payload}};
        std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
        // Events carry account data: only the embedded page receives them.
        queue_->post([self = shared_from_this(), text = std::move(text)] { (void)self->postToPage(text); });
    }

    void present() override {
        queue_->post([self = shared_from_this()] {
            if (HWND w = self->hwnd()) {
                if (::IsIconic(w)) ::ShowWindow(w, SW_RESTORE);
                ::ShowWindow(w, SW_SHOW);
                ::SetForegroundWindow(w);
            }
        });
    }

    WindowSize size() override {
        return queue_->call([this] {
            WindowSize s;
            RECT r{};
            if (HWND w = hwnd(); w && ::GetClientRect(w, &r)) {
                UINT dpi = ::GetDpiForWindow(w);
                s = {unscaled(r.right - r.left, dpi), unscaled(r.bottom - r.top, dpi)};
            }
            return s;
        });
    }

    void setSize(WindowSize s) override {
        queue_->call([this, s] {
            if (HWND w = hwnd()) {
                SIZE outer = outerSize(s, ::GetDpiForWindow(w));
                ::SetWindowPos(w, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            }
        });
    }

    void close() override {
        queue_->post([self = shared_from_this()] {
            if (HWND w = self->hwnd()) ::PostMessageW(w, WM_CLOSE, 0, 0);
        });
    }

    base::Status openURL(const std::string& url) override {
        // The same rule as the page's OpenURL: any other scheme could start a local program.
        if (!opensInBrowser(url)) return base::fail("只能打开 http/https 链接");
        return openInBrowser(url);
    }

    base::Result<std::string> pickFolder(const std::string& title, const std::string& startDir) override {
        return queue_->call([&]() -> base::Result<std::string> {
            HWND owner = hwnd();
            if (!owner) return std::string();
            return pickFolderDialog(owner, title, startDir);
        });
    }

    bool askQuestion(const std::string& title, const std::string& message) override {
        return queue_->call([&] {
            HWND owner = hwnd();
            return owner && askQuestionDialog(owner, title, message);
        });
    }

    void showError(const std::string& title, const std::string& message) override {
        queue_->call([&] {
            if (HWND owner = hwnd()) showErrorDialog(owner, title, message);
        });
    }

    void* nativeHandle() override { return hwnd(); }

private:
    std::shared_ptr<UiQueue> queue_;
    std::mutex mu_;
    HWND hwnd_;
    WebView* view_ = nullptr;  // UI thread only
};

// What the window procedure and the runtime's callbacks share; lives on runWindowShell's stack
// and is touched only on the UI thread. Call threads get copies of what they need instead.
struct ShellState {
    const WindowOptions* options = nullptr;
    std::shared_ptr<UiQueue> queue = std::make_shared<UiQueue>();
    std::shared_ptr<Win32AppWindow> window;
    HWND hwnd = nullptr;
    HBRUSH background = nullptr;
    base::CallGate calls;
    base::Context lifetime = base::Context::withCancel(base::Context::background());
    bool started = false;
    bool ended = false;  // the application's shut-down has run
    base::Status failure;
    PageCrashGuard crashes;

    Ref<Environment> environment;
    Ref<Controller> controller;
    Ref<WebView> view;
    EventRegistrationToken navigationToken{}, newWindowToken{}, messageToken{}, resourceToken{}, failedToken{};

    // Ends the window because it cannot be made; the error is what runWindowShell returns.
    void fail(base::Error error) {
        if (failure) failure = base::fail(std::move(error));
        if (hwnd) ::DestroyWindow(hwnd);
    }
};

void resizeController(ShellState& state) {
    if (!state.controller) return;
    RECT r{};
    ::GetClientRect(state.hwnd, &r);
    state.controller->lpVtbl->put_Bounds(state.controller.get(), r);
}

// Lets the runtime forget the shell's handlers and closes the view. After Close only removal and
// release are allowed.
void closeView(ShellState& state) {
    if (state.view) {
        WebView* v = state.view.get();
        v->lpVtbl->remove_NavigationStarting(v, state.navigationToken);
        v->lpVtbl->remove_NewWindowRequested(v, state.newWindowToken);
        v->lpVtbl->remove_WebMessageReceived(v, state.messageToken);
        v->lpVtbl->remove_WebResourceRequested(v, state.resourceToken);
        v->lpVtbl->remove_ProcessFailed(v, state.failedToken);
    }
    if (state.controller) state.controller->lpVtbl->Close(state.controller.get());
    state.view.reset();
    state.controller.reset();
    state.environment.reset();
}

// Runs the application's shut-down once: when the message loop ends, or earlier when the user's
// session ends. No call of the page starts after it.
void endApplication(ShellState& state) {
    if (state.ended) return;
    state.ended = true;
    state.calls.close();
    if (state.started && state.options->onShutdown) state.options->onShutdown(state.lifetime);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* state = reinterpret_cast<ShellState*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return ::DefWindowProcW(hwnd, message, wparam, lparam);
    }
    if (!state) return ::DefWindowProcW(hwnd, message, wparam, lparam);
    switch (message) {
        case UiQueue::kWakeMessage:
            state->queue->runPending();
            return 0;
        case WM_SIZE:
            resizeController(*state);
            return 0;
        case WM_MOVE:
        case WM_MOVING:
            if (state->controller)
                state->controller->lpVtbl->NotifyParentWindowPositionChanged(state->controller.get());
            break;
        case WM_SETFOCUS:
            if (state->controller)
                state->controller->lpVtbl->MoveFocus(state->controller.get(), kMoveFocusProgrammatic);
            return 0;
        case WM_GETMINMAXINFO: {
            SIZE minimum = outerSize(state->options->minimumSize, ::GetDpiForWindow(hwnd));
            auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
            info->ptMinTrackSize = {minimum.cx, minimum.cy};
            return 0;
        }
        case WM_DPICHANGED: {
            // The window moved to a monitor of another scale: keep its size in device-independent
            // pixels by taking the rectangle the system suggests.
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                           suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_QUERYENDSESSION:
            // Nothing to save first: the session may end.
            return TRUE;
        case WM_ENDSESSION:
            // The session ends (logoff, shutdown, or the restart manager closing the program for
            // a setup). The system ends the process soon after this returns, without the window
            // being destroyed or the loop ending, so the shut-down runs now: otherwise the
            // terminal bridge's discovery file would stay and name a port that any local program
            // may take next.
            if (wparam) endApplication(*state);
            return 0;
        case WM_DESTROY:
            // The window and its view end together: forget them before anything queued for the
            // UI thread can reach them.
            closeView(*state);
            state->hwnd = nullptr;
            state->window->detach();
            state->queue->setTarget(nullptr);
            ::PostQuitMessage(0);
            return 0;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

// ---- The runtime's events --------------------------------------------------------------------

void decideNavigation(ShellState& state, const std::string& uri, bool userClicked, bool newWindow, bool& cancel) {
    const auto& rule = state.options->navigationRule;
    switch (rule ? rule(uri, userClicked, newWindow) : judgeNavigation(uri, userClicked, newWindow)) {
        case Navigation::Show:
            cancel = false;
            return;
        case Navigation::OpenInBrowser:
            cancel = true;
            if (auto st = state.window->openURL(uri); !st) base::logf("%s", {st.error().text()});
            return;
        case Navigation::Refuse:
            cancel = true;
            base::logf("窗口拒绝了导航：%s", {forLog(uri)});
            return;
    }
}

HRESULT onNavigationStarting(ShellState& state, NavigationStartingEventArgs* args) {
    std::string uri = getString([&](LPWSTR* t) { return args->lpVtbl->get_Uri(args, t); });
    BOOL user = FALSE;
    args->lpVtbl->get_IsUserInitiated(args, &user);
    bool cancel = true;
    decideNavigation(state, uri, user != FALSE, false, cancel);
    if (cancel) args->lpVtbl->put_Cancel(args, TRUE);
    return S_OK;
}

HRESULT onNewWindowRequested(ShellState& state, NewWindowRequestedEventArgs* args) {
    // The app never opens a second window: handled, and no window given, means none is made.
    args->lpVtbl->put_Handled(args, TRUE);
    std::string uri = getString([&](LPWSTR* t) { return args->lpVtbl->get_Uri(args, t); });
    BOOL user = FALSE;
    args->lpVtbl->get_IsUserInitiated(args, &user);
    bool cancel = true;
    decideNavigation(state, uri, user != FALSE, true, cancel);
    return S_OK;
}

HRESULT onResourceRequested(ShellState& state, WebResourceRequestedEventArgs* args) {
    Ref<WebResourceRequest> request;
    if (FAILED(args->lpVtbl->get_Request(args, request.out())) || !request) return S_OK;
    std::string uri = getString([&](LPWSTR* t) { return request->lpVtbl->get_Uri(request.get(), t); });
    // The filter only passes the app origin; anything else goes to the network as usual.
    if (!isAppPage(uri)) return S_OK;
    std::string method = getString([&](LPWSTR* t) { return request->lpVtbl->get_Method(request.get(), t); });

    std::optional<EmbeddedFile> file;
    if (method == "GET" || method == "HEAD") {
        if (appPath(uri) == kCrashLoopPagePath) {
            file = crashLoopPage();
        } else if (state.options->findFile) {
            file = state.options->findFile(appPath(uri));
        }
    }
    std::wstring headers = L"Cache-Control: no-store";
    int status = 404;
    const wchar_t* reason = L"Not Found";
    std::string_view body;
    if (file) {
        status = 200;
        reason = L"OK";
        body = file->bytes;
        headers = L"Content-Type: " + base::widen(file->mimeType) + L"\r\n" + headers;
    } else {
        base::logf("页面请求了不存在的文件：%s", {forLog(uri)});
    }
    IStream* content = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size()));
    Ref<WebResourceResponse> response;
    HRESULT hr = state.environment->lpVtbl->CreateWebResourceResponse(state.environment.get(), content, status, reason,
                                                                      headers.c_str(), response.out());
    if (content) content->Release();
    if (SUCCEEDED(hr) && response)
        args->lpVtbl->put_Response(args, response.get());
    else
        base::logf("无法应答页面请求：%s", {hresultText(hr)});
    return S_OK;
}

// Hands the answer of one call back to the page, on the UI thread. When the window is already
// gone or shows no app page the answer has nowhere to go.
void deliverAnswer(const std::shared_ptr<Win32AppWindow>& window, const WindowOptions* options, const json& id,
                   const std::string& request, const std::string& answer) {
    json reply = json::parse(answer, nullptr, false);
    if (reply.is_discarded()) reply = json{{"error", "invalid answer"}};
    json message{{"id", id}, {"reply", std::move(reply)}};
    if (window->postToPage(message.dump(-1, ' ', false, json::error_handler_t::replace)) && options->onAnswered)
        options->onAnswered(request, answer);
}

HRESULT onWebMessage(ShellState& state, WebMessageReceivedEventArgs* args) {
    std::string source = getString([&](LPWSTR* t) { return args->lpVtbl->get_Source(args, t); });
    // Bound methods hand out full keys and change the user's files: only the embedded page may
    // call them. A message from any other document gets no answer at all.
    if (!isAppPage(source)) {
        base::logf("窗口拒绝了来自其他页面的调用：%s", {forLog(source)});
        return S_OK;
    }
    json message =
        json::parse(getString([&](LPWSTR* t) { return args->lpVtbl->get_WebMessageAsJson(args, t); }), nullptr, false);
    if (!message.is_object() || !message.contains("id") || !message["method"].is_string() ||
        !message["args"].is_array()) {
        base::logLine("页面发来了无法识别的消息");
        return S_OK;
    }
    json id = message["id"];
    auto pass = state.calls.enter();
    if (!pass) {
        (void)state.window->postToPage(json{{"id", id}, {"reply", {{"error", "shutting down"}}}}.dump());
        return S_OK;
    }
    std::string request = json{{"method", message["method"]}, {"args", message["args"]}}.dump();
    // Calls run off the UI thread so that a slow call never freezes the window and calls overlap
    // as the page makes them. The thread owns copies of everything it uses and its pass, which
    // the end of the application waits for.
    try {
        std::thread([pass = std::move(*pass), handle = state.options->handleCall, queue = state.queue,
                     window = state.window, options = state.options, id, request]() mutable {
            std::string answer = handle ? handle(request) : std::string(R"({"error":"no handler"})");
            queue->post([window, options, id, request, answer = std::move(answer)] {
                deliverAnswer(window, options, id, request, answer);
            });
        }).detach();
    } catch (const std::system_error& e) {
        base::logf("调用未能开始：%s", {e.what()});
        (void)state.window->postToPage(json{{"id", id}, {"reply", {{"error", "busy"}}}}.dump());
    }
    return S_OK;
}

HRESULT onProcessFailed(ShellState& state, ProcessFailedEventArgs* args) {
    int kind = -1;
    args->lpVtbl->get_ProcessFailedKind(args, &kind);
    if (kind == kProcessFailedRenderExited || kind == kProcessFailedRenderUnresponsive) {
        if (!state.view) return S_OK;
        if (state.crashes.reloadAfterCrash(PageCrashGuard::Clock::now())) {
            base::logf("页面进程已退出（%s），重新载入页面", {std::to_string(kind)});
            state.view->lpVtbl->Reload(state.view.get());
            return S_OK;
        }
        base::logf("页面进程短时间内多次退出（%s），不再重新载入，改为显示错误页", {std::to_string(kind)});
        std::wstring page = base::widen(std::string(kAppOrigin) + std::string(kCrashLoopPagePath));
        state.view->lpVtbl->Navigate(state.view.get(), page.c_str());
        return S_OK;
    }
    // The browser process itself is gone, and the view with it: the window cannot go on.
    base::logf("网页运行时已退出（%s）", {std::to_string(kind)});
    state.fail(base::Error("无法打开窗口：WebView2 运行时意外退出"));
    return S_OK;
}

// ---- Making the view -------------------------------------------------------------------------

template <typename Args, typename F>
IUnknown* eventHandler(const GUID& iid, ShellState& state, F fn) {
    return Handler<WebView*, Args*>::make(iid,
                                          [&state, fn](WebView*, Args* args) { return args ? fn(state, args) : S_OK; })
        ->asUnknown();
}

// Registers one event with the runtime, which keeps its own reference to the handler.
template <typename Args, typename F>
HRESULT addEvent(HRESULT(STDMETHODCALLTYPE* add)(WebView*, IUnknown*, EventRegistrationToken*), const GUID& iid,
                 ShellState& state, F fn, EventRegistrationToken& token) {
    IUnknown* handler = eventHandler<Args>(iid, state, fn);
    HRESULT hr = add(state.view.get(), handler, &token);
    handler->Release();
    return hr;
}

void applySettings(WebView* view) {
    Ref<Settings> settings;
    if (FAILED(view->lpVtbl->get_Settings(view, settings.out())) || !settings) return;
    Settings* s = settings.get();
#ifdef NDEBUG
    const BOOL developer = FALSE;
#else
    const BOOL developer = TRUE;
#endif
    s->lpVtbl->put_IsScriptEnabled(s, TRUE);
    s->lpVtbl->put_IsWebMessageEnabled(s, TRUE);
    s->lpVtbl->put_AreDefaultScriptDialogsEnabled(s, TRUE);
    s->lpVtbl->put_IsStatusBarEnabled(s, FALSE);
    s->lpVtbl->put_AreDevToolsEnabled(s, developer);
    s->lpVtbl->put_AreDefaultContextMenusEnabled(s, developer);
    s->lpVtbl->put_AreHostObjectsAllowed(s, FALSE);
    s->lpVtbl->put_IsZoomControlEnabled(s, FALSE);
    s->lpVtbl->put_IsBuiltInErrorPageEnabled(s, FALSE);
}

HRESULT onControllerCreated(ShellState& state, HRESULT error, Controller* controller) {
    if (FAILED(error) || !controller) {
        state.fail(
            base::errorf("无法打开窗口：无法创建网页视图（%s）", {hresultText(FAILED(error) ? error : E_POINTER)}));
        return S_OK;
    }
    if (!state.hwnd) {  // closed while the view was being made
        controller->lpVtbl->Close(controller);
        return S_OK;
    }
    state.controller = Ref<Controller>::share(controller);
    Ref<Controller2> second;
    if (SUCCEEDED(
            controller->lpVtbl->QueryInterface(controller, IID_Controller2, reinterpret_cast<void**>(second.out()))) &&
        second) {
        const auto& o = *state.options;
        Color background{static_cast<BYTE>(o.backgroundAlpha * 255 + 0.5), static_cast<BYTE>(o.backgroundRed),
                         static_cast<BYTE>(o.backgroundGreen), static_cast<BYTE>(o.backgroundBlue)};
        second->lpVtbl->put_DefaultBackgroundColor(second.get(), background);
    }
    if (FAILED(controller->lpVtbl->get_CoreWebView2(controller, state.view.out())) || !state.view) {
        state.fail(base::Error("无法打开窗口：网页视图不可用"));
        return S_OK;
    }
    WebView* view = state.view.get();
    applySettings(view);
    controller->lpVtbl->put_ZoomFactor(controller, 1.0);

    const std::wstring filter = base::widen(std::string(kAppOrigin) + "/*");
    HRESULT hr = S_OK;
    auto step = [&hr](HRESULT next) {
        if (SUCCEEDED(hr)) hr = next;
    };
    step(addEvent<NavigationStartingEventArgs>(view->lpVtbl->add_NavigationStarting, IID_NavigationStartingHandler,
                                               state, onNavigationStarting, state.navigationToken));
    step(addEvent<NewWindowRequestedEventArgs>(view->lpVtbl->add_NewWindowRequested, IID_NewWindowRequestedHandler,
                                               state, onNewWindowRequested, state.newWindowToken));
    step(addEvent<WebMessageReceivedEventArgs>(view->lpVtbl->add_WebMessageReceived, IID_WebMessageReceivedHandler,
                                               state, onWebMessage, state.messageToken));
    step(addEvent<WebResourceRequestedEventArgs>(view->lpVtbl->add_WebResourceRequested,
                                                 IID_WebResourceRequestedHandler, state, onResourceRequested,
                                                 state.resourceToken));
    step(addEvent<ProcessFailedEventArgs>(view->lpVtbl->add_ProcessFailed, IID_ProcessFailedHandler, state,
                                          onProcessFailed, state.failedToken));
    step(view->lpVtbl->AddWebResourceRequestedFilter(view, filter.c_str(), kResourceContextAll));
    if (FAILED(hr)) {
        state.fail(base::errorf("无法打开窗口：网页视图不可用（%s）", {hresultText(hr)}));
        return S_OK;
    }
    state.window->attach(view);
    resizeController(state);
    controller->lpVtbl->put_IsVisible(controller, TRUE);
    hr = view->lpVtbl->Navigate(view, base::widen(kAppStartURL).c_str());
    if (FAILED(hr)) {
        state.fail(base::errorf("无法打开窗口：无法载入页面（%s）", {hresultText(hr)}));
        return S_OK;
    }
    state.started = true;
    if (state.options->onStartup) state.options->onStartup(state.lifetime, state.window);
    return S_OK;
}

HRESULT onEnvironmentCreated(ShellState& state, HRESULT error, Environment* environment) {
    if (FAILED(error) || !environment) {
        state.fail(base::errorf("无法打开窗口：WebView2 运行时无法启动（%s）",
                                {hresultText(FAILED(error) ? error : E_POINTER)}));
        return S_OK;
    }
    if (!state.hwnd) return S_OK;
    state.environment = Ref<Environment>::share(environment);
    auto* handler = Handler<HRESULT, Controller*>::make(
        IID_ControllerCompletedHandler,
        [&state](HRESULT e, Controller* c) { return onControllerCreated(state, e, c); });
    HRESULT hr = environment->lpVtbl->CreateCoreWebView2Controller(environment, state.hwnd, handler->asUnknown());
    handler->release();
    if (FAILED(hr)) state.fail(base::errorf("无法打开窗口：无法创建网页视图（%s）", {hresultText(hr)}));
    return S_OK;
}

// Loads the runtime and asks it for an environment; the rest follows in the handlers.
base::Status startRuntime(ShellState& state, const WebView2Runtime& runtime) {
    auto folder = userDataFolder();
    if (!folder) return base::fail(base::errorf("无法打开窗口：%s", {folder.error().text()}));
    HMODULE module = ::LoadLibraryExW(runtime.dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        return base::fail(
            base::errorf("无法打开窗口：无法载入 WebView2 运行时（%s）", {std::to_string(::GetLastError())}));
    auto create = reinterpret_cast<CreateEnvironmentFn>(
        reinterpret_cast<void*>(::GetProcAddress(module, kCreateEnvironmentExport)));
    if (!create) return base::fail("无法打开窗口：WebView2 运行时缺少启动入口");
    Options* options = Options::make(base::widen(runtime.version));
    auto* handler = Handler<HRESULT, Environment*>::make(
        IID_EnvironmentCompletedHandler,
        [&state](HRESULT e, Environment* env) { return onEnvironmentCreated(state, e, env); });
    HRESULT hr = create(true, runtime.runtimeType, folder->c_str(), options->asUnknown(), handler->asUnknown());
    handler->release();
    options->release();
    if (FAILED(hr)) return base::fail(base::errorf("无法打开窗口：WebView2 运行时无法启动（%s）", {hresultText(hr)}));
    return {};
}

base::Status createWindow(ShellState& state) {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    const auto& o = *state.options;
    state.background = ::CreateSolidBrush(RGB(o.backgroundRed, o.backgroundGreen, o.backgroundBlue));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
    wc.hbrBackground = state.background;
    wc.lpszClassName = kWindowClass;
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return base::fail(base::errorf("无法打开窗口：%s", {std::to_string(::GetLastError())}));

    SIZE outer = outerSize(o.initialSize, ::GetDpiForSystem());
    state.hwnd =
        ::CreateWindowExW(kWindowExStyle, kWindowClass, base::widen(o.title).c_str(), kWindowStyle, CW_USEDEFAULT,
                          CW_USEDEFAULT, outer.cx, outer.cy, nullptr, nullptr, instance, &state);
    if (!state.hwnd) return base::fail(base::errorf("无法打开窗口：%s", {std::to_string(::GetLastError())}));
    // The monitor the window landed on may have another scale than the primary one.
    if (UINT dpi = ::GetDpiForWindow(state.hwnd); dpi != ::GetDpiForSystem()) {
        outer = outerSize(o.initialSize, dpi);
        ::SetWindowPos(state.hwnd, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    return {};
}

// Turns the UI loop once without blocking, so that work queued by calls still running (their
// answers, size queries) is done while the shell waits for them.
void turnLoop(UiQueue& queue) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    queue.runPending();
}

bool dialogsSkipped() {
    // Set only by the tests that run the real program to its failure: they must see it end by
    // itself, without a box waiting for a click.
    return getEnv("CORVALET_TEST_NO_DIALOGS") == "1";
}

}  // namespace

base::Status checkWindowShell() {
    auto runtime = findWebView2Runtime();
    if (!runtime) return base::fail(base::errorf("无法打开窗口：%s", {runtime.error().text()}));
    return {};
}

void reportWindowShellFailure(const base::Error& error) {
    if (dialogsSkipped()) return;
    std::string text =
        error.text() +
        "\n\nCorvalet 的窗口需要 Microsoft Edge WebView2 运行时。如果尚未安装，请从 "
        "https://developer.microsoft.com/microsoft-edge/webview2/ 下载并安装“常青版”运行时，然后重新打开 Corvalet。";
    ::MessageBoxW(nullptr, base::widen(text).c_str(), L"Corvalet", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

base::Status runWindowShell(const WindowOptions& options) {
    auto runtime = findWebView2Runtime();
    if (!runtime) return base::fail(base::errorf("无法打开窗口：%s", {runtime.error().text()}));

    HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) return base::fail(base::errorf("无法打开窗口：%s", {hresultText(com)}));

    ShellState state;
    state.options = &options;
    if (auto st = createWindow(state); !st) return st;
    state.window = std::make_shared<Win32AppWindow>(state.queue, state.hwnd);
    state.queue->setTarget(state.hwnd);
    ::ShowWindow(state.hwnd, SW_SHOWNORMAL);
    ::UpdateWindow(state.hwnd);

    if (auto st = startRuntime(state, *runtime); !st) state.fail(st.error());

    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }

    // The window is closed: no new call; the background work stops; calls in flight get a
    // bounded time, then their token is cancelled and they get a little more.
    endApplication(state);
    std::size_t left =
        state.calls.closeAndDrain([&] { state.lifetime.cancel(); }, options.drain, [&] { turnLoop(*state.queue); });
    if (left > 0) base::logf("退出时仍有 %s 个调用未结束", {std::to_string(left)});
    state.lifetime.cancel();
    state.queue->close();
    if (state.background) ::DeleteObject(state.background);
    return state.failure;
}

}  // namespace corvalet::platform
