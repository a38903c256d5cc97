// Konsole's bus interface against a fake Konsole on a private session bus.
#include <gtest/gtest.h>

#include <fstream>

#include "focus/child.h"
#include "focus/linux.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "sys/process.h"

namespace tinkerholt {
namespace {

namespace fs = std::filesystem;
using BusKind = KonsoleBus::Outcome::Kind;

// Debian's own interpreter, where python3-gi lives.
constexpr const char* kPython = "/usr/bin/python3";

// Owns the name given as its first argument and records every call of
// setCurrentSession on /Windows/1; session 99 is never answered.
constexpr const char* kFakeKonsole = R"(
import sys
from gi.repository import Gio, GLib
name, record = sys.argv[1], sys.argv[2]
node = Gio.DBusNodeInfo.new_for_xml(
    "<node><interface name='org.kde.konsole.Window'>"
    "<method name='setCurrentSession'><arg type='i' direction='in'/></method>"
    "</interface></node>")
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
def call(conn, sender, path, iface, method, params, invocation):
    with open(record, 'a') as f:
        f.write('%s %s.%s %d\n' % (path, iface, method, params.unpack()[0]))
    if params.unpack()[0] != 99:
        invocation.return_value(None)
bus.register_object('/Windows/1', node.interfaces[0], call, None, None)
def owned(*args):
    open(record + '.ready', 'w').close()
Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, owned, None)
GLib.MainLoop().run()
)";

TEST(FocusKonsole, MakesTheSessionCurrentOverTheBus) {
    if (!sys::run_process({"dbus-daemon", {"--version"}, {}, {}}).success() ||
        !sys::run_process({kPython, {"-c", "from gi.repository import Gio"}, {}, {}}).success()) {
        GTEST_SKIP() << "dbus-daemon or python3-gi is not installed";
    }
    test::TempDir tmp;
    // The socket path and the working folders of both children are built from this resolved path.
    const fs::path root = fs::canonical(tmp.path());
    const std::string socket = (root / "bus").string();
    test::Child daemon(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket},
        root);
    // Waits until the daemon has created its socket before any client connects.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(socket); }));
    // Points every bus client in this test, the fake and make_konsole_bus, at the private bus for
    // this scope only.
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket);

    const fs::path script = root / "konsole.py";
    std::ofstream(script) << kFakeKonsole;
    const fs::path record = root / "calls";
    test::Child konsole({kPython, script.string(), "org.kde.konsole-4242", record.string()}, root);
    // The fake writes the ".ready" file only once it owns its name, so no call below can race the
    // name registration.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(record.string() + ".ready"); }));

    // A short limit only for the call that must run out: a busy machine may
    // take longer than that to answer.
    auto patient = make_konsole_bus(std::chrono::seconds(30));
    auto hasty = make_konsole_bus(std::chrono::milliseconds(1000));
    struct Case {
        const char* fault;
        std::string service, window;
        int session;
        BusKind kind;
        std::string detail;  // start of the detail text
    };
    const std::vector<Case> cases = {
        {"the call reaches Konsole's window", "org.kde.konsole-4242", "/Windows/1", 3,
         BusKind::kDone, ""},
        {"a Konsole that is gone is an error, never started on demand", "org.kde.konsole-1",
         "/Windows/1", 3, BusKind::kFailed, "Name \"org.kde.konsole-1\" does not exist"},
        {"a malformed object path never reaches GDBus", "org.kde.konsole-4242", "Windows 1", 3,
         BusKind::kFailed, "not an object path: Windows 1"},
        {"a malformed bus name never reaches GDBus", "-", "/Windows/1", 3, BusKind::kFailed,
         "not a bus name: -"},
        {"a Konsole that never answers ends in the time limit", "org.kde.konsole-4242",
         "/Windows/1", 99, BusKind::kTimedOut, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // The short limit is used only for the row that must time out; every other row waits up to
        // 30 seconds.
        auto& driver = c.kind == BusKind::kTimedOut ? hasty : patient;
        auto outcome = driver->set_current_session(c.service, c.window, c.session);
        EXPECT_EQ(outcome.kind, c.kind);
        // rfind at position 0 checks that the detail starts with the expected text; an empty
        // expectation matches any detail.
        EXPECT_EQ(outcome.detail.rfind(c.detail, 0), 0u) << outcome.detail;
    }
    // Only the calls that reached the fake are recorded: sessions 3 and 99. The missing service
    // and the malformed name and path rows leave no line, which shows they never reached the
    // window object.
    std::ifstream in(record);
    std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(calls,
              "/Windows/1 org.kde.konsole.Window.setCurrentSession 3\n"
              "/Windows/1 org.kde.konsole.Window.setCurrentSession 99\n");
}

}  // namespace
}  // namespace tinkerholt
