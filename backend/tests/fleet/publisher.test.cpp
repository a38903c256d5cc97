// The one fleet of every source: order, counts, notifications once per
// transition (across a host's reconnections, within a host's limit), a
// dropped host's sessions kept for a while, and a flood coalesced.
#include "fleet/publisher.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "support/eventually.h"
#include "support/fake_front_end.h"

namespace tinkerholt {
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

std::shared_ptr<const SharedFleet> fleet_of(std::vector<Session> sessions) {
    auto out = std::make_shared<SharedFleet>();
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

// The states of the newest "fleet-update", by session id.
std::map<std::string, std::string> last_states(const FakeFrontEnd& front) {
    std::map<std::string, std::string> state;
    const std::string last = last_event(front, "fleet-update");
    if (last.empty()) return state;
    for (const auto& s : nlohmann::json::parse(last))
        state[s["session_id"].get<std::string>()] = s["state"].get<std::string>();
    return state;
}

TEST(FleetPublisher, ThisMachineAlonePublishesAtOnceAndAnnouncesOnlyChanges) {
    set_lang_value("en");
    FakeFrontEnd front;
    FleetPublisher publisher(front);
    auto here = publisher.add_source(this_machines_claude());
    EXPECT_TRUE(front.events().empty());  // nothing before this machine's first look

    here->publish({make("a", State::Waiting, 1)});
    auto events = front.events();
    ASSERT_EQ(events.size(), 1u);  // no hosts strip for a village of one machine
    EXPECT_EQ(events[0].name, "fleet-update");
    EXPECT_EQ(front.tray_titles().back(), "1");
    EXPECT_TRUE(front.notes().empty());  // what waits at the first look is not news

    here->publish({make("a", State::Waiting, 1), make("b", State::Waiting, 2)});
    ASSERT_TRUE(eventually([&] { return front.notes().size() == 1; }));
    EXPECT_EQ(front.notes()[0].body, "p-b is waiting for you");

    // A refresh announces every session waiting then, once, and is published
    // before it returns.
    const size_t before = front.events().size();
    here->publish({make("a", State::Waiting, 1), make("b", State::Waiting, 2)},
                  Announce::Everything);
    EXPECT_GT(front.events().size(), before);
    EXPECT_EQ(front.notes().size(), 3u);
    here->publish({make("a", State::Waiting, 1), make("b", State::Waiting, 2)});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(front.notes().size(), 3u);
}

TEST(FleetPublisher, MergesEverySourceInFleetOrderAndCountsThemAll) {
    FakeFrontEnd front;
    FleetPublisher publisher(front);
    auto here = publisher.add_source(this_machines_claude());
    auto devbox = publisher.add_source({"devbox", ""});
    auto bad = publisher.add_source({"-bad", ""});
    bad->failed({"bad", "this line of the hosts file cannot be used"});
    here->publish({make("l1", State::Waiting, 5), make("l2", State::Idle, 9)});
    devbox->connected();
    devbox->publish_shared(fleet_of(
        {make("r1", State::Working, 9, "devbox"), make("r2", State::Waiting, 7, "devbox")}));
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
    EXPECT_EQ(hosts[1]["error"], "this line of the hosts file cannot be used");
    EXPECT_TRUE(front.notes().empty());  // a source's first list is not news

    // The strip follows the hosts file's order.
    publisher.order_hosts({"-bad", "devbox"});
    ASSERT_TRUE(eventually([&] {
        return nlohmann::json::parse(last_event(front, "hosts-update"))[0]["host"] == "-bad";
    }));
}

TEST(FleetPublisher, AnnouncesEachTransitionOnceAcrossReconnections) {
    set_lang_value("en");
    FakeFrontEnd front;
    FleetPublisher publisher(front);
    auto here = publisher.add_source(this_machines_claude());
    auto devbox = publisher.add_source({"devbox", ""});
    here->publish({});
    // Each list is published before the next comes (lists within one
    // publication's gap are one list).
    auto send = [&](State r1, State r2) {
        devbox->publish_shared(
            fleet_of({make("r1", r1, 1, "devbox"), make("r2", r2, 1, "devbox")}));
        ASSERT_TRUE(eventually([&] {
            auto state = last_states(front);
            return state["r1"] == state_name(r1) && state["r2"] == state_name(r2);
        }));
    };
    auto notes = [&] { return front.notes().size(); };
    send(State::Waiting, State::Working);  // already waiting at the start: not news
    send(State::Waiting, State::Waiting);  // r2 turns waiting
    ASSERT_EQ(notes(), 1u);
    EXPECT_EQ(front.notes()[0].body, "p-r2 on devbox is waiting for you");
    send(State::Waiting, State::Waiting);  // still waiting: nothing
    devbox->failed({"ssh: gone", "ssh: gone"});
    devbox->connecting();
    devbox->connected();
    send(State::Waiting, State::Waiting);  // the same after reconnecting: nothing
    send(State::Working, State::Waiting);
    send(State::Waiting, State::Waiting);  // r1 waits again: news
    EXPECT_EQ(notes(), 2u);
    EXPECT_EQ(front.notes()[1].body, "p-r1 on devbox is waiting for you");
}

// The one rule's limit: a source that flaps one session announces at most
// its notices a minute.
TEST(FleetPublisher, ASourceAnnouncesNoMoreThanItsLimitAMinute) {
    FakeFrontEnd front;
    FleetPublisher publisher(front);
    auto here = publisher.add_source(this_machines_claude());
    auto flapping = publisher.add_source({"devbox", ""}, {.per_minute = 2});
    here->publish({});
    for (int i = 0; i < 6; ++i) {
        const State s = i % 2 ? State::Waiting : State::Working;
        flapping->publish_shared(fleet_of({make("r", s, 1, "devbox")}));
        ASSERT_TRUE(eventually([&] { return last_states(front)["r"] == state_name(s); }));
    }
    EXPECT_EQ(front.notes().size(), 2u);
}

TEST(FleetPublisher, KeepsADroppedHostsSessionsOutOfTouchForAWhile) {
    FakeFrontEnd front;
    FleetPublisher::Timing timing;
    timing.gap = 0ms;  // each change published at once, by the caller
    timing.keep = 1s;
    FleetPublisher publisher(front, timing);
    auto here = publisher.add_source(this_machines_claude());
    auto devbox = publisher.add_source({"devbox", ""});
    auto gpu = publisher.add_source({"gpu", ""});
    here->publish({make("l", State::Idle, 1)});
    devbox->publish_shared(fleet_of({make("r", State::Idle, 1, "devbox")}));
    gpu->publish_shared(fleet_of({make("g", State::Idle, 1, "gpu")}));
    ASSERT_TRUE(eventually([&] { return last_fleet(front).size() == 3; }));

    // Its thread asleep with nothing due (no state to wait on): the drop must
    // wake it for the time the sessions leave.
    std::this_thread::sleep_for(100ms);
    devbox->failed({"ssh: gone", "ssh: gone"});
    ASSERT_TRUE(eventually([&] {
        return nlohmann::json::parse(last_event(front, "hosts-update"))[0]["state"] == "failed";
    }));
    EXPECT_EQ(last_fleet(front).size(), 3u);  // still there, shown out of touch
    ASSERT_TRUE(eventually([&] { return last_fleet(front).size() == 2; }));
    EXPECT_EQ(last_fleet(front), (std::vector<std::string>{"/l", "gpu/g"}));

    // A source that goes (its line taken out of the hosts file) leaves at once.
    gpu.reset();
    ASSERT_TRUE(eventually([&] { return last_fleet(front).size() == 1; }));
}

TEST(FleetPublisher, AFloodOfChangesMakesFewPublications) {
    FakeFrontEnd front;
    FleetPublisher publisher(front);
    auto here = publisher.add_source(this_machines_claude());
    auto devbox = publisher.add_source({"devbox", ""});
    here->publish({});
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    while (std::chrono::steady_clock::now() - start < 300ms) {
        devbox->publish_shared(fleet_of({make("r", State::Working, ++sent, "devbox")}));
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
}  // namespace tinkerholt

namespace tinkerholt {
namespace {

// A notification names the agent beside Claude Code's, in both languages,
// and a click on it tells focus which kind of process to look for.
TEST(WaitingNotice, NamesTheAgentBesideClaudeCodes) {
    struct Case {
        const char* agent;
        const char* host;
        const char* en;
        const char* ja;
        const char* target_agent;
    } cases[] = {
        {"claude", "", "p-a is waiting for you", "p-a が手を止めて待っています", ""},
        {"codex", "", "p-a (Codex) wants to run ls", "p-a（Codex） が ls の実行許可を待っています",
         "codex"},
        {"gemini", "devbox", "p-a (Gemini CLI) on devbox wants to run ls",
         "devbox の p-a（Gemini CLI） が ls の実行許可を待っています", "gemini"},
    };
    for (const auto& c : cases) {
        Session s = make("a", State::Waiting, 1, c.host);
        s.agent = c.agent;
        if (s.agent != "claude") {
            s.waiting_for = "approval";
            s.tool = "ls";
        }
        const Notice n = waiting_notice(s);
        EXPECT_EQ(n.body.en, c.en) << c.agent;
        EXPECT_EQ(n.body.ja, c.ja) << c.agent;
        ASSERT_TRUE(n.target);
        EXPECT_EQ(n.target->agent, c.target_agent) << c.agent;
    }
}

}  // namespace
}  // namespace tinkerholt
