/*
 * Tests parse_command_line against every command the README documents and against cases it leaves
 * out. `parse` builds a real argv with the program name in front, captures what the parser writes
 * to its output and error streams, and supplies a fixed version string. kind_named maps a first
 * word to the kind the parser should return. The README test gathers commands from sh blocks and
 * inline backtick forms, expanding alternatives, then checks that each reaches its kind and, for
 * hooks and hosts, its action.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tinkerholt {
namespace {

// What one parse gives back: the parsed line and the text written to each stream.
struct Parsed {
    CommandLine line;
    std::string out, err;
};

Parsed parse(const std::vector<std::string>& words) {
    // `storage` owns the strings and argv only points into them, so storage must outlive the call.
    std::vector<std::string> storage{"tinkerholt"};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& w : storage) argv.push_back(w.data());
    std::ostringstream out, err;
    Parsed p;
    p.line = parse_command_line(
        static_cast<int>(argv.size()), argv.data(), [] { return std::string("9.9.9"); }, out, err);
    p.out = out.str();
    p.err = err.str();
    return p;
}

// Splits on whitespace; runs of spaces give no empty words.
std::vector<std::string> split(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

CommandKind kind_named(const std::string& word) {
    if (word == "status") return CommandKind::Status;
    if (word == "serve") return CommandKind::Serve;
    if (word == "feed") return CommandKind::Feed;
    if (word == "hooks") return CommandKind::Hooks;
    if (word == "hosts") return CommandKind::Hosts;
    if (word == "hook") return CommandKind::Hook;
    if (word == "statusline") return CommandKind::Statusline;
    // Any other first word is expected to give the desktop app, the kind for no command word.
    return CommandKind::Desktop;
}

// Every command line the README shows in a shell block, and every inline
// `tinkerholt …` form with its alternatives spelled out, goes through the
// real parser to the command it names.
TEST(CommandLine, EveryDocumentedLineReachesItsCommand) {
    std::ifstream readme(std::string(TH_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(readme);
    std::vector<std::string> lines;
    bool in_shell = false;
    const std::regex inline_form("`tinkerholt ([a-z][^`]*)`");
    for (std::string text; std::getline(readme, text);) {
        // A fence opens a shell block only when it is exactly ```sh; any other fence, the closing
        // one included, ends the block.
        if (text.rfind("```", 0) == 0) {
            in_shell = text == "```sh";
            continue;
        }
        if (in_shell) {
            // "tinkerholt …" at the start, or after "then, on devbox:" in a comment.
            auto at = text.find("tinkerholt ");
            // A line counts when tinkerholt starts it or a '#' comes before it, as in a comment;
            // with no '#' at all, find gives npos and the line is skipped.
            if (at == std::string::npos || (at != 0 && text.find('#') > at)) continue;
            // 11 is the length of "tinkerholt "; anything from a '#' on is cut off.
            std::string command = text.substr(at + 11);
            command = command.substr(0, command.find('#'));
            lines.push_back(command);
            continue;
        }
        for (std::sregex_iterator it(text.begin(), text.end(), inline_form), end; it != end; ++it) {
            std::string form = (*it)[1];
            // "hooks install|uninstall|status" stands for three lines; optional
            // parts in brackets and placeholders are left out.
            form = std::regex_replace(form, std::regex(R"( \[[^\]]*\])"), "");
            auto words = split(form);
            // "hooks install|uninstall|status" becomes three lines, "hooks install" and so on;
            // words after the second are dropped, and add or remove get "devbox" as their
            // destination.
            if (words.size() >= 2 && words[1].find('|') != std::string::npos) {
                std::stringstream alternatives(words[1]);
                for (std::string a; std::getline(alternatives, a, '|');)
                    lines.push_back(words[0] + " " + a +
                                    (a == "add" || a == "remove" ? " devbox" : ""));
            } else {
                lines.push_back(form);
            }
        }
    }
    // More than fifteen lines guards against a README read that found nothing.
    ASSERT_GT(lines.size(), 15u);
    for (const auto& command : lines) {
        auto words = split(command);
        ASSERT_FALSE(words.empty()) << command;
        // statusline with further words is skipped, since its own parser handles those.
        if (words[0] == "statusline" && words.size() > 1) continue;  // its own parser
        const Parsed p = parse(words);
        EXPECT_EQ(p.line.kind, kind_named(words[0])) << "tinkerholt " << command << "\n" << p.err;
        if (words.size() > 1 && (words[0] == "hooks" || words[0] == "hosts")) {
            EXPECT_EQ(p.line.action, words[1]) << "tinkerholt " << command;
        }
    }
}

TEST(CommandLine, CasesTheReadmeDoesNotSpellOut) {
    struct Case {
        std::string args;
        CommandKind kind;
        int exit_code;
        std::string action;
    } cases[] = {
        // `status` after `hooks` is its action, not the status command.
        {"hooks status", CommandKind::Hooks, 0, "status"},
        {"hooks install --answers", CommandKind::Hooks, 0, "install"},
        {"hooks install --answers=30 --statusline", CommandKind::Hooks, 0, "install"},
        // No action: how to give one, exit 2.
        {"hooks", CommandKind::Done, 2, ""},
        {"hosts", CommandKind::Done, 2, ""},
        // Two commands in one line are a usage error, not the second one.
        {"status serve", CommandKind::Done, 109, ""},
        {"hooks frobnicate", CommandKind::Done, 105, ""},
        {"hosts list", CommandKind::Hosts, 0, "list"},
        {"hosts add gpu /opt/bin/tinkerholt", CommandKind::Hosts, 0, "add"},
        {"", CommandKind::Desktop, 0, ""},
        {"--version", CommandKind::Done, 0, ""},
        {"hook --timeout=120", CommandKind::Hook, 0, ""},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(split(c.args));
        EXPECT_EQ(p.line.kind, c.kind) << c.args << "\n" << p.err;
        // For Done only whether the exit code is zero is compared, not the exact 2, 105 or 109.
        if (c.kind == CommandKind::Done) {
            EXPECT_EQ(p.line.exit_code != 0, c.exit_code != 0) << c.args;
        }
        EXPECT_EQ(p.line.action, c.action) << c.args;
    }
    EXPECT_EQ(parse({"hooks", "install", "--answers=30"}).line.answer_seconds, 30);
    // --answers without a value gives 120 seconds; with no flag answer_seconds stays empty.
    EXPECT_EQ(parse({"hooks", "install", "--answers"}).line.answer_seconds, 120);
    EXPECT_FALSE(parse({"hooks", "install"}).line.answer_seconds);
    EXPECT_EQ(parse({"--version"}).out, "9.9.9\n");
    const auto hosts = parse({"hosts", "add", "gpu", "/opt/bin/tinkerholt"}).line;
    EXPECT_EQ(hosts.destination, "gpu");
    EXPECT_EQ(hosts.program, "/opt/bin/tinkerholt");
    const auto serve = parse({"serve", "--listen", "127.0.0.1:0", "--answers"}).line;
    EXPECT_EQ(serve.serve.listen, "127.0.0.1:0");
    EXPECT_TRUE(serve.serve.answers);
}

}  // namespace
}  // namespace tinkerholt
