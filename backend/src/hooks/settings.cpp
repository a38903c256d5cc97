/*
 * Installs, removes and reports this program's hook entries and status line in the JSON settings
 * files of Claude Code, Codex and Gemini CLI. Each agent has a fixed list of followed events, and
 * each event gets one group whose entry runs this program's "hook" command. Edits go through
 * edit_settings: it follows symbolic links, reads and parses the file, and applies add_our_hooks
 * or remove_our_hooks (and the status line edit), refusing the whole change if any part is
 * misshapen. It then writes a one-time backup and replaces the file. The status functions reread
 * the same files, and the event log, to report in words without changing anything.
 */
#include "hooks/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <span>

#include "agents/agents.h"
#include "hooks/answer_wire.h"
#include "hooks/event.h"
#include "hooks/event_log.h"
#include "sys/fd.h"
#include "sys/setting.h"

namespace tinkerholt::hooks {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// One followed event: its name as the agent writes it under "hooks", and whether its group gets a
// "matcher" field.
struct Followed {
    std::string_view event;
    bool tool_matcher;  // tool events take a matcher; "*" is every tool
};

// Claude Code's followed events, also the list used for any agent not handled by followed_for.
constexpr std::array<Followed, 9> kFollowed = {{
    {"PreToolUse", true},
    {"PermissionRequest", true},
    {"PostToolUse", true},
    {"PostToolUseFailure", true},
    {"Notification", false},
    {"UserPromptSubmit", false},
    {"Stop", false},
    {"SessionStart", false},
    {"SessionEnd", false},
}};

// Codex names its events as Claude Code does, and has no notifications:
// it asks through PermissionRequest, and Interrupt ends a turn.
constexpr std::array<Followed, 8> kCodexFollowed = {{
    {"PreToolUse", true},
    {"PermissionRequest", true},
    {"PostToolUse", true},
    {"UserPromptSubmit", false},
    {"Stop", false},
    {"Interrupt", false},
    {"SessionStart", false},
    {"SessionEnd", false},
}};

// Gemini CLI: a turn is BeforeAgent to AfterAgent, a tool BeforeTool to
// AfterTool, and it asks through a Notification.
constexpr std::array<Followed, 7> kGeminiFollowed = {{
    {"BeforeTool", true},
    {"AfterTool", true},
    {"Notification", false},
    {"BeforeAgent", false},
    {"AfterAgent", false},
    {"SessionStart", false},
    {"SessionEnd", false},
}};

// Picks the agent's event list. Claude Code falls through the switch to the default list, so every
// enumerator returns some list.
std::span<const Followed> followed_for(HookAgent agent) {
    switch (agent) {
        case HookAgent::Codex:
            return kCodexFollowed;
        case HookAgent::Gemini:
            return kGeminiFollowed;
        case HookAgent::Claude:
            break;
    }
    return kFollowed;
}

// The agent's name as the messages say it.
std::string_view agent_title(HookAgent agent) {
    switch (agent) {
        case HookAgent::Codex:
            return "Codex";
        case HookAgent::Gemini:
            return "Gemini CLI";
        case HookAgent::Claude:
            break;
    }
    return "Claude Code";
}

// The file name that marks a command's first word as this program, whatever folder it lives in.
constexpr std::string_view kProgramName = "tinkerholt";

// True when the text has any character outside letters, digits and / . - _ +, or is empty. For
// example "/opt/my tools/tinkerholt" needs quotes because of the space, and an empty path is
// quoted so that it still forms a word.
bool needs_quoting(std::string_view s) {
    for (char c : s) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '/' || c == '.' || c == '-' || c == '_' || c == '+';
        if (!plain) return true;
    }
    return s.empty();
}

// The text in single quotes for the shell, a quote inside written '\''.
std::string single_quoted(std::string_view text) {
    // For example it's becomes 'it'\''s': the quote is closed, an escaped quote added, and a new
    // quote opened.
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// The program as the first word of a command line.
std::string program_word(const fs::path& program) {
    // Plain paths stay bare so the command reads as typed; any other path is single-quoted so the
    // shell sees one word.
    const std::string p = program.string();
    return needs_quoting(p) ? single_quoted(p) : p;
}

// A first word naming some copy of this program by absolute path.
bool is_our_program(std::string_view program) {
    // Drops one enclosing pair of single quotes, as program_word adds them. The path must be
    // absolute and its last component exactly "tinkerholt": "/usr/local/bin/tinkerholt" matches,
    // while "tinkerholt" alone or "/bin/tinkerholt2" do not.
    if (program.size() >= 2 && program.front() == '\'' && program.back() == '\'') {
        program = program.substr(1, program.size() - 2);
    }
    if (!program.starts_with('/')) return false;
    const size_t slash = program.rfind('/');
    return program.substr(slash + 1) == kProgramName;
}

// The text of one single-quoted shell word as single_quoted writes it;
// nothing for anything else.
std::optional<std::string> unquoted(std::string_view word) {
    // Reads quoted runs joined by '\''. For 'a'\''b' the run "a" ends at the second quote, the \''
    // that follows adds one quote, i moves onto the quote that opens 'b', and the word ends right
    // after "b", giving a'b. A word that does not start with a quote, or has other text between
    // runs, gives nothing.
    std::string out;
    size_t i = 0;
    while (i < word.size() && word[i] == '\'') {
        const size_t close = word.find('\'', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        out.append(word.substr(i + 1, close - i - 1));
        i = close + 1;
        if (i == word.size()) return out;
        if (word.substr(i, 3) != "\\''") return std::nullopt;
        out += '\'';
        i += 2;
    }
    return std::nullopt;
}

// The subcommand word appended to the program for our own status line, with its leading space.
constexpr std::string_view kStatusLineWord = " statusline";
// How our status line runs the one it wraps: through the shell, as Claude
// Code itself would have run it.
constexpr std::string_view kWrapsWords = " statusline -- /bin/sh -c ";

// The error for a "statusLine" that exists but is not an object with a string "command".
Error misshapen_status_line() {
    return fail("its \"statusLine\" is not a command as Claude Code expects");
}

// Each entry of a group's "hooks" list, if the shape is right.
bool group_shape_ok(const Json& group) {
    // A group must be an object. A missing "hooks" key is accepted, and such groups are later
    // skipped or kept as they are.
    if (!group.is_object()) return false;
    auto it = group.find("hooks");
    return it == group.end() || it->is_array();
}

// True only for an object whose "command" is a string that is_our_command accepts, so entries of
// other tools are never touched.
bool entry_is_ours(const Json& entry) {
    if (!entry.is_object()) return false;
    auto it = entry.find("command");
    return it != entry.end() && it->is_string() && is_our_command(it->get<std::string>());
}

// What reading a settings file found. Only a file that is not there is
// missing: one that exists but cannot be read (another user's, say) is a
// failure, never to be taken for no file and written over.
struct SettingsText {
    // The default kMissing stands for a file that does not exist; text is only meaningful for
    // kRead.
    enum class Kind { kMissing, kRead, kFailed } kind = Kind::kMissing;
    std::string text;
    std::string why;  // kFailed: the reason, in words
};

// Reads the whole file, with no size limit. A failure is "missing" only when the file never opened
// and the error was ENOENT. An EINVAL, or a path that stat shows is not a regular file, such as a
// folder, is reported as "not a regular file". Any other error is reported with its system
// message.
SettingsText read_settings(const fs::path& p) {
    SettingsText got;
    sys::SmallFileRead how;
    how.limit = sys::kAnySize;
    if (sys::read_small_file(AT_FDCWD, p.c_str(), got.text, how)) {
        got.kind = SettingsText::Kind::kRead;
        return got;
    }
    // A failed read may leave partial bytes behind, and callers treat text as empty unless the
    // kind is kRead.
    got.text.clear();
    if (!how.opened && how.error == ENOENT) return got;
    got.kind = SettingsText::Kind::kFailed;
    struct stat st {};
    const bool special =
        how.error == EINVAL || (::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode));
    got.why = special ? "it is not a regular file" : std::strerror(how.error);
    return got;
}

// The path writes go to: symbolic links (a dotfiles checkout, say) are
// followed one by one, as far as a target that need not exist yet, so the
// links themselves stay. Nothing, with the reason, when a link cannot be
// read or they go round in a loop.
std::optional<fs::path> follow_links(fs::path p, std::string& why) {
    // Allows up to 40 hops before giving up with ELOOP's message. A missing final target is
    // returned as is, so install can create it there.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno == ENOENT) return p;
            why = std::strerror(errno);
            return std::nullopt;
        }
        if (!S_ISLNK(st.st_mode)) return p;
        std::error_code ec;
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) {
            why = ec.message();
            return std::nullopt;
        }
        // A relative link target is resolved against the link's own folder. For example
        // ~/.claude/settings.json pointing to ../dots/claude.json becomes ~/dots/claude.json.
        p = (to.is_absolute() ? to : p.parent_path() / to).lexically_normal();
    }
    why = std::strerror(ELOOP);
    return std::nullopt;
}

// The one-time copy of the original, never overwritten; `made` tells
// whether this call made it. An empty copy stands for "there was no file".
Result<void> write_backup(const fs::path& settings, std::string_view original, mode_t mode,
                          bool& made) {
    // O_EXCL keeps the first backup: if one already exists, this returns success with made still
    // false. O_NOFOLLOW refuses a link at the backup's path. The permissions keep at most the
    // owner's read and write bits of the settings file's mode.
    made = false;
    const fs::path b = backup_path(settings);
    sys::UniqueFd fd(
        ::open(b.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600));
    if (!fd) {
        if (errno == EEXIST) return {};
        return fail(std::strerror(errno));
    }
    bool ok = sys::write_all(fd.get(), original);
    // The close result counts as well, since a failed close can mean lost bytes. Either failure
    // removes the partial backup, so a later run can try again.
    ok = fd.close() && ok;
    if (!ok) {
        ::unlink(b.c_str());
        return fail("could not write the backup");
    }
    made = true;
    return {};
}

std::string serialise(const Json& j, bool trailing_newline) {
    // Two-space indent, no forced ASCII escaping, and invalid UTF-8 is replaced instead of
    // throwing.
    std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    if (trailing_newline) text += '\n';
    return text;
}

// Empty or whitespace-only text, which is treated like no settings at all.
bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

enum class Edit { Install, Uninstall };

// Returns the process exit status: 0 on success or when nothing needed to change, 1 on any
// refusal. Nothing is written until the JSON edit has fully succeeded, the file is known to be
// writable, and the backup step has passed. Messages name the path as given, not the link target.
int edit_settings(const fs::path& settings, Edit edit, const std::string& command,
                  std::optional<int> answer_seconds, std::ostream& out, std::ostream& err,
                  const std::string& statusline = {}, HookAgent agent = HookAgent::Claude) {
    std::string why;
    // Writes go to the link's final target, so a link in the settings folder stays a link.
    const std::optional<fs::path> followed = follow_links(settings, why);
    if (!followed) {
        err << "tinkerholt: cannot read " << settings.string() << ": " << why
            << "; it was left untouched.\n";
        return 1;
    }
    const fs::path& target = *followed;
    const bool linked = target != settings;
    const SettingsText read = read_settings(target);
    if (read.kind == SettingsText::Kind::kFailed) {
        err << "tinkerholt: cannot read " << settings.string();
        if (linked) err << " (a link to " << target.string() << ")";
        err << ": " << read.why << "; it was left untouched.\n";
        return 1;
    }
    const bool exists = read.kind == SettingsText::Kind::kRead;
    const std::string& text = read.text;
    // Uninstalling from a file that does not exist succeeds and creates nothing.
    if (!exists && edit == Edit::Uninstall) {
        out << "No " << agent_title(agent) << " settings at " << settings.string()
            << "; nothing to remove.\n";
        return 0;
    }
    Json j = Json::object();
    // An empty or blank file is edited as the empty object {}. Any other text must parse, without
    // exceptions, to an object.
    if (exists && !blank(text)) {
        j = Json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            err << "tinkerholt: " << settings.string()
                << " is not a valid JSON object; it was left untouched.\n";
            return 1;
        }
    }

    // Both edits return false when nothing changed, and an error for a misshapen file.
    Result<bool> changed = edit == Edit::Install ? add_our_hooks(j, command, answer_seconds, agent)
                                                 : remove_our_hooks(j);
    // The status line: set up when asked, and put back by every uninstall.
    bool line_changed = false;
    // Install touches the status line only when a status line command was passed in. Uninstall
    // always tries to remove it. A hook error skips this step, and a status line error replaces
    // the result, so either one aborts the whole edit.
    if (changed && (edit == Edit::Uninstall || !statusline.empty())) {
        Result<bool> line =
            edit == Edit::Install ? add_our_statusline(j, statusline) : remove_our_statusline(j);
        if (!line) changed = std::move(line);
        line_changed = line && *line;
        if (line_changed) *changed = true;
    }
    if (!changed) {
        err << "tinkerholt: " << settings.string() << ": " << changed.error()
            << "; the file was left untouched.\n";
        return 1;
    }
    // An install that is already in place, or an uninstall with nothing of ours, leaves the file's
    // bytes and mtime as they were.
    if (!*changed) {
        out << (edit == Edit::Install ? "Tinkerholt's hooks are already installed in "
                                      : "Tinkerholt's hooks are not installed in ")
            << settings.string() << "; nothing changed.\n";
        return 0;
    }

    // A new file is created with mode 0600. An existing one keeps its permission bits and its
    // owner and group, which the replacement write then passes on.
    mode_t mode = 0600;
    std::optional<std::pair<uid_t, gid_t>> owner;
    if (exists) {
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0) {
            mode = st.st_mode & 07777;
            owner = std::pair(st.st_uid, st.st_gid);
        }
        // Read-only by its mode counts too: root may write anything.
        if (::access(target.c_str(), W_OK) != 0 || (mode & S_IWUSR) == 0) {
            err << "tinkerholt: " << settings.string()
                << " is not writable; it was left untouched.\n";
            return 1;
        }
    } else if (linked) {
        // A link names where the file belongs; a folder missing there is not
        // made on its behalf.
        std::error_code ec;
        // The folder of a link target must already exist.
        if (!fs::is_directory(target.parent_path(), ec)) {
            err << "tinkerholt: " << settings.string() << " is a link to " << target.string()
                << ", whose folder does not exist; it was left untouched.\n";
            return 1;
        }
    } else {
        std::error_code ec;
        // A plain path that is new to this machine gets its folders made, for example ~/.claude on
        // a fresh account.
        fs::create_directories(target.parent_path(), ec);
    }
    // Made before the first change: a copy of the original, or an empty one
    // when there was no file, so that uninstall can leave none again.
    bool made_backup = false;
    // The backup holds the bytes as read (or nothing when there was no file), before any change is
    // written.
    if (auto backed = write_backup(target, exists ? text : std::string(), mode, made_backup);
        !backed) {
        err << "tinkerholt: cannot back up " << settings.string() << ": " << backed.error()
            << "; it was left untouched.\n";
        return 1;
    }
    // Keeps the original's final newline habit. A new or empty file gets one; a file that ended
    // without one is written without one.
    const bool newline = !exists || text.empty() || text.back() == '\n';
    std::string body = serialise(j, newline);
    bool no_file_before = false;
    if (edit == Edit::Uninstall) {
        // Back to what install found: its very bytes, whatever their layout,
        // when nothing else was changed since; no file when there was none
        // (or an empty one) and nothing else is in it now.
        auto original = sys::read_small_file(backup_path(target), sys::kAnySize);
        // A backup that is empty or blank means install found no file, or an empty one.
        no_file_before = original && blank(*original);
        // When the backup was blank and the edit left {}, both the settings file and the backup
        // are deleted, rather than writing an empty object.
        if (no_file_before && j.empty()) {
            if (::unlink(target.c_str()) != 0) {
                err << "tinkerholt: cannot remove " << settings.string() << ": "
                    << std::strerror(errno) << "\n";
                return 1;
            }
            ::unlink(backup_path(target).c_str());
            out << "Removed Tinkerholt's hooks: " << settings.string()
                << " held nothing else and was removed, as it was before install.\n";
            return 0;
        }
        if (original) {
            Json before = Json::parse(*original, nullptr, false);
            // If the edited JSON equals the original as parsed, the original bytes are written
            // back, keeping the user's own formatting and key layout.
            if (!before.is_discarded() && before == j) body = std::move(*original);
        }
    }
    if (auto written = sys::replace_file(target, body, mode, owner); !written) {
        // Removes a backup this call made, so the next attempt copies the file again rather than
        // keeping a copy of a failed write.
        if (made_backup) ::unlink(backup_path(target).c_str());
        err << "tinkerholt: cannot write " << settings.string() << ": " << written.error() << "\n";
        return 1;
    }
    // A copy that stands for "there was no file" means nothing once the file
    // holds things of its own: the next install copies the file as it is then.
    if (no_file_before) ::unlink(backup_path(target).c_str());
    if (edit == Edit::Install) {
        out << "Installed Tinkerholt's hooks in " << settings.string() << ".\n";
        if (exists) out << "The original is kept as " << backup_path(target).string() << ".\n";
        out << agent_title(agent) << " sessions started from now on report to Tinkerholt.\n";
        // Codex needs a one-time trust step before new hooks run, so the user is told which choice
        // to make.
        if (agent == HookAgent::Codex) {
            out << "Codex asks you once to review new hooks when it starts next: choose \"Trust "
                   "all and continue\" (or review them), or they do not run.\n";
        }
        if (line_changed) {
            out << "Claude Code's status line now reports usage and context to Tinkerholt"
                << " (a status line you had still shows).\n";
        }
    } else {
        out << "Removed Tinkerholt's hooks from " << settings.string() << ".\n";
        if (line_changed) out << "Claude Code's status line is as it was before install.\n";
    }
    return 0;
}

// The time of the newest event in the log, read as the app reads it.
std::optional<uint64_t> last_event_ms(const fs::path& dir) {
    // Reads the whole log through the same reader the app uses, and takes the time of the last
    // event returned.
    std::vector<HookEvent> events = EventLogReader(dir).read_new();
    if (events.empty()) return std::nullopt;
    return events.back().ms;
}

// Whether the status line is ours, in words.
std::string status_line_report(const Json& settings) {
    // A parse failure (discarded JSON) is not an object, so it reports "unknown". A statusLine
    // that is missing or has no string command reports "not installed".
    if (!settings.is_object()) return "unknown";
    auto it = settings.find("statusLine");
    if (it == settings.end() || !it->is_object() || !it->contains("command") ||
        !(*it)["command"].is_string())
        return "not installed";
    auto own = our_statusline_wraps((*it)["command"].get_ref<const std::string&>());
    if (!own) return "not installed (Claude Code runs another command)";
    // An empty wrapped command means the status line is ours alone; a non-empty one means a user
    // command still runs inside it.
    return own->empty() ? "installed" : "installed (your own command still shows)";
}

// Why the hooks of a settings file cannot be edited.
Error misshapen() { return fail("its \"hooks\" are not shaped as Claude Code expects"); }

}  // namespace

// ~/.claude/settings.json, or nothing when no home folder is known.
std::optional<fs::path> settings_path() {
    auto home = sys::home_dir();
    if (!home) return std::nullopt;
    return *home / ".claude" / "settings.json";
}

// For example /home/u/.claude/settings.json is backed up to
// /home/u/.claude/settings.json.tinkerholt-backup, beside the file.
fs::path backup_path(const fs::path& settings) {
    return settings.parent_path() / (settings.filename().string() + ".tinkerholt-backup");
}

// For example "/usr/bin/tinkerholt hook"; a path with a space becomes "'/my bin/tinkerholt' hook".
std::string hook_command_for(const fs::path& program) { return program_word(program) + " hook"; }

std::string statusline_command_for(const fs::path& program) {
    return program_word(program) + std::string(kStatusLineWord);
}

// Recognises two forms. "/usr/bin/tinkerholt statusline -- /bin/sh -c 'echo hi'" gives "echo hi".
// A bare "/usr/bin/tinkerholt statusline" gives an empty string. Anything else, including a
// wrapped tail that unquoted rejects, gives nothing.
std::optional<std::string> our_statusline_wraps(std::string_view command) {
    if (const size_t at = command.find(kWrapsWords); at != std::string_view::npos) {
        if (!is_our_program(command.substr(0, at))) return std::nullopt;
        return unquoted(command.substr(at + kWrapsWords.size()));
    }
    if (!command.ends_with(kStatusLineWord)) return std::nullopt;
    if (!is_our_program(command.substr(0, command.size() - kStatusLineWord.size())))
        return std::nullopt;
    return std::string();
}

// Returns true when it set or rewrote the command, false when the wanted command is already there.
// A missing or null statusLine is created as a new command object.
Result<bool> add_our_statusline(Json& settings, const std::string& command) {
    if (!settings.is_object()) return misshapen_status_line();
    auto it = settings.find("statusLine");
    if (it == settings.end() || it->is_null()) {
        settings["statusLine"] = Json{{"type", "command"}, {"command", command}};
        return true;
    }
    if (!it->is_object()) return misshapen_status_line();
    auto current = it->find("command");
    if (current == it->end() || !current->is_string()) return misshapen_status_line();
    const std::string& text = current->get_ref<const std::string&>();
    // The user's own command keeps running inside ours; one of ours is
    // pointed at this copy, still wrapping what it wrapped.
    std::string own = our_statusline_wraps(text).value_or(text);
    std::string want = command;
    // A blank user command is not wrapped. For example, a user "echo hi" becomes command + " --
    // /bin/sh -c 'echo hi'"; installing again from the same copy produces the same text and
    // returns false.
    if (own.find_first_not_of(" \t\r\n") != std::string::npos) {
        want += " -- /bin/sh -c " + single_quoted(own);
    }
    if (want == text) return false;
    *current = want;
    return true;
}

// Only our own status line is changed. One that wrapped a user command gets that command back as
// its "command", keeping the object's other fields; a bare one is erased completely.
Result<bool> remove_our_statusline(Json& settings) {
    if (!settings.is_object()) return misshapen_status_line();
    auto it = settings.find("statusLine");
    if (it == settings.end() || !it->is_object()) return false;
    auto current = it->find("command");
    if (current == it->end() || !current->is_string()) return false;
    auto own = our_statusline_wraps(current->get_ref<const std::string&>());
    if (!own) return false;
    if (own->empty()) {
        settings.erase("statusLine");
    } else {
        *current = *own;
    }
    return true;
}

// Accepts "<our program> hook", or the same followed by " hook --timeout=" and one or more digits
// only. Any other suffix fails the " hook" ending test.
bool is_our_command(std::string_view command) {
    // The answering form carries the entry's timeout.
    if (auto at = command.rfind(" hook --timeout="); at != std::string_view::npos) {
        // 16 is the length of " hook --timeout=", and cutting at at+5 keeps " hook". For example
        // "/usr/bin/tinkerholt hook --timeout=600" is checked as "/usr/bin/tinkerholt hook".
        const std::string_view digits = command.substr(at + 16);
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
            command = command.substr(0, at + 5);
        }
    }
    constexpr std::string_view kSuffix = " hook";
    if (!command.ends_with(kSuffix)) return false;
    return is_our_program(command.substr(0, command.size() - kSuffix.size()));
}

// For example "/usr/bin/tinkerholt hook" with 600 gives "/usr/bin/tinkerholt hook --timeout=600".
std::string answering_command(const std::string& command, int seconds) {
    return command + " --timeout=" + std::to_string(seconds);
}

// Validates every followed event before changing anything, so a misshapen file is returned
// untouched with an error.
Result<bool> add_our_hooks(Json& settings, const std::string& command,
                           std::optional<int> answer_seconds, HookAgent agent) {
    const std::span<const Followed> followed = followed_for(agent);
    if (!settings.is_object()) return misshapen();
    if (settings.contains("hooks") && !settings["hooks"].is_object()) return misshapen();
    for (const auto& f : followed) {
        if (settings.contains("hooks") && settings["hooks"].contains(f.event)) {
            const Json& list = settings["hooks"][f.event];
            if (!list.is_array()) return misshapen();
            for (const auto& group : list) {
                if (!group_shape_ok(group)) return misshapen();
            }
        }
    }
    // The "hooks" object is only created once validation has passed, and only when it was missing
    // or null.
    bool changed = false;
    Json& hooks = settings["hooks"];
    if (hooks.is_null()) hooks = Json::object();
    for (const auto& f : followed) {
        const std::string event(f.event);
        // Only a permission prompt can be answered: its entry waits, and
        // carries the timeout Claude Code gives it.
        const bool answering = answer_seconds && f.event == "PermissionRequest";
        const std::string wanted =
            answering ? answering_command(command, *answer_seconds) : command;
        bool present = false;
        if (hooks.contains(event)) {
            // Every entry of ours under the event is brought to the wanted command, which also
            // repoints entries from another copy of the program at this one. Only answering
            // entries keep a "timeout"; it is removed from all others.
            for (auto& group : hooks[event]) {
                if (!group.contains("hooks")) continue;
                for (auto& entry : group["hooks"]) {
                    if (!entry_is_ours(entry)) continue;
                    present = true;
                    if (entry["command"] != wanted) {
                        entry["command"] = wanted;
                        changed = true;
                    }
                    if (answering && entry.value("timeout", Json()) != *answer_seconds) {
                        entry["timeout"] = *answer_seconds;
                        changed = true;
                    } else if (!answering && entry.contains("timeout")) {
                        entry.erase("timeout");
                        changed = true;
                    }
                }
            }
        }
        // A new group is appended only when no entry of ours exists, so repeated installs add no
        // duplicates. Tool events get the matcher "*" so every tool is covered.
        if (present) continue;
        Json group = Json::object();
        if (f.tool_matcher) group["matcher"] = "*";
        Json entry = Json::object();
        entry["type"] = "command";
        entry["command"] = wanted;
        if (answering) entry["timeout"] = *answer_seconds;
        group["hooks"] = Json::array({entry});
        if (!hooks.contains(event)) hooks[event] = Json::array();
        hooks[event].push_back(std::move(group));
        changed = true;
    }
    return changed;
}

// Works on every event in "hooks", not just the followed ones, and validates all of them first so
// that an error leaves the object unchanged.
Result<bool> remove_our_hooks(Json& settings) {
    if (!settings.is_object()) return misshapen();
    if (!settings.contains("hooks")) return false;
    Json& hooks = settings["hooks"];
    if (!hooks.is_object()) return misshapen();
    for (auto& [event, list] : hooks.items()) {
        if (!list.is_array()) return misshapen();
        for (const auto& group : list) {
            if (!group_shape_ok(group)) return misshapen();
        }
    }
    bool changed = false;
    std::vector<std::string> emptied_events;
    for (auto& [event, list] : hooks.items()) {
        Json kept_groups = Json::array();
        bool touched = false;
        // Groups without a "hooks" key, and groups that still hold other entries, are kept. A
        // group whose list held only our entries is dropped. A group whose list was already empty
        // stays.
        for (auto& group : list) {
            if (!group.contains("hooks")) {
                kept_groups.push_back(group);
                continue;
            }
            Json kept = Json::array();
            for (auto& entry : group["hooks"]) {
                if (entry_is_ours(entry)) {
                    touched = true;
                } else {
                    kept.push_back(entry);
                }
            }
            if (kept.empty() && !group["hooks"].empty()) continue;  // only ours were in it
            group["hooks"] = std::move(kept);
            kept_groups.push_back(group);
        }
        if (!touched) continue;
        changed = true;
        // Events left with no groups are collected and erased after the loop, not while items() is
        // being walked.
        if (kept_groups.empty()) {
            emptied_events.push_back(event);
        } else {
            list = std::move(kept_groups);
        }
    }
    for (const auto& e : emptied_events) hooks.erase(e);
    // An empty "hooks" object is removed only when this call emptied it; one that was already
    // empty stays.
    if (changed && hooks.empty()) settings.erase("hooks");
    return changed;
}

size_t followed_event_count(HookAgent agent) { return followed_for(agent).size(); }

// Counts followed events with at least one entry whose command equals this exact command, or is
// its answering form. An entry from another copy of the program does not count, so its events show
// as not installed.
size_t installed_events(const Json& settings, const std::string& command, HookAgent agent) {
    size_t n = 0;
    if (!settings.is_object() || !settings.contains("hooks") || !settings["hooks"].is_object()) {
        return 0;
    }
    const Json& hooks = settings["hooks"];
    for (const auto& f : followed_for(agent)) {
        auto it = hooks.find(std::string(f.event));
        if (it == hooks.end() || !it->is_array()) continue;
        bool found = false;
        for (const auto& group : *it) {
            if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) {
                continue;
            }
            for (const auto& entry : group["hooks"]) {
                if (!entry.is_object()) continue;
                const std::string have = entry.value("command", std::string());
                if (have == command ||
                    (have.starts_with(command + " --timeout=") && is_our_command(have))) {
                    found = true;
                }
            }
        }
        n += found;
    }
    return n;
}

// For Claude Code's settings, the default agent. After a successful answering install it reports
// how long the hook waits, using answer_wait in milliseconds, next to the timeout Claude Code
// gives it.
int hooks_install(const fs::path& settings, const std::string& command, std::ostream& out,
                  std::ostream& err, std::optional<int> answer_seconds,
                  const std::string& statusline) {
    const int status =
        edit_settings(settings, Edit::Install, command, answer_seconds, out, err, statusline);
    if (status == 0 && answer_seconds) {
        const auto wait = answer_wait(std::chrono::seconds(*answer_seconds), false);
        out << "Permission prompts can be answered from the village: while a Tinkerholt app "
               "runs, the hook waits up to "
            << wait.count() / 1000 << " s for an answer (Claude Code gives it " << *answer_seconds
            << " s); the terminal can answer all the while.\n";
    }
    return status;
}

// Removes hooks and our status line with the default agent. The command argument is unused on
// removal, since entries are matched by is_our_command.
int hooks_uninstall(const fs::path& settings, std::ostream& out, std::ostream& err) {
    return edit_settings(settings, Edit::Uninstall, std::string(), std::nullopt, out, err);
}

namespace {

// Whether our hooks are in a settings file, in words: "installed in …".
std::string installed_report(const fs::path& settings, const std::string& command, HookAgent agent,
                             Json& j) {
    // Parses leniently, so j stays usable for status_line_report. A file that could not be read
    // leaves j as {}, and the kFailed test below reports it before that empty object could be
    // taken for "not installed".
    const SettingsText read = read_settings(settings);
    const bool exists = read.kind == SettingsText::Kind::kRead;
    j = exists && !blank(read.text) ? Json::parse(read.text, nullptr, false) : Json::object();
    const size_t n = j.is_discarded() ? 0 : installed_events(j, command, agent);
    const size_t all = followed_event_count(agent);
    const std::string where = settings.string();
    if (read.kind == SettingsText::Kind::kFailed)
        return "unknown: cannot read " + where + ": " + read.why;
    if (!exists) return "not installed (no " + where + ")";
    if (j.is_discarded()) return "unknown: " + where + " is not valid JSON";
    if (n == all) return "installed in " + where;
    if (n == 0) return "not installed in " + where;
    // Some but not all events are ours. For example, 5 of 9 means some Claude Code events lost
    // their entries, and install will add them back.
    return "partly installed in " + where + " (" + std::to_string(n) + " of " +
           std::to_string(all) + " events; run `tinkerholt hooks install`)";
}

}  // namespace

// Reports always return 0. The hook and status line lines come from one read of the file, shared
// through j.
int hooks_status(const fs::path& settings, const std::string& command,
                 const std::optional<fs::path>& state, uint64_t now_ms, std::ostream& out) {
    Json j;
    out << "Hooks: " << installed_report(settings, command, HookAgent::Claude, j) << "\n";
    out << "Status line: " << status_line_report(j) << "\n";
    out << "Events: ";
    if (!state) {
        out << "no state folder (HOME is not set)\n";
        return 0;
    }
    if (auto refused = log_refusal(*state)) {
        out << "refused: " << *refused << "; Tinkerholt ignores its events until that is fixed\n";
        return 0;
    }
    auto last = last_event_ms(*state);
    if (!last) {
        out << "none received yet (" << log_path(*state).string() << ")\n";
    } else {
        // Clamped at zero, so a log time ahead of now_ms shows as 0 s rather than wrapping round.
        const uint64_t age = now_ms > *last ? (now_ms - *last) / 1000 : 0;
        out << "last one " << age << " s ago (" << log_path(*state).string() << ")\n";
    }
    return 0;
}

// Lists a Codex or Gemini CLI file only when that agent's folder exists, so agents that are not
// set up are skipped. The file itself need not exist yet.
std::vector<HookFile> other_hook_files() {
    std::vector<HookFile> files;
    std::error_code ec;
    if (auto dir = codex_home(); dir && fs::is_directory(*dir, ec))
        files.push_back({HookAgent::Codex, *dir / "hooks.json"});
    if (auto home = sys::home_dir(); home && fs::is_directory(*home / ".gemini", ec))
        files.push_back({HookAgent::Gemini, *home / ".gemini" / "settings.json"});
    return files;
}

int hooks_install(const HookFile& file, const std::string& command, std::ostream& out,
                  std::ostream& err, std::optional<int> answer_seconds) {
    // Only Codex gets an answering timeout; Gemini CLI hooks are installed without one. Neither of
    // these installs gets a status line.
    const bool answering = answer_seconds && file.agent == HookAgent::Codex;
    const int status =
        edit_settings(file.path, Edit::Install, command, answering ? answer_seconds : std::nullopt,
                      out, err, {}, file.agent);
    if (status == 0 && answering) {
        out << "Codex's permission prompts can be answered from the village as well.\n";
    }
    return status;
}

int hooks_uninstall(const HookFile& file, std::ostream& out, std::ostream& err) {
    return edit_settings(file.path, Edit::Uninstall, std::string(), std::nullopt, out, err, {},
                         file.agent);
}

// Prints one line for this agent's file. The parsed JSON is not used further here.
void hooks_status(const HookFile& file, const std::string& command, std::ostream& out) {
    Json j;
    out << agent_title(file.agent)
        << " hooks: " << installed_report(file.path, command, file.agent, j) << "\n";
}

// Finds the first answering entry of ours under PermissionRequest, returning its seconds if
// positive. Values with more than six digits are skipped, which keeps std::stoi within int; 0 is
// skipped too.
std::optional<int> installed_answer_seconds(const Json& settings, const std::string& command) {
    if (!settings.is_object() || !settings.contains("hooks") || !settings["hooks"].is_object()) {
        return std::nullopt;
    }
    auto list = settings["hooks"].find("PermissionRequest");
    if (list == settings["hooks"].end() || !list->is_array()) return std::nullopt;
    const std::string prefix = command + " --timeout=";
    for (const auto& group : *list) {
        if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
        for (const auto& entry : group["hooks"]) {
            if (!entry.is_object()) continue;
            const std::string have = entry.value("command", std::string());
            if (!have.starts_with(prefix) || !is_our_command(have)) continue;
            const std::string digits = have.substr(prefix.size());
            if (digits.size() > 6) continue;
            const int seconds = std::stoi(digits);
            if (seconds > 0) return seconds;
        }
    }
    return std::nullopt;
}

// Reads the Claude Code settings again, then reports in order: whether answering is installed,
// whether an app can be reached at the answers folder, and then the newest answer and overload
// records from the event log.
void answering_status(const fs::path& settings, const std::string& command,
                      const std::optional<fs::path>& answers, const std::optional<fs::path>& state,
                      uint64_t now_ms, std::ostream& out) {
    const SettingsText read = read_settings(settings);
    Json j = read.kind == SettingsText::Kind::kRead && !blank(read.text)
                 ? Json::parse(read.text, nullptr, false)
                 : Json::object();
    const auto seconds = j.is_discarded() ? std::nullopt : installed_answer_seconds(j, command);
    out << "Answering: ";
    if (!seconds) {
        out << "off (run `tinkerholt hooks install --answers` to answer prompts from the "
               "village)\n";
    } else if (!answers) {
        out << "off: XDG_RUNTIME_DIR is not set, so no app can be reached\n";
    } else if (auto refused = answers_dir_refusal(*answers, ::geteuid());
               refused && std::filesystem::exists(*answers)) {
        out << "off: " << *refused << "\n";
    } else {
        const auto wait = answer_wait(std::chrono::seconds(*seconds), false);
        out << "on (the hook waits up to " << wait.count() / 1000 << " s; "
            << (connect_to_app(*answers, ::geteuid()) ? "an app is answering now"
                                                      : "no app is answering now")
            << ")\n";
    }
    // Without a state folder, or with a refused log, the record lines are skipped.
    if (!state || log_refusal(*state)) return;
    // The newest record of a kind, from the current log or the one rotated
    // before it.
    auto newest = [&](auto parse) {
        // An empty optional of the parser's result type; the search stops at the first line it
        // parses.
        decltype(parse(std::string_view())) found;
        for (const fs::path& log : {log_path(*state), rotated_path(*state)}) {
            auto text = sys::read_small_file(log, 2 * kRotateBytes);
            if (!text) continue;
            size_t end = text->size();
            while (!found && end > 0) {
                // Walks lines backward from the end. For "a\nb\n" it first tries the empty text
                // after the last newline, then "b", then "a". Each step ends the next line just
                // before the newline it found.
                size_t begin = text->rfind('\n', end - 1);
                begin = begin == std::string::npos ? 0 : begin + 1;
                found = parse(std::string_view(*text).substr(begin, end - begin));
                end = begin == 0 ? 0 : begin - 1;
            }
            if (found) break;
        }
        return found;
    };
    // Whole seconds since the record, clamped at zero like hooks_status.
    auto age_of = [&](uint64_t ms) { return now_ms > ms ? (now_ms - ms) / 1000 : 0; };
    if (auto last = newest(parse_answer_record)) {
        out << "Last answer: " << answer_name(last->answer) << " " << last->tool << " for "
            << last->session_id << ", from the " << last->from << ", " << age_of(last->ms)
            << " s ago\n";
    }
    if (auto busy = newest(parse_busy_record)) {
        out << "Too many prompts at once " << age_of(busy->ms) << " s ago: " << busy->waiting
            << " were waiting already, so the next ones were asked in the terminal alone\n";
    }
}

}  // namespace tinkerholt::hooks
