/*
 * Builds this machine's usage sources. When a state folder exists, it sets a status_line callback
 * that reads the statusline state on every call and maps its five-hour and seven-day windows into
 * UsageWindow values. Without a folder, the sources stay empty.
 */
#include "app/usage_sources.h"

#include "hooks/event_log.h"
#include "hooks/statusline.h"

namespace tinkerholt {

UsageSources machine_usage_sources() {
    UsageSources sources;
    auto dir = hooks::state_dir();
    if (!dir) return sources;
    sources.status_line = [dir = *dir]() -> std::optional<StatusLineRates> {
        auto state = hooks::read_status_line_state(dir);
        // With no state file, or no rates recorded in it, the callback reports nothing.
        if (!state || !state->rates) return std::nullopt;
        auto window = [](const std::optional<hooks::RateWindow>& w) -> std::optional<UsageWindow> {
            if (!w) return std::nullopt;
            return UsageWindow{w->used_percentage, w->resets_at};
        };
        return StatusLineRates{state->rates->at_ms, window(state->rates->five_hour),
                               window(state->rates->seven_day)};
    };
    return sources;
}

}  // namespace tinkerholt
