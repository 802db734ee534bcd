#pragma once
// The three windows, created at start-up in this order (the widget once the main page has drawn
// its first screen, the card-settings popup, shown only on request, when it is first needed).

#include <array>

#include "runtime/window_def.hpp"

namespace mirv {

inline constexpr std::array<window_def, 3> window_table{{
    {"main", "index.html", "岚 Mirv", 1080, 720, 880, 560,
     /*center*/ true, /*resizable*/ true, /*focus*/ true, /*transparent*/ false, /*visible*/ true,
     /*decorations*/ true, /*always_on_top*/ false, /*skip_taskbar*/ false},
    {"widget", "widget.html", "岚 Mirv 小组件", 360, 300, 260, 120, false, true, false, true, false, false, false, true,
     /*made_on_first_use*/ false, /*made_after_start*/ true},
    {"widget-settings", "settings.html", "卡片设置", 312, 620, std::nullopt, std::nullopt, false, false, true, true,
     false, false, true, true, /*made_on_first_use*/ true},
}};

}  // namespace mirv
