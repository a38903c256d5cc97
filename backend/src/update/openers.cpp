#include "update/openers.h"

#include "sys/launch.h"
#include "sys/process.h"

namespace tinkerholt {

bool is_web_address(std::string_view url) {
    return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

void open_with_open(std::string_view url) {
    sys::run_process({"open", {std::string(url)}, {}, {}});
}

void open_with_xdg_open(std::string_view url) {
    // Nothing to tell anyone when no opener starts: the page has no answer
    // for this command beyond null.
    (void)sys::launch_detached("xdg-open", {std::string(url)});
}

void open_with_open(std::string_view url, const OpenFailed& failed) {
    auto run = sys::run_process({"open", {std::string(url)}, {}, {}});
    if (!run.started) {
        failed("open: " + run.start_error);
    } else if (!run.success()) {
        failed("open ended with status " + std::to_string(run.exit_code));
    }
}

void open_with_xdg_open(std::string_view url, OpenFailed failed) {
    auto started = sys::launch_detached("xdg-open", {std::string(url)}, [failed](int status) {
        if (status != 0) failed("xdg-open ended with status " + std::to_string(status));
    });
    if (!started) failed("xdg-open: " + started.error());
}

}  // namespace tinkerholt
