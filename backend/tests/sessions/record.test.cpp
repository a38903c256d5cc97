#include "sessions/record.h"

#include <gtest/gtest.h>

namespace tinkerholt {
namespace {

TEST(ParseIsoMs, ReadsFixedPositionsAsUtc) {
    struct Case {
        const char* text;
        std::optional<int64_t> want;
    } cases[] = {
        {"2025-01-02T03:04:05.678Z", 1735787045678},
        {"2025-01-02T03:04:05Z", 1735787045000},
        {"2025-01-02T03:04:05.6789Z", 1735787045678},  // extra digits truncated
        {"2025-01-02T03:04:05.67Z", 1735787045000},    // short fraction gives 0
        {"2025/01/02 03:04:05", 1735787045000},        // separators not examined
        {"2025-01-02T03:04:05+09:00", 1735787045000},  // offset ignored
        {"2025-01-02T03:04:0", std::nullopt},          // 18 bytes
        {"1970-01-01T00:00:00Z", 0},
        {"2025-13-01T00:00:00Z", 1767225600000},     // month 13 folds into next January
        {"2025-02-30T00:00:00Z", 1740873600000},     // February 30 is March 2
        {"2024-02-29T00:00:00Z", 1709164800000},     // leap day
        {"1969-12-31T23:59:59Z", -1000},             // before the epoch: negative
        {"2025-0a-02T03:04:05Z", std::nullopt},      // a field with a non-digit
        {"2025-+1-02T03:04:05Z", 1735787045000},     // signed field
        {"2025-01-02T03:04:05.x12", 1735787045000},  // bad fraction: 0 ms
        {"2025-01-02T03:04:05.\xc3\xa9"
         "1",
         1735787045000},                               // fraction cut inside a character
        {"2025-01-\xc3\xa9T03:04:05Z", std::nullopt},  // a date field cut inside a character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_iso_ms(c.text), c.want) << c.text;
    }
}

TEST(ProjectNameOf, LastMeaningfulComponent) {
    struct Case {
        const char* cwd;
        const char* want;
    } cases[] = {
        {"/Users/me/webapp", "webapp"},
        {"/Users/me/webapp/", "webapp"},
        {"/", "/"},
        {"/a/b/.", "b"},
        {"/a/b/..", "/a/b/.."},
        {"rel", "rel"},
    };
    for (const auto& c : cases) EXPECT_EQ(project_name_of(c.cwd), c.want) << c.cwd;
}

Session apply_all(std::initializer_list<std::string> lines, Session s = {}) {
    for (const auto& line : lines) apply_line(s, line, 777);
    return s;
}

TEST(ApplyLine, UserAndAssistantRecords) {
    Session s = apply_all({
        R"({"type":"user","cwd":"/w/proj/","gitBranch":"main","sessionId":"abc","timestamp":"2025-01-02T03:04:05.678Z","message":{"content":"  fix the parser \n please  "}})",
        R"({"type":"assistant","timestamp":"2025-01-02T03:04:06Z","message":{"model":"m1","content":[{"type":"text","text":"ok"},{"type":"tool_use","name":"Read"},{"type":"tool_use","name":"Edit"}]}})",
    });
    EXPECT_EQ(s.session_id, "abc");
    EXPECT_EQ(s.cwd, "/w/proj/");
    EXPECT_EQ(s.project, "proj");
    EXPECT_EQ(s.branch, "main");
    EXPECT_EQ(s.title, "fix the parser \n please");
    EXPECT_EQ(s.model, "m1");
    EXPECT_EQ(s.tool, "Edit");  // the last tool_use wins
    EXPECT_EQ(s.last_kind, "assistant_tool");
    EXPECT_EQ(s.msg_count, 2u);
    EXPECT_EQ(s.last_ms, 1735787046000u);
}

TEST(ApplyLine, LastKindTable) {
    struct Case {
        const char* line;
        const char* before;
        const char* want;
    } cases[] = {
        // A blank text item leaves the previous kind.
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":" \n"}]}})", "user",
         "user"},
        // String content in an assistant record says nothing about the kind.
        {R"({"type":"assistant","message":{"content":"hi"}})", "tool_result", "tool_result"},
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"done"}]}})", "user",
         "assistant_text"},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})", "",
         "tool_result"},
        {R"({"type":"user"})", "assistant_tool", "user"},
        // tool_use inside a user record does not make it a tool call.
        {R"({"type":"user","message":{"content":[{"type":"tool_use","name":"Bash"}]}})", "",
         "user"},
    };
    for (const auto& c : cases) {
        Session s;
        s.last_kind = c.before;
        apply_line(s, c.line, 1);
        EXPECT_EQ(s.last_kind, c.want) << c.line;
        EXPECT_EQ(s.msg_count, 1u) << c.line;
    }
}

TEST(ApplyLine, IgnoredLinesChangeNothing) {
    const char* lines[] = {
        R"({"type":"user"} x)",                   // trailing garbage
        R"({"type":"user"}{"type":"user"})",      // two values on one line
        R"({"type":"user")",                      // cut record
        R"(["type","user"])",                     // not an object
        R"({"type":7})",                          // type not a string
        R"({"type":"User"})",                     // case-sensitive
        R"({"type":"system","cwd":"/x"})",        // kind we do not follow
        "{\"type\":\"user\",\"cwd\":\"/\xff\"}",  // invalid UTF-8
        R"({"type":"ai-title","aiTitle":""})",    // empty title
    };
    for (const char* line : lines) {
        Session s = apply_all({line});
        EXPECT_EQ(s, Session{}) << line;
    }
}

TEST(ApplyLine, TitlesAndFlags) {
    std::string ja;
    for (int i = 0; i < 300; ++i) ja += "あ";
    Session s = apply_all({"{\"type\":\"user\",\"message\":{\"content\":\"" + ja + "\"}}"});
    EXPECT_EQ(s.title, ja.substr(0, 200 * 3));

    s = apply_all({R"({"type":"ai-title","aiTitle":"Better"})",
                   R"({"type":"user","message":{"content":"later prompt"}})"},
                  s);
    EXPECT_EQ(s.title, "Better");
    EXPECT_EQ(s.msg_count, 2u);  // the ai-title record is not a message

    // A wrongly typed key counts as absent; isSidechain only turns on.
    s = apply_all({R"({"type":"user","cwd":5,"sessionId":"x","isSidechain":true})",
                   R"({"type":"user","sessionId":"y","isSidechain":false,"timestamp":"bad"})"});
    EXPECT_EQ(s.cwd, "");
    EXPECT_EQ(s.session_id, "x");  // set only while empty
    EXPECT_TRUE(s.is_subagent);
    EXPECT_EQ(s.last_ms, 777u);  // unreadable timestamp: the current time

    s = apply_all({R"({"type":"assistant","message":{"model":"m"}})",
                   R"({"type":"assistant","message":{"model":""}})"});
    EXPECT_EQ(s.model, "");  // an empty model still overwrites

    s = apply_all({R"({"type":"user","timestamp":"1960-01-01T00:00:00Z"})"});
    EXPECT_EQ(s.last_ms, 0u);  // before 1970 is stored as "never"
}

}  // namespace
}  // namespace tinkerholt
