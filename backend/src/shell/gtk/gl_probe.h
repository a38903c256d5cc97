#pragma once

#include "app/gl_policy.h"

namespace tinkerholt::gtk {

// Whether this machine's window should draw with GL layers: the
// TINKERHOLT_GL_LAYERS setting, else whether there is a GPU render node and
// the GL on it draws in hardware. Probed once (it starts and ends a GL
// context when there is a render node to ask); later calls return the same.
const GlLayersChoice& gl_layers_for_this_machine();

}  // namespace tinkerholt::gtk
