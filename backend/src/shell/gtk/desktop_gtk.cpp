#include "shell/gtk/desktop_gtk.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "app/app.h"
#include "hooks/answer_wire.h"
#include "shell/gtk/gtk_shell.h"
#include "sys/setting.h"

namespace tinkerholt::gtk {

namespace {

GtkShellOptions options_from_environment() {
    GtkShellOptions options;
    // The desktop tests drive the app through standard input and may lay a
    // fixture page over the embedded one; neither is possible otherwise.
    options.test_control = sys::setting("TINKERHOLT_TEST_CONTROL", "") == "1";
    if (options.test_control) {
        if (auto dir = sys::setting("TINKERHOLT_PAGE_DIR", ""); !dir.empty()) {
            options.page_overlay = dir;
        }
    }
    // A build tree keeps the icon theme next to the executable; an installed
    // copy finds its icon in the system's hicolor theme.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto icons = exe.parent_path() / "icons";
        if (std::filesystem::is_directory(icons / "hicolor", ec)) options.icon_theme_dir = icons;
    }
    return options;
}

// A refusal's text as the page would show it.
std::string reason_of(const CommandResult& r) {
    if (r.value.is_string()) return r.value.get<std::string>();
    return r.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int run_window_app(int argc, char** argv) {
    auto created = GtkShell::create(options_from_environment(), &argc, &argv);
    if (!created) {
        std::cerr << "tinkerholt: " << created.error() << "\n";
        return 1;
    }
    GtkShell& shell = **created;
    if (shell.handed_over()) return 0;

    std::unique_ptr<App> app;
    const int status = shell.run([&] {
        shell.create_tray();
        AppOptions app_options;
        app_options.answering = Answering::On;
        auto started = start_app(shell, std::move(app_options));
        if (!started) {
            std::cerr << "tinkerholt: " << started.error() << "\n";
            return false;
        }
        app = std::move(*started);
        const Bridge& bridge = app->bridge();
        shell.set_bridge(&bridge);
        // A notification's "Show" focuses its agent as a click on it would;
        // when that fails the user is told why, as a click would be.
        shell.set_focus_handler([&bridge, &shell](const NotifyTarget& target) {
            nlohmann::json args{{"sessionId", target.session_id}, {"cwd", target.cwd}};
            if (!target.host.empty()) args["host"] = target.host;
            if (!target.agent.empty()) args["agent"] = target.agent;
            bridge.dispatch(target.host.empty() ? "focus_session" : "focus_remote", args,
                            [&shell](const CommandResult& r) {
                                if (!r.ok) shell.tell_action_failed(reason_of(r));
                            });
        });
        // Its "Allow", "Deny" and "Always allow" answer the prompt as the
        // buttons in the window would, on whichever machine it is open; a
        // prompt no longer asked changes nothing.
        shell.set_answer_handler(
            [&bridge](const NotifyTarget& target, const std::string& decision) {
                nlohmann::json args{{"request_id", target.request_id},
                                    {"decision", decision},
                                    {"from", "notification"}};
                if (!target.host.empty()) args["host"] = target.host;
                bridge.dispatch(target.host.empty() ? "answer_request" : "answer_remote", args,
                                [](const CommandResult&) {});
            });
        // Without a runtime folder answering is simply off (`hooks status`
        // says so); a folder it must not use is worth a word.
        if (!app->answering() && hooks::answers_dir()) {
            std::cerr << "tinkerholt: permission prompts are not answered here: "
                      << app->answering().error() << "\n";
        }
        return true;
    });
    shell.set_bridge(nullptr);
    shell.set_focus_handler(nullptr);
    shell.set_answer_handler(nullptr);
    if (app && !app->stop()) {
        // A command still holds on to something it should have let go of at
        // its stop request; it must not see the shell torn down under it.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace tinkerholt::gtk
