#include "lib/commands.h"

#include "fleet/publish.h"
#include "shell/lang.h"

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

    // focus_session, refresh_usage, check_update and open_external are
    // registered here as their modules arrive.
}

}  // namespace tinkerholt
