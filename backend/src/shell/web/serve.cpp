#include "shell/web/serve.h"

#include <cstdlib>
#include <exception>
#include <iostream>

#include "lib/commands.h"
#include "lib/startup.h"
#include "shell/web/web_shell.h"
#include "update/update.h"

namespace tinkerholt {

namespace {

constexpr size_t kMinFixedToken = 32;

std::string choose_token() {
    if (const char* fixed = std::getenv("TINKERHOLT_TOKEN"); fixed && *fixed) {
        if (std::string_view(fixed).size() >= kMinFixedToken) return fixed;
        std::cerr << "tinkerholt: TINKERHOLT_TOKEN is shorter than " << kMinFixedToken
                  << " characters; using a random token instead\n";
    }
    return web::random_hex_token();
}

}  // namespace

int run_serve(const std::string& listen, bool open) {
    auto address = web::parse_listen(listen);
    if (!address) {
        std::cerr << "tinkerholt: --listen wants HOST:PORT with an IP address or localhost "
                     "(for example 127.0.0.1:7391), not '"
                  << listen << "'\n";
        return 1;
    }
    std::string token = choose_token();
    if (token.empty()) {
        std::cerr << "tinkerholt: cannot read the system's random source for a token\n";
        return 1;
    }

    auto store = std::make_shared<Store>();
    web::WebShell shell({*address, token});
    if (auto error = shell.start(); !error.empty()) {
        std::cerr << "tinkerholt: " << error << "\n";
        return 1;
    }
    if (!web::is_loopback_host(address->host)) {
        std::cerr << "tinkerholt: warning: serving on " << web::host_for_url(address->host)
                  << ", which other machines can reach; every request still needs the token\n";
    }

    Bridge bridge;
    const FleetInputs inputs = machine_fleet_inputs();
    register_commands(bridge, shell, store, inputs);
    // The page opens web addresses in a tab of its own browser; nothing
    // opens on this machine.
    bridge.add("open_external", {"url"},
               [](const std::vector<std::string>&) { return CommandResult::answer(); });
    shell.set_bridge(&bridge);

    // Declared after the shell, so the workers stop before it goes away.
    BackgroundWorkers workers;
    try {
        start_tracking(shell, store, inputs, workers);
    } catch (const std::exception& e) {
        std::cerr << "tinkerholt: start-up failed: " << e.what() << "\n";
        return 1;
    }

    std::string page = shell.page_address();
    std::cout << "Tinkerholt is serving at " << page << std::endl;
    if (open) open_external(page);
    shell.run();
    return 0;
}

}  // namespace tinkerholt
