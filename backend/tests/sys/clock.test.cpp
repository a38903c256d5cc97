#include "sys/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace tinkerholt::sys {
namespace {

TEST(SleepFor, RunsItsTimeUnlessStopped) {
    std::stop_source source;
    EXPECT_TRUE(sleep_for(source.get_token(), std::chrono::milliseconds(5)));

    // A stop requested while sleeping ends the sleep (this test would take
    // ten minutes otherwise) and is reported.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        source.request_stop();
    });
    EXPECT_FALSE(sleep_for(source.get_token(), std::chrono::minutes(10)));
    stopper.join();

    // Already stopped: no sleep at all.
    EXPECT_FALSE(sleep_for(source.get_token(), std::chrono::minutes(10)));
}

}  // namespace
}  // namespace tinkerholt::sys
