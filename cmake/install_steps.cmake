# Steps of `make install` and `make uninstall` that the plain install rules cannot express.
# Included by the install script that CMake generates (install(CODE)) and by cmake/uninstall.cmake.
#
# An install into a prefix leaves a record in the prefix itself, <prefix>/share/mirv/installed.txt:
# the prefix, the files it installed and the folders it had to create. `make uninstall` removes
# exactly those files, then those folders where they are empty, and needs no build folder for it
# (it works after `make clean`). The record is written only for installs into the real prefix (no
# DESTDIR): the package build installs into a staging folder, and dpkg keeps its own list.
# An install writes nothing into the build folder (`sudo make install` leaves it to its owner).

# The record file of an install prefix.
function(mirv_install_record_file prefix out)
  set(${out} "${prefix}/share/mirv/installed.txt" PARENT_SCOPE)
endfunction()

# Lines of a record: the folders (lines "dir <path>") and the files (lines "file <path>").
function(mirv_read_install_record record out_dirs out_files)
  set(dirs)
  set(files)
  if(EXISTS "${record}")
    file(STRINGS "${record}" lines ENCODING UTF-8)
    foreach(line IN LISTS lines)
      if(line MATCHES "^dir (.+)$")
        list(APPEND dirs "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^file (.+)$")
        list(APPEND files "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
  set(${out_dirs} "${dirs}" PARENT_SCOPE)
  set(${out_files} "${files}" PARENT_SCOPE)
endfunction()

# A prefix the desktop could not start the program from is refused before anything is installed:
# the desktop entry names the program by its full path, and launchers look for the path as it
# stands in Exec, where '%' has to be written "%%" (a field code otherwise); a control character
# cannot stand in it at all.
function(mirv_check_install_prefix prefix)
  if(prefix MATCHES "%")
    message(FATAL_ERROR "The install prefix contains '%', which desktop launchers cannot start "
                        "a program from; choose another prefix: ${prefix}")
  endif()
  foreach(code RANGE 1 31)
    string(ASCII ${code} char)
    string(FIND "${prefix}" "${char}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "The install prefix contains a control character; choose another prefix")
    endif()
  endforeach()
  string(ASCII 127 char)
  string(FIND "${prefix}" "${char}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "The install prefix contains a control character; choose another prefix")
  endif()
endfunction()

# Before anything is installed: the folders that the install will create (each destination
# folder and its missing parents), added to those that an earlier install into the same prefix
# created, are kept in MIRV_INSTALL_NEW_DIRS, and the files of that earlier install in
# MIRV_INSTALL_OLD_FILES, for mirv_finish_install.
macro(mirv_begin_install)
  mirv_check_install_prefix("${CMAKE_INSTALL_PREFIX}")
  set(MIRV_INSTALL_NEW_DIRS)
  set(MIRV_INSTALL_OLD_FILES)
  if("$ENV{DESTDIR}" STREQUAL "")
    mirv_install_record_file("${CMAKE_INSTALL_PREFIX}" _mirv_record)
    mirv_read_install_record("${_mirv_record}" MIRV_INSTALL_NEW_DIRS MIRV_INSTALL_OLD_FILES)
    foreach(_mirv_dir IN ITEMS ${ARGN})
      set(_mirv_path "${CMAKE_INSTALL_PREFIX}/${_mirv_dir}")
      while(NOT EXISTS "${_mirv_path}")
        list(APPEND MIRV_INSTALL_NEW_DIRS "${_mirv_path}")
        get_filename_component(_mirv_parent "${_mirv_path}" DIRECTORY)
        if(_mirv_parent STREQUAL _mirv_path)
          break()
        endif()
        set(_mirv_path "${_mirv_parent}")
      endwhile()
    endforeach()
    list(REMOVE_DUPLICATES MIRV_INSTALL_NEW_DIRS)
  endif()
endmacro()

# The desktop entry with its Exec line naming the installed program by its full path (a
# per-user bin folder is often not on PATH), quoted by the desktop-entry rules. Written straight
# into its place and listed with the installed files, so that the record and the package hold it.
macro(mirv_install_desktop_entry source bindir)
  set(_mirv_exec "${CMAKE_INSTALL_PREFIX}/${bindir}/mirv")
  # Inside the quotes '"', '`', '$' and '\' take a backslash; the value's own escaping then
  # doubles every backslash. (The prefix holds no '%' and no control character.)
  string(REPLACE "\\" "\\\\" _mirv_exec "${_mirv_exec}")
  string(REPLACE "\"" "\\\"" _mirv_exec "${_mirv_exec}")
  string(REPLACE "`" "\\`" _mirv_exec "${_mirv_exec}")
  string(REPLACE "$" "\\$" _mirv_exec "${_mirv_exec}")
  string(REPLACE "\\" "\\\\" _mirv_exec "\"${_mirv_exec}\"")
  file(READ "${source}" _mirv_entry)
  # (A regex replacement would read the backslashes of the value as its own escapes.)
  string(REGEX REPLACE "\nExec=[^\n]*" "\nExec=@MIRV_EXEC@" _mirv_entry "${_mirv_entry}")
  string(REPLACE "@MIRV_EXEC@" "${_mirv_exec}" _mirv_entry "${_mirv_entry}")
  get_filename_component(_mirv_name "${source}" NAME)
  set(_mirv_out "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/${_mirv_name}")
  message(STATUS "Installing: ${_mirv_out}")
  file(WRITE "${_mirv_out}" "${_mirv_entry}")
  file(CHMOD "${_mirv_out}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_mirv_out}")
endmacro()

# Brings the desktop's caches of a prefix up to date where the prefix already has them: a stale
# icon cache hides new icons, a stale desktop database new entries. A prefix without a cache
# gets none (the desktop reads the folders themselves), and a missing tool is no failure.
function(mirv_refresh_desktop_caches prefix)
  set(icons "${prefix}/share/icons/hicolor")
  if(EXISTS "${icons}/icon-theme.cache")
    find_program(MIRV_ICON_CACHE_TOOL gtk-update-icon-cache)
    if(MIRV_ICON_CACHE_TOOL)
      execute_process(COMMAND "${MIRV_ICON_CACHE_TOOL}" -q -t -f "${icons}" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(WARNING "Could not refresh the icon cache of ${icons}")
      endif()
    endif()
  endif()
  set(apps "${prefix}/share/applications")
  if(EXISTS "${apps}/mimeinfo.cache")
    find_program(MIRV_DESKTOP_DATABASE_TOOL update-desktop-database)
    if(MIRV_DESKTOP_DATABASE_TOOL)
      execute_process(COMMAND "${MIRV_DESKTOP_DATABASE_TOOL}" -q "${apps}" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(WARNING "Could not refresh the desktop database of ${apps}")
      endif()
    endif()
  endif()
endfunction()

# After everything is installed: writes the record (with the files of an earlier install into
# the prefix that this one did not replace: they were installed too) and refreshes the caches.
# Nothing of the kind for a staged install (DESTDIR): the package manager refreshes the caches.
macro(mirv_finish_install)
  if("$ENV{DESTDIR}" STREQUAL "")
    mirv_install_record_file("${CMAKE_INSTALL_PREFIX}" _mirv_record)
    set(_mirv_text "prefix ${CMAKE_INSTALL_PREFIX}\n")
    foreach(_mirv_dir IN LISTS MIRV_INSTALL_NEW_DIRS)
      string(APPEND _mirv_text "dir ${_mirv_dir}\n")
    endforeach()
    set(_mirv_files ${CMAKE_INSTALL_MANIFEST_FILES} ${MIRV_INSTALL_OLD_FILES})
    list(REMOVE_DUPLICATES _mirv_files)
    list(REMOVE_ITEM _mirv_files "${_mirv_record}")
    foreach(_mirv_file IN LISTS _mirv_files)
      string(APPEND _mirv_text "file ${_mirv_file}\n")
    endforeach()
    file(WRITE "${_mirv_record}.tmp" "${_mirv_text}")
    file(RENAME "${_mirv_record}.tmp" "${_mirv_record}")
    mirv_refresh_desktop_caches("${CMAKE_INSTALL_PREFIX}")
  endif()
endmacro()
