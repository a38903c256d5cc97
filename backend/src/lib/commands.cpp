#include "lib/commands.h"

#include "fleet/publish.h"
#include "focus/focus_command.h"
#include "shell/lang.h"
#include "update/update_command.h"
#include "usage/usage_command.h"

namespace tinkerholt {

void register_commands(Bridge& bridge, Shell& shell, const StoreHandle& store) {
    using Args = std::vector<std::string>;

    // Both publish "fleet-update" before they answer.
    bridge.add("refresh", {}, [&shell, store](const Args&) {
        refresh(shell, store);
        return CommandResult::answer();
    });
    bridge.add("purge_stale", {}, [&shell, store](const Args&) {
        purge_stale(shell, store);
        return CommandResult::answer();
    });

    bridge.add("set_lang", {"lang"}, [&shell](const Args& args) {
        set_lang_value(args[0]);
        shell.set_menu_labels(tr("Tinkerholt を開く", "Open Tinkerholt"), tr("終了", "Quit"));
        return CommandResult::answer();
    });

    register_focus(bridge);
    register_usage(bridge, [&shell](const std::string& json) { shell.emit("usage-update", json); });
    register_update(bridge);
}

}  // namespace tinkerholt
