# Debian's hardening flags, as dpkg-buildflags gives them with every hardening feature on
# (fortified functions, stack protector and clash protection, format checks, read-only
# relocations bound at start, position-independent executables), for the program, its tests and
# its package alike. The optimisation and debug flags stay the build type's, and the paths in
# the debug information and in source locations stay whole (no -ffile-prefix-map).
# Where dpkg-buildflags is missing (not a Debian system) nothing is added.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(STATUS "dpkg-buildflags not found: building without Debian's hardening flags")
  return()
endif()

function(mirv_dpkg_buildflags out name)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${DPKG_BUILDFLAGS} --get ${name}
    OUTPUT_VARIABLE flags
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${name} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-g|^-O|^-f(file|debug|macro)-prefix-map=")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

mirv_dpkg_buildflags(MIRV_HARDENING_CPPFLAGS CPPFLAGS)
mirv_dpkg_buildflags(MIRV_HARDENING_CFLAGS CFLAGS)
mirv_dpkg_buildflags(MIRV_HARDENING_CXXFLAGS CXXFLAGS)
mirv_dpkg_buildflags(MIRV_HARDENING_LDFLAGS LDFLAGS)

# _FORTIFY_SOURCE needs the optimiser: a Debug build (-O0) goes without it.
foreach(flag IN LISTS MIRV_HARDENING_CPPFLAGS)
  if(flag MATCHES "^-D_FORTIFY_SOURCE")
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
  else()
    add_compile_options(${flag})
  endif()
endforeach()
foreach(flag IN LISTS MIRV_HARDENING_CFLAGS)
  add_compile_options($<$<COMPILE_LANGUAGE:C>:${flag}>)
endforeach()
foreach(flag IN LISTS MIRV_HARDENING_CXXFLAGS)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
endforeach()
add_link_options(${MIRV_HARDENING_LDFLAGS})

# Position-independent code everywhere, and executables linked as PIE.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
list(JOIN MIRV_HARDENING_CPPFLAGS " " shown_cpp)
list(JOIN MIRV_HARDENING_CXXFLAGS " " shown_cxx)
list(JOIN MIRV_HARDENING_LDFLAGS " " shown_ld)
message(STATUS "Hardening flags (dpkg-buildflags): ${shown_cpp} ${shown_cxx}; linked with ${shown_ld} -pie")
