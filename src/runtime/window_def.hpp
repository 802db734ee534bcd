#pragma once
// How one window of the program looks when it is created. Closing a window only hides it.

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
    bool focus;  // takes focus when created
    bool transparent;
    bool visible;
    bool decorations;
    bool always_on_top;
    bool skip_taskbar;
    // Made when first needed (shown, placed, ...) instead of at start-up: until then the window
    // exists by its label, hidden, and neither its web view nor its page takes any memory.
    bool made_on_first_use = false;
    // Made once the first window's page has drawn its first screen (create_later_windows), or
    // when first needed before that, or after `later_windows_limit` at the latest: its page does
    // not compete with the first window's for the start.
    bool made_after_start = false;
    // The other windows whose show, hide, focus and the like this window's page may call
    // through the window service (a page acts on its own window only, unless named here).
    std::array<const char*, 2> controls{};
};

}  // namespace mirv
