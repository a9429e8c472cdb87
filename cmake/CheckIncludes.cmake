# Checks who may include whom among the top-level folders:
#   common/                          nothing above it
#   core/                            common/
#   engine/, capture/                common/, core/ (capture/ also capturelib's C header)
#   capturelib/, shell/, speechlib/  common/, core/
# A folder always includes its own files. Test sources (*_test.cpp, *_test.h, *test_util*.h,
# *_testutil.h, *_fuzz.cpp, *_fuzz_seeds.cpp) may also include tests/ (fixtures, models, child
# stand-ins). An include names its file from the top of the tree, never through "..". Prints
# file:line and the rule for every violation and fails; the rules are README.md's "Layout".
#
# Inside shell/ the folders stand in levels, bottom to top (_shell_levels below); a file may include
# its own folder and the folders of lower levels, never one of its own level or above, so no two
# folders can include each other. A file belongs to the longest listed folder that holds it
# (shell/host/pulse/pulse_devices.cpp to host/pulse); an include inside shell/ from or to a file in
# no listed folder is refused. With -DGRAPH=ON the folder to folder edges inside shell/ are printed
# as well ("from -> to (includes)").
#
#   cmake -DROOT=<source dir> [-DSTAMP=<file touched on success>] [-DGRAPH=ON] -P CheckIncludes.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "CheckIncludes.cmake needs -DROOT=<source dir>")
endif()

set(_top common core engine capture capturelib shell speechlib tests bench)
set(_allowed_common common)
set(_allowed_core common core)
set(_allowed_engine common core engine)
set(_allowed_capture common core capture)
set(_allowed_capturelib common core capturelib)
set(_allowed_shell common core shell)
set(_allowed_speechlib common core speechlib)
set(_rule_common "common/ includes nothing above it")
set(_rule_core "core/ may include only common/ and core/")
set(_rule_engine "engine/ may include only common/, core/ and engine/")
set(_rule_capture "capture/ may include only common/, core/, capture/ and capturelib/brindle_capture.h")
set(_rule_capturelib "capturelib/ may include only common/, core/ and capturelib/")
set(_rule_shell "shell/ may include only common/, core/ and shell/")
set(_rule_speechlib "speechlib/ may include only common/, core/ and speechlib/")

# shell/, bottom to top: the desktop interface with config and the event log; the desktop's
# implementations (the GTK one uses the sound devices' watcher); the protocol line; the children's supervisor; the permission probes; the updater;
# the pure orchestrator (state, transitions, menu, timers, channel, services); the status item,
# notifications and page commands; the provider keys and the login item that page commands serve;
# the orchestrator's runtime (loop, workers); the application frame; the entry point.
set(_shell_levels
  "host config eventlog"
  "host/pulse host/headless"
  "host/gtk"
  "ipc"
  "supervisor"
  "permissions"
  "update"
  "orchestrator"
  "tray notify pages"
  "keys autostart"
  "runtime"
  "app"
  "cmd")
set(_shell_folders "")
set(_level 0)
foreach(_names IN LISTS _shell_levels)
  separate_arguments(_names)
  foreach(_name IN LISTS _names)
    set(_shell_level_${_name} ${_level})
    list(APPEND _shell_folders ${_name})
  endforeach()
  math(EXPR _level "${_level} + 1")
endforeach()
# Longest listed folder holding <path> (relative to shell/) into <out>; empty when none does.
function(_shell_folder_of path out)
  set(_best "")
  foreach(_name IN LISTS _shell_folders)
    string(LENGTH "${_name}" _len)
    string(LENGTH "${_best}" _best_len)
    if(path MATCHES "^${_name}/" AND _len GREATER _best_len)
      set(_best "${_name}")
    endif()
  endforeach()
  set(${out} "${_best}" PARENT_SCOPE)
endfunction()
set(_shell_edges "")

set(_violations 0)
foreach(folder common core engine capture capturelib shell speechlib)
  file(GLOB_RECURSE _files RELATIVE "${ROOT}" "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.hpp"
       "${ROOT}/${folder}/*.c" "${ROOT}/${folder}/*.cc" "${ROOT}/${folder}/*.cpp" "${ROOT}/${folder}/*.in")
  list(SORT _files)
  foreach(file IN LISTS _files)
    get_filename_component(_name "${file}" NAME)
    set(_test_source FALSE)
    if(_name MATCHES "(_test\\.(cpp|h)|test_util[^/]*\\.h|_testutil\\.h|_fuzz\\.cpp|_fuzz_seeds\\.cpp)$")
      set(_test_source TRUE)
    endif()
    file(STRINGS "${ROOT}/${file}" _lines)
    set(_n 0)
    foreach(line IN LISTS _lines)
      math(EXPR _n "${_n} + 1")
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">]")
        continue()
      endif()
      # A ".." step reaches a folder the path does not start with, past every rule below.
      set(_path "${CMAKE_MATCH_1}")
      if(_path MATCHES "(^|/)\\.\\.(/|$)")
        message("${file}:${_n}: includes \"${_path}\": an include names its file from the top of the "
                "tree, never through \"..\"")
        math(EXPR _violations "${_violations} + 1")
        continue()
      endif()
      if(NOT _path MATCHES "^([A-Za-z0-9_.-]+)/(.*)$")
        continue()
      endif()
      set(_dir "${CMAKE_MATCH_1}")
      if(folder STREQUAL "shell" AND _dir STREQUAL "shell")
        string(REGEX REPLACE "^shell/" "" _from_path "${file}")
        string(REGEX REPLACE "^shell/" "" _to_path "${_path}")
        _shell_folder_of("${_from_path}" _from)
        _shell_folder_of("${_to_path}" _to)
        if(NOT _from OR NOT _to)
          message("${file}:${_n}: includes \"${_path}\": every file of shell/ is in a folder listed in "
                  "CheckIncludes.cmake")
          math(EXPR _violations "${_violations} + 1")
        elseif(NOT _from STREQUAL _to)
          list(APPEND _shell_edges "${_from} -> ${_to}")
          if(NOT _shell_level_${_to} LESS _shell_level_${_from})
            message("${file}:${_n}: includes \"${_path}\": shell/${_from} may include only folders below it "
                    "(shell/${_to} is not)")
            math(EXPR _violations "${_violations} + 1")
          endif()
        endif()
      endif()
      if(NOT _dir IN_LIST _top OR _dir IN_LIST _allowed_${folder})
        continue()
      endif()
      if(_test_source AND _dir STREQUAL "tests")
        continue()
      endif()
      if(folder STREQUAL "capture" AND _path STREQUAL "capturelib/brindle_capture.h")
        continue()
      endif()
      message("${file}:${_n}: includes \"${_path}\": ${_rule_${folder}}")
      math(EXPR _violations "${_violations} + 1")
    endforeach()
  endforeach()
endforeach()

if(GRAPH)
  # Edges with their include counts, by level of the including folder, top first.
  list(SORT _shell_edges)
  set(_printed "")
  list(LENGTH _shell_levels _levels)
  math(EXPR _top "${_levels} - 1")
  foreach(_level RANGE ${_top} 0 -1)
    foreach(_edge IN LISTS _shell_edges)
      if(_edge IN_LIST _printed)
        continue()
      endif()
      string(REGEX MATCH "^[^ ]+" _from "${_edge}")
      if(NOT _shell_level_${_from} EQUAL _level)
        continue()
      endif()
      list(APPEND _printed "${_edge}")
      set(_count 0)
      foreach(_other IN LISTS _shell_edges)
        if(_other STREQUAL _edge)
          math(EXPR _count "${_count} + 1")
        endif()
      endforeach()
      message("${_edge} (${_count})")
    endforeach()
  endforeach()
  list(LENGTH _printed _count)
  message("${_count} folder edges inside shell/; levels bottom to top:")
  foreach(_names IN LISTS _shell_levels)
    message("  ${_names}")
  endforeach()
endif()

if(_violations GREATER 0)
  message(FATAL_ERROR "${_violations} include(s) break the layout rules (README.md, section \"Layout\")")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
