// The real GTK window with its WebKitGTK view (under a virtual display): only the embedded page
// may be shown, call bound methods and receive events, and the calls in flight when the window
// closes get their time. Each test serves its own small page as the embedded one and a "foreign"
// page from a loopback server, then drives the view.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <webkit2/webkit2.h>
#include <future>
#include <nlohmann/json.hpp>

#include "platform/window_shell.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace corvalet::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kTitle = "origin-test";

// What the page of another origin does: tries a bound method, counts the events it gets, and
// tells its own server both.
const char* const kForeignPage = R"html(<!doctype html><meta charset="utf-8"><title>foreign</title>
<script>
let events = 0;
window.__corvaletEmit = () => { events++; };
const report = (kind, detail) => fetch('/report', {method: 'POST', body: JSON.stringify({kind, detail, events})});
(async () => {
  const bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvalet;
  if (!bridge) {
    await report('no-bridge', '');
  } else {
    try {
      const answer = await bridge.postMessage(JSON.stringify({method: 'ForeignCall', args: []}));
      await report('answered', String(answer));
    } catch (e) {
      await report('refused', String((e && e.message) || e));
    }
  }
  await new Promise(r => setTimeout(r, 1500));
  await report('done', '');
})();
</script>)html";

// The embedded page's helpers; FOREIGN is replaced by the foreign page's address.
const char* const kAppPrelude = R"html(<!doctype html><meta charset="utf-8"><title>app</title>
<body style="margin:0">
<script>
const FOREIGN = '@FOREIGN@';
const call = m => window.webkit.messageHandlers.corvalet.postMessage(JSON.stringify({method: m, args: []}));
const later = ms => new Promise(r => setTimeout(r, ms));
</script>
)html";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// One run of the window shell with a test page, a loopback server for the foreign page, and a
// record of everything that happened.
class ShellProbe {
public:
    // React to a bound call the shell passed on (on the call's thread).
    std::function<void(ShellProbe&, const std::string& method)> onCall;
    // Replaces the shell's navigation rule when set.
    std::function<platform::Navigation(std::string_view, bool, bool)> navigationRule;
    base::CallDrainTimes drain;

    ShellProbe() : server_([this](const TestRequest& req) { return serve(req); }) {}

    std::string foreignURL() const { return server_.url() + "/foreign.html"; }

    // Runs the window with this embedded page until something ends it (at most a minute).
    void run(const std::string& appScript) {
        const std::string page =
            replaced(kAppPrelude, "@FOREIGN@", foreignURL()) + "<script>\n" + appScript + "\n</script>\n";
        platform::WindowOptions options;
        options.title = kTitle;
        options.initialSize = {800, 600};
        options.minimumSize = {400, 300};
        options.findFile = [page](std::string_view path) -> std::optional<platform::EmbeddedFile> {
            if (path == "/" || path == "/index.html") return platform::EmbeddedFile{page, "text/html"};
            return std::nullopt;
        };
        options.handleCall = [this](const std::string& request) {
            std::string method = json::parse(request).value("method", "");
            {
                std::lock_guard lock(mu_);
                calls_.push_back(method);
            }
            if (onCall) onCall(*this, method);
            return std::string(R"({"result":"ok"})");
        };
        options.navigationRule = navigationRule;
        options.drain = drain;
        std::thread ticker;
        options.onStartup = [&](const base::Context& lifetime, std::shared_ptr<platform::AppWindow> window) {
            {
                std::lock_guard lock(mu_);
                window_ = window;
                lifetime_ = lifetime;
            }
            // An event every 100 ms, as the application's background work sends them.
            ticker = std::thread([lifetime, window] {
                for (int n = 0; !lifetime.waitFor(100ms); ++n) window->emit("tick", json{{"n", n}});
            });
        };
        std::thread watchdog([this] {
            std::unique_lock lock(mu_);
            if (!cv_.wait_for(lock, 60s, [this] { return ended_; })) {
                timedOut_ = true;
                if (window_) window_->close();
            }
        });

        auto status = platform::runWindowShell(options);
        {
            std::lock_guard lock(mu_);
            ended_ = true;
        }
        cv_.notify_all();
        watchdog.join();
        if (ticker.joinable()) ticker.join();
        ASSERT_TRUE(status) << status.error().text();
        EXPECT_FALSE(timedOut_) << "the scenario did not come to its end";
    }

    void closeWindow() {
        std::lock_guard lock(mu_);
        if (window_) window_->close();
    }

    // The window's lifetime token, which the application's calls use.
    base::Context lifetime() const {
        std::lock_guard lock(mu_);
        return lifetime_;
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    int callsOf(const std::string& method) const {
        auto all = calls();
        return static_cast<int>(std::count(all.begin(), all.end(), method));
    }
    // Paths and queries the view asked the foreign server for (the reports aside).
    std::vector<std::string> foreignLoads() const {
        std::lock_guard lock(mu_);
        return loads_;
    }
    std::vector<json> reports() const {
        std::lock_guard lock(mu_);
        return reports_;
    }
    std::optional<json> report(const std::string& kind) const {
        for (const auto& r : reports()) {
            if (r.value("kind", "") == kind) return r;
        }
        return std::nullopt;
    }

private:
    TestResponse serve(const TestRequest& req) {
        if (req.method == "POST" && req.path == "/report") {
            json body = json::parse(req.body, nullptr, false);
            {
                std::lock_guard lock(mu_);
                reports_.push_back(body);
            }
            if (body.value("kind", "") == "done") closeWindow();
            return TestResponse::text(204, "");
        }
        {
            std::lock_guard lock(mu_);
            loads_.push_back(req.target);
        }
        if (req.path == "/foreign.html") return TestResponse::text(200, kForeignPage, "text/html; charset=utf-8");
        return TestResponse::text(404, "no");
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<platform::AppWindow> window_;
    base::Context lifetime_ = base::Context::background();
    std::vector<std::string> calls_;
    std::vector<std::string> loads_;
    std::vector<json> reports_;
    bool ended_ = false;
    bool timedOut_ = false;
    HttpTestServer server_;
};

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

// A script of the page, a new window and a frame each try to bring a loopback page of another
// origin into the view: none of them loads it, and the embedded page stays.
TEST(WindowShellOrigin, AnotherOriginIsNeverShown) {
    ShellProbe probe;
    probe.onCall = [](ShellProbe& p, const std::string& method) {
        if (method == "finished") p.closeWindow();
    };
    probe.run(R"js(
(async () => {
  await call('ready');
  location.href = FOREIGN;
  await later(500);
  window.open(FOREIGN + '?window');
  const frame = document.createElement('iframe');
  frame.src = FOREIGN + '?frame';
  document.body.appendChild(frame);
  await later(1500);
  await call('finished');
})();
)js");
    EXPECT_EQ(probe.foreignLoads(), std::vector<std::string>{}) << "the view loaded another origin";
    EXPECT_EQ(probe.callsOf("ForeignCall"), 0) << "a page of another origin reached a bound method";
    EXPECT_EQ(probe.callsOf("finished"), 1) << "the embedded page did not stay: " << joined(probe.calls());
}

// Should another page ever be shown, its calls are refused before any method runs, and the
// events that the embedded page receives never reach it.
TEST(WindowShellOrigin, APageOfAnotherOriginIsRefusedAndGetsNoEvents) {
    ShellProbe probe;
    // Let every navigation through, to check the guards behind the navigation rule.
    probe.navigationRule = [](std::string_view, bool, bool) { return platform::Navigation::Show; };
    probe.run(R"js(
(async () => {
  await call('ready');
  await new Promise(r => { window.__corvaletEmit = () => r(); });
  await call('got-event');
  location.href = FOREIGN;
})();
)js");
    ASSERT_EQ(probe.callsOf("got-event"), 1) << "the embedded page itself gets events";
    EXPECT_EQ(probe.foreignLoads(), std::vector<std::string>{"/foreign.html"});
    EXPECT_EQ(probe.callsOf("ForeignCall"), 0) << "a page of another origin reached a bound method";
    auto refused = probe.report("refused");
    ASSERT_TRUE(refused) << "the foreign page's call was not refused: " << json(probe.reports());
    EXPECT_NE(refused->value("detail", "").find("not allowed"), std::string::npos) << *refused;
    auto done = probe.report("done");
    ASSERT_TRUE(done) << json(probe.reports());
    EXPECT_EQ(done->value("events", -1), 0) << "events reached the foreign page";
}

// A link the user clicks goes to the default browser, by the rule of OpenURL, and the view stays.
TEST(WindowShellOrigin, AClickedWebLinkOpensInTheBrowser) {
    TempDir tmp;
    const fs::path opened = tmp / "opened.txt";
    const fs::path bin = tmp / "bin";
    fs::create_directories(bin);
    {
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);

    ShellProbe probe;
    std::thread clicker;
    probe.onCall = [opened, &clicker](ShellProbe& p, const std::string& method) {
        if (method != "ready" || clicker.joinable()) return;
        // A real click of the pointer in the middle of the window, on the page-wide link.
        clicker = std::thread([&p, opened] {
            std::string click = std::string("xdotool search --sync --onlyvisible --name '^") + kTitle +
                                "$' mousemove --window %1 400 300 click 1 >/dev/null 2>&1";
            std::system(click.c_str());
            for (int i = 0; i < 300 && !fs::exists(opened); ++i) std::this_thread::sleep_for(100ms);
            std::this_thread::sleep_for(300ms);  // a navigation of the view, if any, would be under way
            p.closeWindow();
        });
    };
    probe.run(R"js(
const link = document.createElement('a');
link.href = FOREIGN + '?clicked';
link.textContent = 'open';
link.style.cssText = 'position:fixed;inset:0;display:block;font-size:40px';
document.body.appendChild(link);
call('ready');
)js");
    if (clicker.joinable()) clicker.join();
    ::setenv("PATH", oldPath.c_str(), 1);

    ASSERT_TRUE(fs::exists(opened)) << "nothing was handed to the browser";
    EXPECT_EQ(readFile(opened), probe.foreignURL() + "?clicked\n");
    EXPECT_EQ(probe.foreignLoads(), std::vector<std::string>{}) << "the view followed the link itself";
}

// Pids of this process's descendants whose name is that of WebKit's page process.
std::vector<pid_t> webProcesses() {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string dir = entry.path().filename().string();
        if (dir.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        pid_t pid = std::stoi(dir);
        parent[pid] = ppid;
        name[pid] = line.substr(open + 1, close - open - 1);
    }
    std::vector<pid_t> out;
    for (const auto& [pid, comm] : name) {
        if (!comm.starts_with("WebKitWebProces")) continue;
        for (pid_t up = parent[pid]; up > 1; up = parent[up]) {
            if (up == ::getpid()) {
                out.push_back(pid);
                break;
            }
        }
    }
    return out;
}

// The page's process dies (a crash, the out-of-memory killer): the window loads the page again.
TEST(WindowShellOrigin, ACrashedPageIsLoadedAgain) {
    ShellProbe probe;
    bool killed = false;
    probe.onCall = [&killed](ShellProbe& p, const std::string& method) {
        if (method != "ready") return;
        if (p.callsOf("ready") >= 2) {
            p.closeWindow();
            return;
        }
        auto victims = webProcesses();
        for (pid_t pid : victims) ::kill(pid, SIGKILL);
        killed = !victims.empty();
    };
    probe.run("call('ready');");
    ASSERT_TRUE(killed) << "no page process found to end";
    EXPECT_EQ(probe.callsOf("ready"), 2) << "the page did not come back after its process ended";
}

// The address the window's web view shows, read on the UI thread.
std::string shownURI() {
    std::promise<std::string> shown;
    g_main_context_invoke(
        nullptr,
        +[](gpointer data) -> gboolean {
            std::string uri;
            GList* windows = gtk_window_list_toplevels();
            for (GList* w = windows; w && uri.empty(); w = w->next) {
                std::vector<GtkWidget*> todo{GTK_WIDGET(w->data)};
                while (!todo.empty() && uri.empty()) {
                    GtkWidget* widget = todo.back();
                    todo.pop_back();
                    if (WEBKIT_IS_WEB_VIEW(widget)) {
                        const char* at = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(widget));
                        uri = at ? at : "";
                    } else if (GTK_IS_CONTAINER(widget)) {
                        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
                        for (GList* c = children; c; c = c->next) todo.push_back(GTK_WIDGET(c->data));
                        g_list_free(children);
                    }
                }
            }
            g_list_free(windows);
            static_cast<std::promise<std::string>*>(data)->set_value(uri);
            return G_SOURCE_REMOVE;
        },
        &shown);
    return shown.get_future().get();
}

// A page whose process dies each time it comes up is loaded again a few times, then the window
// shows its own page that says so, instead of reloading for ever.
TEST(WindowShellOrigin, APageThatKeepsCrashingGivesWayToTheErrorPage) {
    ShellProbe probe;
    std::atomic<int> kills{0};
    std::string shownAtTheEnd;
    std::thread checker;
    probe.onCall = [&](ShellProbe& p, const std::string& method) {
        if (method != "ready") return;
        auto victims = webProcesses();
        for (pid_t pid : victims) ::kill(pid, SIGKILL);
        if (!victims.empty()) ++kills;
        if (p.callsOf("ready") == 4) {
            // A fifth load would have called again by then.
            checker = std::thread([&] {
                std::this_thread::sleep_for(4s);
                shownAtTheEnd = shownURI();
                p.closeWindow();
            });
        }
    };
    probe.run("call('ready');");
    if (checker.joinable()) checker.join();
    EXPECT_EQ(kills, 4);
    EXPECT_EQ(probe.callsOf("ready"), 4) << "the page was loaded again after the third reload in a minute";
    EXPECT_EQ(shownAtTheEnd, "corvalet://app/.corvalet/page-crashed.html");
}

// The window closes while a call is between its steps: the shell returns only after the call
// finished.
TEST(WindowShellCalls, ACallInFlightWhenTheWindowClosesFinishes) {
    ShellProbe probe;
    std::atomic<bool> finished = false;
    probe.onCall = [&finished](ShellProbe& p, const std::string& method) {
        if (method == "close") p.closeWindow();
        if (method != "slow") return;
        std::this_thread::sleep_for(1500ms);  // the rest of a change of several files
        finished = true;
    };
    probe.run(R"js(
call('slow');
later(200).then(() => call('close'));
)js");
    EXPECT_EQ(probe.callsOf("slow"), 1);
    EXPECT_TRUE(finished) << "the shell returned while the call was still running";
}

// A call that would run on (an install) is cancelled through the window's lifetime token once
// its grace has passed, and the shell returns after it ended.
TEST(WindowShellCalls, ACallThatWouldRunOnIsCancelledThroughItsToken) {
    ShellProbe probe;
    probe.drain = {.grace = 200ms, .afterCancel = 30s};
    std::atomic<bool> cancelled = false;
    probe.onCall = [&cancelled](ShellProbe& p, const std::string& method) {
        if (method == "close") p.closeWindow();
        if (method != "endless") return;
        p.lifetime().wait();
        std::this_thread::sleep_for(300ms);  // putting things back after the cancel
        cancelled = true;
    };
    probe.run(R"js(
call('endless');
later(200).then(() => call('close'));
)js");
    EXPECT_EQ(probe.callsOf("endless"), 1);
    EXPECT_TRUE(cancelled) << "the shell returned before the cancelled call ended";
}

}  // namespace
}  // namespace corvalet::testing
