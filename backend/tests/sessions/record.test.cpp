/*
 * Tests for turning transcript text into session state: parse_iso_ms converts a fixed-layout
 * timestamp to UTC milliseconds, project_name_of picks a display name from a working folder,
 * title_of_prompt keeps only text a person typed, and apply_line folds one JSON line into a
 * Session. Each apply_line test starts from a Session, feeds lines in order and checks the fields,
 * so later lines see what earlier ones set. Some fields are kept from the first line that sets
 * them, such as session_id; others follow the last line, such as model and tool; and the context
 * gauge tracks only the latest counted request. The clock value passed to apply_line becomes
 * last_ms whenever a record's own timestamp cannot be read.
 */
#include "sessions/record.h"

#include <gtest/gtest.h>

namespace tinkerholt {
namespace {

// Digits are read at fixed offsets, so separators and any zone suffix are never checked. For
// example, the first case is 1735787045 seconds times 1000 plus the three fraction digits 678. The
// fraction counts only when three digits follow the seconds, and text shorter than 19 bytes fails.
// Out-of-range months and days roll forward instead of failing, so month 13 of 2025 gives the
// start of 2026.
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

// Trailing slashes and a final "." are skipped, a root path stays "/", and a path ending in ".."
// is returned whole rather than resolved.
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

// Feeds the lines in order into a copy of s, with the clock fixed at 777, so a last_ms of 777
// marks a record whose own timestamp was missing or unreadable. Passing a result back in as s
// continues one session across calls.
Session apply_all(std::initializer_list<std::string> lines, Session s = {}) {
    for (const auto& line : lines) apply_line(s, line, 777);
    return s;
}

TEST(ApplyLine, UserAndAssistantRecords) {
    // The prompt is trimmed only at its ends, so the inner newline stays, and the trailing slash
    // of cwd does not hide the project name.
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
    // A tool_use item after the text item decides the kind, so an answer that ends with tools
    // reads as a tool call.
    EXPECT_EQ(s.last_kind, "assistant_tool");
    EXPECT_EQ(s.msg_count, 2u);
    // last_ms comes from the later, whole-second timestamp of the assistant record: 1735787046
    // seconds times 1000.
    EXPECT_EQ(s.last_ms, 1735787046000u);
}

// Each case sets last_kind beforehand to show which records replace it and which keep it. Every
// record still counts as one message, even one that leaves the kind alone.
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

// A line is applied only when it is one complete JSON object of valid UTF-8 whose type is exactly
// one of the followed strings. Anything else, including an empty generated title, leaves every
// field at its default, the message count included.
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
        // Comparing against a default Session checks all fields at once, so no partial update goes
        // unnoticed.
        EXPECT_EQ(s, Session{}) << line;
    }
}

TEST(ApplyLine, TitlesAndFlags) {
    std::string ja;
    // Each character here takes three bytes, so the 200-character title limit keeps exactly the
    // first 600 bytes and never splits a character.
    for (int i = 0; i < 300; ++i) ja += "あ";
    Session s = apply_all({"{\"type\":\"user\",\"message\":{\"content\":\"" + ja + "\"}}"});
    EXPECT_EQ(s.title, ja.substr(0, 200 * 3));

    // Passing s back in carries over the long title and the count of 1 from the first step.
    s = apply_all({R"({"type":"ai-title","aiTitle":"Better"})",
                   R"({"type":"user","message":{"content":"later prompt"}})"},
                  s);
    // A generated title replaces the prompt title, and a later prompt does not replace it.
    EXPECT_EQ(s.title, "Better");
    EXPECT_EQ(s.msg_count, 2u);  // the ai-title record is not a message

    // A wrongly typed key counts as absent; isSidechain only turns on.
    s = apply_all({R"({"type":"user","cwd":5,"sessionId":"x","isSidechain":true})",
                   R"({"type":"user","sessionId":"y","isSidechain":false,"timestamp":"bad"})"});
    // A cwd that holds a number is read as missing, so the field stays empty.
    EXPECT_EQ(s.cwd, "");
    EXPECT_EQ(s.session_id, "x");  // set only while empty
    EXPECT_TRUE(s.is_subagent);
    EXPECT_EQ(s.last_ms, 777u);  // unreadable timestamp: the current time

    s = apply_all({R"({"type":"assistant","message":{"model":"m"}})",
                   R"({"type":"assistant","message":{"model":""}})"});
    EXPECT_EQ(s.model, "");  // an empty model still overwrites
    s = apply_all({R"({"type":"assistant","message":{"model":"claude-opus-4-6"}})",
                   R"({"type":"assistant","message":{"model":"<synthetic>"}})"});
    EXPECT_EQ(s.model, "claude-opus-4-6");  // Claude Code's own stand-in names no model

    // A timestamp before the epoch parses to a negative value, as the -1000 case above shows, and
    // is stored as 0 in the unsigned last_ms.
    s = apply_all({R"({"type":"user","timestamp":"1960-01-01T00:00:00Z"})"});
    EXPECT_EQ(s.last_ms, 0u);  // before 1970 is stored as "never"
}

// Lines as Claude Code writes them, cut to what matters here.
std::string assistant(const std::string& extra, const std::string& usage,
                      const std::string& model = "claude-opus-4-6") {
    // Builds an assistant record with one text item and the given usage object. The extra keys are
    // spliced in right after the type and must end with a comma, like the isSidechain and
    // isApiErrorMessage keys the cases pass.
    return R"({"type":"assistant",)" + extra + R"("message":{"model":")" + model +
           R"(","id":"msg_1","content":[{"type":"text","text":"x"}],"usage":)" + usage + "}}";
}
// The output_tokens and per-duration cache figures are written too but never reach the totals
// below, so only input, cache creation and cache read are summed: usage_of(3, 1200, 40'000) gives
// 41'203.
std::string usage_of(int input, int creation, int read) {
    return R"({"input_tokens":)" + std::to_string(input) + R"(,"cache_creation_input_tokens":)" +
           std::to_string(creation) + R"(,"cache_read_input_tokens":)" + std::to_string(read) +
           R"(,"output_tokens":99,"cache_creation":{"ephemeral_1h_input_tokens":5}})";
}

// context_tokens is the sum of the three input counts of the latest counted assistant request, and
// context_limit starts at 200'000.
TEST(ApplyLine, ContextFillFollowsTheLatestRequest) {
    // A compaction marker written as a system record. Its preTokens figure does not set the gauge,
    // which drops to 0.
    const std::string boundary =
        R"({"type":"system","subtype":"compact_boundary","compactMetadata":{"trigger":"auto","preTokens":167000}})";
    struct Case {
        const char* why;
        std::vector<std::string> lines;
        uint64_t tokens;
        uint64_t limit;
    } cases[] = {
        {"nothing yet", {}, 0, 200'000},
        {"streamed lines of one message repeat its usage: the latest, not a sum",
         {assistant("", usage_of(3, 1000, 40'000)), assistant("", usage_of(3, 1000, 40'000)),
          assistant("", usage_of(3, 1200, 40'000))},
         41'203,
         200'000},
        {"a side conversation written into a main transcript is not this context",
         {assistant("", usage_of(1, 0, 50'000)),
          assistant(R"("isSidechain":true,)", usage_of(1, 0, 9'000))},
         50'001,
         200'000},
        {"a failed request and a made-up message say nothing",
         {assistant("", usage_of(1, 0, 60'000)),
          assistant(R"("isApiErrorMessage":true,)", usage_of(0, 0, 0)),
          assistant("", usage_of(0, 0, 0), "<synthetic>")},
         60'001,
         200'000},
        {"a compact boundary empties it until the next request",
         {assistant("", usage_of(1, 0, 166'999)), boundary},
         0,
         200'000},
        {"...which fills it again",
         {assistant("", usage_of(1, 0, 166'999)), boundary, assistant("", usage_of(2, 30'000, 0))},
         30'002,
         200'000},
        {"past 200,000 the window is the large one, and stays so after compaction",
         {assistant("", usage_of(1, 1, 250'000)), boundary, assistant("", usage_of(5, 0, 20'000))},
         20'005,
         1'000'000},
        {"user records and assistant lines without usage change nothing",
         {assistant("", usage_of(0, 0, 7)), R"({"type":"user","message":{"content":"hi"}})",
          R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"}]}})",
          R"({"type":"assistant","message":{"usage":"odd","content":[]}})"},
         7,
         200'000},
        {"counts of the wrong type read as 0",
         {assistant(
             "",
             R"({"input_tokens":-5,"cache_creation_input_tokens":"9","cache_read_input_tokens":8})")},
         8,
         200'000},
    };
    // Each case starts from a fresh Session. In the large-window case, 1 + 1 + 250'000 = 250'002
    // passes 200'000, so the limit becomes 1'000'000 and keeps that value after the boundary,
    // while the tokens restart at 5 + 0 + 20'000 = 20'005. In the wrong-type case, the negative
    // and string counts read 0 and only the 8 remains.
    for (const auto& c : cases) {
        Session s;
        for (const auto& line : c.lines) apply_line(s, line, 777);
        EXPECT_EQ(s.context_tokens, c.tokens) << c.why;
        EXPECT_EQ(s.context_limit, c.limit) << c.why;
    }

    // A subagent's own transcript is all side conversation: there it counts.
    Session sub = new_session_for("/p/-w/parent/subagents/agent-1.jsonl");
    // The path under a subagents folder makes this session a subagent, so its sidechain records
    // are counted: 1 + 2 + 3 = 6.
    apply_line(sub, assistant(R"("isSidechain":true,)", usage_of(1, 2, 3)), 777);
    EXPECT_EQ(sub.context_tokens, 6u);
}

// title_of_prompt returns nullopt for blank text and for text the tool wrote into the transcript
// rather than a person typed: command output, caveats, reminders and interruption notes. A slash
// command is rebuilt as its name plus its trimmed arguments whatever the tag order, and empty
// arguments leave only the name.
TEST(TitleOfPrompt, WhatPeopleRecognise) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    } cases[] = {
        {"  fix the parser\n please ", "fix the parser\n please"},
        {"<command-message>handgemacht:create-bead</command-message>\n"
         "<command-name>/handgemacht:create-bead</command-name>\n"
         "<command-args>  add the context gauge </command-args>",
         "/handgemacht:create-bead add the context gauge"},
        {"<command-name>/compact</command-name>\n<command-message>compact</command-message>\n"
         "<command-args></command-args>",
         "/compact"},
        {"<command-name>review</command-name>", "/review"},  // the slash is added
        {"<command-name> </command-name>", std::nullopt},
        {"<command-name>/cut", "<command-name>/cut"},  // not a command: a plain prompt
        {"<local-command-stdout>Compacted</local-command-stdout>", std::nullopt},
        {"  <local-command-caveat>Caveat: the messages below…</local-command-caveat>",
         std::nullopt},
        {"<system-reminder>\nremember\n</system-reminder>", std::nullopt},
        {"Caveat: The messages below were generated by the user", std::nullopt},
        {"[Request interrupted by user for tool use]", std::nullopt},
        {"   \n ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(title_of_prompt(c.text), c.want) << c.text;
}

// A user record is skipped for the title when flagged isMeta or isCompactSummary, when
// title_of_prompt rejects its text, or when its content carries a tool_result. The first record
// left, here text after an image item, titles the session, and a later prompt does not replace it.
TEST(ApplyLine, TitleSkipsWhatClaudeCodeWroteAndWaitsForAPrompt) {
    Session s = apply_all({
        R"({"type":"user","isMeta":true,"message":{"content":"Caveat: The messages below were generated by the user while running local commands."}})",
        R"({"type":"user","isMeta":true,"message":{"content":"a meta record never titles"}})",
        R"({"type":"user","message":{"content":"<local-command-stdout></local-command-stdout>"}})",
        R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user]"}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","content":"out"},{"type":"text","text":"not a prompt"}]}})",
        R"({"type":"user","isCompactSummary":true,"message":{"content":"This session is being continued from a previous conversation"}})",
        R"({"type":"user","message":{"content":[{"type":"image","source":{}},{"type":"text","text":" look at this "}]}})",
        R"({"type":"user","message":{"content":"a later prompt"}})",
    });
    EXPECT_EQ(s.title, "look at this");
    s = apply_all({R"({"type":"ai-title","aiTitle":"Generated"})"}, s);
    EXPECT_EQ(s.title, "Generated");  // the generated title still wins
}

}  // namespace
}  // namespace tinkerholt
