#include "agents/agents.h"

#include <gtest/gtest.h>

namespace tinkerholt {
namespace {

// Hands out canned records and remembers whether folders were asked for.
class FakeLister : public sys::ProcessLister {
public:
    std::optional<std::vector<sys::ProcessEntry>> processes;
    std::optional<std::vector<sys::ProcessCwd>> folders;
    bool cwds_called = false;

    std::optional<std::vector<sys::ProcessEntry>> list() override { return processes; }
    std::optional<std::vector<sys::ProcessCwd>> cwds(const std::unordered_set<uint32_t>&,
                                                     std::string_view) override {
        cwds_called = true;
        return folders;
    }
};

TEST(ScanAgents, AgentsIdsAndFolders) {
    FakeLister lister;
    lister.processes = std::vector<sys::ProcessEntry>{
        {1, "/opt/bin/claude --resume --session-id 3fa8-b2c1-ff --verbose"},
        {2, "claude --session-id 3fa8-b2c1-ff"},          // same id again: kept once
        {3, "claude --session-id 'quoted'"},              // quoted: empty run, nothing
        {4, "claude --session-id=abc"},                   // equals form: nothing
        {5, "claude"},                                    // no id
        {6, "node /usr/lib/claude --session-id nodeid"},  // interpreter: not an agent
        {7, "claude-code --session-id cc"},               // other program
        {8, "/x/Claude --session-id up"},                 // case-sensitive
        {std::nullopt, "claude --session-id bigpid"},     // id counts without a pid
        {9, "claude --session-id one --session-id two"},  // first marker only
        {11, "claude --session-id ab/cd"},                // not an id: nothing
        {12, "claude x--session-id glued"},               // the flag is a word of its own
        {10, "claude"},
    };
    lister.folders = std::vector<sys::ProcessCwd>{
        {1, "/w/a"},
        {2, "/w/a"},
        {5, "/w/b"},
        {6, "/w/c"},  // not an agent
        {9, ""},      // empty path
        {10, "/h/.claude-mem/observer-sessions"},
        {42, "/w/d"},  // not listed by ps
    };
    Scan live = scan_agents(lister);
    EXPECT_EQ(live.session_ids, (std::unordered_set<std::string>{"3fa8-b2c1-ff", "bigpid", "one"}));
    EXPECT_EQ(live.cwd_counts,
              (std::unordered_map<std::string, uint32_t>{{"/w/a", 2}, {"/w/b", 1}}));
}

TEST(ScanAgents, FoldersAreNotAskedForWithoutAgents) {
    struct Case {
        std::optional<std::vector<sys::ProcessEntry>> processes;
    } cases[] = {
        {std::nullopt},                                          // listing failed
        {std::vector<sys::ProcessEntry>{{1, "bash"}, {2, ""}}},  // no agent
        // An agent whose pid could not be read gives no pid to look up.
        {std::vector<sys::ProcessEntry>{{std::nullopt, "claude --session-id x"}}},
    };
    for (auto& c : cases) {
        FakeLister lister;
        lister.processes = c.processes;
        Scan live = scan_agents(lister);
        EXPECT_FALSE(lister.cwds_called);
        EXPECT_TRUE(live.cwd_counts.empty());
    }
}

TEST(ScanAgents, FolderListingFailureKeepsIds) {
    FakeLister lister;
    lister.processes = std::vector<sys::ProcessEntry>{{1, "claude --session-id abc"}};
    Scan live = scan_agents(lister);
    EXPECT_TRUE(lister.cwds_called);
    EXPECT_EQ(live.session_ids, (std::unordered_set<std::string>{"abc"}));
    EXPECT_TRUE(live.cwd_counts.empty());
}

TEST(EverLive, RemembersEveryRecordedId) {
    EverLive ever;
    EXPECT_FALSE(ever.contains("a"));
    ever.record(std::vector<std::string>{"a", "b"});
    ever.record(std::unordered_set<std::string>{"b", "c"});
    EXPECT_TRUE(ever.contains("a"));
    EXPECT_EQ(ever.ids(), (std::unordered_set<std::string>{"a", "b", "c"}));
    EverLive other;  // each owner has its own
    EXPECT_FALSE(other.contains("a"));
}

// Focus and the fleet agree on which agent runs which session, and match
// the whole argument.
TEST(AgentRule, RunsSessionMatchesWholeArguments) {
    struct Case {
        const char* command;
        const char* id;
        bool want;
    } cases[] = {
        {"claude --session-id abc-1", "abc-1", true},
        {"/usr/local/bin/claude --verbose --session-id abc-1 --resume", "abc-1", true},
        {"claude --session-id abc-12", "abc-1", false},  // longer id
        {"claude --session-id xabc-1", "abc-1", false},  // id ends the same
        {"claude --session-id abc-1", "abc", false},     // prefix of the id
        {"claude --session-id abc-1", "", false},        // empty id matches nothing
        {"claude --session-id", "", false},
        {"node claude --session-id abc-1", "abc-1", false},  // not an agent
        {"claude x--session-id abc-1", "abc-1", false},
        {"claude --session-id  abc-1", "abc-1", true},  // extra space between words
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runs_session(c.command, c.id), c.want) << c.command << " / " << c.id;
    }
}

}  // namespace
}  // namespace tinkerholt
