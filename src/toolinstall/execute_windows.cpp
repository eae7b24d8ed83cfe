// The installer's runner on Windows: a hidden process (no console window) with both output pipes
// read into the sink; when the token ends, taskkill stops the whole process tree, because the
// vendor's script starts downloads and installers of its own. The process also starts inside a
// job object, which is stopped after taskkill: taskkill finds a tree through parent process ids,
// so it misses a grandchild whose parent has already exited, and where taskkill does not stop
// trees at all (Wine's) only the job reaches the children.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/wide_text_windows.h"
#include "platform/data_dir.h"
#include "toolinstall/execute.h"
#include "toolinstall/exit_watch.h"
#include "toolrun/cmdline.h"
#include "toolrun/windows_error.h"

namespace corvalet::toolinstall {

namespace {

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h = std::exchange(o.h, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        h = nullptr;
    }
};

struct Started {
    Handle process;
    Handle readEnd;
    DWORD pid = 0;
};

// Starts the program hidden; with a job, inside it (suspended until it is in, so that nothing
// it starts escapes). Where the job cannot take it (Windows 7 when the client itself runs in a
// job) it stays outside: taskkill still reaches it.
base::Result<Started> startHidden(const std::string& path, const std::vector<std::string>& args, const EnvList* env,
                                  const std::string& dir, bool capture, HANDLE job = nullptr) {
    Started s;
    Handle writeEnd;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (capture) {
        if (!::CreatePipe(&s.readEnd.h, &writeEnd.h, &sa, 0)) return base::fail(toolrun::lastErrorText());
        ::SetHandleInformation(s.readEnd.h, HANDLE_FLAG_INHERIT, 0);
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW | (capture ? STARTF_USESTDHANDLES : 0);
    si.wShowWindow = SW_HIDE;
    Handle nul;
    if (capture) {
        nul.h = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
        si.hStdInput = nul.h;
        si.hStdOutput = writeEnd.h;
        si.hStdError = writeEnd.h;
    }
    std::wstring cmdline = base::widen(toolrun::windowsCommandLine(path, args, ""));
    std::u16string block;
    if (env) {
        auto b = toolrun::envBlock(*env);
        if (!b) return base::fail(b.error());
        block = std::move(*b);
    }
    std::wstring wdir = base::widen(dir);
    std::wstring wpath = base::widen(path);
    PROCESS_INFORMATION pi{};
    BOOL ok = ::CreateProcessW(wpath.c_str(), cmdline.data(), nullptr, nullptr, capture ? TRUE : FALSE,
                               CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (job ? CREATE_SUSPENDED : 0),
                               env ? block.data() : nullptr, dir.empty() ? nullptr : wdir.c_str(), &si, &pi);
    if (!ok) return base::fail(path + ": " + toolrun::lastErrorText());
    if (job) {
        (void)::AssignProcessToJobObject(job, pi.hProcess);  // outside the job, taskkill alone stops it
        ::ResumeThread(pi.hThread);
    }
    ::CloseHandle(pi.hThread);
    s.process.h = pi.hProcess;
    s.pid = pi.dwProcessId;
    return s;
}

// taskkill /PID pid /T /F from the Windows folder, under its own 5-second limit.
bool killTree(const std::string& windowsDir, DWORD pid) {
    std::string taskkill = windowsDir + "\\System32\\taskkill.exe";
    auto started = startHidden(taskkill, {"/PID", std::to_string(pid), "/T", "/F"}, nullptr, "", false);
    if (!started) return false;
    if (::WaitForSingleObject(started->process.h, 5000) != WAIT_OBJECT_0) {
        ::TerminateProcess(started->process.h, 1);
        return false;
    }
    DWORD code = 1;
    ::GetExitCodeProcess(started->process.h, &code);
    return code == 0;
}

// A job for one run. Its processes may still start others outside it (an installer that asks
// for that would fail otherwise); taskkill's tree walk covers those.
Handle makeJob() {
    Handle job;
    job.h = ::CreateJobObjectW(nullptr, nullptr);
    if (!job.h) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    (void)::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits,
                                    sizeof limits);  // without it the job still stops them
    return job;
}

std::string windowsFolder() {
    std::string root = platform::getEnv("SystemRoot");
    return root.empty() ? "C:\\Windows" : root;
}

}  // namespace

// The output reader. It may outlive the call when the tree's other members keep the pipe open,
// so it owns what it uses; after `stop` it drops what it still reads.
struct Reader {
    OutputSink out;
    Handle pipe;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool stop = false;
};

base::Status Execute(const base::Context& token, const Command& command, const OutputSink& out) {
    Handle job = makeJob();
    auto started = startHidden(command.Path, command.Args, &command.Env, command.Dir, true, job.h);
    if (!started) return base::fail(started.error());
    Started s = std::move(*started);

    auto reader = std::make_shared<Reader>();
    reader->out = out;
    reader->pipe.h = s.readEnd.h;
    s.readEnd.h = nullptr;
    try {
        std::thread([reader] {
            char buf[8192];
            DWORD n = 0;
            while (::ReadFile(reader->pipe.h, buf, sizeof buf, &n, nullptr) && n > 0) {
                std::lock_guard lock(reader->mu);
                if (reader->stop) continue;
                if (reader->out) reader->out(std::string_view(buf, n));
            }
            std::lock_guard lock(reader->mu);
            reader->done = true;
            reader->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        if (job.h) ::TerminateJobObject(job.h, 1);
        ::TerminateProcess(s.process.h, 1);
        return base::fail(command.Path + ": " + e.what());
    }

    // The process's end is seen by a thread of its own, so that this one can wait for it, the
    // token's cancel and its deadline at once. The tree is stopped on this thread, never in a
    // callback of the token, so no handle is closed while taskkill or the job still use it.
    HANDLE process = s.process.h;
    ExitWatch watch;
    std::thread watcher;
    try {
        watcher = std::thread([process, &watch] {
            ::WaitForSingleObject(process, INFINITE);
            watch.markExited();
        });
    } catch (const std::system_error& e) {
        if (job.h) ::TerminateJobObject(job.h, 1);
        ::TerminateProcess(process, 1);
        return base::fail(command.Path + ": " + e.what());
    }
    ProcessStop stop = watch.wait(token);
    if (stop != ProcessStop::Exited) {
        bool treeKilled = killTree(windowsFolder(), s.pid);
        if (job.h) ::TerminateJobObject(job.h, 1);
        if (!treeKilled) ::TerminateProcess(process, 1);
        // It gets 3 seconds to end; then it is stopped on its own.
        if (::WaitForSingleObject(process, 3000) != WAIT_OBJECT_0) ::TerminateProcess(process, 1);
    }
    watcher.join();

    {
        // The output gets 3 more seconds to drain; after that it is no longer read.
        std::unique_lock lock(reader->mu);
        reader->cv.wait_for(lock, std::chrono::seconds(3), [&] { return reader->done; });
        reader->stop = true;
    }

    if (stop == ProcessStop::TimedOut) return base::fail(kExecuteTimedOut);
    if (stop == ProcessStop::Cancelled) return base::fail(kExecuteCancelled);
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    if (code != 0) return base::fail("exit status " + toolrun::formatExitCode(code));
    return {};
}

}  // namespace corvalet::toolinstall
