#include "platform/window_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "platform/open_url.h"
#include "platform/page_crash_guard.h"

namespace corvalet::platform {
namespace {

constexpr const char* kHandler = "corvalet";

bool onMainThread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs fn on the UI thread and waits for it; runs it directly when already there.
template <typename F>
auto runOnMain(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (onMainThread()) return fn();
    struct Job {
        F fn;
        std::promise<R> done;
    };
    auto* job = new Job{std::move(fn), {}};
    auto future = job->done.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            if constexpr (std::is_void_v<R>) {
                j->fn();
                j->done.set_value();
            } else {
                j->done.set_value(j->fn());
            }
            delete j;
            return G_SOURCE_REMOVE;
        },
        job);
    return future.get();
}

// Queues fn on the UI thread without waiting.
void postToMain(std::function<void()> fn) {
    auto* job = new std::function<void()>(std::move(fn));
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(data);
            (*f)();
            delete f;
            return G_SOURCE_REMOVE;
        },
        job);
}

// The address the view shows now; empty when it shows nothing.
std::string currentURI(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

// An address as the log shows it: without query and fragment, which may carry tokens.
std::string forLog(std::string_view uri) { return std::string(uri.substr(0, uri.find_first_of("?#"))); }

// The window as the application sees it. Once the window is gone (detach) every operation does
// nothing: calls still finishing at the end must not open dialogs without a window.
class GtkAppWindow final : public AppWindow, public std::enable_shared_from_this<GtkAppWindow> {
public:
    GtkAppWindow(GtkWindow* window, WebKitWebView* view) : window_(window), view_(view) {}

    void detach() {
        std::lock_guard lock(mu_);
        window_ = nullptr;
        view_ = nullptr;
    }

    WebKitWebView* currentView() {
        std::lock_guard lock(mu_);
        return view_;
    }

    // The view shows the embedded page and is not about to leave it. UI thread only.
    // The view's address alone is not enough: it changes only once the next page is under way,
    // and an event sent in between would reach that page. So a navigation that was let through to
    // another address counts as having left at once, until the embedded page is committed again.
    WebKitWebView* appView() {
        WebKitWebView* view = currentView();
        if (!view || leaving_ || !isAppPage(currentURI(view))) return nullptr;
        return view;
    }
    void leaving() { leaving_ = true; }
    void committed(std::string_view uri) {
        if (isAppPage(uri)) leaving_ = false;
    }

    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::string script = "window.__corvaletEmit && window.__corvaletEmit(" +
                             nlohmann::json(std::string(event)).dump() + "," +
                             payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
        postToMain([self = shared_from_this(), script = std::move(script)] {
            // Events carry account data: only the embedded page receives them.
            if (auto* view = self->appView())
                webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr);
        });
    }

    void present() override {
        postToMain([self = shared_from_this()] {
            if (auto* w = self->currentWindow()) {
                gtk_window_deiconify(w);
                gtk_window_present(w);
            }
        });
    }

    WindowSize size() override {
        return runOnMain([this] {
            WindowSize s;
            if (auto* w = currentWindow()) gtk_window_get_size(w, &s.width, &s.height);
            return s;
        });
    }

    void setSize(WindowSize s) override {
        runOnMain([this, s] {
            if (auto* w = currentWindow()) gtk_window_resize(w, s.width, s.height);
        });
    }

    void close() override {
        postToMain([self = shared_from_this()] {
            if (auto* w = self->currentWindow()) gtk_window_close(w);
        });
    }

    base::Status openURL(const std::string& url) override { return openInBrowser(url); }

    base::Result<std::string> pickFolder(const std::string& title, const std::string& startDir) override {
        return runOnMain([&]() -> base::Result<std::string> {
            GtkWindow* parent = currentWindow();
            if (!parent) return std::string();
            GtkWidget* dialog =
                gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
                                            GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
            if (!startDir.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), startDir.c_str());
            std::string chosen;
            if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
                if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                    chosen = name;
                    g_free(name);
                }
            }
            gtk_widget_destroy(dialog);
            return chosen;
        });
    }

    bool askQuestion(const std::string& title, const std::string& message) override {
        return runOnMain([&] {
            GtkWindow* parent = currentWindow();
            if (!parent) return false;
            GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                                       GTK_BUTTONS_YES_NO, "%s", message.c_str());
            gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
            bool yes = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_YES;
            gtk_widget_destroy(dialog);
            return yes;
        });
    }

    base::Result<std::string> askChoice(const std::string& title, const std::string& message,
                                        const std::vector<std::string>& buttons) override {
        return runOnMain([&]() -> base::Result<std::string> {
            GtkWindow* parent = currentWindow();
            if (!parent) return base::fail("窗口已关闭");
            GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                                       "%s", message.c_str());
            gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
            // Response ids 1..n stand for the buttons in order; every other response is a close.
            for (std::size_t i = 0; i < buttons.size(); ++i)
                gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i + 1));
            gint response = gtk_dialog_run(GTK_DIALOG(dialog));
            gtk_widget_destroy(dialog);
            if (response >= 1 && static_cast<std::size_t>(response) <= buttons.size()) return buttons[response - 1];
            return std::string("cancel");
        });
    }

    void showError(const std::string& title, const std::string& message) override {
        runOnMain([&] {
            GtkWindow* parent = currentWindow();
            if (!parent) return;
            GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                                       "%s", message.c_str());
            gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
            gtk_dialog_run(GTK_DIALOG(dialog));
            gtk_widget_destroy(dialog);
        });
    }

private:
    GtkWindow* currentWindow() {
        std::lock_guard lock(mu_);
        return window_;
    }

    std::mutex mu_;
    GtkWindow* window_;
    WebKitWebView* view_;
    std::atomic<bool> leaving_ = false;
};

// What the GTK callbacks share; lives on runWindowShell's stack and is only touched on the UI
// thread. Call threads get copies of what they need instead.
struct ShellState {
    const WindowOptions* options = nullptr;
    std::shared_ptr<GtkAppWindow> window;
    base::CallGate calls;
    GtkWidget* toplevel = nullptr;  // until it is destroyed
    PageCrashGuard crashes;
};

// The end of the user's session (logoff, shutdown: SIGTERM), an interrupt in the terminal that
// started the client (SIGINT) or that terminal going away (SIGHUP) would otherwise end the
// process on the spot, without its shut-down: the terminal bridge's discovery file would stay
// and name a port that any local program may take next. The application ends as if its window
// were closed instead. A second signal during that end changes nothing.
gboolean onEndSignal(gpointer data) {
    auto* state = static_cast<ShellState*>(data);
    if (GtkWidget* window = std::exchange(state->toplevel, nullptr)) gtk_widget_destroy(window);
    return G_SOURCE_CONTINUE;
}

void serveFile(WebKitURISchemeRequest* request, gpointer data) {
    auto* state = static_cast<ShellState*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty()) path = "/";
    std::optional<EmbeddedFile> file;
    if (path == kCrashLoopPagePath) {
        file = crashLoopPage();
    } else if (state->options->findFile) {
        file = state->options->findFile(path);
    }
    if (!file) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream =
        g_memory_input_stream_new_from_data(file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr);
    std::string mime(file->mimeType);
    // Module scripts and style sheets are fetched in CORS mode, so the page's own files must say
    // that its own origin may read them.
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Hands the answer of one call back to the page, on the UI thread. When the window is already
// gone the answer has nowhere to go: the call is only closed.
void deliverAnswer(std::shared_ptr<GtkAppWindow> window, const WindowOptions* options, std::string request,
                   std::string answer, JSCContext* js, WebKitScriptMessageReply* reply) {
    postToMain(
        [window = std::move(window), options, request = std::move(request), answer = std::move(answer), js, reply] {
            if (window->currentView()) {
                JSCValue* result = jsc_value_new_string(js, answer.c_str());
                webkit_script_message_reply_return_value(reply, result);
                g_object_unref(result);
                if (options->onAnswered) options->onAnswered(request, answer);
            } else {
                webkit_script_message_reply_return_error_message(reply, "closed");
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
}

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* state = static_cast<ShellState*>(data);
    // Bound methods hand out full keys and change the user's files: only the embedded page may
    // call them, whatever else the view might have been brought to show.
    if (!state->window->appView()) {
        WebKitWebView* view = state->window->currentView();
        base::logf("窗口拒绝了来自其他页面的调用：%s", {view ? forLog(currentURI(view)) : std::string("(no view)")});
        webkit_script_message_reply_return_error_message(reply, "not allowed");
        return TRUE;
    }
    auto pass = state->calls.enter();
    if (!pass) {
        webkit_script_message_reply_return_error_message(reply, "shutting down");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string request = text ? text : "";
    g_free(text);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    // Calls run off the UI thread so that a slow call never freezes the window and calls overlap
    // as the page makes them. The thread owns copies of everything it uses and its pass, which
    // the end of the application waits for.
    try {
        std::thread([pass = std::move(*pass), handle = state->options->handleCall, window = state->window,
                     options = state->options, request = std::move(request), js, reply]() mutable {
            std::string answer = handle ? handle(request) : std::string(R"({"error":"no handler"})");
            deliverAnswer(std::move(window), options, std::move(request), std::move(answer), js, reply);
        }).detach();
    } catch (const std::system_error& e) {
        base::logf("调用未能开始：%s", {e.what()});
        webkit_script_message_reply_return_error_message(reply, "busy");
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    }
    return TRUE;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;  // responses: WebKit's own handling
    auto* state = static_cast<ShellState*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* requested = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = requested ? requested : "";
    const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                         webkit_navigation_action_is_user_gesture(action);
    const bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    const auto& rule = state->options->navigationRule;
    switch (rule ? rule(uri, clicked, newWindow) : judgeNavigation(uri, clicked, newWindow)) {
        case Navigation::Show:
            if (!isAppPage(uri)) state->window->leaving();
            webkit_policy_decision_use(decision);
            break;
        case Navigation::OpenInBrowser:
            webkit_policy_decision_ignore(decision);
            if (auto st = openInBrowser(uri); !st) base::logf("%s", {st.error().text()});
            break;
        case Navigation::Refuse:
            webkit_policy_decision_ignore(decision);
            base::logf("窗口拒绝了导航：%s", {forLog(uri)});
            break;
    }
    return TRUE;
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<ShellState*>(data)->window->committed(currentURI(view));
}

void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    // Ended on purpose by the application: nothing to bring back.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    if (static_cast<ShellState*>(data)->crashes.reloadAfterCrash(PageCrashGuard::Clock::now())) {
        base::logf("页面进程已退出（%d），重新载入页面", {std::to_string(static_cast<int>(reason))});
        webkit_web_view_load_uri(view, std::string(kAppStartURL).c_str());
        return;
    }
    base::logf("页面进程短时间内多次退出（%d），不再重新载入，改为显示错误页",
               {std::to_string(static_cast<int>(reason))});
    webkit_web_view_load_uri(view, (std::string(kAppOrigin) + std::string(kCrashLoopPagePath)).c_str());
}

// Turns the UI loop once without blocking, so that work queued by calls still running (their
// answers, size queries) is done while the shell waits for them.
void turnMainLoop() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace

// GTK says whether a display is there when the window is made; nothing to check earlier.
base::Status checkWindowShell() { return {}; }

// Started from a terminal or a desktop entry, the program's standard error is where the failure
// already went.
void reportWindowShellFailure(const base::Error&) {}

base::Status runWindowShell(const WindowOptions& options) {
    if (!gtk_init_check(nullptr, nullptr)) return base::fail("无法打开窗口：没有可用的图形界面");

    ShellState state{&options};
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), serveFile, &state, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                     G_CALLBACK(onScriptMessage), &state);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.initialSize.width, options.initialSize.height);
    GdkGeometry hints{};
    hints.min_width = options.minimumSize.width;
    hints.min_height = options.minimumSize.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    if (g_getenv("CORVALET_WEBVIEW_CONSOLE")) {
        // Page console messages on standard output, for diagnosing the page in a real web view.
        webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                                    TRUE);
    }
    GdkRGBA background{options.backgroundRed / 255.0, options.backgroundGreen / 255.0, options.backgroundBlue / 255.0,
                       options.backgroundAlpha};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
    gtk_container_add(GTK_CONTAINER(window), view);

    state.window = std::make_shared<GtkAppWindow>(GTK_WINDOW(window), WEBKIT_WEB_VIEW(view));
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &state);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), &state);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &state);
    // The window and its view are destroyed together: forget them before anything queued for
    // the UI thread can reach them.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* state = static_cast<ShellState*>(data);
                         state->toplevel = nullptr;
                         state->window->detach();
                         gtk_main_quit();
                     }),
                     &state);
    state.toplevel = window;
    guint endSignals[] = {g_unix_signal_add(SIGTERM, onEndSignal, &state),
                          g_unix_signal_add(SIGINT, onEndSignal, &state),
                          g_unix_signal_add(SIGHUP, onEndSignal, &state)};
    base::Context lifetime = base::Context::withCancel(base::Context::background());

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), std::string(kAppStartURL).c_str());
    gtk_widget_show_all(window);
    if (options.onStartup) options.onStartup(lifetime, state.window);

    gtk_main();

    // The window is closed: no new call; the background work stops; calls in flight get a
    // bounded time, then their token is cancelled and they get a little more.
    state.calls.close();
    if (options.onShutdown) options.onShutdown(lifetime);
    std::size_t left = state.calls.closeAndDrain([&] { lifetime.cancel(); }, options.drain, turnMainLoop);
    if (left > 0) base::logf("退出时仍有 %s 个调用未结束", {std::to_string(left)});
    lifetime.cancel();
    for (guint source : endSignals) g_source_remove(source);
    g_object_unref(content);
    return {};
}

}  // namespace corvalet::platform
