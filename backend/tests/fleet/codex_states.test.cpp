// Codex's rollouts, recorded from the real CLI and cut where each moment of a
// turn ends, read into a session and stated as the village shows them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fleet/snapshot.h"
#include "sessions/ingest.h"
#include "support/temp_dir.h"

namespace tinkerholt {
namespace {

namespace fs = std::filesystem;

const fs::path kRecorded = fs::path(TH_SOURCE_DIR) / "backend/tests/fixtures/codex";

// The recorded rollout of `run`, its name and its lines.
std::pair<std::string, std::vector<std::string>> rollout(const std::string& run) {
    for (const auto& entry : fs::directory_iterator(kRecorded / run)) {
        std::ifstream in(entry.path());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return {entry.path().filename().string(), lines};
    }
    ADD_FAILURE() << "no rollout in " << run;
    return {};
}

TEST(CodexRollout, EachMomentOfATurn) {
    struct Case {
        const char* run;
        const char* through;  // the rollout up to the first line holding this
        const char* state;    // while its agent runs
        const char* title;
        const char* tool;
        uint64_t context_tokens;
    } cases[] = {
        {"turn", R"("type":"task_started")", "thinking", "", "", 0},
        // The instructions and environment Codex writes first give no title.
        {"turn", R"("type":"UserMessage")", "thinking", "Say hello please", "", 0},
        {"turn", R"("type":"function_call",)", "working", "Say hello please",
         "echo hello-from-codex", 0},
        {"turn", R"("type":"function_call_output")", "thinking", "Say hello please",
         "echo hello-from-codex", 0},
        {"turn", R"("type":"task_complete")", "waiting", "Say hello please",
         "echo hello-from-codex", 5000},
        // A command that runs long is working however long it takes.
        {"aborted", R"("type":"function_call",)", "working", "Wait for the build", "sleep 30", 0},
        // Stopped by the user: their turn, also when the command's end is
        // written after it.
        {"aborted", R"("type":"turn_aborted")", "waiting", "Wait for the build", "sleep 30", 1000},
        {"aborted", "\n", "waiting", "Wait for the build", "sleep 30", 1000},
    };
    for (const auto& c : cases) {
        const auto [name, lines] = rollout(c.run);
        std::string text;
        for (const auto& line : lines) {
            text += line + "\n";
            if (line.find(c.through) != std::string::npos) break;
        }
        test::TempDir dir;
        const fs::path path = dir.path() / "2026/12/17" / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
        Store store("codex");
        ASSERT_TRUE(ingest(store, path));
        const Session read = *store.session(path);
        const std::string id = read.session_id;
        EXPECT_EQ(id.size(), 36u) << c.through;

        // Live by the folder its UI runs in, an hour after its last line.
        Scan live;
        live.cwd_counts[read.cwd] = 1;
        EverLive ever;
        const auto view = snapshot(store, live, ever, read.last_ms + 3'600'000);
        ASSERT_EQ(view.sessions.size(), 1u);
        const Session& s = view.sessions[0];
        const std::string at = std::string(c.run) + " through " + c.through;
        EXPECT_EQ(state_name(s.state), c.state) << at;
        EXPECT_EQ(s.title, c.title) << at;
        EXPECT_EQ(s.tool, c.tool) << at;
        EXPECT_EQ(s.agent, "codex") << at;
        EXPECT_EQ(s.cwd, "/home/user/work/proj") << at;
        EXPECT_EQ(s.project, "proj") << at;
        EXPECT_EQ(s.context_tokens, c.context_tokens) << at;
        EXPECT_EQ(s.context_limit, 258400u) << at;

        // No agent of it seen: the time rules of every session.
        const auto unseen = snapshot(store, {}, EverLive{}, read.last_ms + 3'600'000);
        EXPECT_EQ(unseen.sessions[0].state, State::Dormant) << at;
    }
}

// Codex's other files in its folder are not sessions; a rollout's line that
// is not what Codex writes changes nothing.
TEST(CodexRollout, OnlyRolloutsAndTheirRecords) {
    test::TempDir dir;
    Store store("codex");
    EXPECT_FALSE(ingest(store, dir.write("history.jsonl", "{}\n")));
    EXPECT_FALSE(ingest(store, dir.write("log/codex-tui.jsonl", "{}\n")));
    const std::string bad[] = {
        R"({"type":"event_msg","payload":"task_started"})",
        R"({"type":"event_msg","payload":{"type":7}})",
        R"({"type":"response_item","payload":{"type":"function_call","arguments":"{\"cmd\":[1,2]"}})",
        R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":-4}}}})",
        R"({"timestamp":"soon","type":"session_meta","payload":{"cwd":5}})",
        "[1,2,3]",
    };
    std::string text;
    for (const auto& line : bad) text += line + "\n";
    const fs::path p =
        dir.write("rollout-2026-12-17T17-55-55-01a28525-77b6-7e93-b3a3-5e101b289bb7.jsonl", text);
    ASSERT_TRUE(ingest(store, p));
    const Session s = *store.session(p);
    EXPECT_EQ(s.session_id, "01a28525-77b6-7e93-b3a3-5e101b289bb7");
    EXPECT_EQ(s.cwd, "");
    EXPECT_EQ(s.context_tokens, 0u);
    // A call, whatever its arguments: under way, with nothing to show.
    EXPECT_EQ(s.msg_count, 1u);
    EXPECT_EQ(s.last_kind, "assistant_tool");
    EXPECT_EQ(s.tool, "");
}

}  // namespace
}  // namespace tinkerholt
