#include "hooks/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/temp_dir.h"

namespace tinkerholt::hooks {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Json = nlohmann::ordered_json;

const std::string kCmd = "/opt/th/bin/tinkerholt hook";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Claude Code's own layout: two spaces, no newline at the end.
const std::string kTheirs = R"({
  "model": "opus",
  "hooks": {
    "Stop": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "notify-send done"
          }
        ]
      }
    ],
    "PreToolUse": [
      {
        "matcher": "Bash",
        "hooks": [
          {
            "type": "command",
            "command": "/usr/local/bin/guard"
          }
        ]
      }
    ]
  },
  "env": {
    "A": "1"
  }
})";

struct Case {
    const char* why;
    std::optional<std::string> before;  // nothing: no file
    bool read_only;
    int want_install_rc;
};

TEST(HooksSettings, InstallThenUninstallOverSettingsFiles) {
    const Case cases[] = {
        {"no settings file yet", std::nullopt, false, 0},
        {"an empty object", "{}\n", false, 0},
        {"an empty file", "", false, 0},
        {"other keys and other hooks", kTheirs, false, 0},
        // Uninstall must give back these bytes, not a re-indented copy.
        {"a compact one-line file",
         R"({"model":"x","hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo hi"}]}]}})",
         false, 0},
        {"not JSON", "{\"model\": ", false, 1},
        {"JSON but not an object", "[]", false, 1},
        {"hooks of a shape Claude Code would not take", R"({"hooks":{"Stop":{}}})", false, 1},
        {"a read-only file", kTheirs, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir tmp;
        const fs::path settings = tmp.path() / ".claude" / "settings.json";
        if (c.before) {
            tmp.write(".claude/settings.json", *c.before);
            ::chmod(settings.c_str(), c.read_only ? 0444 : 0640);
        }
        std::ostringstream out, err;
        const int rc = hooks_install(settings, kCmd, out, err);
        ASSERT_EQ(rc, c.want_install_rc) << err.str();
        if (rc != 0) {
            EXPECT_EQ(slurp(settings), *c.before) << "left untouched";
            EXPECT_FALSE(err.str().empty());
            EXPECT_FALSE(fs::exists(backup_path(settings)));
            continue;
        }
        const Json after = Json::parse(slurp(settings));
        EXPECT_EQ(installed_events(after, kCmd), followed_event_count());
        if (c.before) {
            struct stat st {};
            ::stat(settings.c_str(), &st);
            EXPECT_EQ(st.st_mode & 0777, 0640u) << "permissions kept";
            EXPECT_EQ(slurp(backup_path(settings)), *c.before);
        }

        // A second install changes nothing, not even the file's bytes.
        const std::string installed = slurp(settings);
        ASSERT_EQ(hooks_install(settings, kCmd, out, err), 0);
        EXPECT_EQ(slurp(settings), installed);

        ASSERT_EQ(hooks_uninstall(settings, out, err), 0) << err.str();
        if (c.before && !c.before->empty()) {
            EXPECT_EQ(slurp(settings), *c.before) << "uninstall restores the file as it was";
        } else {
            EXPECT_EQ(Json::parse(slurp(settings)), Json::object());
        }
        // The backup is made once: it still holds the very first original.
        if (c.before) {
            EXPECT_EQ(slurp(backup_path(settings)), *c.before);
        }
    }
}

TEST(HooksSettings, OursGoBesideTheirsAndOnlyOursLeave) {
    Json j = Json::parse(kTheirs);
    ASSERT_EQ(add_our_hooks(j, kCmd), true);
    // Theirs first, untouched; ours after them in the same event.
    const Json& pre = j["hooks"]["PreToolUse"];
    ASSERT_EQ(pre.size(), 2u);
    EXPECT_EQ(pre[0], Json::parse(kTheirs)["hooks"]["PreToolUse"][0]);
    EXPECT_EQ(pre[1]["matcher"], "*");
    EXPECT_EQ(pre[1]["hooks"][0]["command"], kCmd);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "hooks", "env"})) << "order kept";

    // One of ours sharing a group with theirs: only ours goes.
    j["hooks"]["Stop"][0]["hooks"].push_back({{"type", "command"}, {"command", kCmd}});
    ASSERT_EQ(remove_our_hooks(j), true);
    EXPECT_EQ(j, Json::parse(kTheirs));
}

TEST(HooksSettings, AnOlderCopyIsRepointedNotDoubled) {
    Json j = Json::object();
    add_our_hooks(j, "'/old place/tinkerholt' hook");
    ASSERT_EQ(add_our_hooks(j, kCmd), true);
    EXPECT_EQ(installed_events(j, kCmd), followed_event_count());
    EXPECT_EQ(j["hooks"]["Stop"].size(), 1u);
}

TEST(HooksSettings, CommandLines) {
    EXPECT_EQ(hook_command_for("/usr/bin/tinkerholt"), "/usr/bin/tinkerholt hook");
    EXPECT_EQ(hook_command_for("/a b/it's/tinkerholt"), R"('/a b/it'\''s/tinkerholt' hook)");
    EXPECT_TRUE(is_our_command("/usr/bin/tinkerholt hook"));
    EXPECT_TRUE(is_our_command("'/a b/tinkerholt' hook"));
    EXPECT_FALSE(is_our_command("tinkerholt hook")) << "not by absolute path: not ours";
    EXPECT_FALSE(is_our_command("/usr/bin/tinkerholt-other hook"));
    EXPECT_FALSE(is_our_command("/usr/bin/tinkerholt hook; rm -rf ~"));
}

TEST(HooksSettings, WritesThroughASymbolicLink) {
    TempDir tmp;
    const fs::path real = tmp.write("dotfiles/settings.json", "{}\n");
    fs::create_directories(tmp.path() / ".claude");
    const fs::path link = tmp.path() / ".claude" / "settings.json";
    fs::create_symlink(real, link);
    std::ostringstream out, err;
    ASSERT_EQ(hooks_install(link, kCmd, out, err), 0) << err.str();
    EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
    EXPECT_EQ(installed_events(Json::parse(slurp(real)), kCmd), followed_event_count());
}

TEST(HooksSettings, StatusTellsInstallAndEvents) {
    TempDir tmp;
    const fs::path settings = tmp.path() / "settings.json";
    const fs::path state = tmp.path() / "state";
    std::ostringstream before;
    hooks_status(settings, kCmd, state, 10'000, before);
    EXPECT_NE(before.str().find("not installed"), std::string::npos) << before.str();
    EXPECT_NE(before.str().find("none received"), std::string::npos) << before.str();

    std::ostringstream out, err;
    ASSERT_EQ(hooks_install(settings, kCmd, out, err), 0);
    fs::create_directories(state);
    std::ofstream(state / "events.jsonl") << R"({"ms":4000,"event":"Stop","session_id":"s"})"
                                          << "\n";
    std::ostringstream after;
    hooks_status(settings, kCmd, state, 10'000, after);
    EXPECT_NE(after.str().find("Hooks: installed"), std::string::npos) << after.str();
    EXPECT_NE(after.str().find("6 s ago"), std::string::npos) << after.str();
}

}  // namespace
}  // namespace tinkerholt::hooks
