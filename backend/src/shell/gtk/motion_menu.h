#pragma once

#include <array>
#include <functional>

#include "app/motion_mode.h"

typedef struct _GtkWidget GtkWidget;

namespace tinkerholt::gtk {

// The tray's Motion submenu: one radio item per mode. A choice goes to
// `chosen` (the shell sends it to the page, which takes it up, keeps it and
// says it back with `set_motion`, which sets the radio). UI thread; it must
// stay where it is once built.
class MotionMenu {
public:
    // Appends the submenu to `menu`, in the app's language, with calm shown.
    void build(GtkWidget* menu, std::function<void(Motion)> chosen);
    // Shows `motion` as the chosen one, without telling anyone.
    void show(Motion motion);
    void relabel();

private:
    static void toggled(GtkWidget* item, gpointer self);

    std::function<void(Motion)> m_chosen;
    GtkWidget* m_item = nullptr;             // "Motion", holding the submenu
    std::array<GtkWidget*, 3> m_modes = {};  // in kMotions' order
};

}  // namespace tinkerholt::gtk
