/*
 * Tests for reading a hook's stdin JSON into a HookEvent and for the one-line log form of an
 * event. parse_hook_input either returns an event or nullopt, and a table of inputs is each
 * compared with the whole expected event, stamped with the time passed in. Ids that are not texts,
 * are too long, or could act as paths drop the event. Unsafe agent ids and notification types are
 * emptied instead, and a long tool name is cut. event_line and parse_event_line must round-trip,
 * writing exactly one line per event.
 */
#include "hooks/event.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tinkerholt::hooks {
namespace {

// `want` is nullopt when the input must be dropped entirely.
struct InputCase {
    const char* why;
    std::string input;
    std::optional<HookEvent> want;
};

// Time 7 matches the time passed to parse_hook_input below, and the agent is left empty.
HookEvent ev(EventKind kind, std::string id, std::string tool = {}, std::string type = {}) {
    return HookEvent{7, kind, std::move(id), std::move(tool), std::move(type), ""};
}

TEST(HookInput, KeepsOnlyWhatTheStatesNeed) {
    // The fields shared by every case except the ones that test a missing or bad session id.
    // transcript_path and cwd are expected to be ignored.
    const std::string id =
        R"("session_id":"abc-123","transcript_path":"/t/abc-123.jsonl","cwd":"/w")";
    const InputCase cases[] = {
        {"a tool event keeps its tool",
         "{" + id +
             R"(,"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})",
         ev(EventKind::PreToolUse, "abc-123", "Bash")},
        {"a permission notification keeps its type",
         "{" + id +
             R"(,"hook_event_name":"Notification","message":"x","notification_type":"permission_prompt"})",
         ev(EventKind::Notification, "abc-123", "", "permission_prompt")},
        {"without a type, an old-style permission message gives type and tool",
         "{" + id +
             R"(,"hook_event_name":"Notification","message":"Claude needs your permission to use Bash"})",
         ev(EventKind::Notification, "abc-123", "Bash", "permission_prompt")},
        {"without a type, the idle message gives the idle type",
         "{" + id +
             R"(,"hook_event_name":"Notification","message":"Claude is waiting for your input"})",
         ev(EventKind::Notification, "abc-123", "", "idle_prompt")},
        {"an unknown notification type that looks like one is kept for the fold to ignore",
         "{" + id + R"(,"hook_event_name":"Notification","notification_type":"auth_success"})",
         ev(EventKind::Notification, "abc-123", "", "auth_success")},
        {"a notification type with odd characters is not written down",
         "{" + id + R"(,"hook_event_name":"Notification","notification_type":"x\"}\n{"})",
         ev(EventKind::Notification, "abc-123")},
        {"unknown fields and a session end's reason are ignored",
         "{" + id + R"(,"hook_event_name":"SessionEnd","reason":"exit","extra":[1,2]})",
         ev(EventKind::SessionEnd, "abc-123")},
        {"a subagent's event keeps its agent",
         "{" + id + R"(,"hook_event_name":"PostToolUse","tool_name":"Bash","agent_id":"a7f3"})",
         HookEvent{7, EventKind::PostToolUse, "abc-123", "Bash", "", "a7f3"}},
        {"an agent id that could be a path is not kept",
         "{" + id + R"(,"hook_event_name":"PostToolUse","tool_name":"Bash","agent_id":"../a"})",
         ev(EventKind::PostToolUse, "abc-123", "Bash")},
        {"an event we do not follow is dropped", "{" + id + R"(,"hook_event_name":"PreCompact"})",
         std::nullopt},
        {"a missing event name drops the event", "{" + id + "}", std::nullopt},
        {"a missing session id drops the event", R"({"hook_event_name":"Stop"})", std::nullopt},
        {"a session id that could be a path drops the event",
         R"({"hook_event_name":"Stop","session_id":"../../etc"})", std::nullopt},
        {"a huge session id drops the event",
         R"({"hook_event_name":"Stop","session_id":")" + std::string(200, 'a') + "\"}",
         std::nullopt},
        {"a session id that is not a text drops the event",
         R"({"hook_event_name":"Stop","session_id":42})", std::nullopt},
        {"not JSON", "hello", std::nullopt},
        {"an array", "[1]", std::nullopt},
        {"empty input", "", std::nullopt},
        {"trailing garbage", "{" + id + R"(,"hook_event_name":"Stop"} x)", std::nullopt},
    };
    // Every input is parsed with time 7, so the expected events carry 7 as well.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_hook_input(c.input, 7), c.want) << c.why;
    }
}

TEST(HookInput, CutsAHugeToolNameAtACharacterBoundary) {
    std::string wide;
    // 100 three-byte characters make 300 bytes.
    for (int i = 0; i < 100; ++i) wide += "\xE3\x81\x82";  // あ, three bytes each
    auto e = parse_hook_input(
        R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":")" + wide + "\"}", 1);
    ASSERT_TRUE(e);
    // The name is cut to at most kMaxToolBytes.
    EXPECT_LE(e->tool.size(), kMaxToolBytes);
    // A cut between characters leaves a length that is a multiple of 3. A cut inside one would
    // leave 1 or 2 extra bytes.
    EXPECT_EQ(e->tool.size() % 3, 0u) << "cut inside a character";
}

TEST(EventLine, RoundTripsAndEscapes) {
    // The rows cover quotes and a backslash in the tool, non-ASCII text, empty fields and an agent
    // id.
    const HookEvent cases[] = {
        {1765000000123, EventKind::PermissionRequest, "s-1", R"(mcp__a "b" \c)", "", ""},
        {1, EventKind::Notification, "s_2.x", "ツール", "idle_prompt", ""},
        {2, EventKind::Stop, "S", "", "", ""},
        {3, EventKind::PostToolUse, "s", "Bash", "", "a7f3"},
    };
    for (const auto& e : cases) {
        const std::string line = event_line(e);
        ASSERT_EQ(line.back(), '\n');
        // Escaping must keep any newline inside the fields from splitting the line, so the only
        // newline is the last byte.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per event";
        // Parsing the line without its newline must give back the same event.
        EXPECT_EQ(parse_event_line(std::string_view(line).substr(0, line.size() - 1)), e) << line;
    }
    EXPECT_FALSE(parse_event_line(R"({"event":"Stop","session_id":"s"})")) << "no time";
    // An unknown event name is rejected.
    EXPECT_FALSE(parse_event_line(R"({"ms":1,"event":"Nope","session_id":"s"})"));
    // A session id with a space is rejected.
    EXPECT_FALSE(parse_event_line(R"({"ms":1,"event":"Stop","session_id":"a b"})"));
}

}  // namespace
}  // namespace tinkerholt::hooks
