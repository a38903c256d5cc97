// The hosts file's machines as sources of the fleet.
#include "remote/hosts.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "support/fake_front_end.h"
#include "support/temp_dir.h"

namespace tinkerholt::remote {
namespace {

using namespace std::chrono_literals;

// A publisher that has nothing to publish yet sleeps. When the hosts file
// (most users have none) was read before the publisher's thread first
// looked, the thread found a change it could not publish yet and woke
// itself at once, for ever: a sixth of a core in every desktop app. Which
// comes first is up to the scheduler, so this catches it only when the read
// wins; counted in the process's CPU time while only the publisher runs.
TEST(RemoteHosts, APublisherWithNothingToPublishSleeps) {
    const auto cpu_ms = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
               usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
    };
    // As the app starts it: the hosts file (here two lines with a problem,
    // which are shown but never connected) read at once, the first look of
    // this machine not there yet.
    test::TempDir dir;
    dir.write("hosts", "-bad\nbad!host\n");
    test::FakeFrontEnd front;
    FleetPublisher publisher(front);
    auto here = publisher.add_source(this_machines_claude());
    RemoteHosts hosts(publisher, dir.path() / "hosts", ConnectionTiming{}, 1h);
    const double before = cpu_ms();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(cpu_ms() - before, 100) << "the publisher kept a core busy";
    EXPECT_TRUE(front.events().empty());

    // The strip shows the file's lines in its order, failed, saying why.
    here->publish({});
    const auto strip = publisher.hosts();
    ASSERT_EQ(strip.size(), 2u);
    EXPECT_EQ(strip[0].host, "-bad");
    EXPECT_EQ(strip[1].host, "bad!host");
    for (const auto& h : strip) {
        EXPECT_EQ(h.state, SourceState::Failed) << h.host;
        EXPECT_EQ(h.error.en.rfind("this line of the hosts file cannot be used: ", 0), 0u)
            << h.error.en;
    }
}

}  // namespace
}  // namespace tinkerholt::remote
