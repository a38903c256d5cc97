#include "app/gl_policy.h"

#include <gtest/gtest.h>

using namespace tinkerholt;

TEST(GlPolicy, SettingThenRenderNodeThenRenderer) {
    const char* intel = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)";
    struct Case {
        const char* setting;
        bool render_node;
        const char* renderer;
        bool on;
        const char* reason;
    } cases[] = {
        // A real GPU: on, named.
        {"", true, intel, true, intel},
        {"", true, "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", true,
         "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)"},
        // "LLVM" in a hardware driver's name must not read as llvmpipe.
        {"", true, "NVIDIA GeForce RTX 3060/PCIe/SSE2", true, "NVIDIA GeForce RTX 3060/PCIe/SSE2"},
        // Virtual machine with the host's GPU behind it.
        {"", true, "virgl (NVIDIA GeForce GTX 1080)", true, "virgl (NVIDIA GeForce GTX 1080)"},
        // Software GL under any name: off.
        {"", true, "llvmpipe (LLVM 15.0.6, 256 bits)", false,
         "software GL: llvmpipe (LLVM 15.0.6, 256 bits)"},
        {"", true, "softpipe", false, "software GL: softpipe"},
        {"", true, "Software Rasterizer", false, "software GL: Software Rasterizer"},
        {"", true, "zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", false,
         "software GL: zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))"},
        {"", true, "D3D12 (Microsoft Basic Render Driver)", false,
         "software GL: D3D12 (Microsoft Basic Render Driver)"},
        // No render node (a container, Xvfb, a plain VM): off whatever GL
        // says, and without asking it.
        {"", false, "", false, "no GPU render node"},
        {"", false, intel, false, "no GPU render node"},
        // A render node whose GL did not start.
        {"", true, "", false, "no GL could be started"},
        // The setting wins both ways.
        {"1", false, "", true, "TINKERHOLT_GL_LAYERS=1"},
        {"1", true, "llvmpipe (LLVM 15.0.6, 256 bits)", true, "TINKERHOLT_GL_LAYERS=1"},
        {"0", true, intel, false, "TINKERHOLT_GL_LAYERS=0"},
        // Anything but 1 or 0 leaves it to the machine.
        {"yes", true, intel, true, intel},
        {"true", true, "llvmpipe", false, "software GL: llvmpipe"},
    };
    for (const auto& c : cases) {
        auto choice = choose_gl_layers(c.setting, c.render_node, c.renderer);
        EXPECT_EQ(choice.on, c.on) << c.setting << " | " << c.renderer;
        EXPECT_EQ(choice.reason, c.reason) << c.setting << " | " << c.renderer;
    }
    EXPECT_EQ(describe(choose_gl_layers("", false, "")), "GL layers: off (no GPU render node)");
    EXPECT_EQ(describe(choose_gl_layers("1", false, "")), "GL layers: on (TINKERHOLT_GL_LAYERS=1)");
}
