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
                         R"(","message":{"content":[{"type":"tool_use","name":"Edit"}]}})"
                         "\n");

    std::ostringstream json_out;
    EXPECT_EQ(print_status(StatusFormat::Json, json_out, 100), 0);
    auto json = nlohmann::ordered_json::parse(json_out.str());
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["session_id"], "s-ask");
    EXPECT_EQ(json[0]["state"], "waiting");
    EXPECT_EQ(json[1]["session_id"], "s-edit");
    EXPECT_EQ(json[1]["state"], "working");
    std::vector<std::string> keys;
    for (auto it = json[1].begin(); it != json[1].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"session_id", "project", "title", "cwd", "branch", "model",
                                        "tool", "state", "is_subagent", "parent", "last_ms",
                                        "msg_count", "last_kind", "waiting_for", "host"}));

    std::ostringstream text_out;
    EXPECT_EQ(print_status(StatusFormat::Text, text_out, 100), 0);
    std::istringstream lines(text_out.str());
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_TRUE(first.starts_with("waiting   app")) << first;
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
    EXPECT_EQ(text_out.str(), "No Claude Code sessions found.\n");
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

TEST(Status, LineFitsTheWidth) {
    Session s;
    s.state = State::Thinking;
    s.project = "a-very-long-project-name-indeed";
    s.title = std::string(30, 'x') + "界界界界界界界界界界界界界界界界界界界界界界界界界界";
    s.tool = "Bash";
    s.last_ms = 1'000;
    for (size_t width : {60u, 80u, 100u, 140u}) {
        std::string line = status_line(s, 61'000, width);
        // Columns: ASCII counts one, the wide ideographs and the ellipsis as
        // written here (3 bytes each) two and one.
        size_t cols = 0;
        for (size_t i = 0; i < line.size();) {
            unsigned char c = static_cast<unsigned char>(line[i]);
            if (c < 0x80) {
                ++cols, ++i;
            } else {
                cols += line.compare(i, 3, "…") == 0 ? 1 : 2;
                i += 3;
            }
        }
        EXPECT_LE(cols, width) << line;
        EXPECT_TRUE(line.starts_with("thinking  a-very-long-pro…  xxx")) << line;
        EXPECT_TRUE(line.ends_with("  Bash            1m")) << line;
    }
}

}  // namespace
}  // namespace tinkerholt
