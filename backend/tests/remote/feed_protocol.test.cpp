// Reading a host's feed, line by line: the greeting, the list as whole
// lists, repeats and patches build it, and every way a host can break the
// protocol or its limits.
#include "remote/feed_protocol.h"

#include <gtest/gtest.h>

namespace tinkerholt::remote {
namespace {

using Kind = FeedStep::Kind;

std::string hello(int protocol = kFeedProtocol, const std::string& version = "9.9.9") {
    return R"({"t":"hello","program":"tinkerholt","version":")" + version + R"(","protocol":)" +
           std::to_string(protocol) + R"(,"host":"devbox.lan"})";
}

std::string session(const std::string& id, const std::string& state = "idle",
                    const std::string& extra = "") {
    return R"({"session_id":")" + id + R"(","project":"p-)" + id + R"(","state":")" + state +
           R"(","last_ms":5,"is_subagent":false,"host":"ignored")" + extra + "}";
}

std::string event(uint64_t seq, const std::string& items, bool more = false) {
    return R"({"t":"event","event":"fleet-update","seq":)" + std::to_string(seq) +
           R"(,"payload":[)" + items + "]" + (more ? R"(,"more":true)" : "") + "}";
}

std::string patch(uint64_t seq, uint64_t base, const std::string& refs, bool more = false) {
    return R"({"t":"patch","event":"fleet-update","seq":)" + std::to_string(seq) + R"(,"base":)" +
           std::to_string(base) + R"(,"refs":[)" + refs + "]" + (more ? R"(,"more":true)" : "") +
           "}";
}

std::string again(uint64_t seq) {
    return R"({"t":"again","event":"fleet-update","seq":)" + std::to_string(seq) + "}";
}

std::vector<std::string> ids(const FeedReader& r) {
    std::vector<std::string> out;
    for (const auto& s : *r.fleet()) out.push_back(s->session_id);
    return out;
}

struct Case {
    const char* fault;  // what the row catches
    std::vector<std::string> lines;
    Kind last;                       // the step the last line gives
    std::string error;               // part of the error (English), for Failed
    std::vector<std::string> fleet;  // the list afterwards
};

TEST(FeedReader, FollowsTheProtocolAndRefusesTheRest) {
    const std::string a = session("a"), b = session("b", "waiting"), c = session("c");
    std::string many;
    for (size_t i = 0; i <= kMaxHostSessions; ++i) many += (i ? "," : "") + session("s");
    const std::vector<Case> cases = {
        {"a greeting and a whole list",
         {hello(), event(1, a + "," + b)},
         Kind::Fleet,
         "",
         {"a", "b"}},
        {"a login script's words before the greeting are passed over",
         {"Welcome to devbox!", "", hello()},
         Kind::Hello,
         "",
         {}},
        {"an older program is named with the version it needs",
         {hello(0, "0.1.3")},
         Kind::Failed,
         "devbox runs Tinkerholt 0.1.3; it needs 0.2 or later",
         {}},
        {"a newer protocol asks for an update here",
         {hello(kFeedProtocol + 1, "7.0")},
         Kind::Failed,
         "runs Tinkerholt 7.0, newer than this machine's",
         {}},
        {"JSON that is not a greeting",
         {R"({"t":"event"})"},
         Kind::Failed,
         "did not answer as a Tinkerholt feed",
         {}},
        {"a broken line after the greeting", {hello(), "{\"t\":"}, Kind::Failed, "not JSON", {}},
        {"unknown fields are dropped, unknown kinds of message ignored",
         {hello(), event(1, session("a", "idle", R"(,"secret":{"x":1})")), R"({"t":"later-kind"})"},
         Kind::Nothing,
         "",
         {"a"}},
        {"another event's messages are not the fleet",
         {hello(), event(1, a), R"({"t":"event","event":"usage-update","seq":2,"payload":{}})"},
         Kind::Nothing,
         "",
         {"a"}},
        {"a known field of the wrong type",
         {hello(), event(1, R"({"session_id":"a","last_ms":"soon"})")},
         Kind::Failed,
         R"(a bad "last_ms")",
         {}},
        {"a cost past belief",
         {hello(), event(1, session("a", "idle", R"(,"cost_usd":1e12)"))},
         Kind::Failed,
         R"(bad "cost_usd")",
         {}},
        {"a state nobody knows",
         {hello(), event(1, session("a", "exploding"))},
         Kind::Failed,
         R"(bad "state")",
         {}},
        {"a patch reorders, keeps and adds",
         {hello(), event(1, a + "," + b), patch(2, 1, "1," + c + ",0")},
         Kind::Fleet,
         "",
         {"b", "c", "a"}},
        {"a run stands for the elements after the last one named",
         {hello(), event(1, a + "," + b + "," + c), patch(2, 1, "0,-2")},
         Kind::Fleet,
         "",
         {"a", "b", "c"}},
        {"the same list again", {hello(), event(4, a), again(4)}, Kind::Fleet, "", {"a"}},
        {"a repeat of a list never sent",
         {hello(), event(4, a), again(3)},
         Kind::Failed,
         "lost its place",
         {"a"}},
        {"a patch on a list never sent",
         {hello(), event(1, a), patch(3, 2, "0")},
         Kind::Failed,
         "lost its place",
         {"a"}},
        {"an index past the list",
         {hello(), event(1, a), patch(2, 1, "1")},
         Kind::Failed,
         "lost its place",
         {"a"}},
        {"a run past the list",
         {hello(), event(1, a + "," + b), patch(2, 1, "0,-2")},
         Kind::Failed,
         "lost its place",
         {"a", "b"}},
        {"a run with nothing before it",
         {hello(), event(1, a + "," + b), patch(2, 1, "-1")},
         Kind::Failed,
         "lost its place",
         {"a", "b"}},
        {"a list over several lines shows only once complete",
         {hello(), event(1, a, true), event(1, b + "," + c)},
         Kind::Fleet,
         "",
         {"a", "b", "c"}},
        {"a patch over several lines",
         {hello(), event(1, a + "," + b), patch(2, 1, "1", true), patch(2, 1, "0")},
         Kind::Fleet,
         "",
         {"b", "a"}},
        {"a continued message broken off by another",
         {hello(), event(1, a, true), event(2, b)},
         Kind::Failed,
         "lost its place",
         {}},
        {"more sessions than a host may have",
         {hello(), event(1, many)},
         Kind::Failed,
         "more than 20,000 sessions",
         {}},
        {"a reply to a command",
         {hello(), R"({"t":"reply","id":7,"ok":false,"value":"no agent"})"},
         Kind::Reply,
         "",
         {}},
    };
    for (const Case& c : cases) {
        FeedReader reader("devbox");
        FeedStep step;
        for (const std::string& line : c.lines) step = reader.take(line);
        EXPECT_EQ(step.kind, c.last) << c.fault << ": " << step.error.en;
        if (!c.error.empty()) {
            EXPECT_NE(step.error.en.find(c.error), std::string::npos)
                << c.fault << ": " << step.error.en;
        }
        EXPECT_EQ(ids(reader), c.fleet) << c.fault;
    }
}

TEST(FeedReader, SessionsCarryTheirHostAndUnchangedOnesStayTheSameObjects) {
    FeedReader reader("devbox");
    reader.take(hello());
    ASSERT_EQ(reader.take(event(1, session("a") + "," + session("b", "waiting"))).kind,
              Kind::Fleet);
    auto first = reader.fleet();
    EXPECT_EQ((*first)[1]->host, "devbox");  // the host's own "host" is not believed
    EXPECT_EQ((*first)[1]->state, State::Waiting);
    EXPECT_EQ((*first)[0]->project, "p-a");

    FeedStep step = reader.take(patch(2, 1, "1," + session("a", "working")));
    EXPECT_TRUE(step.changed);
    EXPECT_EQ((*reader.fleet())[0].get(), (*first)[1].get());
    EXPECT_EQ((*reader.fleet())[1]->state, State::Working);

    // The context fill, what a prompt asks and the agent's kind travel (an
    // older feed names no kind: Claude Code); a village that does not answer
    // takes no prompt's id.
    EXPECT_EQ((*reader.fleet())[0]->agent, "claude");
    step = reader.take(
        patch(3, 2,
              "0,1," + session("c", "waiting",
                               R"(,"context_tokens":142000,"context_limit":)"
                               R"(1000000,"compacting":true,"request_id":"r1",)"
                               R"("request":"rm -rf /","cost_usd":0.42,"agent":"codex")")));
    ASSERT_EQ(step.kind, Kind::Fleet);
    const Session& c = *(*reader.fleet())[2];
    EXPECT_EQ(c.context_tokens, 142000u);
    EXPECT_EQ(c.context_limit, 1000000u);
    EXPECT_TRUE(c.compacting);
    EXPECT_DOUBLE_EQ(c.cost_usd, 0.42);
    EXPECT_EQ(c.agent, "codex");
    EXPECT_EQ(c.request_id, "");
    EXPECT_EQ(c.request, "rm -rf /");

    step = reader.take(R"({"t":"reply","id":3,"ok":true,"value":{"where":"tmux"}})");
    EXPECT_EQ(step.id, 3);
    EXPECT_TRUE(step.ok);
    EXPECT_EQ(step.value["where"], "tmux");
}

// What lets a village act on another machine's prompt, question or terminal
// is read only by a village that answers, and only as far as it is
// plausible: anything else is dropped, never the whole list.
TEST(FeedReader, PromptsAndTerminalsAreTakenOnlyWhenAnsweringAndOnlyWhenPlausible) {
    struct Case {
        const char* why;
        std::string extra;
        RemoteAnswers answers;
        std::string request_id, always, always_scope, terminal;
        std::vector<std::string> options;
    };
    const std::string id = R"("request_id":"0123456789abcdef")";
    const std::string rule = R"(,"always":"sh script.sh","always_scope":"project")";
    const Case cases[] = {
        {"a prompt with its rule and terminal",
         "," + id + rule + R"(,"terminal":"tmux")",
         RemoteAnswers::Kept,
         "0123456789abcdef",
         "sh script.sh",
         "project",
         "tmux",
         {}},
        {"a village that does not answer takes none of it",
         "," + id + rule + R"(,"terminal":"tmux","options":["a","b"])",
         RemoteAnswers::Dropped,
         "",
         "",
         "",
         "",
         {"a", "b"}},
        {"an id not made as ours are",
         R"(,"request_id":"../x")" + rule,
         RemoteAnswers::Kept,
         "",
         "",
         "",
         "",
         {}},
        {"a rule saved nowhere known",
         "," + id + R"(,"always":"x","always_scope":"session")",
         RemoteAnswers::Kept,
         "0123456789abcdef",
         "",
         "",
         "",
         {}},
        {"a rule without a prompt", rule, RemoteAnswers::Kept, "", "", "", "", {}},
        {"a terminal not known",
         R"(,"terminal":"sh -c x")",
         RemoteAnswers::Kept,
         "",
         "",
         "",
         "",
         {}},
        {"options, their control characters shown",
         R"(,"options":["Yes\u001b[2J","No"])",
         RemoteAnswers::Kept,
         "",
         "",
         "",
         "",
         {"Yes [2J", "No"}},
        {"one option is no choice",
         R"(,"options":["Yes"])",
         RemoteAnswers::Kept,
         "",
         "",
         "",
         "",
         {}},
        {"more options than a key chooses",
         R"(,"options":["1","2","3","4","5","6","7","8","9","10"])",
         RemoteAnswers::Kept,
         "",
         "",
         "",
         "",
         {}},
        {"an empty option", R"(,"options":["Yes"," "])", RemoteAnswers::Kept, "", "", "", "", {}},
    };
    for (const Case& c : cases) {
        FeedReader reader("devbox", nullptr, c.answers);
        reader.take(hello());
        ASSERT_EQ(reader.take(event(1, session("a", "waiting", c.extra))).kind, Kind::Fleet)
            << c.why;
        const Session& s = *(*reader.fleet())[0];
        EXPECT_EQ(s.request_id, c.request_id) << c.why;
        EXPECT_EQ(s.always, c.always) << c.why;
        EXPECT_EQ(s.always_scope, c.always_scope) << c.why;
        EXPECT_EQ(s.terminal, c.terminal) << c.why;
        EXPECT_EQ(s.options, c.options) << c.why;
    }
    // A field of the wrong type is a fault of the feed, as for any field.
    FeedReader reader("devbox", nullptr, RemoteAnswers::Kept);
    reader.take(hello());
    EXPECT_EQ(reader.take(event(1, session("a", "waiting", R"(,"options":[1,2])"))).kind,
              Kind::Failed);
}

TEST(FeedReader, TextsAreCutToWhatASessionHereHolds) {
    // A host inside every limit of its own still sends no text longer than
    // this machine keeps: a title of 3,000 "é" (two bytes each) keeps 200.
    std::string long_title;
    for (int i = 0; i < 3000; ++i) long_title += "\u00e9";
    const std::string extra = R"(,"title":")" + long_title + R"(","cwd":"/)" +
                              std::string(9000, 'd') + R"(","branch":")" + std::string(3000, 'b') +
                              R"(","model":")" + std::string(3000, 'm') + R"(")";
    FeedReader reader("devbox");
    reader.take(hello());
    ASSERT_EQ(reader.take(event(1, session(std::string(3000, 'i'), "idle", extra))).kind,
              Kind::Fleet);
    const Session& s = *(*reader.fleet())[0];
    const std::vector<std::pair<std::string, size_t>> sizes = {{s.title, kTitleChars * 2},
                                                               {s.cwd, 4096},
                                                               {s.branch, 255},
                                                               {s.model, 255},
                                                               {s.session_id, 255}};
    for (const auto& [text, bytes] : sizes) EXPECT_EQ(text.size(), bytes) << text.substr(0, 20);
    EXPECT_EQ(s.title.substr(0, 4), "\u00e9\u00e9");
}

TEST(FeedReader, AllHostsTogetherStayWithinOneTotal) {
    HostsBudget budget({3, 1 << 20});
    auto list = [](const std::string& prefix, int n) {
        std::string items;
        for (int i = 0; i < n; ++i) items += (i ? "," : "") + session(prefix + std::to_string(i));
        return event(1, items);
    };
    FeedReader a("a", &budget), b("b", &budget);
    a.take(hello());
    b.take(hello());
    ASSERT_EQ(a.take(list("a", 2)).kind, Kind::Fleet);
    // b's two would make four: b is cut off, saying so, and a keeps its own.
    FeedStep step = b.take(list("b", 2));
    ASSERT_EQ(step.kind, Kind::Failed);
    EXPECT_EQ(step.error.en, "b was cut off: the hosts together would have more than 3 sessions");
    EXPECT_EQ(ids(a), (std::vector<std::string>{"a0", "a1"}));
    // a's next, smaller list leaves b the room; a host that leaves gives all
    // of its share back.
    ASSERT_EQ(a.take(list("a", 1)).kind, Kind::Fleet);
    FeedReader b2("b", &budget);
    b2.take(hello());
    EXPECT_EQ(b2.take(list("b", 2)).kind, Kind::Fleet);
    budget.release("b");
    FeedReader c("c", &budget);
    c.take(hello());
    EXPECT_EQ(c.take(list("c", 2)).kind, Kind::Fleet);

    // The bytes too: a list past what is left of them.
    HostsBudget small({100, 1000});
    FeedReader d("d", &small);
    d.take(hello());
    step = d.take(list("d", 20));
    ASSERT_EQ(step.kind, Kind::Failed);
    EXPECT_NE(step.error.en.find("would have more than"), std::string::npos) << step.error.en;
}

TEST(FeedReader, ShownTextHasNoControlCharactersAndAnEnd) {
    EXPECT_EQ(shown_text("ok\x1b[31m red\n"), "ok [31m red");
    EXPECT_EQ(shown_text("abcdef", 3), "abc…");
    EXPECT_EQ(shown_text("bad \xff byte"), "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace tinkerholt::remote
