#pragma once

#include <string>
#include <string_view>

namespace tinkerholt {

// Whether the window's web view draws with GL layers, and why, in words a
// user can read (`tinkerholt --version` prints them).
struct GlLayersChoice {
    bool on = false;
    std::string reason;
};

// True for a GL renderer that draws on the CPU (llvmpipe, softpipe, the
// classic software rasterizer and their kin): GL layers there cost memory
// and CPU rather than saving them.
bool is_software_renderer(std::string_view renderer);

// The choice from the TINKERHOLT_GL_LAYERS setting ("1" or "0" decide;
// anything else, or empty, leaves it to the machine), whether the machine
// has a GPU render node, and the renderer of the GL it would draw with
// (empty when none could be started). On only where that GL is hardware.
GlLayersChoice choose_gl_layers(std::string_view setting, bool render_node,
                                std::string_view renderer);

// "GL layers: on (Mesa Intel(R) Graphics (ADL GT2))" and the like.
std::string describe(const GlLayersChoice& choice);

}  // namespace tinkerholt
