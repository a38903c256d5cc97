/*
 * Tests that parse_registry_entry reads the per-process JSON records recorded from Claude Code and
 * refuses any that do not fit, and that SessionRegistry lists only records whose process still
 * runs with the recorded start. Real recorded files come from the fixture folder, and entry_text
 * makes variants of one of them by editing its JSON, with the pid pinned to 4242 to match what the
 * parse cases pass in. The SessionRegistry test writes files into a temporary folder and injects a
 * start lookup keyed by pid, then checks the real process through sys::process_start.
 */
#include "agents/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/temp_dir.h"
#include "sys/proc_start.h"

namespace tinkerholt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// TH_SOURCE_DIR is a macro giving the source tree root, so the recorded fixtures are read in
// place.
const fs::path kRecorded = fs::path(TH_SOURCE_DIR) / "backend/tests/fixtures/claude-code";

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string, which
// the JSON parse then refuses by throwing.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A registry file as Claude Code writes it, with `change` applied.
std::string entry_text(const std::function<void(nlohmann::json&)>& change = {}) {
    // The busy-turn file is the base, and its pid is forced to 4242 before `change` runs, so a
    // case can still override the pid.
    nlohmann::json j = nlohmann::json::parse(read(kRecorded / "turn" / "registry-busy.json"));
    j["pid"] = 4242;
    if (change) change(j);
    return j.dump();
}

TEST(RegistryEntry, ReadsWhatClaudeCodeWrites) {
    // Every state recorded from the pinned Claude Code.
    int seen = 0;
    // Every scene folder is walked, and every registry-* file inside it; directory order is
    // unspecified, so SCOPED_TRACE names the file being checked.
    for (const auto& scene : fs::directory_iterator(kRecorded)) {
        if (!scene.is_directory()) continue;
        for (const auto& file : fs::directory_iterator(scene.path())) {
            const std::string name = file.path().filename().string();
            if (!name.starts_with("registry-")) continue;
            SCOPED_TRACE(file.path().string());
            const std::string text = read(file.path());
            const nlohmann::json j = nlohmann::json::parse(text);
            // The expected pid is taken from the file itself, so the pid check always passes here
            // and only the content decides.
            auto e = parse_registry_entry(text, j["pid"].get<uint32_t>());
            if (!j.contains("status")) {
                // Just started: it says nothing yet.
                EXPECT_FALSE(e);
                continue;
            }
            ++seen;
            ASSERT_TRUE(e);
            EXPECT_EQ(e->session_id, j["sessionId"]);
            EXPECT_EQ(e->status, j["status"]);
            EXPECT_EQ(e->waiting_for, j.value("waitingFor", ""));
            EXPECT_EQ(e->proc_start, j["procStart"]);
            EXPECT_EQ(e->tmux, j.value("tmux", ""));
            EXPECT_EQ(e->status_ms, j["statusUpdatedAt"].get<uint64_t>());
            // Only a name the user gave is a title, not one Claude Code made up.
            EXPECT_EQ(e->name, j.value("nameSource", "") == "user" ? j["name"] : "");
        }
    }
    // At least eight files with a status must have been checked, so an emptied or moved fixture
    // folder fails instead of passing with nothing read.
    EXPECT_GE(seen, 8);
}

TEST(RegistryEntry, TakesNothingThatDoesNotFit) {
    struct Case {
        const char* why;
        std::function<void(nlohmann::json&)> change;
        bool kept;
    } cases[] = {
        {"as written", {}, true},
        {"another process's file", [](auto& j) { j["pid"] = 4243; }, false},
        {"no start to check the process by", [](auto& j) { j.erase("procStart"); }, false},
        {"a start that is no number", [](auto& j) { j["procStart"] = "12a"; }, false},
        {"an unknown status", [](auto& j) { j["status"] = "sleeping"; }, false},
        {"a status of another type", [](auto& j) { j["status"] = 1; }, false},
        {"a session id that could be a path", [](auto& j) { j["sessionId"] = "../x"; }, false},
        {"a relative folder", [](auto& j) { j["cwd"] = "proj"; }, false},
        {"a spare process, serving no session yet", [](auto& j) { j["spare"] = true; }, false},
        {"a tmux place that names no pane", [](auto& j) { j["tmux"] = "main:@1"; }, false},
        {"a pane as tmux names it", [](auto& j) { j["tmux"] = "my work:@12.%7"; }, true},
        {"unknown fields are Claude Code's business",
         [](auto& j) {
             j["mood"] = {1, 2};
         },
         true},
        {"null for a field is no field", [](auto& j) { j["tmux"] = nullptr; }, true},
    };
    // Each case edits the same base text; `kept` says whether an entry must come back for pid
    // 4242.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_registry_entry(entry_text(c.change), 4242).has_value(), c.kept) << c.why;
    }
    // Truncated JSON gives nothing, and so does text one byte over kMaxRegistryBytes, even though
    // it is only spaces.
    EXPECT_FALSE(parse_registry_entry("{\"pid\":4242", 4242));
    EXPECT_FALSE(parse_registry_entry(std::string(kMaxRegistryBytes + 1, ' '), 4242));

    // The name is a title only when the user gave it; texts come out as one
    // short line.
    auto named = parse_registry_entry(entry_text([](auto& j) {
                                          // The newline here must come out as a space:
                                          // "Pretty\nName" gives "Pretty Name".
                                          j["name"] = "Pretty\nName";
                                          j["nameSource"] = "user";
                                          j["status"] = "waiting";
                                          j["waitingFor"] = "permission prompt";
                                          j["tmux"] = "main:@1.%3";
                                      }),
                                      4242);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->name, "Pretty Name");
    EXPECT_EQ(named->waiting_for, "permission prompt");
    // The pane is the last part of the tmux place, "%3" from "main:@1.%3"; no place gives no pane.
    EXPECT_EQ(registry_pane(named->tmux), "%3");
    EXPECT_EQ(registry_pane(""), "");
}

TEST(SessionRegistry, OnlyProcessesThatRunAsRecorded) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "sessions";
    auto file = [&](uint32_t pid, const std::string& start) {
        tmp.write(fs::path("sessions") / (std::to_string(pid) + ".json"), entry_text([&](auto& j) {
                      j["pid"] = pid;
                      j["sessionId"] = "s" + std::to_string(pid);
                      j["procStart"] = start;
                  }));
    };
    // The lookup below gives 101 the recorded start "500", 102 a different one and 103 none, so
    // only 101 survives.
    file(101, "500");  // runs, started then
    file(102, "500");  // that pid runs another program now
    file(103, "500");  // gone
    // Neither of these names is a pid followed by .json, and 105 runs as recorded but its text is
    // not JSON; none of the three may be listed.
    tmp.write("sessions/104.json.tmp", "{}");
    tmp.write("sessions/notes.json", "{}");
    tmp.write("sessions/105.json", "not json");
    SessionRegistry registry(dir, [](uint32_t pid) -> std::optional<std::string> {
        if (pid == 101 || pid == 105) return "500";
        if (pid == 102) return "900";
        return std::nullopt;
    });
    auto live = registry.live();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].session_id, "s101");

    // A sessions folder that does not exist gives an empty list rather than an error.
    EXPECT_TRUE(SessionRegistry(tmp.path() / "none").live().empty()) << "an older Claude Code";

    // This very process, by its real start.
    const auto self = static_cast<uint32_t>(::getpid());
    auto start = sys::process_start(self);
    ASSERT_TRUE(start);
    // The real start must be all digits, the form a recorded procStart takes.
    EXPECT_EQ(start->find_first_not_of("0123456789"), std::string::npos);
    file(self, *start);
    // No injected lookup here, so the real start of each pid is checked; the pid a million above
    // this one is expected not to run.
    file(self + 1'000'000, *start);  // no such process
    auto own = SessionRegistry(dir).live();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].pid, self);
}

}  // namespace
}  // namespace tinkerholt
