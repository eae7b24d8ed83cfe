// The production runner on this system: output of both streams, exit codes, and a cancel that
// stops the whole process group.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/temp_dir.h"
#include "toolinstall/execute.h"

namespace corvalet::toolinstall {
namespace {

// Collects a run's output. The sink holds a pointer to this object, so it must outlive the run,
// and the lock lets another thread read the text while output still arrives.
struct Captured {
    std::mutex mu;
    std::string text;
    OutputSink sink() {
        return [this](std::string_view b) {
            std::lock_guard lock(mu);
            text += b;
        };
    }
};

TEST(Execute, BothStreamsEnvironmentAndFolder) {
    testing::TempDir dir;
    auto work = dir / "工作";
    std::filesystem::create_directories(work);
    Captured out;
    auto st = Execute(base::Context::background(),
                      {.Path = "/bin/sh",
                       .Args = {"-c", "echo out; echo err >&2; echo \"$GREETING\"; pwd"},
                       .Env = {"GREETING=你好"},
                       .Dir = work.string()},
                      out.sink());
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_NE(out.text.find("out\n"), std::string::npos);
    EXPECT_NE(out.text.find("err\n"), std::string::npos);
    EXPECT_NE(out.text.find("你好\n"), std::string::npos);
    EXPECT_NE(out.text.find(work.string()), std::string::npos);
}

TEST(Execute, NonZeroExitAndMissingProgramAreErrors) {
    Captured out;
    // The shell's own exit code must show up in the error text, while a program that cannot be
    // started must come back as a failed result too.
    EXPECT_EQ(
        Execute(base::Context::background(), {.Path = "/bin/sh", .Args = {"-c", "exit 7"}}, out.sink()).error().text(),
        "exit status 7");
    EXPECT_FALSE(Execute(base::Context::background(), {.Path = "/nonexistent/工具"}, out.sink()));
}

TEST(Execute, CancelStopsTheWholeGroup) {
    testing::TempDir dir;
    auto marker = dir / "late";
    auto ctx = base::Context::withCancel(base::Context::background());
    Captured out;
    // Cancels from a second thread, since Execute blocks this one. The script starts its
    // background part before it prints "started", so by then there is a grandchild to stop.
    std::thread canceller([&] {
        // Cancel once the child has started its own child.
        for (;;) {
            {
                std::lock_guard lock(out.mu);
                if (out.text.find("started") != std::string::npos) break;
            }
            std::this_thread::yield();
        }
        ctx.cancel();
    });
    auto st = Execute(ctx,
                      {.Path = "/bin/sh",
                       .Args = {"-c", "(sleep 2; touch '" + marker.string() + "') & echo started; sleep 30"},
                       .Env = {"PATH=/usr/bin:/bin"}},
                      out.sink());
    canceller.join();
    ASSERT_FALSE(st);
    // A cancel and a passed deadline have different texts, so a caller can tell them apart.
    EXPECT_EQ(st.error().text(), kExecuteCancelled);
    // The grandchild went with the group: after its two seconds nothing is written.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Execute, DeadlineStopsTheRunAndSaysItTimedOut) {
    // A deadline has no callback: the run must notice it by itself, not wait for the process.
    auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::milliseconds(200));
    Captured out;
    auto began = std::chrono::steady_clock::now();
    auto st = Execute(ctx, {.Path = "/bin/sleep", .Args = {"5"}}, out.sink());
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), kExecuteTimedOut);
    // The process would run for five seconds and the deadline is 200 ms, so a return within one
    // second shows that the run was cut short.
    EXPECT_LT(took, std::chrono::seconds(1));
}

TEST(Execute, DeadlineStopsTheWholeGroup) {
    testing::TempDir dir;
    auto marker = dir / "迟到";
    // Half a second leaves the shell time to start its background part, and is still well before
    // the marker is due at two seconds.
    auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::milliseconds(500));
    Captured out;
    auto st = Execute(ctx,
                      {.Path = "/bin/sh",
                       .Args = {"-c", "(sleep 2; touch '" + marker.string() + "') & echo started; sleep 30"},
                       .Env = {"PATH=/usr/bin:/bin"}},
                      out.sink());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), kExecuteTimedOut);
    // Waits past the moment at which a surviving grandchild would have created the marker.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace corvalet::toolinstall
