#include "usage/usage_command.h"

#include "usage/fetch.h"

namespace tinkerholt {

void register_usage(Bridge& bridge, UsageEmitFn emit, UsageSources sources) {
    bridge.add(
        "refresh_usage", {},
        [emit = std::move(emit), sources = std::move(sources)](const std::vector<std::string>&) {
            // Nothing yet while the worker's first request is on its way: its
            // answer reaches the page as well.
            if (auto usage = refresh_usage(sources)) {
                try {
                    emit(usage_json_text(*usage));
                } catch (...) {
                    // The answer does not depend on the event reaching the page.
                }
            }
            return CommandResult::answer(nullptr);
        });
}

}  // namespace tinkerholt
