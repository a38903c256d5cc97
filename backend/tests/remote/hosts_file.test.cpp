// The hosts file: which lines become hosts, which destinations and program
// paths are refused, and the add / remove / list commands.
#include "remote/hosts_file.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/temp_dir.h"
#include "sys/fd.h"

namespace tinkerholt::remote {
namespace {

TEST(HostsFile, ReadsDestinationsProgramsAndComments) {
    const auto entries = parse_hosts(
        "# my machines\n"
        "devbox\n"
        "  bob@gpu.example   ~/bin/tinkerholt   # the GPU box\n"
        "\n"
        "ssh://ci@[::1]:2222\n"
        "devbox /other/path\n"   // named again: the first line wins
        "-oProxyCommand=evil\n"  // kept, so it can be shown, but never connected to
        "box tinkerholt extra\n");
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0], (HostEntry{"devbox", "tinkerholt", ""}));
    EXPECT_EQ(entries[1], (HostEntry{"bob@gpu.example", "~/bin/tinkerholt", ""}));
    EXPECT_EQ(entries[2], (HostEntry{"ssh://ci@[::1]:2222", "tinkerholt", ""}));
    EXPECT_EQ(entries[3].dest, "-oProxyCommand=evil");
    EXPECT_EQ(entries[3].problem, "a destination cannot start with '-'");
    EXPECT_NE(entries[4].problem, "");
}

TEST(HostsFile, RefusesWhatCouldBecomeAnOptionOrShellText) {
    struct Case {
        const char* text;
        bool dest_ok;
        bool program_ok;
    } cases[] = {
        {"devbox", true, true},
        {"ssh://bob@devbox:22", true, true},
        {"-oProxyCommand=x", false, false},  // an option to ssh
        {"box;rm", false, false},            // a shell's command separator
        {"box$(id)", false, false},          // command substitution
        {"a b", false, false},               // two words
        {"~/bin/tinkerholt", false, true},   // home folder: fine on the remote shell
        {"/opt/x~y", false, false},          // ~ only at the start
        {"X=1", false, false},               // would read as an assignment
        {"box\n", false, false},             // a control character
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_destination(c.text).ok(), c.dest_ok) << c.text;
        EXPECT_EQ(check_program(c.text).ok(), c.program_ok) << c.text;
    }
    EXPECT_EQ(check_destination("dev box").error(), "a destination cannot contain spaces");
    EXPECT_EQ(check_program("a'b").error(),
              "''' cannot be part of a program path (the remote shell would read it); use "
              "letters, digits and . _ - / + , : @ %, and ~ at the start");
}

TEST(HostsFile, AddRemoveListKeepTheRestOfTheFile) {
    test::TempDir dir;
    const auto file = dir.path() / "config" / "tinkerholt" / "hosts";
    std::ostringstream out, err;

    EXPECT_EQ(hosts_list(file, std::nullopt, out, err), 0);
    EXPECT_NE(out.str().find("No hosts yet"), std::string::npos);

    EXPECT_EQ(hosts_add(file, "devbox", "tinkerholt", out, err), 0);
    EXPECT_EQ(hosts_add(file, "gpu", "~/bin/tinkerholt", out, err), 0);
    EXPECT_EQ(hosts_add(file, "devbox", "tinkerholt", out, err), 0);  // no change, no error
    EXPECT_EQ(*sys::read_small_file(file), "devbox\ngpu ~/bin/tinkerholt\n");

    // A hand-written comment stays; a new program replaces the old one in place.
    {
        auto text = *sys::read_small_file(file);
        ASSERT_TRUE(sys::replace_file(file, "# mine\n" + text, 0644));
    }
    EXPECT_EQ(hosts_add(file, "devbox", "/opt/th", out, err), 0);
    EXPECT_EQ(*sys::read_small_file(file), "# mine\ndevbox /opt/th\ngpu ~/bin/tinkerholt\n");

    EXPECT_EQ(hosts_add(file, "-oProxyCommand=x", "tinkerholt", out, err), 1);
    EXPECT_EQ(hosts_add(file, "box", "tinkerholt;reboot", out, err), 1);
    EXPECT_EQ(hosts_remove(file, "nowhere", out, err), 1);
    EXPECT_NE(err.str().find("nowhere is not in"), std::string::npos);

    EXPECT_EQ(hosts_remove(file, "devbox", out, err), 0);
    EXPECT_EQ(*sys::read_small_file(file), "# mine\ngpu ~/bin/tinkerholt\n");
    // Each line with its state while an app or serve runs here; without
    // one, a word that nothing connects.
    ASSERT_EQ(hosts_add(file, "devbox", "tinkerholt", out, err), 0);
    const std::vector<std::pair<std::optional<HostStates>, std::string>> lists = {
        {HostStates{{"gpu", "connected, 3 sessions"}},
         "gpu  ~/bin/tinkerholt  connected, 3 sessions\n"
         "devbox  tinkerholt  not connected yet\n"},
        {std::nullopt,
         "gpu  ~/bin/tinkerholt\ndevbox  tinkerholt\nNo Tinkerholt app or serve runs here, so no "
         "connections to show; a running one connects to these.\n"},
    };
    for (const auto& [states, shown] : lists) {
        std::ostringstream listed;
        EXPECT_EQ(hosts_list(file, states, listed, err), 0);
        EXPECT_EQ(listed.str(), shown);
    }
}

}  // namespace
}  // namespace tinkerholt::remote
