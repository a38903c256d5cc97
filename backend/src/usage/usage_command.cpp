#include "usage/usage_command.h"

#include "usage/fetch.h"

namespace tinkerholt {

CommandResult refresh_usage_answer(const UsageEmitFn& emit, const UsageSources& sources) {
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
}

}  // namespace tinkerholt
