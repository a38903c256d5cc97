#include "lib/commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "shell/lang.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "sys/clock.h"

using namespace tinkerholt;
using nlohmann::json;
using Labels = std::pair<std::string, std::string>;

namespace {

struct Reply {
    bool handled = false;
    int count = 0;
    CommandResult result;
    size_t events_before_reply = 0;
};

class CommandsTest : public ::testing::Test {
protected:
    CommandsTest() {
        // The commands take real snapshots, which look below $HOME.
        if (const char* old = std::getenv("HOME")) m_old_home = old;
        ::setenv("HOME", home.path().c_str(), 1);
        register_commands(bridge, shell, store);
    }
    ~CommandsTest() override {
        if (m_old_home) {
            ::setenv("HOME", m_old_home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    Reply call(std::string_view name, const json& args = json::object()) {
        Reply r;
        r.handled = bridge.dispatch(name, args, [&](const CommandResult& res) {
            ++r.count;
            r.result = res;
            r.events_before_reply = shell.events().size();
        });
        return r;
    }

    test::TempDir home;
    std::optional<std::string> m_old_home;
    test::FakeShell shell;
    StoreHandle store = std::make_shared<Store>();
    Bridge bridge;
};

}  // namespace

TEST_F(CommandsTest, PublishingCommandsEmitBeforeAnsweringNull) {
    for (const char* name : {"refresh", "purge_stale"}) {
        shell.clear();
        auto r = call(name);
        ASSERT_TRUE(r.handled) << name;
        EXPECT_EQ(r.count, 1) << name;
        EXPECT_TRUE(r.result.ok) << name;
        EXPECT_TRUE(r.result.value.is_null()) << name;
        ASSERT_EQ(r.events_before_reply, 1u) << name;
        EXPECT_EQ(shell.events()[0].name, "fleet-update");
        EXPECT_EQ(json::parse(shell.events()[0].payload), json::array());  // empty village
        ASSERT_EQ(shell.tray_titles().size(), 1u);
        EXPECT_EQ(shell.tray_titles()[0], std::nullopt);
    }
}

TEST_F(CommandsTest, PurgeStaleRemovesOldNeverLiveSessions) {
    Session old = new_session_for("/p/old.jsonl");
    old.session_id = "old";
    old.last_ms = sys::now_ms() - 10 * 60 * 1000;
    store->put("/p/old.jsonl", old, 42);

    auto r = call("purge_stale");
    EXPECT_TRUE(r.result.ok);
    EXPECT_TRUE(store->empty());
}

TEST_F(CommandsTest, SetLangRelabelsTheTrayMenu) {
    call("set_lang", {{"lang", "ja"}});
    EXPECT_TRUE(is_ja());
    EXPECT_EQ(shell.menu_labels(), Labels("Tinkerholt を開く", "終了"));

    auto r = call("set_lang", {{"lang", "en"}});
    EXPECT_TRUE(r.result.ok);
    EXPECT_TRUE(r.result.value.is_null());
    EXPECT_FALSE(is_ja());
    EXPECT_EQ(shell.menu_labels(), Labels("Open Tinkerholt", "Quit"));
}

TEST_F(CommandsTest, BadCallsChangeNothing) {
    call("set_lang", {{"lang", "en"}});
    auto r = call("set_lang", {{"lang", 1}});
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.result.ok);
    EXPECT_FALSE(is_ja());

    shell.clear();
    EXPECT_FALSE(call("Refresh").handled);  // names are case-sensitive
    EXPECT_TRUE(shell.events().empty());
}
