#include "app/gl_policy.h"

#include <algorithm>
#include <cctype>

namespace tinkerholt {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

bool is_software_renderer(std::string_view renderer) {
    // Names the software drivers give themselves, also when another driver
    // wraps them ("zink (llvmpipe)", "D3D12 (Microsoft Basic Render Driver)").
    static constexpr std::string_view kSoftware[] = {
        "llvmpipe",
        "softpipe",
        "swrast",
        "software rasterizer",
        "lavapipe",
        "basic render driver",
        "software renderer",
    };
    const std::string name = lower(renderer);
    return std::any_of(std::begin(kSoftware), std::end(kSoftware),
                       [&](std::string_view s) { return name.find(s) != std::string::npos; });
}

GlLayersChoice choose_gl_layers(std::string_view setting, bool render_node,
                                std::string_view renderer) {
    if (setting == "1") return {true, "TINKERHOLT_GL_LAYERS=1"};
    if (setting == "0") return {false, "TINKERHOLT_GL_LAYERS=0"};
    if (!render_node) return {false, "no GPU render node"};
    if (renderer.empty()) return {false, "no GL could be started"};
    if (is_software_renderer(renderer)) {
        return {false, "software GL: " + std::string(renderer)};
    }
    return {true, std::string(renderer)};
}

std::string describe(const GlLayersChoice& choice) {
    return std::string("GL layers: ") + (choice.on ? "on" : "off") + " (" + choice.reason + ")";
}

}  // namespace tinkerholt
