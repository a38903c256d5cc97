/*
 * Checks how hook entries and a status line are installed into and removed from an agent's
 * settings JSON, both on parsed JSON and through files on disk. make_settings builds each kind of
 * settings path (file, read-only, unreadable, socket, links), and listing snapshots the tree.
 * Install then runs under AsOrdinaryUser, so even root meets the file's permissions as its user
 * would. A refused install must leave the snapshot unchanged; an accepted one must survive a
 * repeat install unchanged and be undone by uninstall down to the original bytes, or no file when
 * there was none. Further tests cover command-line quoting, status-line wrapping, the opt-in
 * answer timeout, status reports on the event log and answering, and Codex's hooks file.
 */
#include "hooks/settings.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/temp_dir.h"

namespace tinkerholt::hooks {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Json = nlohmann::ordered_json;

// An absolute path followed by " hook" is the shape is_our_command accepts. Nothing runs it, so
// the path need not exist.
const std::string kCmd = "/opt/th/bin/tinkerholt hook";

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

// Every file and link below `dir` (folders themselves left out), with its
// content or its target: what a refusal must leave exactly as it was.
std::string listing(const fs::path& dir) {
    // A map keeps entries sorted by path, so two listings compare as plain strings.
    std::map<std::string, std::string> entries;
    // The iterator does not follow links into folders, so a link is listed once, by its target.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it) {
        const std::string rel = fs::relative(it->path(), dir).string();
        if (it->is_symlink()) {
            // A link is listed by its target text, not by what it points to, so repointing it
            // shows up as a change.
            entries[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            entries[rel] = test::file_text(it->path());
        } else if (!it->is_directory()) {
            // Sockets and other special files show only as a marker, since they have no content to
            // compare.
            entries[rel] = "(special)";
        }
    }
    std::string out;
    for (const auto& [name, what] : entries) out += name + ": " + what + "\n";
    return out;
}

// Root opens any file, whatever its mode. Giving up that power in this
// thread (the capabilities to pass over file permissions) lets a root test
// meet a file as its user does. Restored when it goes out of scope.
class AsOrdinaryUser {
public:
    AsOrdinaryUser() {
        // Without root, file modes already apply, so there is nothing to drop and ok() is true at
        // once.
        if (::geteuid() != 0) {
            m_ok = true;
            return;
        }
        // Version 3 of the capability calls uses two data words; both are saved so the destructor
        // can restore them. If capget fails, ok() stays false and the test reports it.
        if (::syscall(SYS_capget, &m_header, m_saved) != 0) return;
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        // Only the effective set is lowered, not the permitted set, which is what lets the
        // destructor raise it again. Both capabilities are below 32, so their bits sit in the
        // first word.
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        // m_dropped tracks only a successful drop, so the destructor never restores what it did
        // not lower.
        m_ok = m_dropped = ::syscall(SYS_capset, &m_header, lowered) == 0;
    }
    ~AsOrdinaryUser() {
        if (m_dropped) ::syscall(SYS_capset, &m_header, m_saved);
    }
    // A copy would restore the same saved capabilities twice, so copying is deleted.
    AsOrdinaryUser(const AsOrdinaryUser&) = delete;
    AsOrdinaryUser& operator=(const AsOrdinaryUser&) = delete;
    bool ok() const { return m_ok; }

private:
    // pid 0 in the header means the calling thread, which is why the change affects only this
    // thread.
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_ok = false;
    bool m_dropped = false;
};

// What stands at ~/.claude/settings.json before install.
enum class Make {
    kFile,
    kReadOnly,
    kNothing,
    kUnreadable,  // another user's file, 0600: what `sudo claude` leaves
    kSocket,
    kLinkToNewFile,   // a link into an existing folder, to a file not made yet
    kLinkToNoFolder,  // a link into a folder that does not exist
};

// One setup, the exit code install should give (0 or 1), and a piece of the error text when it
// refuses.
struct Case {
    const char* why;
    Make make;
    std::string before;  // the file's content, where there is one
    int want_install_rc;
    // The empty default is found in any error text, because find("") returns 0.
    std::string_view refusal = "";  // part of the error of a refused install
};

// Sets up `c` below `home`; the settings path, and the path of the file
// behind it (another one when it is a link).
std::pair<fs::path, fs::path> make_settings(const TempDir& home, const Case& c) {
    // The .claude folder is made in every case, so only the kind of thing at the settings path
    // varies.
    const fs::path settings = home.path() / ".claude" / "settings.json";
    fs::create_directories(settings.parent_path());
    // The returned pair is equal except for the link kinds, where the second path is where the
    // link points.
    switch (c.make) {
        case Make::kFile:
        case Make::kReadOnly:
        case Make::kUnreadable:
            home.write(".claude/settings.json", c.before);
            ::chmod(settings.c_str(), c.make == Make::kReadOnly     ? 0444
                                      : c.make == Make::kUnreadable ? 0600
                                                                    : 0640);
            // Another user's for root (who gives up passing over that, see
            // AsOrdinaryUser); for a user, mode 0 does the same.
            if (c.make == Make::kUnreadable) {
                // For root, a chown to another uid makes the file someone else's; 0600 then shuts
                // root out once AsOrdinaryUser drops its override. A user cannot give a file away,
                // so mode 0 shuts it out instead.
                if (::geteuid() == 0) {
                    EXPECT_EQ(::chown(settings.c_str(), 65534, 65534), 0);
                } else {
                    ::chmod(settings.c_str(), 0);
                }
            }
            return {settings, settings};
        case Make::kNothing:
            return {settings, settings};
        // Binding an AF_UNIX socket to the path creates a socket file there, and the file stays
        // after close.
        case Make::kSocket: {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, settings.c_str(), sizeof addr.sun_path - 1);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ::close(fd);
            return {settings, settings};
        }
        case Make::kLinkToNewFile:
            fs::create_directories(home.path() / "dotfiles");
            // The relative target is resolved from .claude: dotfiles exists but holds no
            // settings.json yet.
            fs::create_symlink("../dotfiles/settings.json", settings);
            return {settings, home.path() / "dotfiles" / "settings.json"};
        case Make::kLinkToNoFolder:
            // The gone folder is never made, so nothing can be written where the link points.
            fs::create_symlink("../gone/settings.json", settings);
            return {settings, home.path() / "gone" / "settings.json"};
    }
    // Reached only if `make` holds a value outside the enum.
    return {settings, settings};
}

TEST(HooksSettings, InstallThenUninstallOverSettingsFiles) {
    const Case cases[] = {
        // Uninstall leaves no file behind, and no copy holding our entries.
        {"no settings file yet", Make::kNothing, "", 0},
        {"an empty object", Make::kFile, "{}\n", 0},
        // Nothing in it is the same as no file: uninstall removes it again.
        {"an empty file", Make::kFile, "", 0},
        {"other keys and other hooks", Make::kFile, kTheirs, 0},
        // Uninstall must give back these bytes, not a re-indented copy.
        {"a compact one-line file", Make::kFile,
         R"({"model":"x","hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo hi"}]}]}})",
         0},
        {"not JSON", Make::kFile, "{\"model\": ", 1, "not a valid JSON object"},
        {"JSON but not an object", Make::kFile, "[]", 1, "not a valid JSON object"},
        {"hooks of a shape Claude Code would not take", Make::kFile, R"({"hooks":{"Stop":{}}})", 1,
         "not shaped"},
        {"a read-only file", Make::kReadOnly, kTheirs, 1, "not writable"},
        // A file that cannot be opened is not a missing one: writing a new
        // one over it would lose the user's settings.
        {"a file its user may not open", Make::kUnreadable, kTheirs, 1, "Permission denied"},
        {"a socket in the file's place", Make::kSocket, "", 1, "not a regular file"},
        // The file is made where the link points, so the link stays a link.
        {"a link to a file not made yet", Make::kLinkToNewFile, "", 0},
        {"a link into a folder that does not exist", Make::kLinkToNoFolder, "", 1,
         "does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir tmp;
        // The pair differs only for links; `linked` checks that the link survives both install and
        // uninstall.
        const auto [settings, real] = make_settings(tmp, c);
        const bool linked = settings != real;
        // Taken before install, so a refused install can be compared with the tree exactly as it
        // was.
        const std::string tree_before = listing(tmp.path());
        std::ostringstream out, err;
        int rc = -1;
        {
            // The scope limits dropped permissions to the install. The rest of the case, including
            // uninstall, runs with the test's full rights.
            AsOrdinaryUser user;
            if (!user.ok()) {
                ADD_FAILURE() << "cannot give up root's file permissions in this thread";
                // continue skips the case; ADD_FAILURE already marks the test failed.
                continue;
            }
            rc = hooks_install(settings, kCmd, out, err);
        }
        EXPECT_EQ(rc, c.want_install_rc) << err.str();
        // A wrong exit code makes the later checks meaningless, so the case stops here.
        if (rc != c.want_install_rc) continue;
        if (rc != 0) {
            EXPECT_EQ(listing(tmp.path()), tree_before) << "left untouched";
            EXPECT_NE(err.str().find(c.refusal), std::string::npos) << err.str();
            continue;
        }
        const Json after = Json::parse(test::file_text(settings));
        // Every followed event must carry kCmd.
        EXPECT_EQ(installed_events(after, kCmd), followed_event_count());
        EXPECT_EQ(fs::is_symlink(settings), linked) << "a link stays a link";
        // Only a plain file has a known mode (0640 from make_settings) and a backup holding its
        // bytes as they were before.
        if (c.make == Make::kFile) {
            struct stat st {};
            ::stat(settings.c_str(), &st);
            EXPECT_EQ(st.st_mode & 0777, 0640u) << "permissions kept";
            EXPECT_EQ(test::file_text(backup_path(settings)), c.before);
        }

        // A second install changes nothing, not even the file's bytes.
        const std::string installed = test::file_text(settings);
        ASSERT_EQ(hooks_install(settings, kCmd, out, err), 0);
        EXPECT_EQ(test::file_text(settings), installed);

        ASSERT_EQ(hooks_uninstall(settings, out, err), 0) << err.str();
        EXPECT_EQ(fs::is_symlink(settings), linked) << "a link stays a link";
        // Input that is empty or only whitespace counts as no settings, so uninstall deletes both
        // the file and its backup. This covers "" for kNothing and for the link cases; "{}\n" is
        // not blank, so it gets its bytes back.
        if (c.before.find_first_not_of(" \t\r\n") == std::string::npos) {
            EXPECT_FALSE(fs::exists(real)) << "no settings, as before install";
            EXPECT_FALSE(fs::exists(backup_path(real))) << "no copy of our entries left";
        } else {
            EXPECT_EQ(test::file_text(settings), c.before)
                << "uninstall restores the file as it was";
            // The backup is made once: it still holds the very first original.
            EXPECT_EQ(test::file_text(backup_path(settings)), c.before);
        }
    }
}

TEST(HooksSettings, UninstallLeavesNoCopyOfAFileThatDidNotExist) {
    // Installed where there was no file; something else added since.
    TempDir tmp;
    const fs::path settings = tmp.path() / ".claude" / "settings.json";
    std::ostringstream out, err;
    // Nothing exists yet, not even .claude, and install succeeds anyway.
    ASSERT_EQ(hooks_install(settings, kCmd, out, err), 0) << err.str();
    Json j = Json::parse(test::file_text(settings));
    j["model"] = "opus";
    // Rewritten with a new layout, so the check below compares parsed JSON, not bytes.
    std::ofstream(settings) << j.dump(2);

    ASSERT_EQ(hooks_uninstall(settings, out, err), 0) << err.str();
    // Our entries leave, and the emptied hooks key goes with them: only model stays.
    EXPECT_EQ(Json::parse(test::file_text(settings)), Json::parse(R"({"model":"opus"})"));
    EXPECT_FALSE(fs::exists(backup_path(settings))) << "the empty copy stood for no file";

    // The next install copies the file as it is now.
    const std::string now = test::file_text(settings);
    ASSERT_EQ(hooks_install(settings, kCmd, out, err), 0) << err.str();
    // With no backup left, this install copies the file as it stands now.
    EXPECT_EQ(test::file_text(backup_path(settings)), now);
}

TEST(HooksSettings, OursGoBesideTheirsAndOnlyOursLeave) {
    Json j = Json::parse(kTheirs);
    // Dereferencing the result gives whether `j` changed; ok() tells whether it was accepted at
    // all.
    ASSERT_TRUE(*add_our_hooks(j, kCmd));
    // Theirs first, untouched; ours after them in the same event.
    const Json& pre = j["hooks"]["PreToolUse"];
    ASSERT_EQ(pre.size(), 2u);
    EXPECT_EQ(pre[0], Json::parse(kTheirs)["hooks"]["PreToolUse"][0]);
    // Ours matches every tool with "*", beside their Bash-only group.
    EXPECT_EQ(pre[1]["matcher"], "*");
    EXPECT_EQ(pre[1]["hooks"][0]["command"], kCmd);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // ordered_json keeps the insertion order, so this catches a key that was moved.
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "hooks", "env"})) << "order kept";

    // One of ours sharing a group with theirs: only ours goes.
    j["hooks"]["Stop"][0]["hooks"].push_back({{"type", "command"}, {"command", kCmd}});
    ASSERT_TRUE(*remove_our_hooks(j));
    EXPECT_EQ(j, Json::parse(kTheirs));
}

TEST(HooksSettings, AnOlderCopyIsRepointedNotDoubled) {
    Json j = Json::object();
    ASSERT_TRUE(add_our_hooks(j, "'/old place/tinkerholt' hook").ok());
    // The older path still counts as ours, so it is repointed to kCmd instead of being added a
    // second time.
    ASSERT_TRUE(*add_our_hooks(j, kCmd));
    EXPECT_EQ(installed_events(j, kCmd), followed_event_count());
    EXPECT_EQ(j["hooks"]["Stop"].size(), 1u);
}

TEST(HooksSettings, CommandLines) {
    EXPECT_EQ(hook_command_for("/usr/bin/tinkerholt"), "/usr/bin/tinkerholt hook");
    // A path with spaces or quotes is single-quoted, and each ' inside becomes '\''.
    EXPECT_EQ(hook_command_for("/a b/it's/tinkerholt"), R"('/a b/it'\''s/tinkerholt' hook)");
    EXPECT_TRUE(is_our_command("/usr/bin/tinkerholt hook"));
    EXPECT_TRUE(is_our_command("'/a b/tinkerholt' hook"));
    // Only an absolute path to a program named exactly tinkerholt, followed by hook and nothing
    // after it, counts as ours.
    EXPECT_FALSE(is_our_command("tinkerholt hook")) << "not by absolute path: not ours";
    EXPECT_FALSE(is_our_command("/usr/bin/tinkerholt-other hook"));
    EXPECT_FALSE(is_our_command("/usr/bin/tinkerholt hook; rm -rf ~"));
}

// statusline_command_for quotes a path the same way hook_command_for does.
TEST(HooksSettings, StatusLineCommands) {
    EXPECT_EQ(statusline_command_for("/usr/bin/tinkerholt"), "/usr/bin/tinkerholt statusline");
    EXPECT_EQ(statusline_command_for("/a b/tinkerholt"), "'/a b/tinkerholt' statusline");
    struct Case {
        const char* command;
        // "" means ours alone; a string is the unquoted command ours wraps; std::nullopt means not
        // ours, or malformed: an unclosed quote or two words after -c.
        std::optional<std::string> wraps;
    } cases[] = {
        {"/usr/bin/tinkerholt statusline", ""},
        {R"('/a b/tinkerholt' statusline -- /bin/sh -c 'x'\''y')", "x'y"},
        {"/usr/bin/tinkerholt statusline -- /bin/sh -c 'cut", std::nullopt},
        {"/usr/bin/tinkerholt statusline -- /bin/sh -c 'a' 'b'", std::nullopt},
        {"tinkerholt statusline", std::nullopt},  // not by absolute path: not ours
        {"/usr/bin/tinkerholt statusline; rm -rf ~", std::nullopt},
        {"~/.claude/statusline.sh", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(our_statusline_wraps(c.command), c.wraps) << c.command;
}

// Each case installs, repeats the install, uninstalls and repeats the uninstall. Only the first of
// each pair may change `j`.
TEST(HooksSettings, StatusLineWrapsTheirsAndUninstallPutsItBack) {
    const std::string ours = statusline_command_for("/opt/th/bin/tinkerholt");
    struct Case {
        const char* why;
        std::string before;
        std::string installed;  // the command after install
        std::string after;      // the settings after uninstall
    } cases[] = {
        {"none: ours alone", R"({"model":"x"})", ours, R"({"model":"x"})"},
        {"theirs runs inside ours, quoted for the shell",
         R"({"statusLine":{"type":"command","command":"~/bin/line 'a b'","padding":0}})",
         ours + R"( -- /bin/sh -c '~/bin/line '\''a b'\''')",
         R"({"statusLine":{"type":"command","command":"~/bin/line 'a b'","padding":0}})"},
        {"an older copy of ours is repointed, still wrapping theirs",
         R"({"statusLine":{"type":"command","command":"'/old place/tinkerholt' statusline -- /bin/sh -c 'npx line'"}})",
         ours + " -- /bin/sh -c 'npx line'",
         R"({"statusLine":{"type":"command","command":"npx line"}})"},
    };
    for (const auto& c : cases) {
        Json j = Json::parse(c.before);
        ASSERT_TRUE(*add_our_statusline(j, ours)) << c.why;
        EXPECT_EQ(j["statusLine"]["command"], c.installed) << c.why;
        EXPECT_EQ(j["statusLine"]["type"], "command") << c.why;
        EXPECT_FALSE(*add_our_statusline(j, ours)) << c.why << ": a second install changes nothing";
        ASSERT_TRUE(*remove_our_statusline(j)) << c.why;
        EXPECT_EQ(j, Json::parse(c.after)) << c.why;
        EXPECT_FALSE(*remove_our_statusline(j)) << c.why << ": theirs is not ours to remove";
    }
    // A statusLine that is a bare string, or has no command, is refused, and `j` is left exactly
    // as it was.
    for (const char* odd :
         {R"({"statusLine":"status.sh"})", R"({"statusLine":{"type":"command"}})"}) {
        Json j = Json::parse(odd);
        EXPECT_FALSE(add_our_statusline(j, ours).ok()) << odd;
        EXPECT_EQ(j, Json::parse(odd)) << odd;
    }

    // Through the files: install with the status line, uninstall gives the
    // very bytes back.
    TempDir tmp;
    const std::string before =
        R"({"model":"x","statusLine":{"type":"command","command":"status.sh"}})";
    const fs::path settings = tmp.write("settings.json", before);
    std::ostringstream out, err;
    // std::nullopt leaves answering off; `ours` asks for the status line as well.
    ASSERT_EQ(hooks_install(settings, kCmd, out, err, std::nullopt, ours), 0) << err.str();
    Json installed = Json::parse(test::file_text(settings));
    EXPECT_EQ(installed["statusLine"]["command"], ours + " -- /bin/sh -c 'status.sh'");
    EXPECT_EQ(installed_events(installed, kCmd), followed_event_count());
    std::ostringstream status;
    // No state folder and a clock of 0: only the install part of the report matters here.
    hooks_status(settings, kCmd, std::nullopt, 0, status);
    EXPECT_NE(status.str().find("Status line: installed (your own command still shows)"),
              std::string::npos)
        << status.str();
    ASSERT_EQ(hooks_uninstall(settings, out, err), 0) << err.str();
    // The very bytes come back, compact layout and all.
    EXPECT_EQ(test::file_text(settings), before);
}

TEST(HooksSettings, WritesThroughASymbolicLink) {
    TempDir tmp;
    const fs::path real = tmp.write("dotfiles/settings.json", "{}\n");
    fs::create_directories(tmp.path() / ".claude");
    const fs::path link = tmp.path() / ".claude" / "settings.json";
    // An absolute link this time; install writes into the file behind it.
    fs::create_symlink(real, link);
    std::ostringstream out, err;
    ASSERT_EQ(hooks_install(link, kCmd, out, err), 0) << err.str();
    EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
    EXPECT_EQ(installed_events(Json::parse(test::file_text(real)), kCmd), followed_event_count());
}

TEST(HooksSettings, StatusTellsInstallAndEvents) {
    TempDir tmp;
    const fs::path settings = tmp.path() / "settings.json";
    const fs::path state = tmp.path() / "state";
    std::ostringstream before;
    // Now is 10'000 ms. Before install there is neither a settings file nor a log.
    hooks_status(settings, kCmd, state, 10'000, before);
    EXPECT_NE(before.str().find("not installed"), std::string::npos) << before.str();
    EXPECT_NE(before.str().find("none received"), std::string::npos) << before.str();

    std::ostringstream out, err;
    ASSERT_EQ(hooks_install(settings, kCmd, out, err), 0);
    fs::create_directories(state);
    // An event at 4000 ms against a clock of 10'000 ms gives 6 s ago.
    std::ofstream(state / "events.jsonl") << R"({"ms":4000,"event":"Stop","session_id":"s"})"
                                          << "\n";
    std::ostringstream after;
    hooks_status(settings, kCmd, state, 10'000, after);
    EXPECT_NE(after.str().find("Hooks: installed"), std::string::npos) << after.str();
    EXPECT_NE(after.str().find("6 s ago"), std::string::npos) << after.str();
}

// The app ignores a log that others could have written; status says so
// instead of showing its events as if they counted.
TEST(HooksSettings, StatusSaysWhyTheEventLogIsRefused) {
    struct Case {
        const char* why;
        std::function<void(const fs::path& log)> spoil;
        std::string_view says;
        bool needs_root = false;  // only root can give a file away
    };
    const Case cases[] = {
        {"others may write it", [](const fs::path& log) { ::chmod(log.c_str(), 0666); },
         "other users may write it (mode 0666)"},
        {"another user's",
         [](const fs::path& log) { ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0); },
         "belongs to another user", true},
        {"a link in its place",
         [](const fs::path& log) {
             // The real file stays readable through the link, so only the link itself is what the
             // status must refuse.
             fs::rename(log, log.string() + ".real");
             fs::create_symlink(log.string() + ".real", log);
         },
         "symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Giving a file away needs root; anyone else skips the case.
        if (c.needs_root && ::geteuid() != 0) continue;
        TempDir tmp;
        const fs::path state = tmp.path() / "state";
        const fs::path log =
            tmp.write("state/events.jsonl", R"({"ms":4000,"event":"Stop","session_id":"s"})"
                                            "\n");
        ::chmod(log.c_str(), 0600);
        // Each spoil starts from the 0600 log that the chmod just above sets.
        c.spoil(log);
        std::ostringstream out;
        hooks_status(tmp.path() / "settings.json", kCmd, state, 10'000, out);
        EXPECT_NE(out.str().find("Events: refused"), std::string::npos) << out.str();
        EXPECT_NE(out.str().find(c.says), std::string::npos) << out.str();
        // A refused log must not lend its events to the report.
        EXPECT_EQ(out.str().find("s ago"), std::string::npos) << "its events are not shown";
    }
}

// The permission prompt's entry waits for the village's answer only when
// asked to, and a later plain install makes it plain again.
TEST(HooksSettings, AnsweringIsOptInOnThePromptsEntryOnly) {
    Json j = Json::parse(kTheirs);
    // 120 seconds goes only onto the PermissionRequest entry, both as --timeout in its command and
    // as its timeout key.
    ASSERT_TRUE(*add_our_hooks(j, kCmd, 120));
    const Json& entry = j["hooks"]["PermissionRequest"][0]["hooks"][0];
    EXPECT_EQ(entry["command"], kCmd + " --timeout=120");
    EXPECT_EQ(entry["timeout"], 120);
    EXPECT_EQ(j["hooks"]["PreToolUse"][1]["hooks"][0],
              Json({{"type", "command"}, {"command", kCmd}}))
        << "every other entry stays plain";
    EXPECT_EQ(installed_events(j, kCmd), followed_event_count());
    EXPECT_EQ(installed_answer_seconds(j, kCmd), 120);
    EXPECT_FALSE(*add_our_hooks(j, kCmd, 120)) << "twice changes nothing";

    // `entry` still refers to the first PermissionRequest entry, so a new timeout must update that
    // entry rather than add a second one.
    ASSERT_TRUE(*add_our_hooks(j, kCmd, 45));
    EXPECT_EQ(entry["command"], kCmd + " --timeout=45");
    EXPECT_EQ(entry["timeout"], 45);
    EXPECT_EQ(j["hooks"]["PermissionRequest"].size(), 1u) << "updated, not doubled";

    // Without a timeout, the entry goes back to the plain command and has no timeout key.
    ASSERT_TRUE(*add_our_hooks(j, kCmd));
    EXPECT_EQ(entry, Json({{"type", "command"}, {"command", kCmd}}));
    EXPECT_EQ(installed_answer_seconds(j, kCmd), std::nullopt);

    ASSERT_TRUE(*add_our_hooks(j, kCmd, 120));
    ASSERT_TRUE(*remove_our_hooks(j));
    EXPECT_EQ(j, Json::parse(kTheirs)) << "uninstall removes the answering entry too";

    // After --timeout= only digits may follow, at least one, and nothing after them.
    EXPECT_TRUE(is_our_command(kCmd + " --timeout=120"));
    EXPECT_FALSE(is_our_command(kCmd + " --timeout=12; rm -rf ~"));
    EXPECT_FALSE(is_our_command(kCmd + " --timeout="));
}

TEST(HooksSettings, StatusSaysWhetherPromptsAreAnswered) {
    TempDir tmp;
    const fs::path settings = tmp.path() / "settings.json";
    const fs::path run = tmp.path() / "run";
    const fs::path state = tmp.path() / "state";
    // answering_status takes the runtime folder (std::nullopt when it is not set), the state
    // folder and a clock of 100'000 ms.
    auto status = [&](const std::optional<fs::path>& answers) {
        std::ostringstream out;
        answering_status(settings, kCmd, answers, state, 100'000, out);
        return out.str();
    };
    std::ostringstream out, err;
    ASSERT_EQ(hooks_install(settings, kCmd, out, err), 0);
    EXPECT_NE(status(run).find("Answering: off (run `tinkerholt hooks install --answers`"),
              std::string::npos);

    std::ostringstream said;
    ASSERT_EQ(hooks_install(settings, kCmd, said, err, 120), 0);
    // Installing with 120 reports a wait of 118 s.
    EXPECT_NE(said.str().find("waits up to 118 s"), std::string::npos) << said.str();
    EXPECT_NE(status(std::nullopt).find("Answering: off: XDG_RUNTIME_DIR is not set"),
              std::string::npos);
    // A runtime folder that does not exist yet still reads as on, with no app answering.
    EXPECT_NE(
        status(run).find("Answering: on (the hook waits up to 118 s; no app is answering now)"),
        std::string::npos)
        << status(run);
    // Mode 0755 lets other users enter the folder, which turns answering off.
    fs::create_directories(run);
    ::chmod(run.c_str(), 0755);
    EXPECT_NE(status(run).find("Answering: off: " + run.string() + ": other users may enter it"),
              std::string::npos)
        << status(run);

    fs::create_directories(state);
    // The answer at 90'000 ms is the last one; the later Stop is not an answer. 100'000 − 90'000
    // gives 10 s ago.
    std::ofstream(state / "events.jsonl")
        << R"({"ms":90000,"answer":"deny","session_id":"s-9","tool":"Bash","from":"notification"})"
        << "\n"
        << R"({"ms":95000,"event":"Stop","session_id":"s-9"})"
        << "\n";
    EXPECT_NE(status(run).find("Last answer: deny Bash for s-9, from the notification, 10 s ago"),
              std::string::npos)
        << status(run);
}

}  // namespace
}  // namespace tinkerholt::hooks

namespace tinkerholt::hooks {
namespace {

// Codex's hooks.json takes Claude Code's layout, with its own events; the
// user's own file comes back byte for byte.
TEST(HooksSettings, CodexHooksFileInstallStatusUninstall) {
    TempDir tmp;
    const fs::path file = tmp.path() / "codex" / "hooks.json";
    fs::create_directories(file.parent_path());
    const std::string theirs =
        "{\n  \"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", "
        "\"command\": \"notify-send done\"}]}]}\n}\n";
    std::ofstream(file) << theirs;
    const HookFile codex{HookAgent::Codex, file};
    std::ostringstream out, err;
    // 60 makes Codex's prompts wait for the answer, as Claude Code's do.
    ASSERT_EQ(hooks_install(codex, kCmd, out, err, 60), 0) << err.str();
    EXPECT_NE(out.str().find("Codex asks you once to review new hooks"), std::string::npos)
        << out.str();
    const Json j = Json::parse(test::file_text(file));
    std::vector<std::string> events;
    for (const auto& [event, list] : j["hooks"].items()) events.push_back(event);
    // Their Stop stays first; our events follow in a fixed order, each one added after any of
    // theirs.
    EXPECT_EQ(events, (std::vector<std::string>{"Stop", "PreToolUse", "PermissionRequest",
                                                "PostToolUse", "UserPromptSubmit", "Interrupt",
                                                "SessionStart", "SessionEnd"}));
    // Its prompts wait for the village's answer.
    EXPECT_EQ(j["hooks"]["PermissionRequest"][0]["hooks"][0]["command"], kCmd + " --timeout=60");
    // Their Stop group, then ours.
    EXPECT_EQ(j["hooks"]["Stop"].size(), 2u);

    std::ostringstream status;
    hooks_status(codex, kCmd, status);
    EXPECT_EQ(status.str(), "Codex hooks: installed in " + file.string() + "\n");

    ASSERT_EQ(hooks_uninstall(codex, out, err), 0) << err.str();
    // Byte for byte, including the file's own newlines and spacing.
    EXPECT_EQ(test::file_text(file), theirs);
    std::ostringstream after;
    hooks_status(codex, kCmd, after);
    EXPECT_EQ(after.str(), "Codex hooks: not installed in " + file.string() + "\n");
}

// A Codex home that exists gets its hooks file; none, none.
TEST(HooksSettings, OtherAgentsFilesWhereTheyAreInstalled) {
    TempDir tmp;
    // CODEX_HOME is changed for the whole process, so its old value is saved and put back at the
    // end.
    const char* old = std::getenv("CODEX_HOME");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("CODEX_HOME", (tmp.path() / "none").c_str(), 1);
    // A CODEX_HOME folder that does not exist yields no Codex hooks file.
    EXPECT_TRUE(std::none_of(other_hook_files().begin(), other_hook_files().end(),
                             [](const HookFile& f) { return f.agent == HookAgent::Codex; }));
    // Once the folder exists, its hooks.json comes first in the list.
    fs::create_directories(tmp.path() / "none");
    const auto files = other_hook_files();
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files[0].agent, HookAgent::Codex);
    EXPECT_EQ(files[0].path, tmp.path() / "none" / "hooks.json");
    if (saved) {
        ::setenv("CODEX_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("CODEX_HOME");
    }
}

}  // namespace
}  // namespace tinkerholt::hooks
