#include "sessions/session.h"

#include <gtest/gtest.h>

namespace tinkerholt {
namespace {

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

TEST(SessionJson, FourteenKeysInOrder) {
    Session s = new_session_for("/p/-w/sess/subagents/a.jsonl");
    EXPECT_EQ(sessions_json({s}),
              R"([{"session_id":"a","project":"","title":"","cwd":"","branch":"","model":"",)"
              R"("tool":"","state":"","is_subagent":true,"parent":"sess","last_ms":0,)"
              R"("msg_count":0,"last_kind":"","waiting_for":""}])");
    EXPECT_EQ(sessions_json({}), "[]");
}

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

}  // namespace
}  // namespace tinkerholt
