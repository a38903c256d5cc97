#include "app/autostart.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace tinkerholt;
using tinkerholt::test::TempDir;

TEST(Autostart, EntryPathFollowsXdgConfigHomeThenHome) {
    test::ScopedEnv home("HOME", "/home/u");
    {
        test::ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
        EXPECT_EQ(autostart_entry_path(), "/cfg/autostart/tinkerholt.desktop");
    }
    for (const char* ignored : {"", "relative/cfg"}) {
        test::ScopedEnv xdg("XDG_CONFIG_HOME", ignored);
        EXPECT_EQ(autostart_entry_path(), "/home/u/.config/autostart/tinkerholt.desktop")
            << ignored;
    }
}

TEST(Autostart, WritesReadsAndRemovesTheEntry) {
    TempDir dir;
    auto entry = dir.path() / "autostart" / "tinkerholt.desktop";  // folder not there yet
    EXPECT_FALSE(autostart_enabled(entry));

    ASSERT_TRUE(set_autostart(entry, true, "/opt/tink holt/bin/tinkerholt").ok());
    EXPECT_TRUE(autostart_enabled(entry));
    std::string text = test::file_text(entry);
    // A path with a space is quoted, so the login starts this very program.
    EXPECT_NE(text.find("\nExec=\"/opt/tink holt/bin/tinkerholt\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u);

    ASSERT_TRUE(set_autostart(entry, false, "/usr/bin/tinkerholt").ok());
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(set_autostart(entry, false, "/usr/bin/tinkerholt").ok());  // already off

    // An entry the desktop switched off counts as off.
    dir.write("autostart/tinkerholt.desktop", "[Desktop Entry]\nHidden=true\n");
    EXPECT_FALSE(autostart_enabled(entry));

    // A file where the folder should be: an error, not a crash or a lie.
    TempDir other;
    other.write("autostart", "not a folder");
    auto refused = set_autostart(other.path() / "autostart" / "tinkerholt.desktop", true, "/x");
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("cannot create"), std::string::npos) << refused.error();
}
