# Run when installing (install(CODE) in this folder's CMakeLists.txt), with QUILLON_IDENTIFIER set:
# writes share/applications/<identifier>.desktop with the installed shell's path on its Exec line.
set(_exec "${CMAKE_INSTALL_PREFIX}/bin/quillon-shell")
if(_exec MATCHES "[\n\r\t]")
  message(FATAL_ERROR "The install prefix \"${CMAKE_INSTALL_PREFIX}\" holds a control character, which a "
                      "desktop entry's Exec line cannot carry")
endif()
# A path with characters the Exec line reserves is quoted, with \ " ` $ escaped inside the quotes;
# then the value as a whole escapes its backslashes, and % is doubled (a field code otherwise).
if(NOT _exec MATCHES "^[A-Za-z0-9/._+,:@=-]+$")
  string(REGEX REPLACE "([\\\\\"`$])" "\\\\\\1" _exec "${_exec}")
  set(_exec "\"${_exec}\"")
endif()
string(REPLACE "\\" "\\\\" _exec "${_exec}")
string(REPLACE "%" "%%" _exec "${_exec}")

set(QUILLON_EXEC "${_exec}")
set(_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications")
set(_file "${_dir}/${QUILLON_IDENTIFIER}.desktop")
message(STATUS "Installing: ${_file}")
if(NOT IS_DIRECTORY "${_dir}")
  file(MAKE_DIRECTORY "${_dir}")
  file(CHMOD "${_dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
       WORLD_EXECUTE)
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/quillon.desktop.in" "${_file}" @ONLY)
file(CHMOD "${_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_file}")
