/*
 * Picks GPU or CPU page drawing by searching a renderer's lowercased name for known software
 * rasterizers, and separately tells whether the environment already holds a drawing switch.
 */
#include "runtime/page_drawing.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace mirv {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The parameter is unsigned because std::tolower is undefined for negative values, which bytes
    // above 127 can be as plain char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

bool is_software_renderer(std::string_view renderer) {
    // Names, not "LLVM": hardware drivers name the LLVM they compile with too ("AMD Radeon …
    // LLVM 15.0.6", VMware's "SVGA3D; build: RELEASE; LLVM;").
    static constexpr std::array<std::string_view, 9> software{
        "llvmpipe",         "softpipe", "swrast",      "software rasterizer",
        "swiftshader",      "lavapipe", "gdi generic", "basic render driver",
        "software renderer"};
    const std::string name = lower(renderer);
    return std::any_of(software.begin(), software.end(),
                       [&](std::string_view s) { return name.find(s) != std::string::npos; });
}

page_drawing drawing_for_renderer(std::string_view renderer) {
    // A name of nothing but whitespace counts as no name, just like an empty one.
    bool named = std::any_of(renderer.begin(), renderer.end(), [](unsigned char c) { return !std::isspace(c); });
    if (!named || is_software_renderer(renderer)) return page_drawing::cpu;
    return page_drawing::gpu;
}

bool drawing_chosen_by_user(const std::function<const char*(const char*)>& lookup) {
    // A switch counts as set once the lookup gives a non-null pointer, so an empty value counts
    // too.
    for (const char* name : {cpu_drawing_variable, "WEBKIT_FORCE_COMPOSITING_MODE", "WEBKIT_SKIA_ENABLE_CPU_RENDERING"})
        if (lookup(name)) return true;
    return false;
}

}  // namespace mirv
