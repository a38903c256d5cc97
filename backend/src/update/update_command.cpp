#include "update/update_command.h"

#include "update/update.h"

namespace tinkerholt {

CommandResult check_update_answer() { return CommandResult::answer(to_json(check_update())); }

CommandResult open_external_answer(std::string_view url) {
    open_external(url);
    return CommandResult::answer(nullptr);
}

}  // namespace tinkerholt
