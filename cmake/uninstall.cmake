# `make uninstall`: removes what `make install` put into a prefix, by the record that install
# left in the build folder (see install_steps.cmake), then the folders that install created,
# where they are empty now. Files that were there before the install, and the user's data, stay.
# cmake -DPREFIX=<the install prefix> -DBUILD_DIR=<the build folder> -P cmake/uninstall.cmake
include("${CMAKE_CURRENT_LIST_DIR}/install_steps.cmake")

if(NOT PREFIX OR NOT BUILD_DIR)
  message(FATAL_ERROR "usage: cmake -DPREFIX=<prefix> -DBUILD_DIR=<build> -P uninstall.cmake")
endif()
mirv_install_record_file("${BUILD_DIR}" "${PREFIX}" record)
if(NOT EXISTS "${record}")
  message(FATAL_ERROR "Nothing was installed into ${PREFIX} from this build (no record ${record})")
endif()
mirv_read_install_record("${record}" dirs files)

foreach(path IN LISTS files)
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
  else()
    message(STATUS "Already gone: ${path}")
  endif()
endforeach()

# Deepest first: in descending order a folder comes before every folder that contains it.
list(SORT dirs ORDER DESCENDING)
foreach(dir IN LISTS dirs)
  if(IS_DIRECTORY "${dir}")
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
file(REMOVE "${record}")
