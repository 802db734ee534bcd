# `make uninstall`: removes what `make install` put into a prefix, by the record that install
# left in the prefix (see install_steps.cmake), then the folders that install created, where they
# are empty now. Files that were there before the install, and the user's data, stay. Needs no
# build folder.
# cmake -DPREFIX=<the install prefix> [-DBUILD_DIR=<build folder>] -P cmake/uninstall.cmake
# (BUILD_DIR: where installs of earlier versions kept their record, build/installed/<hash>.txt.)
include("${CMAKE_CURRENT_LIST_DIR}/install_steps.cmake")

if(NOT PREFIX)
  message(FATAL_ERROR "usage: cmake -DPREFIX=<prefix> [-DBUILD_DIR=<build>] -P uninstall.cmake")
endif()
mirv_install_record_file("${PREFIX}" record)
if(NOT EXISTS "${record}" AND BUILD_DIR)
  string(SHA1 key "${PREFIX}")
  if(EXISTS "${BUILD_DIR}/installed/${key}.txt")
    set(record "${BUILD_DIR}/installed/${key}.txt")
  endif()
endif()
if(NOT EXISTS "${record}")
  message(FATAL_ERROR "Nothing was installed into ${PREFIX} by make install (no record ${record}); "
                      "if it was installed with another PREFIX, give that one")
endif()
mirv_read_install_record("${record}" dirs files)

# Only what lies inside the prefix: a record is a file in the prefix, and whoever can write there
# must not be able to have `sudo make uninstall` remove anything else.
function(mirv_inside_prefix path out)
  set(inside FALSE)
  string(LENGTH "${PREFIX}/" n)
  string(SUBSTRING "${path}" 0 ${n} head)
  if(head STREQUAL "${PREFIX}/" AND NOT path MATCHES "(^|/)\\.\\.?(/|$)")
    set(inside TRUE)
  endif()
  set(${out} ${inside} PARENT_SCOPE)
endfunction()

foreach(path IN LISTS files)
  mirv_inside_prefix("${path}" inside)
  if(NOT inside)
    message(WARNING "Left alone, not inside ${PREFIX}: ${path}")
  elseif(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
  else()
    message(STATUS "Already gone: ${path}")
  endif()
endforeach()
file(REMOVE "${record}")

# Deepest first: in descending order a folder comes before every folder that contains it.
list(SORT dirs ORDER DESCENDING)
# (The folders that the install created include the prefix and those of its parents that were
# not there.)
foreach(dir IN LISTS dirs)
  mirv_inside_prefix("${dir}/" inside)
  string(FIND "${PREFIX}/" "${dir}/" at)
  if(at EQUAL 0 AND NOT dir MATCHES "(^|/)\\.\\.?(/|$)")
    set(inside TRUE)
  endif()
  if(inside AND IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
    # rmdir removes only an empty folder: whatever else was put there since stays.
    execute_process(COMMAND rmdir "${dir}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      message(STATUS "Removing: ${dir}")
    endif()
  endif()
endforeach()

if(IS_DIRECTORY "${PREFIX}")
  mirv_refresh_desktop_caches("${PREFIX}")
endif()
