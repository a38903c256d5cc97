// The one fleet of every machine: order, counts, notifications once per
// transition across reconnections, a dropped host's sessions kept for a
// while, and a host's flood coalesced.
#include "remote/merge.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <thread>

#include "remote/hosts.h"
#include "support/eventually.h"
#include "support/fake_front_end.h"
#include "support/temp_dir.h"

namespace tinkerholt::remote {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeFrontEnd;

Session make(const std::string& id, State state, uint64_t last_ms, const std::string& host = "") {
    Session s;
    s.session_id = id;
    s.project = "p-" + id;
    s.state = state;
    s.last_ms = last_ms;
    s.host = host;
    return s;
}

std::shared_ptr<const HostFleet> fleet_of(std::vector<Session> sessions) {
    auto out = std::make_shared<HostFleet>();
    for (auto& s : sessions) out->push_back(std::make_shared<const Session>(std::move(s)));
    return out;
}

// The ids and hosts of the newest "fleet-update", in order.
std::vector<std::string> last_fleet(const FakeFrontEnd& front) {
    auto events = front.events();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->name != "fleet-update") continue;
        std::vector<std::string> out;
        for (const auto& s : nlohmann::json::parse(it->payload))
            out.push_back(s["host"].get<std::string>() + "/" + s["session_id"].get<std::string>());
        return out;
    }
    return {};
}

std::string last_event(const FakeFrontEnd& front, const std::string& name) {
    auto events = front.events();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->name == name) return it->payload;
    }
    return "";
}

TEST(FleetMerger, WithoutHostsPublishesThisMachineAsBefore) {
    FakeFrontEnd front;
    FleetMerger merger(front);
    merger.set_hosts({});
    WaitingMemory memory;
    merger.publish_local({make("a", State::Waiting, 1)}, memory);
    auto events = front.events();
    ASSERT_EQ(events.size(), 1u);  // no hosts strip for a village of one machine
    EXPECT_EQ(events[0].name, "fleet-update");
    EXPECT_EQ(front.notes().size(), 1u);
    EXPECT_EQ(front.tray_titles().back(), "1");
}

// A merger that has nothing to publish yet sleeps. When the hosts file (most
// users have none) was read before the merger's thread first looked, the
// thread found a change it could not publish yet and woke itself at once,
// for ever: a sixth of a core in every desktop app. Which comes first is up to
// the scheduler, so this catches it only when the read wins; counted in the
// process's CPU time while only the merger runs.
TEST(FleetMerger, SleepsWhileThereIsNothingToPublish) {
    const auto cpu_ms = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
               usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
    };
    // As the app starts it: the hosts file (here none) read at once, the
    // first look of this machine not there yet.
    test::TempDir dir;
    FakeFrontEnd front;
    FleetMerger merger(front);
    RemoteHosts hosts(merger, dir.path() / "hosts");
    const double before = cpu_ms();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(cpu_ms() - before, 100) << "the merger kept a core busy";
}

TEST(FleetMerger, MergesEveryMachineInFleetOrderAndCountsThemAll) {
    FakeFrontEnd front;
    FleetMerger merger(front);
    merger.set_hosts({{"devbox", "tinkerholt", ""},
                      {"-bad", "tinkerholt", "a destination cannot start with '-'"}});
    WaitingMemory memory;
    for (auto& [id, waiting] : std::vector<std::pair<std::string, bool>>{{"l1", true}})
        memory[id] = waiting;
    merger.publish_local({make("l1", State::Waiting, 5), make("l2", State::Idle, 9)}, memory);
    merger.host_connected("devbox");
    merger.host_fleet("devbox",
                      fleet_of({make("r1", State::Working, 9, "devbox"),
                                make("r2", State::Waiting, 7, "devbox")}),
                      true);
    ASSERT_TRUE(eventually([&] { return last_fleet(front).size() == 4; }));
    EXPECT_EQ(last_fleet(front),
              (std::vector<std::string>{"devbox/r2", "/l1", "devbox/r1", "/l2"}));
    EXPECT_EQ(front.tray_titles().back(), "2");
    const auto hosts = nlohmann::json::parse(last_event(front, "hosts-update"));
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0]["host"], "devbox");
    EXPECT_EQ(hosts[0]["state"], "connected");
    EXPECT_EQ(hosts[0]["sessions"], 2);
    EXPECT_EQ(hosts[1]["state"], "failed");
    EXPECT_NE(hosts[1]["error"].get<std::string>().find("cannot start with '-'"),
              std::string::npos);
    EXPECT_TRUE(front.notes().empty());  // a host's first list is not news
}

TEST(FleetMerger, AnnouncesEachTransitionOnceAcrossReconnections) {
    FakeFrontEnd front;
    FleetMerger merger(front);
    merger.set_hosts({{"devbox", "tinkerholt", ""}});
    WaitingMemory memory;
    merger.publish_local({}, memory);
    // Each list is published before the next comes (lists within one
    // publication's gap are one list).
    auto send = [&](State r1, State r2) {
        merger.host_fleet(
            "devbox", fleet_of({make("r1", r1, 1, "devbox"), make("r2", r2, 1, "devbox")}), true);
        ASSERT_TRUE(eventually([&] {
            const std::string last = last_event(front, "fleet-update");
            if (last.empty()) return false;
            std::map<std::string, std::string> state;
            for (const auto& s : nlohmann::json::parse(last))
                state[s["session_id"].get<std::string>()] = s["state"].get<std::string>();
            return state["r1"] == state_name(r1) && state["r2"] == state_name(r2);
        }));
    };
    auto notes = [&] { return front.notes().size(); };
    send(State::Waiting, State::Working);  // already waiting at the start: not news
    send(State::Waiting, State::Waiting);  // r2 turns waiting
    ASSERT_EQ(notes(), 1u);
    EXPECT_EQ(front.notes()[0].body, "p-r2 on devbox is waiting for you");
    send(State::Waiting, State::Waiting);  // still waiting: nothing
    merger.host_failed("devbox", {"ssh: gone", "ssh: gone"});
    merger.host_connecting("devbox");
    merger.host_connected("devbox");
    send(State::Waiting, State::Waiting);  // the same after reconnecting: nothing
    send(State::Working, State::Waiting);
    send(State::Waiting, State::Waiting);  // r1 waits again: news
    EXPECT_EQ(notes(), 2u);
    EXPECT_EQ(front.notes()[1].body, "p-r1 on devbox is waiting for you");
}

TEST(FleetMerger, KeepsADroppedHostsSessionsOutOfTouchForAWhile) {
    FakeFrontEnd front;
    FleetMerger::Timing timing;
    timing.gap = 0ms;  // each change published at once, by the caller
    timing.keep = 1s;
    FleetMerger merger(front, timing);
    merger.set_hosts({{"devbox", "tinkerholt", ""}, {"gpu", "tinkerholt", ""}});
    WaitingMemory memory;
    merger.publish_local({make("l", State::Idle, 1)}, memory);
    merger.host_fleet("devbox", fleet_of({make("r", State::Idle, 1, "devbox")}), true);
    merger.host_fleet("gpu", fleet_of({make("g", State::Idle, 1, "gpu")}), true);
    ASSERT_TRUE(eventually([&] { return last_fleet(front).size() == 3; }));

    // Its thread asleep with nothing due (no state to wait on): the drop must
    // wake it for the time the sessions leave.
    std::this_thread::sleep_for(100ms);
    merger.host_failed("devbox", {"ssh: gone", "ssh: gone"});
    ASSERT_TRUE(eventually([&] {
        return nlohmann::json::parse(last_event(front, "hosts-update"))[0]["state"] == "failed";
    }));
    EXPECT_EQ(last_fleet(front).size(), 3u);  // still there, shown out of touch
    ASSERT_TRUE(eventually([&] { return last_fleet(front).size() == 2; }));
    EXPECT_EQ(last_fleet(front), (std::vector<std::string>{"/l", "gpu/g"}));

    // A host taken out of the file leaves at once.
    merger.set_hosts({{"devbox", "tinkerholt", ""}});
    ASSERT_TRUE(eventually([&] { return last_fleet(front).size() == 1; }));
}

TEST(FleetMerger, AFloodOfChangesMakesFewPublications) {
    FakeFrontEnd front;
    FleetMerger merger(front);
    merger.set_hosts({{"devbox", "tinkerholt", ""}});
    WaitingMemory memory;
    merger.publish_local({}, memory);
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    while (std::chrono::steady_clock::now() - start < 300ms) {
        merger.host_fleet("devbox", fleet_of({make("r", State::Working, ++sent, "devbox")}), true);
    }
    ASSERT_TRUE(eventually([&] {
        const std::string last = last_event(front, "fleet-update");
        return !last.empty() && nlohmann::json::parse(last)[0]["last_ms"] == sent;
    }));
    size_t publications = 0;
    for (const auto& e : front.events()) publications += e.name == "fleet-update";
    EXPECT_GT(sent, 1000);
    EXPECT_LT(publications, 30u);  // one per 50 ms at most
}

}  // namespace
}  // namespace tinkerholt::remote
