/*
 * Runs one installation as a job and keeps the active job, the latest progress record and the
 * verified results under one mutex. Install claims the active slot, calls Run on the caller's
 * thread, publishes a closing record and then releases the job. Cancel, called from another
 * thread, ends the job's token and waits for that release. The final wording of a failure comes
 * from the token's state first and from the run's own error second.
 */
#include "toolinstall/manager.h"

namespace corvalet::toolinstall {

namespace {

constexpr const char* kUnsupported = "暂只支持安装 Claude Code 和 Codex";
constexpr const char* kCancelledText = "安装已取消；已完成的安装步骤会保留，可刷新检测或重试";
constexpr const char* kTimeoutText = "安装超时，已停止安装进程。请检查网络后重试";
constexpr const char* kUnverifiedText = "安装程序已结束，但没有验证到可用的工具路径和版本，请查看安装日志后重试";

}  // namespace

void Manager::publish(const Progress& p) {
    {
        std::lock_guard lock(mu);
        last = p;
    }
    // Called after mu is released, so the receiver may call Snapshot or Verified without deadlock.
    if (Emit) Emit(p);
}

Progress Manager::Snapshot() {
    std::lock_guard lock(mu);
    return last;
}

std::pair<Result, bool> Manager::Verified(const std::string& tool, const std::string& binPath) {
    std::lock_guard lock(mu);
    if (!results) return {Result{}, false};
    auto it = results->find(normalizeTool(tool));
    if (it == results->end()) return {Result{}, false};
    // A result stored for another path is still returned; the flag alone tells that the path
    // differs.
    return {it->second, it->second.BinPath == binPath};
}

Progress Manager::finalFailure(const std::string& tool, const Job& job, const base::Status& status,
                               const Result& result) const {
    Progress p{.Tool = tool, .LogPath = result.LogPath};
    // The job's own token decides: a run that failed for its own reason after the user cancelled
    // still counts as cancelled, and the deadline is a time-out, not a cancel.
    if (job.token.done() && !job.token.deadlineExceeded()) {
        p.Phase = "cancelled";
        p.Message = kCancelledText;
    } else {
        p.Phase = "error";
        p.Message = job.token.deadlineExceeded() ? kTimeoutText : status.error().text();
    }
    return p;
}

base::Status Manager::Install(const base::Context& parent, const std::string& rawTool, const std::string& version) {
    std::string tool = normalizeTool(rawTool);
    if (tool != "claude-code" && tool != "codex") return base::fail(kUnsupported);
    if (!Run) return base::fail("安装服务尚未初始化");

    auto job = std::make_shared<Job>();
    job->tool = tool;
    {
        std::lock_guard lock(mu);
        if (active) return base::fail("已有工具正在安装，请等待完成或先取消");
        // The token is set before the job becomes active and under the same lock, so a Cancel that
        // finds the job ends the right token.
        job->token = base::Context::withTimeout(parent, RunLimit);
        active = job;
    }
    // Every way out: the final record has been published by then; the job is released after it,
    // so that a cancel waiting on `done` finds the final record already in place.
    struct Release {
        Manager& m;
        std::shared_ptr<Job> job;
        // The slot is freed before done is set, so a Cancel woken by doneCv does not find this job
        // still active. The two mutexes are taken one after the other, never together.
        ~Release() {
            job->token.cancel();
            {
                std::lock_guard lock(m.mu);
                m.active.reset();
            }
            std::lock_guard lock(job->doneMu);
            job->done = true;
            job->doneCv.notify_all();
        }
    } release{*this, job};

    publish({.Tool = tool, .Phase = "authorize", .Message = "正在准备官方安装程序…"});
    InstallOutcome out = Run(job->token, tool, version, [this, tool](const Progress& p) {
        Progress copy = p;
        // Cancel compares last.Tool with the normalized name, so the name is set here whatever the
        // installer reported.
        copy.Tool = tool;
        publish(copy);
    });
    // A success that arrives after the token ended becomes a failure and is not remembered as
    // verified. The text set here is not shown: finalFailure takes its message from the token.
    if (out.status && job->token.done()) {
        out.status = base::fail(job->token.deadlineExceeded() ? "context deadline exceeded" : "context canceled");
    }
    if (!out.status) {
        Progress p = finalFailure(tool, *job, out.status, out.result);
        publish(p);
        return base::fail(p.Message);
    }
    // Success needs both a path and a version. On this way out an earlier remembered result of the
    // tool stays as it was.
    if (out.result.BinPath.empty() || out.result.Version.empty()) {
        publish({.Tool = tool, .Phase = "error", .Message = kUnverifiedText, .LogPath = out.result.LogPath});
        return base::fail(kUnverifiedText);
    }
    out.result.Tool = tool;
    {
        // Stored before the "done" record goes out, so a receiver that reacts by calling Verified
        // finds the new result.
        std::lock_guard lock(mu);
        if (!results) results.emplace();
        (*results)[tool] = out.result;
    }
    publish({.Tool = tool,
             .Phase = "done",
             .Message = base::format("安装完成，已验证版本 %s", {out.result.Version}),
             .LogPath = out.result.LogPath,
             .InstalledVersion = out.result.Version,
             .BinPath = out.result.BinPath,
             .PathNote = out.result.PathNote,
             .PathLine = out.result.PathLine});
    return {};
}

base::Status Manager::Cancel(const std::string& rawTool) {
    std::string tool = normalizeTool(rawTool);
    std::shared_ptr<Job> job;
    {
        std::lock_guard lock(mu);
        if (!active) {
            if (tool.empty() || tool == last.Tool) last = Progress{};
            return {};
        }
        if (!tool.empty() && tool != active->tool) return base::fail("正在安装的是另一个工具");
        // This reference keeps the Job alive for the wait below after Install has let go of it.
        // The wait runs without mu, which Release needs to free the slot.
        job = active;
        job->token.cancel();
    }
    bool ended;
    {
        std::unique_lock lock(job->doneMu);
        ended = job->doneCv.wait_for(lock, CancelWait, [&] { return job->done; });
    }
    if (!ended) return base::fail("正在停止安装进程，请稍后再试");
    std::lock_guard lock(mu);
    // Checked again because another installation may have started since the wake-up; its record
    // must not be cleared.
    if (!active && (tool.empty() || tool == last.Tool)) last = Progress{};
    return {};
}

}  // namespace corvalet::toolinstall
