#pragma once
// How the web views draw their pages: through the GPU, or on the CPU.
//
// WebKitGTK composites its pages with OpenGL. Where the GL renderer is a software rasterizer
// (Mesa's llvmpipe under Xvfb, on many virtual machines and older laptops) that path spends the
// start compiling shaders on the CPU and holds far more memory than drawing on the CPU without
// compositing. So the program reads the display's GL renderer and, when it is a rasterizer that
// runs on the CPU, starts the page engine with WebKit's own switch
// WEBKIT_DISABLE_COMPOSITING_MODE=1. A user who set that switch, or one of WebKit's other
// drawing switches, keeps their choice: "=1" draws on the CPU, "=0" keeps the GPU path.

#include <functional>
#include <string_view>

namespace mirv {

enum class page_drawing { gpu, cpu };

// WebKit's switch that the program sets for drawing on the CPU.
inline constexpr const char* cpu_drawing_variable = "WEBKIT_DISABLE_COMPOSITING_MODE";

// Whether a GL renderer name (GL_RENDERER) is a rasterizer that runs on the CPU: llvmpipe,
// softpipe, swrast, SwiftShader, lavapipe, and their kin (also behind a layer that names them,
// "zink (llvmpipe …)").
bool is_software_renderer(std::string_view renderer);

// CPU drawing for a software rasterizer, and when no renderer could be named (no GL context
// could be made: the GPU path has nothing to run on); the GPU path for every other renderer.
page_drawing drawing_for_renderer(std::string_view renderer);

// Whether the user set any of WebKit's drawing switches (whatever the value): then the program
// changes nothing. `lookup` reads the environment (std::getenv in the program).
bool drawing_chosen_by_user(const std::function<const char*(const char*)>& lookup);

}  // namespace mirv
