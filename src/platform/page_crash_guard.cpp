/*
 * Keeps the times of recent reloads in a sliding window to decide whether another is allowed, and
 * supplies the static page for when it is not.
 */
#include "platform/page_crash_guard.h"

namespace corvalet::platform {

// Times must not go backwards: only the front of the queue is checked for age, so it has to hold
// the oldest.
bool PageCrashGuard::reloadAfterCrash(Clock::time_point now) {
    while (!reloads_.empty() && now - reloads_.front() >= limits_.period) reloads_.pop_front();
    // With the default limits, crashes at 0, 10 and 20 s reload and one at 30 s is refused. A
    // refusal is not recorded, so at 60 s the first entry expires and a reload is allowed again.
    if (static_cast<int>(reloads_.size()) >= limits_.reloads) return false;
    reloads_.push_back(now);
    return true;
}

namespace {

constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<title>页面无法显示</title>
<style>
  :root { color-scheme: light dark; --bg: #f6f7f9; --fg: #1f2329; --muted: #646a73; --card: #ffffff; --line: #dee0e3; }
  @media (prefers-color-scheme: dark) {
    :root { --bg: #131313; --fg: #e8e8e8; --muted: #a6a6a6; --card: #1e1e1e; --line: #333333; }
  }
  html, body { height: 100%; margin: 0; }
  body { display: flex; align-items: center; justify-content: center; background: var(--bg); color: var(--fg);
         font: 14px/1.6 system-ui, "Noto Sans CJK SC", "Microsoft YaHei", sans-serif; }
  main { max-width: 460px; margin: 24px; padding: 28px 32px; background: var(--card); border: 1px solid var(--line);
         border-radius: 12px; }
  h1 { font-size: 18px; margin: 0 0 12px; }
  p { margin: 0 0 10px; color: var(--muted); }
</style>
</head>
<body>
<main>
  <h1>页面多次意外退出</h1>
  <p>Corvalet 的页面在短时间内接连崩溃，已停止自动重新载入，以免反复闪烁。</p>
  <p>请关闭 Corvalet 后重新打开。若问题仍然存在，请更新 Corvalet 和系统的网页组件后再试。</p>
</main>
</body>
</html>
)html";

}  // namespace

EmbeddedFile crashLoopPage() { return EmbeddedFile{kPage, "text/html; charset=utf-8"}; }

}  // namespace corvalet::platform
