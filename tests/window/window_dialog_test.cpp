// The GTK window's question with the application's own button texts (the update prompt's
// fall-back): the answer is the pressed button's text, and closing the dialog is "cancel".
// The dialog is answered from the UI thread as a user would, by clicking its button.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/window_shell.h"

namespace corvalet::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What to do with the question dialog once it is up: click the button with this label, or
// close the dialog when the label is empty.
struct Press {
    std::string label;
    std::promise<std::string> title;  // the dialog's title, once handled
};

// Runs on the UI thread: handles the question dialog when it is shown; false once done.
gboolean pressWhenShown(gpointer data) {
    auto* press = static_cast<Press*>(data);
    GList* windows = gtk_window_list_toplevels();
    GtkDialog* dialog = nullptr;
    for (GList* w = windows; w; w = w->next) {
        if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) dialog = GTK_DIALOG(w->data);
    }
    g_list_free(windows);
    if (!dialog) return G_SOURCE_CONTINUE;
    press->title.set_value(gtk_window_get_title(GTK_WINDOW(dialog)));
    if (press->label.empty()) {
        gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
        return G_SOURCE_REMOVE;
    }
    for (int id = 1; id < 10; ++id) {
        GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, id);
        if (button && press->label == gtk_button_get_label(GTK_BUTTON(button))) {
            gtk_button_clicked(GTK_BUTTON(button));
            return G_SOURCE_REMOVE;
        }
    }
    ADD_FAILURE() << "no button " << press->label;
    gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
    return G_SOURCE_REMOVE;
}

TEST(WindowShellDialogs, AskChoiceAnswersWithTheButtonText) {
    const std::string page = R"html(<!doctype html><meta charset="utf-8"><title>dialogs</title><script>
const call = m => window.webkit.messageHandlers.corvalet.postMessage(JSON.stringify({method: m, args: []}));
(async () => { await call('ask-later'); await call('ask-close'); await call('done'); })();
</script>)html";
    std::mutex mu;
    std::shared_ptr<platform::AppWindow> window;
    std::vector<std::string> answers, titles;

    auto ask = [&](const std::string& label) {
        std::shared_ptr<platform::AppWindow> w;
        {
            std::lock_guard lock(mu);
            w = window;
        }
        Press press{label, {}};
        auto title = press.title.get_future();
        guint source = g_timeout_add(50, pressWhenShown, &press);
        auto answer = w->askChoice("发现新版本", "Corvalet 1.1.0 可以更新了（当前 1.0.8）。", {"现在更新", "稍后"});
        if (title.wait_for(0s) != std::future_status::ready) g_source_remove(source);
        std::lock_guard lock(mu);
        answers.push_back(answer ? *answer : "error: " + answer.error().text());
        titles.push_back(title.wait_for(0s) == std::future_status::ready ? title.get() : "");
    };

    platform::WindowOptions options;
    options.title = "dialog-test";
    options.initialSize = {800, 600};
    options.minimumSize = {400, 300};
    options.findFile = [&](std::string_view path) -> std::optional<platform::EmbeddedFile> {
        if (path == "/" || path == "/index.html") return platform::EmbeddedFile{page, "text/html"};
        return std::nullopt;
    };
    options.handleCall = [&](const std::string& request) {
        std::string method = json::parse(request).value("method", "");
        if (method == "ask-later") ask("稍后");
        if (method == "ask-close") ask("");
        if (method == "done") {
            std::lock_guard lock(mu);
            window->close();
        }
        return std::string(R"({"result":"ok"})");
    };
    options.onStartup = [&](const base::Context&, std::shared_ptr<platform::AppWindow> w) {
        std::lock_guard lock(mu);
        window = std::move(w);
    };
    auto status = platform::runWindowShell(options);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(answers, (std::vector<std::string>{"稍后", "cancel"}));
    EXPECT_EQ(titles, (std::vector<std::string>{"发现新版本", "发现新版本"}));
}

}  // namespace
}  // namespace corvalet::testing
