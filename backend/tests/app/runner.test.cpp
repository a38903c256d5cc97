#include "app/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "sys/process.h"

using namespace tinkerholt;
using namespace std::chrono_literals;

namespace {

// Replies that other threads fill in; wait() blocks until there are `n`.
struct Answers {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> texts;
    CommandReply reply() {
        return [this](const CommandResult& r) {
            std::lock_guard lock(m);
            texts.push_back((r.ok ? "ok " : "rejected ") + r.value.get<std::string>());
            cv.notify_all();
        };
    }
    bool wait(size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 30s, [&] { return texts.size() >= n; });
    }
    std::vector<std::string> got() {
        std::lock_guard lock(m);
        return texts;
    }
};

}  // namespace

TEST(CommandRunner, OneCallAtATimeAndANewerOneReplacesTheWaitingOne) {
    CommandRunner runner;
    Answers answers;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> running{0}, most{0};
    auto work = [&](std::string name, bool hold) {
        return [&, name, hold](std::stop_token) {
            most = std::max(most.load(), ++running);
            if (hold) released.wait();  // a tool that takes its time
            --running;
            return CommandResult::answer(name);
        };
    };
    runner.submit(work("first", true), answers.reply());
    // Wait until the first has started, so the next two queue behind it.
    for (int i = 0; i < 3000 && running == 0; ++i) std::this_thread::sleep_for(1ms);
    runner.submit(work("second", false), answers.reply());
    runner.submit(work("third", false), answers.reply());
    // The second never runs: the third replaced it, and its caller is told so
    // at once rather than after the first.
    ASSERT_TRUE(answers.wait(1));
    EXPECT_EQ(answers.got()[0], "rejected superseded");
    release.set_value();
    ASSERT_TRUE(answers.wait(3));
    EXPECT_EQ(answers.got(),
              (std::vector<std::string>{"rejected superseded", "ok first", "ok third"}));
    EXPECT_EQ(most, 1);  // never two at once
}

// Quitting while a tool hangs: its process group is ended by the stop
// request, so the runner stops well within a second and answers nobody.
TEST(CommandRunner, StopEndsAHungToolAndAnswersNothingMore) {
    CommandRunner runner;
    Answers answers;
    std::atomic<bool> started{false};
    runner.submit(
        [&](std::stop_token) {
            started = true;
            sys::RunSpec spec;
            spec.program = "sh";
            spec.args = {"-c", "sleep 30 & sleep 30"};
            auto r = sys::run_process(spec);
            return CommandResult::answer(r.exited ? "exited" : "ended");
        },
        answers.reply());
    for (int i = 0; i < 3000 && !started; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // into the tool's run
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(runner.stop(1s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(answers.got().empty());
    // A call made after the stop is neither run nor answered.
    runner.submit([](std::stop_token) { return CommandResult::answer("late"); }, answers.reply());
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(answers.got().empty());
}

// A call that ignores its stop request is left behind after the limit, and
// its late result reaches nobody.
TEST(CommandRunner, StopGivesUpOnACallThatIgnoresItWithinTheLimit) {
    Answers answers;
    std::promise<void> release;
    auto released = release.get_future().share();
    {
        CommandRunner runner;
        std::atomic<bool> started{false};
        runner.submit(
            [&started, released](std::stop_token) {
                started = true;
                released.wait();
                return CommandResult::answer("late");
            },
            answers.reply());
        for (int i = 0; i < 3000 && !started; ++i) std::this_thread::sleep_for(1ms);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(runner.stop(200ms));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    }
    release.set_value();  // the runner is gone; its thread finishes on its own
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(answers.got().empty());
}
