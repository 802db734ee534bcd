#pragma once
// The application icon: its name in the icon theme (the installed hicolor files) and the same
// images compiled in, as PNG files of the sizes the theme gets, smallest first.

#include <cstddef>
#include <span>

namespace mirv {

inline constexpr const char* app_icon_name = "com.volenix.mirv";

struct app_icon_image {
    int size;  // width and height in pixels
    const unsigned char* png;
    std::size_t png_size;
};

std::span<const app_icon_image> app_icon_images();

}  // namespace mirv
