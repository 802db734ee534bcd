// Which way the pages are drawn follows the name of the display's GL renderer; a user's own
// setting of WebKit's drawing switches is left alone.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "runtime/page_drawing.hpp"

namespace mirv {
namespace {

TEST(page_drawing, follows_the_gl_renderers_name) {
    struct named {
        const char* renderer;
        page_drawing expected;
    };
    const named cases[] = {
        // Rasterizers that run on the CPU.
        {"llvmpipe (LLVM 15.0.6, 256 bits)", page_drawing::cpu},
        {"llvmpipe (LLVM 11.0.1, 128 bits)", page_drawing::cpu},
        {"softpipe", page_drawing::cpu},
        {"Software Rasterizer", page_drawing::cpu},
        {"swrast", page_drawing::cpu},
        {"Google SwiftShader", page_drawing::cpu},
        {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)",
         page_drawing::cpu},
        {"zink (llvmpipe (LLVM 15.0.6, 256 bits))", page_drawing::cpu},
        {"virgl (LLVMPIPE (LLVM 15.0.6, 256 bits))", page_drawing::cpu},
        {"Microsoft Basic Render Driver", page_drawing::cpu},
        {"GDI Generic", page_drawing::cpu},
        {"Apple Software Renderer", page_drawing::cpu},
        // GPUs, real or passed through by a virtual machine; LLVM in the name is the compiler.
        {"SVGA3D; build: RELEASE;  LLVM;", page_drawing::gpu},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", page_drawing::gpu},
        {"AMD Radeon RX 580 Series (polaris10, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", page_drawing::gpu},
        {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", page_drawing::gpu},
        {"virgl (Mesa Intel(R) Xe Graphics (TGL GT2))", page_drawing::gpu},
        {"Mali-G52 (Panfrost)", page_drawing::gpu},
        {"an unknown renderer", page_drawing::gpu},
        // No GL context could be made: nothing for the GPU path to run on.
        {"", page_drawing::cpu},
        {"  ", page_drawing::cpu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.renderer);
        EXPECT_EQ(drawing_for_renderer(c.renderer), c.expected);
    }
}

TEST(page_drawing, a_users_own_switch_is_left_alone) {
    struct environment {
        std::map<std::string, std::string> set;
        bool chosen;
    };
    const environment cases[] = {
        {{}, false},
        {{{"DISPLAY", ":99"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}}, false},
        {{{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, true},
        {{{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}}, true},  // the GPU path forced
        {{{"WEBKIT_DISABLE_COMPOSITING_MODE", ""}}, true},
        {{{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}}, true},
        {{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}, true},
    };
    for (const auto& c : cases) {
        auto lookup = [&](const char* name) -> const char* {
            auto it = c.set.find(name);
            return it == c.set.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(drawing_chosen_by_user(lookup), c.chosen) << (c.set.empty() ? "nothing set" : c.set.begin()->first);
    }
}

}  // namespace
}  // namespace mirv
