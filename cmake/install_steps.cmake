# Steps of `make install` and `make uninstall` that the plain install rules cannot express.
# Included by the install script that CMake generates (install(CODE)) and by cmake/uninstall.cmake.
#
# An install into a prefix leaves a record in <build>/installed/<hash of the prefix>.txt: the
# prefix, the files it installed and the folders it had to create. `make uninstall` removes
# exactly those files, then those folders where they are empty. The record is kept per prefix,
# and only for installs into the real prefix (no DESTDIR): the package build installs into a
# staging folder, and a test installs into a temporary one, without touching the record of the
# user's own install. (CMake's install_manifest.txt is rewritten by each of those.)

# The record file of an install prefix.
function(mirv_install_record_file binary_dir prefix out)
  string(SHA1 key "${prefix}")
  set(${out} "${binary_dir}/installed/${key}.txt" PARENT_SCOPE)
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

# Before anything is installed: the folders that the install will create (each destination
# folder and its missing parents), added to those that an earlier install into the same prefix
# created, are kept in MIRV_INSTALL_NEW_DIRS, and the files of that earlier install in
# MIRV_INSTALL_OLD_FILES, for mirv_finish_install.
macro(mirv_begin_install binary_dir)
  set(MIRV_INSTALL_NEW_DIRS)
  set(MIRV_INSTALL_OLD_FILES)
  if("$ENV{DESTDIR}" STREQUAL "")
    mirv_install_record_file("${binary_dir}" "${CMAKE_INSTALL_PREFIX}" _mirv_record)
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
# per-user bin folder is often not on PATH), quoted by the desktop-entry rules.
macro(mirv_install_desktop_entry source binary_dir bindir)
  set(_mirv_exec "${CMAKE_INSTALL_PREFIX}/${bindir}/mirv")
  if(_mirv_exec MATCHES "[\n\r\t]")
    message(FATAL_ERROR "The install prefix holds a control character: ${CMAKE_INSTALL_PREFIX}")
  endif()
  # Inside the quotes '"', '`', '$' and '\' take a backslash; the value's own escaping then
  # doubles every backslash, and '%' is written twice (it starts a field code).
  string(REPLACE "\\" "\\\\" _mirv_exec "${_mirv_exec}")
  string(REPLACE "\"" "\\\"" _mirv_exec "${_mirv_exec}")
  string(REPLACE "`" "\\`" _mirv_exec "${_mirv_exec}")
  string(REPLACE "$" "\\$" _mirv_exec "${_mirv_exec}")
  string(REPLACE "\\" "\\\\" _mirv_exec "\"${_mirv_exec}\"")
  string(REPLACE "%" "%%" _mirv_exec "${_mirv_exec}")
  file(READ "${source}" _mirv_entry)
  # (A regex replacement would read the backslashes of the value as its own escapes.)
  string(REGEX REPLACE "\nExec=[^\n]*" "\nExec=@MIRV_EXEC@" _mirv_entry "${_mirv_entry}")
  string(REPLACE "@MIRV_EXEC@" "${_mirv_exec}" _mirv_entry "${_mirv_entry}")
  # Written beside the build's other generated files (one per prefix, rewritten only when it
  # changes), then installed like any other file so that it is recorded.
  string(SHA1 _mirv_key "${CMAKE_INSTALL_PREFIX}")
  get_filename_component(_mirv_name "${source}" NAME)
  set(_mirv_out "${binary_dir}/gen/desktop/${_mirv_key}/${_mirv_name}")
  set(_mirv_old "")
  if(EXISTS "${_mirv_out}")
    file(READ "${_mirv_out}" _mirv_old)
  endif()
  if(NOT _mirv_old STREQUAL _mirv_entry)
    file(WRITE "${_mirv_out}" "${_mirv_entry}")
  endif()
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${_mirv_out}")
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
macro(mirv_finish_install binary_dir)
  if("$ENV{DESTDIR}" STREQUAL "")
    mirv_install_record_file("${binary_dir}" "${CMAKE_INSTALL_PREFIX}" _mirv_record)
    set(_mirv_text "prefix ${CMAKE_INSTALL_PREFIX}\n")
    foreach(_mirv_dir IN LISTS MIRV_INSTALL_NEW_DIRS)
      string(APPEND _mirv_text "dir ${_mirv_dir}\n")
    endforeach()
    set(_mirv_files ${CMAKE_INSTALL_MANIFEST_FILES} ${MIRV_INSTALL_OLD_FILES})
    list(REMOVE_DUPLICATES _mirv_files)
    foreach(_mirv_file IN LISTS _mirv_files)
      string(APPEND _mirv_text "file ${_mirv_file}\n")
    endforeach()
    file(WRITE "${_mirv_record}.tmp" "${_mirv_text}")
    file(RENAME "${_mirv_record}.tmp" "${_mirv_record}")
    mirv_refresh_desktop_caches("${CMAKE_INSTALL_PREFIX}")
  endif()
endmacro()
