#pragma once
// The application icon: its name in the icon theme (the installed hicolor files) and the same
// images compiled in, as PNG files of the sizes the theme gets, smallest first.

#include <cstddef>
#include <span>

#include "runtime/icon_image.hpp"

namespace mirv {

inline constexpr const char* app_icon_name = "com.volenix.mirv";

using app_icon_image = icon_image;

std::span<const app_icon_image> app_icon_images();

}  // namespace mirv
