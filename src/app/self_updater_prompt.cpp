// The launch-time update check: a few seconds after the window opens, one check; when a newer
// version is out that the user has not postponed, ask whether to update now. The dialogs are
// the task dialogs with the window shell's message dialogs as fall-back.

#include <algorithm>
#include <cctype>

#include "app/self_updater.h"
#include "base/log.h"
#include "selfupdate/notes.h"
#include "selfupdate/task_dialog.h"

namespace corvalet::app {

namespace {

using namespace std::chrono_literals;

// Runs one task per start(): wait, check, decide, ask, act on the answer. Agreement leads to
// applyUpdateFromPrompt, which uses the same downloadUpdate and QuitForUpdate as the settings
// page; postponing saves the version as skipped. That saved version is what keeps later launches
// from asking about the same release again. Failures before the user agrees to update are only
// logged; after that they are also shown in an error dialog.
constexpr auto kLaunchCheckDelay = 8s;
constexpr const char* kKeepsClient = "客户端没有改动，可以稍后在设置页再试。";
constexpr const char* kNotFromPackage =
    "这个客户端不是从安装包运行的（例如从源码构建），不能自动更新。请下载新版本的安装包，用系统的软件安装工具安装：";
// Both the button's label and the value the answer is compared with.
constexpr const char* kAnswerOpenDownload = "打开下载地址";
constexpr const char* kAnswerNoted = "知道了";

std::string lower(std::string text) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which the
    // bytes of Chinese text can be where char is signed.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    auto begin = text.find_first_not_of(" \t\r\n\v\f");
    // Text of nothing but whitespace gives an empty string. Past this test a last non-blank
    // character must exist, so the search for the end cannot fail.
    if (begin == std::string::npos) return {};
    auto end = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

// Ends the task before the members go away, because its callback works on this object.
SelfUpdater::~SelfUpdater() { task_.end(); }

void SelfUpdater::start(const base::Context& lifetime) {
    base::Context token = base::Context::withCancel(lifetime);
    // The copy shares its cancellation with the task's token, so stop() reaches the check both
    // while it waits and while it runs.
    cancel_ = [token] { token.cancel(); };
    auto delay = LaunchCheckDelay.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(kLaunchCheckDelay));
    task_.start(token, [this, delay](const base::Context& t) {
        if (t.waitFor(delay)) return;  // the window closed first
        checkUpdateOnLaunch(t);
    });
}

void SelfUpdater::stop() {
    // Empty until start() has run; stopping before that does nothing.
    if (cancel_) cancel_();
}

bool SelfUpdater::shouldPromptUpdate(const base::Result<selfupdate::CheckResult>& check,
                                     const std::string& skipped) const {
    // The order counts: check has to be known good before newer and latest are read.
    if (!selfupdate::IsRelease(currentVersion()) || !check || !check->newer || !check->latest) return false;
    const std::string& version = check->latest->Version;
    if (!selfupdate::Newer(currentVersion(), version)) return false;
    // With 1.4.0 skipped, 1.4.0 stays quiet and 1.5.0 is asked about. An empty value means nothing
    // was skipped.
    return skipped.empty() || selfupdate::Newer(skipped, version);
}

void SelfUpdater::checkUpdateOnLaunch(const base::Context& token) {
    const std::string current = currentVersion();
    // Tested before the check, so a development build makes no request at all.
    if (!selfupdate::IsRelease(current)) {
        base::logf("启动时检查更新：当前是开发版（%q），不检查", {current});
        return;
    }
    // Derived from the task's token, not straight from the window's lifetime, so that stop()
    // cancels the request too.
    auto check = updateChecker().Check(base::Context::withTimeout(token, 20s));
    if (!check) {
        base::logf("启动时检查更新：%v", {check.error()});
        return;
    }
    std::string skipped = selfupdate::LoadSkipped(ctx_.settings.dataDir);
    if (!shouldPromptUpdate(check, skipped)) {
        // This branch is also taken when there is no new version; only a postponed one is worth a
        // log line.
        if (check->newer && check->latest)
            base::logf("启动时检查更新：新版本 %s 之前选了稍后（记录的是 %s），不弹窗",
                       {check->latest->Version, skipped});
        return;
    }
    if (token.done()) return;  // the window closed during the check: nobody to ask
    const selfupdate::Latest& latest = *check->latest;
    if (route() == UpdateRoute::NotFromPackage) {
        tellNewVersionFromPrompt(latest);
        return;
    }
    auto answer = updateDialog(latest);
    if (!answer) {
        base::logf("启动时检查更新：对话框出错：%v", {answer.error()});
        return;
    }
    // The answer may be a button's label or a plain word in any case: " Yes\n" is trimmed to
    // "Yes", folded to "yes" and taken as update now. Closing with "cancel" counts as later.
    std::string choice = trimmed(*answer);
    std::string folded = lower(choice);
    if (choice == selfupdate::kAnswerUpdateNow || folded == "yes") {
        applyUpdateFromPrompt(latest);
    } else if (choice == selfupdate::kAnswerLater || folded == "no" || folded == "cancel") {
        if (auto saved = selfupdate::SaveSkipped(ctx_.settings.dataDir, latest.Version); !saved)
            base::logf("启动时检查更新：记录\"稍后\"失败：%v", {saved.error()});
    } else {
        // Nothing is saved here, so the next launch asks again.
        base::logf("启动时检查更新：对话框返回了意料之外的值 %q，当作没有回答", {*answer});
    }
}

// Takes the version found by the launch-time check without checking again. It may first wait for a
// download started from the settings page.
void SelfUpdater::applyUpdateFromPrompt(const selfupdate::Latest& latest) {
    ApplyResult downloaded = downloadUpdate(latest);
    if (!downloaded.Success) {
        base::logf("启动时更新：下载失败：%s", {downloaded.Message});
        errorDialog("更新失败",
                    "没能下载新版本 " + latest.Version + "：\n\n" + downloaded.Message + "\n\n" + kKeepsClient);
        return;
    }
    // Relies on the record downloadUpdate has just saved. On success the window is already closing
    // and nothing is left to do.
    if (auto started = QuitForUpdate(); !started) {
        if (route() == UpdateRoute::LinuxPackage) {
            base::logf("启动时更新：安装失败：%v", {started.error()});
            errorDialog("更新失败", "新版本 " + latest.Version + " 已下载，但没能安装：\n\n" + started.error().text() +
                                        "\n\n" + kKeepsClient);
            return;
        }
        base::logf("启动时更新：启动安装包失败：%v", {started.error()});
        errorDialog("更新失败", "新版本 " + latest.Version + " 已下载，但没能启动安装程序：\n\n" +
                                    started.error().text() + "\n\n" + kKeepsClient);
    }
}

// A client that did not come from the package cannot install one: the question becomes a notice
// of the new version and of where its package lies, asked once per version like the question.
void SelfUpdater::tellNewVersionFromPrompt(const selfupdate::Latest& latest) {
    const std::string current = currentVersion();
    // This error stands when there is neither a replacement dialog nor a window. The version is
    // then not recorded, and the next launch tells of it again.
    base::Result<std::string> answer = base::fail("窗口已关闭");
    if (AskQuestion) {
        answer = AskQuestion(current, latest);
    } else if (auto win = ctx_.window->get()) {
        // Not the update question: nothing here can update, so nothing asks "现在更新吗".
        std::string message = "Corvalet " + latest.Version + " 已发布（当前 " + current + "）。";
        if (std::string notes = selfupdate::shortNotes(latest.Notes); !notes.empty()) message += "\n\n" + notes;
        message += std::string("\n\n") + kNotFromPackage + "\n" + latest.URL;
        answer = win->window->askChoice("发现新版本", message, {kAnswerOpenDownload, kAnswerNoted});
    }
    if (!answer) {
        base::logf("启动时检查更新：对话框出错：%v", {answer.error()});
        return;
    }
    if (trimmed(*answer) == kAnswerOpenDownload) {
        if (auto win = ctx_.window->get(); win) {
            if (auto opened = win->window->openURL(latest.URL); !opened)
                base::logf("启动时检查更新：打开下载地址失败：%v", {opened.error()});
        }
    }
    // Either answer counts as having been told, even when opening the address failed.
    if (auto saved = selfupdate::SaveSkipped(ctx_.settings.dataDir, latest.Version); !saved)
        base::logf("启动时检查更新：记录\"稍后\"失败：%v", {saved.error()});
}

base::Result<std::string> SelfUpdater::updateDialog(const selfupdate::Latest& latest) {
    const std::string current = currentVersion();
    if (AskQuestion) return AskQuestion(current, latest);
    auto answer = selfupdate::showUpdateTaskDialog(current, latest.Version, latest.Notes);
    // Only an unavailable task dialog leads to the fall-back. Other errors go back to the caller,
    // so the user is not asked a second time.
    if (answer || !selfupdate::isTaskDialogUnavailable(answer.error())) return answer;
    base::logf("启动时检查更新：TaskDialog 用不了，改用普通对话框：%v", {answer.error()});
    auto win = ctx_.window->get();
    if (!win) return base::fail("窗口已关闭");
    return win->window->askChoice("发现新版本", selfupdate::updatePromptMessage(current, latest.Version, latest.Notes),
                                  {selfupdate::kAnswerUpdateNow, selfupdate::kAnswerLater});
}

// Unlike updateDialog, any failure of the task dialog leads to the window's own dialog here;
// without a window the error is only logged.
void SelfUpdater::errorDialog(const std::string& title, const std::string& text) {
    if (ShowError) {
        ShowError(title, text);
        return;
    }
    auto shown = selfupdate::showErrorTaskDialog(title, text);
    if (shown) return;
    base::logf("TaskDialog 用不了，改用普通对话框：%v", {shown.error()});
    auto win = ctx_.window->get();
    if (!win) {
        base::logf("显示错误对话框失败：%v", {"窗口已关闭"});
        return;
    }
    win->window->showError(title, text);
}

}  // namespace corvalet::app
