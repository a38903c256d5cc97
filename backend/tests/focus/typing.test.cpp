// Typing a reply or a question's choice into an agent's terminal, against
// stand-ins of each terminal's control tool on PATH, and once into a real
// tmux pane.
#include "focus/typing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "focus/fake_tools.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "sys/process.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

using namespace std::chrono_literals;
using Kind = TypingTarget::Kind;
using Calls = std::vector<std::vector<std::string>>;

// The rows show several rules. tmux wins over a kitty that encloses it. The registry's pane is
// used only where TMUX_PANE is absent. A pane, window or remote-control value that is missing or
// of the wrong shape yields no target, so no tool is run with it.
TEST(Typing, TheTerminalTheLaunchEnvironmentLeadsTo) {
    struct Case {
        const char* why;
        LaunchEnv env;
        std::string pane;  // the registry's
        // std::nullopt here means there is no way to type into that terminal.
        std::optional<TypingTarget> want;
    };
    const Case cases[] = {
        {"a tmux pane",
         {{"TMUX", "/tmp/t/default,1,0"}, {"TMUX_PANE", "%3"}},
         "",
         TypingTarget{Kind::Tmux, "%3", "/tmp/t/default,1,0"}},
        {"tmux before the terminal around it",
         {{"KITTY_WINDOW_ID", "1"},
          {"KITTY_LISTEN_ON", "unix:/k"},
          {"TMUX", "/s,1,0"},
          {"TMUX_PANE", "%1"}},
         "",
         TypingTarget{Kind::Tmux, "%1", "/s,1,0"}},
        {"the registry's pane where the environment has none",
         {{"TMUX", "/s,1,0"}},
         "%7",
         TypingTarget{Kind::Tmux, "%7", "/s,1,0"}},
        {"a pane that is no pane id", {{"TMUX", "/s"}, {"TMUX_PANE", "main:1"}}, "", std::nullopt},
        {"a screen window",
         {{"STY", "123.pts-0.box"}, {"WINDOW", "2"}},
         "",
         TypingTarget{Kind::Screen, "2", "123.pts-0.box"}},
        {"a screen window that is not a number",
         {{"STY", "1.x"}, {"WINDOW", "-X quit"}},
         "",
         std::nullopt},
        {"kitty with remote control",
         {{"KITTY_WINDOW_ID", "4"}, {"KITTY_LISTEN_ON", "unix:/k"}},
         "",
         TypingTarget{Kind::Kitty, "4", "unix:/k"}},
        {"kitty without", {{"KITTY_WINDOW_ID", "4"}}, "", std::nullopt},
        {"WezTerm",
         {{"WEZTERM_PANE", "5"}, {"WEZTERM_UNIX_SOCKET", "/w/sock"}},
         "",
         TypingTarget{Kind::Wezterm, "5", "/w/sock"}},
        {"a terminal with no control tool", {{"TERM", "xterm-256color"}}, "", std::nullopt},
    };
    // Streaming `why` makes a failing row name itself, because the rows are otherwise only told
    // apart by their position in the array.
    for (const auto& c : cases) EXPECT_EQ(typing_target(c.env, c.pane), c.want) << c.why;
}

// The first string mixes quotes, a dollar sign, a caret, a backslash, a dash option, a newline and
// non-ASCII text, and all of it is accepted. The refused strings are empty, whitespace only, a
// tab, a carriage return, control bytes, a bad byte, DEL, and text one character over
// kMaxReplyChars.
TEST(Typing, WhatCannotBeTypedAsWritten) {
    EXPECT_FALSE(untypable("run the tests\nthen \"lint\" $HOME ^C \\ -x 日本"));
    for (const std::string& bad :
         {std::string(""), std::string(" \n "), std::string("a\tb"), std::string("a\rb"),
          std::string("\x1b[2J"), std::string("bad \xff byte"), std::string("a\x7f"),
          std::string(kMaxReplyChars + 1, 'x')}) {
        EXPECT_TRUE(untypable(bad)) << bad;
    }
    // Exactly kMaxReplyChars is accepted while one more is refused, so the limit is inclusive.
    EXPECT_FALSE(untypable(std::string(kMaxReplyChars, 'x')));
}

// Each tool gets the text as the user wrote it, as an argument or on its
// standard input and never through a shell, then the key that sends it.
TEST(Typing, EachTerminalsToolGetsTheTextExactly) {
    test::FakeTools tools;
    for (const char* tool : {"tmux", "screen", "kitty", "wezterm"}) tools.install(tool);
    // The folder of installed tools is put ahead on PATH for this scope. The tool names type_into
    // runs then resolve to these recorders, and the rows read their arguments and standard input.
    test::PathPrepend path(tools.bin().string());
    // The text holds what a shell, an option parser or screen's stuff command would act on: a
    // leading -n, quotes, $HOME, ^C, a backslash, backticks and a newline.
    const std::string text = "-n \"it's\" $HOME ^C \\ `id`\nnext";
    struct Case {
        TypingTarget target;
        Calls calls;
        std::string stdin_last;  // what the last call read
    };
    // tmux and screen get the text as an argument. tmux gets it after -l and --. screen gets it
    // with $, ^ and the backslash escaped for stuff. kitty and wezterm read it on standard input.
    // Each then sends its Enter in a second call: tmux by key name, the others as "\r".
    const Case cases[] = {
        {{Kind::Tmux, "%3", "/s,1,0"},
         {{"send-keys", "-t", "%3", "-l", "--", text}, {"send-keys", "-t", "%3", "Enter"}},
         ""},
        {{Kind::Screen, "2", "123.pts-0.box"},
         {{"-S", "123.pts-0.box", "-p", "2", "-X", "stuff",
           "-n \"it's\" \\$HOME \\^C \\\\ `id`\nnext"},
          {"-S", "123.pts-0.box", "-p", "2", "-X", "stuff", "\r"}},
         ""},
        {{Kind::Kitty, "4", "unix:/k"},
         {{"@", "--to", "unix:/k", "send-text", "--match", "id:4", "--stdin"},
          {"@", "--to", "unix:/k", "send-text", "--match", "id:4", "--stdin"}},
         "\r"},
        {{Kind::Wezterm, "5", ""},
         {{"cli", "--no-auto-start", "send-text", "--pane-id", "5", "--no-paste"},
          {"cli", "--no-auto-start", "send-text", "--pane-id", "5", "--no-paste"}},
         "\r"},
    };
    // Each row uses a different tool, so calls(tool) holds only that row's two calls.
    for (const auto& c : cases) {
        const std::string tool(terminal_name(c.target.kind));
        FocusResult r = type_into(c.target, text, Enter::Yes, 5s);
        EXPECT_TRUE(r.ok) << tool << ": " << r.text;
        EXPECT_EQ(tools.calls(tool), c.calls) << tool;
        EXPECT_EQ(tools.stdin_of(tool), c.stdin_last) << tool;
    }
    // A choice is its key alone, with no Enter after it.
    test::FakeTools once;
    once.install("kitty");
    // A second tool folder goes ahead of the first on PATH, so kitty now resolves to a recorder
    // that has none of the calls made in the loop above.
    test::PathPrepend first(once.bin().string());
    EXPECT_TRUE(type_into({Kind::Kitty, "4", "unix:/k"}, "2", Enter::No, 5s).ok);
    // Enter::No makes exactly one call, and its standard input is the choice alone.
    EXPECT_EQ(once.calls("kitty").size(), 1u);
    EXPECT_EQ(once.stdin_of("kitty"), "2");
}

// Each character added is three bytes. The loop stops at 1008 bytes (112 rounds of 9), so the text
// must be split. A piece of exactly 400 bytes would split a character, since 400 is not a multiple
// of 3.
TEST(Typing, LongTextGoesInPiecesAndAFailureSaysWhy) {
    test::FakeTools tools;
    tools.install("tmux");
    test::PathPrepend path(tools.bin().string());
    // Pieces never split a character.
    std::string text;
    while (text.size() < 1000) text += "日本語";
    ASSERT_TRUE(type_into({Kind::Tmux, "%1", ""}, text, Enter::No, 5s).ok);
    std::string joined;
    for (const auto& call : tools.calls("tmux")) {
        // The arguments follow the tmux row above: send-keys -t pane -l -- piece. So call[5] is
        // the piece.
        ASSERT_EQ(call.size(), 6u);
        EXPECT_LE(call[5].size(), 400u);
        EXPECT_EQ(call[5].size() % 3, 0u) << "cut inside a character";
        joined += call[5];
    }
    // The pieces joined in call order must equal the text: nothing is dropped, duplicated or
    // reordered.
    EXPECT_EQ(joined, text);

    // From here on, tmux's send-keys exits with status 1 and that message. The result must carry
    // the message after the terminal's name.
    tools.answer("tmux", "send-keys", "", 1, "can't find pane: %1");
    FocusResult r = type_into({Kind::Tmux, "%1", ""}, "yes", Enter::Yes, 5s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Couldn't type into the tmux pane: can't find pane: %1");
}

// tmux runs on a private socket folder with an enclosing TMUX unset, and the pane runs a shell
// line that reads one line. The output file only appears once Enter ends that line. IFS= and read
// -r keep the spaces and backslashes, so the file shows what tmux typed. The text has no newline
// because read stops at the first one.
TEST(Typing, IntoARealTmuxPane) {
    if (!sys::run_process({"tmux", {"-V"}, {}, {}}).success()) GTEST_SKIP() << "no tmux";
    test::TempDir dir;
    test::ScopedEnv tmpdir("TMUX_TMPDIR", dir.path().c_str());
    test::ScopedEnv outer("TMUX", std::nullopt);
    auto tmux = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"-f", "/dev/null"});
        return sys::run_process({"tmux", std::move(args), {}, {}});
    };
    const auto out = dir.path() / "typed";
    // A line-reading stand-in for the agent: what arrives, as it arrives.
    auto started =
        tmux({"new-session", "-d", "-x", "200", "-y", "20", "-P", "-F", "#{pane_id}",
              "IFS= read -r line; printf '%s' \"$line\" > '" + out.string() + "'; sleep 30"});
    ASSERT_TRUE(started.success());
    // With -P -F #{pane_id}, new-session prints the new pane's id, which becomes the typing
    // target.
    const std::string pane(sys::trim(started.out));
    const std::string text = "-n \"it's\" $HOME ^C \\ `id`";
    FocusResult r = type_into({Kind::Tmux, pane, ""}, text, Enter::Yes, 5s);
    EXPECT_TRUE(r.ok) << r.text;
    // The loop polls for the file for up to 100 × 50 ms = 5 s.
    for (int i = 0; i < 100 && !std::filesystem::exists(out); ++i)
        std::this_thread::sleep_for(50ms);
    std::ifstream in(out);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, text);
    // The server is killed by hand, since nothing in this test kills it on scope exit.
    tmux({"kill-server"});
}

}  // namespace
}  // namespace tinkerholt
