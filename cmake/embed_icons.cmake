# Writes a C++ source that carries the rendered PNGs of the application icon, so the program
# shows its icon (windows, tray) also when it runs from the build tree, before any install.
# Called with -DOUT=<file.cpp> -DSIZES="16;24;..." -DDIR=<folder with <n>x<n>/apps/<name>.png> -DNAME=<icon name>
set(body "// Generated from data/icons by cmake/embed_icons.cmake. Do not edit.\n#include \"config/app_icon.hpp\"\n\nnamespace mirv {\nnamespace {\n")
set(table "")
foreach(size IN LISTS SIZES)
  file(READ "${DIR}/${size}x${size}/apps/${NAME}.png" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR bytes "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" hex "${hex}")
  string(APPEND body "const unsigned char png_${size}[${bytes}] = {\n${hex}\n};\n")
  string(APPEND table "    {${size}, png_${size}, sizeof png_${size}},\n")
endforeach()
string(APPEND body "const app_icon_image images[] = {\n${table}};\n}  // namespace\n\n")
string(APPEND body "std::span<const app_icon_image> app_icon_images() { return images; }\n\n}  // namespace mirv\n")
file(WRITE "${OUT}.tmp" "${body}")
file(RENAME "${OUT}.tmp" "${OUT}")
