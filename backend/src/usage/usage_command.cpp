#include "usage/usage_command.h"

#include "usage/fetch.h"

namespace tinkerholt {

void register_usage(Bridge& bridge, UsageEmitFn emit) {
    bridge.add("refresh_usage", {}, [emit = std::move(emit)](const std::vector<std::string>&) {
        std::string payload = usage_json_text(refresh_usage());
        try {
            emit(payload);
        } catch (...) {
            // The answer does not depend on the event reaching the page.
        }
        return CommandResult::answer(nullptr);
    });
}

}  // namespace tinkerholt
