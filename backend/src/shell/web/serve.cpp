#include "shell/web/serve.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/app.h"
#include "hooks/event_log.h"
#include "shell/web/token_store.h"
#include "shell/web/web_shell.h"
#include "sys/setting.h"
#include "update/update.h"

namespace tinkerholt::web {

namespace {

constexpr size_t kMinFixedToken = 32;

// TINKERHOLT_TOKEN when it is long enough; else the one kept between starts
// (replaced with --new-token); else, when none can be kept, one for this
// start only.
std::string choose_token(bool new_token) {
    const std::string fixed = sys::setting("TINKERHOLT_TOKEN", "");
    if (!fixed.empty()) {
        if (fixed.size() >= kMinFixedToken) {
            if (new_token) {
                std::cerr << "tinkerholt: TINKERHOLT_TOKEN is set; --new-token changes nothing\n";
            }
            return fixed;
        }
        std::cerr << "tinkerholt: TINKERHOLT_TOKEN is shorter than " << kMinFixedToken
                  << " characters; using a random token instead\n";
        return random_hex_token();
    }
    auto dir = hooks::state_dir();
    if (!dir) {
        std::cerr << "tinkerholt: neither HOME nor XDG_STATE_HOME is set; the token is new at "
                     "every start\n";
        return random_hex_token();
    }
    auto kept = kept_token(*dir, new_token ? TokenRenewal::Renew : TokenRenewal::Keep);
    if (kept) return *std::move(kept);
    std::cerr << "tinkerholt: not keeping the token: " << kept.error()
              << "; using a new one for this start only (make it private to you, or run "
                 "`tinkerholt serve --new-token` to replace the file)\n";
    return random_hex_token();
}

}  // namespace

int run_browser_mode(const ServeOptions& options) {
    auto address = parse_listen(options.listen);
    if (!address) {
        std::cerr << "tinkerholt: --listen wants HOST:PORT with an IP address or localhost "
                     "(for example 127.0.0.1:7391), not '"
                  << options.listen << "'\n";
        return 1;
    }
    std::string token = choose_token(options.new_token);
    if (token.empty()) {
        std::cerr << "tinkerholt: cannot read the system's random source for a token\n";
        return 1;
    }

    auto created = WebShell::create({*address, token});
    if (!created) {
        std::cerr << "tinkerholt: " << created.error() << "\n";
        return 1;
    }
    WebShell& shell = **created;
    if (!is_loopback_host(address->host)) {
        std::cerr << "tinkerholt: warning: serving on " << host_for_url(address->host)
                  << ", which other machines can reach; every request still needs the token\n";
    }

    // The first look is published before this returns, so the address below
    // is printed only once /api/fleet answers with the fleet: an empty list
    // then means no sessions, never "not looked yet".
    AppOptions app_options;
    app_options.answering = options.answers ? Answering::On : Answering::Off;
    auto started = start_app(shell, std::move(app_options));
    if (!started) {
        std::cerr << "tinkerholt: " << started.error() << "\n";
        return 1;
    }
    App& app = **started;
    shell.set_bridge(&app.bridge());

    std::string page = shell.page_address();
    std::cout << "Tinkerholt is serving at " << page;
    if (options.answers) {
        if (app.answering()) {
            std::cout << " (answering permission prompts)";
        } else {
            std::cout << " (not answering permission prompts: " << app.answering().error() << ")";
        }
    }
    std::cout << std::endl;
    if (options.open) {
        // Said after the address, so it can be opened by hand.
        open_external(page, [](const std::string& why) {
            std::cerr << "tinkerholt: could not open a browser (" + why +
                             "); open the address above yourself\n"
                      << std::flush;
        });
    }
    shell.run();

    shell.set_bridge(nullptr);
    if (!app.stop()) {
        // A command still runs past its stop request; it must not see the
        // server torn down under it.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace tinkerholt::web
