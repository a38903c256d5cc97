// The one line-framed poll loop: lines split whole however the bytes come,
// each stream's own limits, its end with what was left, and the ways a run
// ends.
#include "sys/poll_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "sys/fd.h"

namespace tinkerholt::sys {
namespace {

using namespace std::chrono_literals;
using Overflow = PollLoop::Overflow;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

// What a stream handed over, in order: "line:…", "long", "flood", "end:…".
struct Seen {
    std::vector<std::string> said;
    PollLoop::LineHandlers handlers(PollLoop& loop) {
        return {.line = [this](std::string_view l) { said.push_back("line:" + std::string(l)); },
                .overflow =
                    [this](Overflow what) {
                        said.push_back(what == Overflow::LongLine ? "long" : "flood");
                    },
                .end =
                    [this, &loop](std::string_view rest, int) {
                        said.push_back("end:" + std::string(rest));
                        loop.stop();
                    }};
    }
};

TEST(PollLoop, HandsOverWholeLinesWithinEachStreamsLimits) {
    struct Case {
        const char* fault;
        std::vector<std::string> writes;  // as the bytes come, then the end
        PollLoop::LineLimits limits;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"a line split across reads is one line",
         {"ab", "c\nde", "f\n"},
         {},
         {"line:abc", "line:def", "end:"}},
        {"what follows the last end of line is the rest at the end",
         {"one\ntw", "o"},
         {},
         {"line:one", "end:two"}},
        {"an over-long line is passed over whole, the next one read",
         {"short\n", "0123456789", "0123456789\nok\n"},
         {.max_line = 12},
         {"line:short", "long", "line:ok", "end:"}},
        {"a line of just the limit is no over-long one",
         {"0123456789\n"},
         {.max_line = 10},
         {"line:0123456789", "end:"}},
        {"more lines in the window than allowed is a flood",
         {"a\nb\nc\nd\n"},
         {.window = 10s, .window_lines = 2},
         {"line:a", "line:b", "flood", "flood", "end:"}},
    };
    for (const Case& c : cases) {
        Pipe pipe;
        PollLoop loop;
        Seen seen;
        loop.read_lines(pipe.read.get(), c.limits, seen.handlers(loop));
        std::thread writer([&] {
            for (const auto& w : c.writes) {
                EXPECT_TRUE(write_all(pipe.write.get(), w));
                std::this_thread::sleep_for(10ms);
            }
            pipe.write.reset();
        });
        EXPECT_EQ(loop.run(), PollLoop::Ended::Stopped) << c.fault;
        writer.join();
        EXPECT_EQ(seen.said, c.said) << c.fault;
    }
}

TEST(PollLoop, EndsOnItsStopTokenTimeAndWhenNothingIsLeft) {
    // Its stop token wakes it at once, with nothing else to wake it.
    Pipe quiet;
    PollLoop waiting;
    waiting.read_bytes(quiet.read.get(), [](std::string_view) {});
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    EXPECT_EQ(waiting.run(stop.get_token()), PollLoop::Ended::StopRequested);
    stopper.join();

    // A round that says how long to wait is looked at again by then.
    int rounds = 0;
    PollLoop ticking;
    ticking.read_bytes(quiet.read.get(), [](std::string_view) {});
    ticking.run({}, [&] {
        if (++rounds == 3) ticking.stop();
        return PollLoop::Clock::now() + 5ms;
    });
    EXPECT_EQ(rounds, 3);

    // A stream taken out leaves nothing to wait on.
    PollLoop empty;
    const PollLoop::Id id = empty.read_bytes(quiet.read.get(), [](std::string_view) {});
    empty.remove(id);
    EXPECT_EQ(empty.run(), PollLoop::Ended::Idle);
}

TEST(PollLoop, WriteSomeKeepsWhatThePipeCannotTakeYet) {
    Pipe pipe;
    std::string queue(1 << 20, 'x');  // more than a pipe holds
    EXPECT_TRUE(write_some(pipe.write.get(), queue));
    EXPECT_FALSE(queue.empty());
    EXPECT_LT(queue.size(), size_t{1} << 20);
    ::signal(SIGPIPE, SIG_IGN);  // as the feed and the process runner have it
    pipe.read.reset();           // the reader is gone
    EXPECT_FALSE(write_some(pipe.write.get(), queue));
}

}  // namespace
}  // namespace tinkerholt::sys
