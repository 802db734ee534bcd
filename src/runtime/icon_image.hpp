#pragma once
// An image of the application icon as a PNG file, for the windows and the tray.

#include <cstddef>

namespace mirv {

struct icon_image {
    int size;  // width and height in pixels
    const unsigned char* png;
    std::size_t png_size;
};

}  // namespace mirv
