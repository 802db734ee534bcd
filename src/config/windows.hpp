#pragma once
// The three windows, created at start-up in this order. Closing any of them only hides it.

#include <array>
#include <optional>

namespace mirv {

struct window_def {
    const char* label;
    const char* url;  // page inside the embedded assets
    const char* title;
    double width, height;
    std::optional<double> min_width, min_height;
    bool center;
    bool resizable;
    bool focus;        // takes focus when created
    bool transparent;
    bool visible;
    bool decorations;
    bool always_on_top;
    bool skip_taskbar;
    bool shadow;
};

inline constexpr std::array<window_def, 3> window_table{{
    {"main", "index.html", "岚 Mirv", 1080, 720, 880, 560,
     /*center*/ true, /*resizable*/ true, /*focus*/ true, /*transparent*/ false, /*visible*/ true,
     /*decorations*/ true, /*always_on_top*/ false, /*skip_taskbar*/ false, /*shadow*/ true},
    {"widget", "widget.html", "岚 Mirv 小组件", 360, 300, 260, 120,
     false, true, false, true, false,
     false, false, true, false},
    {"widget-settings", "settings.html", "卡片设置", 312, 620, std::nullopt, std::nullopt,
     false, false, true, true, false,
     false, true, true, false},
}};

}  // namespace mirv
