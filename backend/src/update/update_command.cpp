#include "update/update_command.h"

#include "update/update.h"

namespace tinkerholt {

void register_update(Bridge& bridge) {
    bridge.add("check_update", {}, [](const std::vector<std::string>&) {
        return CommandResult::answer(to_json(check_update()));
    });
    bridge.add("open_external", {"url"}, [](const std::vector<std::string>& args) {
        open_external(args.at(0));
        return CommandResult::answer(nullptr);
    });
}

}  // namespace tinkerholt
