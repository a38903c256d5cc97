/*
 * Tests the Session helpers: new_session_for derives the id, subagent flag and parent from a
 * transcript path, is_compaction_transcript recognises compaction agents, and sessions_json writes
 * a fleet as a JSON array. The hand-written serializer is checked key by key against a fixed
 * string and byte for byte against to_json as nlohmann dumps it, including for invalid UTF-8 and
 * extreme numbers.
 */
#include "sessions/session.h"

#include <gtest/gtest.h>

#include <array>

namespace tinkerholt {
namespace {

// The id is the file name without its last extension. A session is a subagent only when its folder
// is named subagents and that folder has a named parent, which becomes parent. A path component
// that is not valid UTF-8 gives an empty id or drops the subagent link.
TEST(NewSessionFor, IdAndParentFromPath) {
    struct Case {
        std::string path;
        const char* id;
        bool subagent;
        const char* parent;
    } cases[] = {
        {"/h/.claude/projects/-w-app/abc.jsonl", "abc", false, ""},
        {"/h/.claude/projects/-w-app/p1/subagents/agent-7.jsonl", "agent-7", true, "p1"},
        // A top-level subagents folder has no named grandparent.
        {"/subagents/agent-7.jsonl", "agent-7", false, ""},
        {"subagents/agent-7.jsonl", "agent-7", false, ""},
        // Names that are not UTF-8 are not used.
        {"/p/x\xff/subagents/a.jsonl", "a", false, ""},
        {"/p/-w/bad\xfe.jsonl", "", false, ""},
        {"/p/-w/a.b.jsonl", "a.b", false, ""},
    };
    for (const auto& c : cases) {
        Session s = new_session_for(c.path);
        EXPECT_EQ(s.session_id, c.id) << c.path;
        EXPECT_EQ(s.is_subagent, c.subagent) << c.path;
        EXPECT_EQ(s.parent, c.parent) << c.path;
    }
}

// True only for a .jsonl file directly inside a subagents folder whose name starts with
// agent-acompact. An agent-a name followed by other characters does not match.
TEST(IsCompactionTranscript, OnlyCompactionAgentsOfASession) {
    EXPECT_TRUE(is_compaction_transcript("/p/-w/s1/subagents/agent-acompact-7f3a.jsonl"));
    EXPECT_FALSE(is_compaction_transcript("/p/-w/s1/subagents/agent-a7f3a.jsonl"));
    EXPECT_FALSE(is_compaction_transcript("/p/-w/agent-acompact-7f3a.jsonl"));  // not a subagent
    EXPECT_FALSE(is_compaction_transcript("/p/-w/s1/subagents/agent-acompact-7f3a.json"));
    EXPECT_FALSE(is_compaction_transcript("/p/-w/s1/notsubagents/agent-acompact-1.jsonl"));
}

// A fresh subagent session shows the defaults: empty strings, a context limit of 200000, agent
// "claude", and a cost written as 0.0 rather than 0.
TEST(SessionJson, EveryKeyInOrder) {
    Session s = new_session_for("/p/-w/sess/subagents/a.jsonl");
    EXPECT_EQ(
        sessions_json({s}),
        R"([{"session_id":"a","project":"","title":"","cwd":"","branch":"","model":"",)"
        R"("tool":"","state":"","is_subagent":true,"parent":"sess","last_ms":0,)"
        R"("msg_count":0,"last_kind":"","waiting_for":"","request_id":"","request":"",)"
        R"("context_tokens":0,"context_limit":200000,"compacting":false,"host":"",)"
        R"("cost_usd":0.0,"agent":"claude","always":"","always_scope":"","options":[],"terminal":""}])");
    EXPECT_EQ(sessions_json({}), "[]");
}

// The stray byte becomes the three-byte replacement character and the quote is escaped. The
// largest uint64 value of last_ms is printed in full, not as a floating-point number.
TEST(SessionJson, InvalidUtf8IsReplacedNotFatal) {
    Session s;
    s.title =
        "a\xff"
        "b\"";
    s.last_ms = 18446744073709551615u;
    std::string json = sessions_json({s});
    EXPECT_NE(json.find("\"title\":\"a\xef\xbf\xbd"
                        "b\\\"\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("last_ms":18446744073709551615)"), std::string::npos);
}

// The fleet's JSON is written by hand for speed; it must stay byte for byte
// what the JSON library writes for the same session.
TEST(SessionJson, SameBytesAsTheJsonLibrary) {
    // Control bytes, an embedded NUL, valid multi-byte text and several malformed sequences
    // between them exercise each escaping and replacement path.
    const std::string texts[] = {
        "",
        "plain words",
        "quote \" backslash \\ slash /",
        std::string("\x01\x1f\b\t\n\f\r\x7f", 8),
        std::string("nul\0inside", 10),
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x94\x94",  // 日本語 🔔
        "a\xff"
        "b",
        "cut \xe6\x97",
        "overlong \xc0\xaf",
        "surrogate \xed\xa0\x80 end",
        "\x80\x80\x80",
    };
    std::vector<Session> fleet;
    nlohmann::ordered_json expected = nlohmann::ordered_json::array();
    uint64_t n = 0;
    // Each text fills every string field, while n cycles the state, flags, limits and costs. When
    // n is 3, msg_count is set to UINT64_MAX.
    for (const std::string& text : texts) {
        Session s;
        s.session_id = text;
        s.title = "t " + text;
        s.cwd = text + " c";
        s.tool = text;
        s.parent = text;
        s.waiting_for = text;
        s.request = text;
        s.state = static_cast<State>(n % 6);
        s.is_subagent = n % 2 == 1;
        s.last_ms = n * 1'000'000'007ULL;
        s.msg_count = n == 3 ? UINT64_MAX : n;
        s.context_tokens = n * 12'345;
        s.context_limit = n % 2 == 1 ? 1'000'000 : 200'000;
        s.compacting = n % 3 == 1;
        // Zero, a whole figure, one that is no short decimal, a tiny one.
        s.cost_usd = std::array{0.0, 2.0, 0.0014000000000000002, 1e-6, 0.7769600000000001}[n % 5];
        ++n;
        fleet.push_back(s);
        expected.push_back(to_json(s));
        // The dump arguments ask for compact output, no ASCII escaping and replacement of invalid
        // UTF-8. sessions_json must match that output for a single session here and for the whole
        // fleet below.
        EXPECT_EQ(sessions_json({s}),
                  nlohmann::ordered_json::array({to_json(s)})
                      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
            << text;
    }
    EXPECT_EQ(sessions_json(fleet),
              expected.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace
}  // namespace tinkerholt
