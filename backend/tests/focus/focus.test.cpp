/*
 * Checks how focus_session finds the agent process for a session and then brings its launching
 * terminal forward, using in-memory process listers and inspectors plus fake command-line tools
 * placed first on PATH. FakeLister supplies the process and working-folder listings and counts
 * folder lookups, while FakeInspector supplies the launch environment and terminal device and
 * records which pid it was asked about. Table-driven cases compare the returned text and ok flag,
 * and the exact argv and standard input each fake tool received. Driving cases run once per
 * language under LangGuard, with fresh fake tools for each run so recorded calls never carry over
 * between rows.
 */
#include "focus/focus.h"

#include <gtest/gtest.h>

#include <map>

#include "focus/fake_tools.h"
#include "focus/raise.h"
#include "focus/scripts.h"
#include "ports/lang.h"
#include "support/temp_dir.h"

namespace tinkerholt {
namespace {

using test::FakeTools;
using test::PathPrepend;
using Args = std::vector<std::string>;

// In-memory process sources, so each case states exactly what is running.
class FakeLister : public sys::ProcessLister {
public:
    // Defaults to an empty listing rather than nullopt, because nullopt stands for a listing that
    // could not be taken; the locate table gives that case the no-process answer.
    std::optional<std::vector<sys::ProcessEntry>> entries{std::vector<sys::ProcessEntry>{}};
    // Same convention as entries: nullopt is a folder listing that failed, and an empty vector is
    // one with no records.
    std::optional<std::vector<sys::ProcessCwd>> folders{std::vector<sys::ProcessCwd>{}};
    // Lets a case assert whether the folder fallback ran at all; a needle match must leave it at
    // zero.
    int cwds_calls = 0;

    // Returns the member by value, so a test may replace entries between two focus_session calls,
    // as the hostile-values test does.
    std::optional<std::vector<sys::ProcessEntry>> list() override { return entries; }
    // Ignores the candidate pid set and the folder it is given and returns every record, so the
    // code under test must filter by pid and folder itself. The row with pid 99 in /p depends on
    // this.
    std::optional<std::vector<sys::ProcessCwd>> cwds(const std::unordered_set<uint32_t>&,
                                                     std::string_view) override {
        ++cwds_calls;
        return folders;
    }
};

class FakeInspector : public sys::ProcessInspector {
public:
    std::optional<LaunchEnv> env{LaunchEnv{}};
    std::optional<std::string> tty{"??"};
    // Pids in call order; an empty vector means no agent was located and inspected.
    std::vector<uint32_t> asked;

    std::optional<LaunchEnv> environment(uint32_t pid) override {
        asked.push_back(pid);
        return env;
    }
    std::optional<std::string> terminal(uint32_t) override { return tty; }
};

// Sets the process-wide language for one scope and always restores "en" on exit, whatever was set
// before, so other tests rely on English being the default.
class LangGuard {
public:
    explicit LangGuard(std::string_view lang) { set_lang_value(lang); }
    ~LangGuard() { set_lang_value("en"); }
};

// Both texts are compared byte for byte against the English answers.
const std::string kNoProcess = "Couldn't find the matching claude process (already exited?)";
const std::string kNoTerminal = "Couldn't locate the launching cmux/tmux/terminal session";

// The pid field accepts nullopt as well, which the "did not fit 32 bits" row uses for a pid that
// could not be read.
sys::ProcessEntry agent(uint32_t pid, std::string command) { return {pid, std::move(command)}; }

// ---------------------------------------------------------------------------
// Locating the agent. The fake inspector gives an empty environment, so a
// located agent always ends in "no terminal"; `asked` shows which one it was.

struct LocateCase {
    // Passed to SCOPED_TRACE, so a failing row reports which rule broke.
    const char* fault;  // what a failure of this row means
    std::string session_id;
    std::string cwd;
    std::optional<std::vector<sys::ProcessEntry>> entries;
    std::optional<std::vector<sys::ProcessCwd>> folders;
    // When set, error is ignored and the answer must be kNoTerminal, because the default inspector
    // leaves no terminal to drive.
    std::optional<uint32_t> target;  // the agent inspected, if any
    std::string error;               // the answer when none is
    // Whether cwds() was called at least once.
    bool folder_listing_run;
};

// The session-id needle is tried first, and the folder is consulted only when no agent command
// holds it. Only a program whose last path part is exactly claude counts as an agent. Example: in
// the third row, 30 runs node and 31 runs claude-code, so neither is an agent despite holding the
// needle; no needle matches, the folder listing runs, and 32 is the only agent in /p.
TEST(FocusLocate, NeedleThenFolderFallback) {
    // Puts every pid in /p, so a row using it that still gets a single target shows that the
    // needle decided, not the folder.
    const std::vector<sys::ProcessCwd> all_in_p{{10, "/p"}, {11, "/p"}, {12, "/p"}};
    // The two-agent row lists pid 10 twice, yet the expected count is 2, so repeated folder
    // records count one process. "/p/" against "/p" finds nothing because folders are not
    // normalised. In the empty-id row the S9 agent is not taken as a needle match; the listing
    // runs and 11, the only agent in /p, is chosen.
    const std::vector<LocateCase> cases = {
        {"needle must win over folder matches without listing folders", "S1", "/p",
         std::vector{agent(10, "claude"), agent(11, "/usr/bin/claude --session-id S1 --x"),
                     agent(12, "claude")},
         all_in_p, 11, "", false},
        {"the first line holding the needle wins", "S1", "/p",
         std::vector{agent(20, "claude --session-id S1"), agent(21, "claude --session-id S1")},
         all_in_p, 20, "", false},
        {"a program whose last path part is not claude is never an agent", "S1", "/p",
         std::vector{agent(30, "node /opt/claude --session-id S1"),
                     agent(31, "claude-code --session-id S1"), agent(32, "claude")},
         std::vector<sys::ProcessCwd>{{30, "/p"}, {31, "/p"}, {32, "/p"}}, 32, "", true},
        {"a pid that did not fit 32 bits is skipped", "S1", "",
         std::vector{sys::ProcessEntry{std::nullopt, "claude --session-id S1"}}, all_in_p,
         std::nullopt, kNoProcess, false},
        {"one agent in the folder is the target", "S1", "/p",
         std::vector{agent(10, "claude"), agent(11, "claude --session-id OTHER")},
         std::vector<sys::ProcessCwd>{{10, "/p"}, {11, "/q"}}, 10, "", true},
        {"two agents in the folder are reported with their count", "S1", "/p",
         std::vector{agent(10, "claude"), agent(11, "claude")},
         std::vector<sys::ProcessCwd>{{10, "/p"}, {11, "/p"}, {10, "/p"}}, std::nullopt,
         "2 claude processes are running in the same folder, so the tab couldn't be identified "
         "(works when only one runs per folder)",
         true},
        {"folder records of processes outside the candidate set do not count", "S1", "/p",
         std::vector{agent(10, "claude"), agent(11, "bash")},
         std::vector<sys::ProcessCwd>{{10, "/p"}, {11, "/p"}, {99, "/p"}}, 10, "", true},
        {"folders compare byte for byte", "S1", "/p/", std::vector{agent(10, "claude")},
         std::vector<sys::ProcessCwd>{{10, "/p"}}, std::nullopt, kNoProcess, true},
        {"an empty folder gives no process without listing folders", "S1", "",
         std::vector{agent(10, "claude")}, all_in_p, std::nullopt, kNoProcess, false},
        {"no other agent gives no process without listing folders", "S1", "/p",
         std::vector{agent(11, "bash")}, all_in_p, std::nullopt, kNoProcess, false},
        {"a listing that cannot be taken gives no process", "S1", "/p", std::nullopt, all_in_p,
         std::nullopt, kNoProcess, false},
        {"a folder listing that cannot be taken gives no process", "S1", "/p",
         std::vector{agent(10, "claude")}, std::nullopt, std::nullopt, kNoProcess, true},
        {"an empty session id must not match every agent started with an id", "", "/p",
         std::vector{agent(10, "claude --session-id S9"), agent(11, "claude")},
         std::vector<sys::ProcessCwd>{{11, "/p"}}, 11, "", true},
    };
    // Each row gets its own fakes, so asked and cwds_calls start empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        FakeLister lister;
        lister.entries = c.entries;
        lister.folders = c.folders;
        FakeInspector inspector;
        FocusResult r = focus_session(lister, inspector, c.session_id, c.cwd);
        // ok is false in every row, because even a located agent has no terminal to drive.
        EXPECT_FALSE(r.ok);
        if (c.target) {
            // Exactly one inspection shows that the chosen agent was the only one examined.
            EXPECT_EQ(inspector.asked, std::vector<uint32_t>{*c.target});
            EXPECT_EQ(r.text, kNoTerminal);
        } else {
            EXPECT_TRUE(inspector.asked.empty());
            EXPECT_EQ(r.text, c.error);
        }
        EXPECT_EQ(lister.cwds_calls > 0, c.folder_listing_run);
    }
}

// Two agents in one folder, neither started with its session's id: Claude
// Code's own registry says which process runs which session.
TEST(FocusLocate, ClaudeCodesRegistryTellsAgentsApart) {
    FakeLister lister;
    lister.entries = std::vector{agent(10, "claude"), agent(11, "claude")};
    lister.folders = std::vector<sys::ProcessCwd>{{10, "/p"}, {11, "/p"}};
    RegistryEntry named;
    named.pid = 11;
    named.session_id = "S1";
    // The registry maps pid 11 to S1, so 11 is chosen although both agents sit in /p, and no
    // folder listing is taken.
    auto found = find_agent(lister, "S1", "/p", {named});
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, 11u);
    EXPECT_EQ(lister.cwds_calls, 0);
    // A session it does not name is looked for by its folder, as before.
    EXPECT_FALSE(find_agent(lister, "S2", "/p", {named}));
    // A default-built registry entry must not be taken as naming the empty session id; the folder
    // is ambiguous here too.
    EXPECT_FALSE(find_agent(lister, "", "/p", {RegistryEntry{}}));
}

// ---------------------------------------------------------------------------
// Choosing and driving the terminal, with fake osascript, tmux and open.

class FocusDrive : public ::testing::Test {
protected:
    // m_path must stay declared after tools, because members initialise in declaration order and
    // its initialiser reads tools.bin(). The reverse destruction order also runs m_path's
    // destructor before tools is torn down.
    FocusDrive() : m_path(tools.bin().string()) {
        for (const char* t : {"osascript", "tmux", "open"}) tools.install(t);
        // The command holds the needle for session "S", so run() finds pid 42 without a folder
        // listing.
        lister.entries = std::vector{agent(42, "claude --session-id S")};
    }

    FocusResult run() { return focus_session(lister, inspector, "S", "/p"); }

    FakeTools tools;
    FakeLister lister;
    FakeInspector inspector;

private:
    PathPrepend m_path;
};

struct DriveCase {
    const char* fault;
    LaunchEnv env;
    std::string tty;
    std::string panes;        // tmux list-panes output
    int panes_code;           // its exit status
    std::string osa_out;      // osascript standard output
    int osa_code;             // and exit status
    Args osascript;           // expected osascript argv ({} = not run)
    std::string_view script;  // expected script on its standard input
    Args selected;            // expected select-pane argv ({} = not run)
    // Whether tmux was called at all; any call begins with list-panes.
    bool list_panes_run;
    std::string en;
    std::string ja;
};

TEST_F(FocusDrive, ChoosesTheTerminalAndReportsInBothLanguages) {
    // Each line is a pane target, a TAB and the pane's folder. PWD "/p" selects the first /p line,
    // work:2.1, not work:3.0. OLDPWD "/elsewhere" selects main:0.0.
    const std::string panes = "main:0.0\t/elsewhere\nwork:2.1\t/p\nwork:3.0\t/p\n";
    // cmux success does not depend on the script's output: "OK", "" and "whatever" all succeed.
    // Only output that trims to exactly NOTFOUND reports a missing workspace.
    const std::string cmux_ok = "Switched to the cmux workspace";
    const std::vector<DriveCase> cases = {
        {"cmux gets workspace and panel ids as argv",
         {{"CMUX_WORKSPACE_ID", "ws-1"}, {"CMUX_PANEL_ID", "pa-1"}, {"CMUX_SURFACE_ID", "su-1"}},
         "ttys001",
         panes,
         0,
         "OK",
         0,
         {"-", "ws-1", "pa-1"},
         kCmuxScript,
         {},
         false,
         cmux_ok,
         "cmux ワークスペースへ移動しました"},
        {"the surface id stands in for a missing panel id",
         {{"CMUX_WORKSPACE_ID", "ws-1"}, {"CMUX_SURFACE_ID", "su-1"}, {"TMUX", ""}, {"PWD", "/p"}},
         "",
         panes,
         0,
         "",
         0,
         {"-", "ws-1", "su-1"},
         kCmuxScript,
         {},
         false,
         cmux_ok,
         "cmux ワークスペースへ移動しました"},
        {"with no panel id the script gets an empty one",
         {{"CMUX_WORKSPACE_ID", "ws-1"}},
         "",
         panes,
         0,
         "whatever",
         0,
         {"-", "ws-1", ""},
         kCmuxScript,
         {},
         false,
         cmux_ok,
         "cmux ワークスペースへ移動しました"},
        {"only a trimmed NOTFOUND means the workspace is gone",
         {{"CMUX_WORKSPACE_ID", "w"}},
         "",
         panes,
         0,
         "  NOTFOUND\n",
         0,
         {"-", "w", ""},
         kCmuxScript,
         {},
         false,
         "Couldn't find the target workspace in cmux (tab closed?)",
         "cmux に対象ワークスペースが見つかりませんでした（タブを閉じた？）"},
        {"a failing cmux script carries its trimmed error output",
         {{"CMUX_WORKSPACE_ID", "w"}},
         "",
         panes,
         0,
         "",
         1,
         {"-", "w", ""},
         kCmuxScript,
         {},
         false,
         "Failed to switch cmux (you may need to allow Tinkerholt to control cmux under System "
         "Settings > Privacy & Security > Automation): not allowed",
         "cmux への切り替えに失敗しました（システム設定 > プライバシーとセキュリティ > "
         "オートメーション で Tinkerholt に cmux の許可が必要かもしれません）: not allowed"},
        {"a native terminal skips cmux and uses the terminal device",
         {{"CMUX_WORKSPACE_ID", "w"}, {"TERM_PROGRAM", "iTerm.app"}},
         " ttys003 \n",
         panes,
         0,
         "OK",
         0,
         {"-", "/dev/ttys003"},
         kItermScript,
         {},
         false,
         "Switched to iTerm2",
         "iTerm2 へ移動しました"},
        {"Terminal gets its own script and texts",
         {{"CMUX_WORKSPACE_ID", "w"}, {"TERM_PROGRAM", "Apple_Terminal"}},
         "ttys004",
         panes,
         0,
         "OK",
         0,
         {"-", "/dev/ttys004"},
         kTerminalScript,
         {},
         false,
         "Switched to Terminal",
         "ターミナルへ移動しました"},
        {"iTerm2 NOTFOUND",
         {{"TERM_PROGRAM", "iTerm.app"}},
         "ttys003",
         panes,
         0,
         "NOTFOUND",
         0,
         {"-", "/dev/ttys003"},
         kItermScript,
         {},
         false,
         "Couldn't find the target tab in iTerm2 (tab closed?)",
         "iTerm2 に対象タブが見つかりませんでした（タブを閉じた？）"},
        {"Terminal NOTFOUND",
         {{"TERM_PROGRAM", "Apple_Terminal"}},
         "ttys004",
         panes,
         0,
         "NOTFOUND",
         0,
         {"-", "/dev/ttys004"},
         kTerminalScript,
         {},
         false,
         "Couldn't find the target tab in Terminal (tab closed?)",
         "ターミナルに対象タブが見つかりませんでした（タブを閉じた？）"},
        {"an iTerm2 script error becomes the automation text",
         {{"TERM_PROGRAM", "iTerm.app"}},
         "ttys003",
         panes,
         0,
         "",
         1,
         {"-", "/dev/ttys003"},
         kItermScript,
         {},
         false,
         "Failed to switch to iTerm2 (you may need to allow Tinkerholt to control iTerm2 under "
         "System Settings > Privacy & Security > Automation): not allowed",
         "iTerm2 への切り替えに失敗しました（システム設定 > プライバシーとセキュリティ > "
         "オートメーション で Tinkerholt に iTerm2 の許可が必要かもしれません）: not allowed"},
        {"a Terminal script error names Terminal in each language",
         {{"TERM_PROGRAM", "Apple_Terminal"}},
         "ttys004",
         panes,
         0,
         "",
         2,
         {"-", "/dev/ttys004"},
         kTerminalScript,
         {},
         false,
         "Failed to switch to Terminal (you may need to allow Tinkerholt to control Terminal "
         "under System Settings > Privacy & Security > Automation): not allowed",
         "ターミナル への切り替えに失敗しました（システム設定 > プライバシーとセキュリティ > "
         "オートメーション で Tinkerholt に ターミナル の許可が必要かもしれません）: not allowed"},
        {"tmux selects the first pane in PWD",
         {{"TMUX", "/tmp/tmux-1/default,1,0"}, {"PWD", "/p"}, {"OLDPWD", "/elsewhere"}},
         "??",
         panes,
         0,
         "",
         0,
         {},
         "",
         {"select-pane", "-t", "work:2.1"},
         true,
         "Switched to the tmux pane",
         "tmux ペインへ移動しました"},
        {"an empty TMUX still counts and OLDPWD stands in for PWD",
         {{"TMUX", ""}, {"OLDPWD", "/elsewhere"}},
         "??",
         panes,
         0,
         "",
         0,
         {},
         "",
         {"select-pane", "-t", "main:0.0"},
         true,
         "Switched to the tmux pane",
         "tmux ペインへ移動しました"},
        {"TMUX without PWD or OLDPWD skips tmux",
         {{"TMUX", "x"}, {"TERM_PROGRAM", "iTerm.app"}},
         "ttys003",
         panes,
         0,
         "OK",
         0,
         {"-", "/dev/ttys003"},
         kItermScript,
         {},
         false,
         "Switched to iTerm2",
         "iTerm2 へ移動しました"},
        {"no pane in the folder falls through to the terminal device",
         {{"TMUX", "x"}, {"PWD", "/nowhere"}, {"TERM_PROGRAM", "iTerm.app"}},
         "ttys003",
         panes,
         0,
         "OK",
         0,
         {"-", "/dev/ttys003"},
         kItermScript,
         {},
         true,
         "Switched to iTerm2",
         "iTerm2 へ移動しました"},
        {"a failing tmux falls through silently",
         {{"TMUX", "x"}, {"PWD", "/p"}},
         "??",
         panes,
         1,
         "",
         0,
         {},
         "",
         {},
         true,
         kNoTerminal,
         "起動元（cmux/tmux/ターミナル）を特定できませんでした"},
        {"a pane line without a TAB is skipped",
         {{"TMUX", "x"}, {"PWD", "/p"}},
         "??",
         "work:9.9 /p\n",
         0,
         "",
         0,
         {},
         "",
         {},
         true,
         kNoTerminal,
         "起動元（cmux/tmux/ターミナル）を特定できませんでした"},
        {"no controlling terminal",
         {{"TERM_PROGRAM", "iTerm.app"}},
         "??\n",
         panes,
         0,
         "",
         0,
         {},
         "",
         {},
         false,
         kNoTerminal,
         "起動元（cmux/tmux/ターミナル）を特定できませんでした"},
        {"a \"?\" terminal",
         {{"TERM_PROGRAM", "iTerm.app"}},
         "?",
         panes,
         0,
         "",
         0,
         {},
         "",
         {},
         false,
         kNoTerminal,
         "起動元（cmux/tmux/ターミナル）を特定できませんでした"},
        {"an empty terminal listing",
         {{"TERM_PROGRAM", "iTerm.app"}},
         "  ",
         panes,
         0,
         "",
         0,
         {},
         "",
         {},
         false,
         kNoTerminal,
         "起動元（cmux/tmux/ターミナル）を特定できませんでした"},
        {"an unknown terminal program is not scripted",
         {{"TERM_PROGRAM", "xterm"}},
         "pts/3",
         panes,
         0,
         "",
         0,
         {},
         "",
         {},
         false,
         kNoTerminal,
         "起動元（cmux/tmux/ターミナル）を特定できませんでした"},
    };
    for (const auto& c : cases) {
        for (const char* lang : {"en", "ja"}) {
            SCOPED_TRACE(std::string(c.fault) + " [" + lang + "]");
            // The fresh tool folder is prepended ahead of the fixture's own, so calls() for this
            // run holds only this row and language.
            FakeTools fresh;  // calls recorded per case
            for (const char* t : {"osascript", "tmux", "open"}) fresh.install(t);
            PathPrepend path(fresh.bin().string());
            fresh.answer("tmux", "list-panes", c.panes, c.panes_code);
            // osascript writes "  not allowed\n" to standard error only when it exits non-zero.
            // The expected failure texts end in its trimmed form.
            fresh.answer("osascript", "", c.osa_out, c.osa_code,
                         c.osa_code ? "  not allowed\n" : "");
            inspector.env = c.env;
            inspector.tty = c.tty;
            // Created last, so the language is back to "en" before the path and the fresh tools
            // are torn down.
            LangGuard guard(lang);

            FocusResult r = run();
            EXPECT_EQ(r.text, std::string(lang) == "ja" ? c.ja : c.en);
            // A row counts as a success exactly when its English text starts with "Switched", and
            // ok must agree.
            const bool success = c.en.rfind("Switched", 0) == 0;
            EXPECT_EQ(r.ok, success);

            auto osa = fresh.calls("osascript");
            if (c.osascript.empty()) {
                EXPECT_TRUE(osa.empty());
            } else {
                // The script runs exactly once. Its argv starts with "-", so the script text
                // itself comes from standard input and the ids or device follow as separate
                // arguments.
                ASSERT_EQ(osa.size(), 1u);
                EXPECT_EQ(osa[0], c.osascript);
                EXPECT_EQ(fresh.stdin_of("osascript"), c.script);
            }

            auto tmux = fresh.calls("tmux");
            EXPECT_EQ(!tmux.empty(), c.list_panes_run);
            if (!tmux.empty()) {
                // The format puts a TAB between target and folder, which the pane parsing splits
                // on; the row with a space in its place is skipped.
                EXPECT_EQ(tmux[0], (Args{"list-panes", "-a", "-F",
                                         "#{session_name}:#{window_index}.#{pane_index}\t#{"
                                         "pane_current_path}"}));
                // Without a UTF-8 locale tmux writes the TAB as "_".
                EXPECT_EQ(fresh.locale_of("tmux").substr(0, 24), "en_US.UTF-8|en_US.UTF-8\036");
            }
            // A chosen pane is reached by select-window and then select-pane with the same target,
            // so tmux is called three times. The expected window call is the pane call with its
            // verb replaced.
            if (!c.selected.empty()) {
                ASSERT_EQ(tmux.size(), 3u);
                Args window = c.selected;
                window[0] = "select-window";
                EXPECT_EQ(tmux[1], window);
                EXPECT_EQ(tmux[2], c.selected);
            } else if (!tmux.empty()) {
                EXPECT_EQ(tmux.size(), 1u);
            }
            // This build has no terminal application to raise after tmux.
            EXPECT_TRUE(fresh.calls("open").empty());
        }
    }
}

// The cmux path returns the spawn error alone, in both languages. The iTerm2 path wraps the same
// error in its automation text.
TEST_F(FocusDrive, MissingOsascriptIsReportedWithTheSystemError) {
    // An empty folder as the whole PATH: no osascript anywhere.
    test::TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    const std::string missing = "osascript: No such file or directory";
    struct Case {
        LaunchEnv env;
        std::string en, ja;
    };
    const std::vector<Case> cases = {
        {{{"CMUX_WORKSPACE_ID", "w"}}, missing, missing},
        {{{"TERM_PROGRAM", "iTerm.app"}},
         "Failed to switch to iTerm2 (you may need to allow Tinkerholt to control iTerm2 under "
         "System Settings > Privacy & Security > Automation): " +
             missing,
         "iTerm2 への切り替えに失敗しました（システム設定 > プライバシーとセキュリティ > "
         "オートメーション で Tinkerholt に iTerm2 の許可が必要かもしれません）: " +
             missing},
    };
    // Without a terminal device the iTerm2 row would stop at kNoTerminal before osascript is
    // looked up.
    inspector.tty = "ttys003";
    for (const auto& c : cases) {
        inspector.env = c.env;
        for (const char* lang : {"en", "ja"}) {
            LangGuard guard(lang);
            FocusResult r = run();
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.text, std::string(lang) == "ja" ? c.ja : c.en);
        }
    }
}

// Three agents share /p, so the Japanese ambiguity text carries the count 3. With an empty folder
// there is no fallback at all.
TEST(FocusTexts, NoProcessAndSeveralInJapanese) {
    LangGuard guard("ja");
    FakeLister lister;
    FakeInspector inspector;
    lister.entries = std::vector{agent(1, "claude"), agent(2, "claude"), agent(3, "claude")};
    lister.folders = std::vector<sys::ProcessCwd>{{1, "/p"}, {2, "/p"}, {3, "/p"}};
    EXPECT_EQ(focus_session(lister, inspector, "S", "/p").text,
              "同じフォルダで 3 個の claude "
              "が動いているため、どのタブか特定できませんでした（別フォルダなら遷移できます）");
    EXPECT_EQ(focus_session(lister, inspector, "S", "").text,
              "対応する claude プロセスが見つかりません（既に終了？）");
}

// ---------------------------------------------------------------------------
// Raising the terminal application after tmux, where the build has one.

TEST(FocusTmuxRaise, OpensTheBundleNamedByTermProgram) {
    FakeTools tools;
    tools.install("tmux");
    tools.install("open");
    PathPrepend path(tools.bin().string());
    // One pane in /p, so each row selects it and then raises an application through open.
    tools.answer("tmux", "list-panes", "s:1.0\t/p\n");
    // Apple_Terminal maps to the Terminal bundle. iTerm.app, any other program and a missing
    // TERM_PROGRAM all map to the iTerm2 bundle.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"Apple_Terminal", "com.apple.Terminal"},
        {"iTerm.app", "com.googlecode.iterm2"},
        {"WezTerm", "com.googlecode.iterm2"},
        {std::nullopt, "com.googlecode.iterm2"},
    };
    for (const auto& [program, bundle] : cases) {
        LaunchEnv env{{"TMUX", "x"}};
        if (program) env.emplace_back("TERM_PROGRAM", *program);
        // tools is shared by every row, so only the one call added by this row is checked.
        auto before = tools.calls("open").size();
        // A present result means tmux handled the focus. open_bundle is the callback that raises
        // the application.
        auto r = focus_tmux(env, "/p", open_bundle);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->ok);
        auto opened = tools.calls("open");
        ASSERT_EQ(opened.size(), before + 1);
        // The bundle id is passed to open after "-b" as its own argument.
        EXPECT_EQ(opened.back(), (Args{"-b", bundle}));
    }
}

// ---------------------------------------------------------------------------
// Scripts and hostile values.

TEST(FocusScripts, AreSentByteForByte) {
    struct Case {
        std::string_view script;
        size_t lines, bytes;
    };
    for (const auto& c : {Case{kCmuxScript, 22, 546}, Case{kItermScript, 17, 385},
                          Case{kTerminalScript, 16, 367}}) {
        EXPECT_EQ(c.script.size(), c.bytes);
        // Because a script never ends in a newline, lines equals newline count plus one; for
        // example, 21 newlines give the cmux script's 22 lines.
        EXPECT_EQ(std::count(c.script.begin(), c.script.end(), '\n') + 1, c.lines);
        EXPECT_EQ(c.script.find('\t'), std::string_view::npos);
        EXPECT_NE(c.script.back(), '\n');
    }
}

TEST_F(FocusDrive, HostileValuesReachToolsOnlyAsSingleArguments) {
    // Holds quotes, a newline, AppleScript text and shell metacharacters, so any splicing into a
    // script or shell line would change the command.
    const std::string evil =
        "x\" & (do shell script \"touch /tmp/pwned\") & \"\nend run\n'; rm -rf / #";
    tools.answer("osascript", "", "OK");

    // Session id and folder: matched as text, never passed on. Such an id is
    // not one whole argument, so the agent is found by its folder.
    lister.entries = std::vector{agent(7, "claude --session-id " + evil)};
    lister.folders = std::vector<sys::ProcessCwd>{{7, evil}};
    inspector.env = LaunchEnv{{"CMUX_WORKSPACE_ID", evil}, {"CMUX_PANEL_ID", evil + "2"}};
    EXPECT_TRUE(focus_session(lister, inspector, evil, evil).ok);
    EXPECT_EQ(inspector.asked, std::vector<uint32_t>{7});
    // Workspace and panel ids arrive unchanged, one argument each, while the script itself stays
    // the fixed text read from standard input.
    EXPECT_EQ(tools.calls("osascript").back(), (Args{"-", evil, evil + "2"}));
    EXPECT_EQ(tools.stdin_of("osascript"), kCmuxScript);

    // Folder fallback with the same folder text.
    lister.entries = std::vector{agent(8, "claude")};
    lister.folders = std::vector<sys::ProcessCwd>{{8, evil}};
    inspector.env = LaunchEnv{{"TERM_PROGRAM", "iTerm.app"}};
    // The device text only gains the "/dev/" prefix; the ';' and everything after it stay inside
    // the single argument.
    inspector.tty = "ttys0;" + evil;
    EXPECT_TRUE(focus_session(lister, inspector, "S", evil).ok);
    EXPECT_EQ(tools.calls("osascript").back(), (Args{"-", "/dev/ttys0;" + evil}));
    EXPECT_EQ(tools.stdin_of("osascript"), kItermScript);

    // A pane target from tmux and a directory from the environment (one line
    // of the pane listing, so without the newline).
    const std::string target = "we\"ird; $(touch x):1.0";
    const std::string dir = "/a b'\"; rm -rf / #";
    tools.answer("tmux", "list-panes", target + "\t" + dir + "\n");
    inspector.env = LaunchEnv{{"TMUX", "x"}, {"PWD", dir}};
    // tmux was not called earlier in this test, so its three recorded calls are list-panes,
    // select-window and select-pane. PWD matches the listed folder exactly, quotes and spaces
    // included.
    EXPECT_TRUE(focus_session(lister, inspector, "S", evil).ok);
    auto tmux = tools.calls("tmux");
    ASSERT_EQ(tmux.size(), 3u);
    EXPECT_EQ(tmux[1], (Args{"select-window", "-t", target}));
    EXPECT_EQ(tmux[2], (Args{"select-pane", "-t", target}));
}

}  // namespace
}  // namespace tinkerholt
