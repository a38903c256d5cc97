#include "app/status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/temp_dir.h"
#include "sys/clock.h"

namespace tinkerholt {
namespace {

using test::TempDir;

// Points HOME at a temporary folder for the life of the object.
class TempHome {
public:
    TempHome() {
        const char* old = std::getenv("HOME");
        m_old = old ? old : "";
        ::setenv("HOME", m_dir.path().c_str(), 1);
    }
    ~TempHome() { ::setenv("HOME", m_old.c_str(), 1); }
    const TempDir& dir() const { return m_dir; }

private:
    TempDir m_dir;
    std::string m_old;
};

std::string iso_ago(uint64_t seconds) {
    std::time_t t = static_cast<std::time_t>(sys::now_ms() / 1000 - seconds);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", std::gmtime(&t));
    return buf;
}

TEST(Status, PrintsTheSeededFleetInOrder) {
    TempHome home;
    const auto projects = std::filesystem::path(".claude/projects/-w-app");
    // An old question (waiting), and a fresh tool call (working).
    home.dir().write(
        projects / "s-ask.jsonl",
        R"({"type":"assistant","cwd":"/w/app","timestamp":")" + iso_ago(600) +
            R"(","message":{"content":[{"type":"tool_use","name":"AskUserQuestion"}]}})"
            "\n");
    home.dir().write(projects / "s-edit.jsonl",
                     R"({"type":"user","cwd":"/w/app","timestamp":")" + iso_ago(3) +
                         "\",\"message\":{\"content\":\"Fix the \\u001b[31mparser\\nnow\"}}\n" +
                         R"({"type":"assistant","timestamp":")" + iso_ago(2) +
                         R"(","message":{"content":[{"type":"tool_use","name":"Edit"}],)"
                         R"("usage":{"input_tokens":2,"cache_read_input_tokens":142000}}})"
                         "\n");
    // Claude Code summarising s-edit's context right now: no villager of its own.
    home.dir().write(projects / "s-edit/subagents/agent-acompact-1a2b.jsonl",
                     R"({"type":"assistant","isSidechain":true,"timestamp":")" + iso_ago(0) +
                         R"(","message":{"content":[{"type":"text","text":"Summary"}]}})"
                         "\n");

    std::ostringstream json_out;
    EXPECT_EQ(print_status(StatusFormat::Json, json_out, 100), 0);
    auto json = nlohmann::ordered_json::parse(json_out.str());
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["session_id"], "s-ask");
    EXPECT_EQ(json[0]["state"], "waiting");
    EXPECT_EQ(json[1]["session_id"], "s-edit");
    EXPECT_EQ(json[1]["state"], "working");
    EXPECT_EQ(json[1]["context_tokens"], 142002);
    EXPECT_EQ(json[1]["context_limit"], 200000);
    EXPECT_EQ(json[1]["compacting"], true);
    EXPECT_EQ(json[0]["compacting"], false);
    std::vector<std::string> keys;
    for (auto it = json[1].begin(); it != json[1].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "session_id", "project",        "title",         "cwd",          "branch",
                  "model",      "tool",           "state",         "is_subagent",  "parent",
                  "last_ms",    "msg_count",      "last_kind",     "waiting_for",  "request_id",
                  "request",    "context_tokens", "context_limit", "compacting",   "host",
                  "cost_usd",   "agent",          "always",        "always_scope", "options",
                  "terminal"}));

    std::ostringstream text_out;
    EXPECT_EQ(print_status(StatusFormat::Text, text_out, 100), 0);
    std::istringstream lines(text_out.str());
    std::string header, first, second;
    std::getline(lines, header);
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(header.substr(0, 26), "STATE    AGENT   PROJECT  ") << header;
    EXPECT_TRUE(header.ends_with("AGE")) << header;
    EXPECT_TRUE(first.starts_with("waiting  Claude  app")) << first;
    EXPECT_TRUE(first.ends_with("10m")) << first;
    EXPECT_NE(second.find("Fix the  [31mparser now"), std::string::npos) << second;
    EXPECT_EQ(second.find('\x1b'), std::string::npos);  // no terminal control reaches the screen
    EXPECT_NE(second.find(" Edit "), std::string::npos) << second;
    EXPECT_TRUE(second.ends_with(" 2s") || second.ends_with(" 3s")) << second;
}

TEST(Status, NoTranscriptFolder) {
    TempHome home;
    std::ostringstream json_out, text_out;
    EXPECT_EQ(print_status(StatusFormat::Json, json_out, 100), 0);
    EXPECT_EQ(json_out.str(), "[]\n");
    EXPECT_EQ(print_status(StatusFormat::Text, text_out, 100), 0);
    EXPECT_EQ(text_out.str(), "No agent sessions found (Claude Code, Codex, Gemini CLI).\n");
}

TEST(Status, RelativeAge) {
    struct Case {
        uint64_t age_ms;
        const char* want;
    } cases[] = {
        {0, "0s"},          {12'000, "12s"},    {59'999, "59s"},
        {60'000, "1m"},     {300'000, "5m"},    {3'600'000, "1h"},
        {10'800'000, "3h"}, {86'400'000, "1d"}, {172'800'000, "2d"},
    };
    const uint64_t now = 1'800'000'000'000;
    for (const auto& c : cases) EXPECT_EQ(relative_age(now - c.age_ms, now), c.want) << c.age_ms;
    EXPECT_EQ(relative_age(0, now), "-");
    EXPECT_EQ(relative_age(now + 5, now), "0s");
}

// Columns of a line as a terminal shows them: ASCII one, the wide
// ideographs two and "…" one (as written in these tests, 3 bytes each).
size_t columns(const std::string& line) {
    size_t cols = 0;
    for (size_t i = 0; i < line.size();) {
        if (static_cast<unsigned char>(line[i]) < 0x80) {
            ++cols, ++i;
        } else {
            cols += line.compare(i, 3, "…") == 0 || line.compare(i, 2, "·") == 0 ? 1 : 2;
            i += line.compare(i, 2, "·") == 0 ? 2 : 3;
        }
    }
    return cols;
}

Session status_session(State state, std::string project, std::string title, std::string tool,
                       std::string waiting_for = "") {
    Session s;
    s.state = state;
    s.project = std::move(project);
    s.title = std::move(title);
    s.tool = std::move(tool);
    s.waiting_for = std::move(waiting_for);
    s.last_ms = 1'000;
    return s;
}

TEST(Status, ColumnsFollowTheTextAndTheWidth) {
    const std::vector<Session> fleet = {
        status_session(State::Waiting, "a-very-long-project-name-indeed",
                       std::string(30, 'x') + "界界界界界界界界界界界界界界界界界界界界", "Bash",
                       "approval"),
        status_session(State::Thinking, "shop", "Short", "mcp__linear__create_issue"),
        status_session(State::Idle, "mill", "Waits for nothing it knows of", "", "input"),
    };
    // Piped: nothing is cut, whatever the length, and a title longer than
    // 60 columns moves only its own line (the others are not padded to it).
    auto wide = status_lines(fleet, 61'000, kNoLimit);
    ASSERT_EQ(wide.size(), 4u);
    EXPECT_EQ(wide[0], "STATE     AGENT   PROJECT                          TITLE" +
                           std::string(57, ' ') + "TOOL" + std::string(19, ' ') + "WAITS FOR  AGE");
    EXPECT_TRUE(wide[1].starts_with("waiting   Claude  a-very-long-project-name-indeed  xxx"))
        << wide[1];
    EXPECT_TRUE(wide[1].ends_with("界  Bash" + std::string(19, ' ') + "approval    1m")) << wide[1];
    EXPECT_EQ(columns(wide[2]), columns(wide[0])) << wide[2];
    EXPECT_EQ(columns(wide[1]), columns(wide[0]) + 10) << wide[1];
    // An MCP tool by its server and name; a reason only while waiting.
    EXPECT_TRUE(wide[2].ends_with("linear · create_issue              1m")) << wide[2];
    EXPECT_TRUE(wide[3].ends_with("  1m")) << wide[3];
    EXPECT_EQ(wide[3].find("input"), std::string::npos) << wide[3];
    const size_t natural = columns(wide[1]);

    // Narrower: the title gives way first, then the tool, the project and
    // the reason; no line is longer than the width.
    struct Case {
        size_t width;
        const char* project;  // how the project column starts on the first row
    } cases[] = {
        {natural, "a-very-long-project-name-indeed "},  // exactly enough: nothing cut
        {100, "a-very-long-project-name-indeed "},      // the title gives way
        {78, "a-very-long-project-n…"},                 // then the tool and the project
        {40, "a-very-…"},                               // everything at its least
    };
    for (const auto& c : cases) {
        auto lines = status_lines(fleet, 61'000, c.width);
        for (const auto& line : lines)
            EXPECT_LE(columns(line), std::max<size_t>(c.width, 66)) << line;
        EXPECT_EQ(lines[1].substr(18, std::string(c.project).size()), c.project) << c.width;
        EXPECT_TRUE(lines[1].ends_with("1m")) << lines[1];
    }

    // Nobody waits for anything: no reason column.
    auto calm = status_lines({fleet[1]}, 61'000, kNoLimit);
    EXPECT_EQ(calm[0], "STATE     AGENT   PROJECT  TITLE  TOOL                   AGE");
    EXPECT_EQ(calm[1], "thinking  Claude  shop     Short  linear · create_issue   1m");
}

TEST(Status, ToolLabel) {
    struct Case {
        const char* tool;
        const char* want;
    } cases[] = {
        {"Bash", "Bash"},
        {"mcp__linear__create_issue", "linear · create_issue"},
        {"mcp__my_server__do__it", "my_server · do__it"},  // the first separator splits
        {"mcp__server", "mcp__server"},                    // no tool part: as it is
        {"mcp____tool", "mcp____tool"},                    // no server
        {"mcp__server__", "mcp__server__"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_label(c.tool), c.want) << c.tool;
}

}  // namespace
}  // namespace tinkerholt
