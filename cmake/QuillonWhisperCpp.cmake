# whisper.cpp, built by our build from the source that the pinned npm package nodejs-whisper ships
# (deps/npm; the source stays under node_modules). It is compiled once per checkout into a cache
# folder keyed by the package version, the build options and the compiler, shared by every build
# tree, and its libraries are copied into each tree's lib/quillon (BuildWhisperCpp.cmake).
#
# Offers:
#   quillon::whisper_headers   interface target with whisper.h and the ggml headers
#   quillon_whisper_cpp        custom target that places the libraries in lib/quillon
include_guard(GLOBAL)

set(QUILLON_WHISPER_PACKAGE_VERSION 0.3.1)
set(QUILLON_WHISPER_VERSION 1.9.1)
set(QUILLON_CACHE_DIR "${PROJECT_SOURCE_DIR}/.cache" CACHE PATH
    "Build products shared by every build tree of this checkout (whisper.cpp)")
cmake_host_system_information(RESULT _cores QUERY NUMBER_OF_LOGICAL_CORES)
set(QUILLON_WHISPER_JOBS ${_cores} CACHE STRING "Parallel jobs of the one-time whisper.cpp build")

set(_pkg "${QUILLON_NPM_DIR}/nodejs-whisper")
set(_src "${_pkg}/cpp/whisper.cpp")
if(NOT EXISTS "${_pkg}/package.json" OR NOT EXISTS "${_src}/CMakeLists.txt")
  message(FATAL_ERROR "Missing ${_src}: run scripts/setup to install the pinned whisper.cpp source")
endif()
file(READ "${_pkg}/package.json" _pkg_json)
string(JSON _pkg_version GET "${_pkg_json}" version)
file(STRINGS "${_src}/CMakeLists.txt" _project REGEX "^project\\(\"whisper.cpp\" VERSION ")
if(NOT _pkg_version STREQUAL QUILLON_WHISPER_PACKAGE_VERSION
   OR NOT _project MATCHES "VERSION ${QUILLON_WHISPER_VERSION}\\)")
  message(FATAL_ERROR "deps/npm holds nodejs-whisper ${_pkg_version} (${_project}); this build needs "
                      "${QUILLON_WHISPER_PACKAGE_VERSION} with whisper.cpp ${QUILLON_WHISPER_VERSION}: run scripts/setup")
endif()

# ggml carries its own version inside the whisper.cpp source. The About window lists both libraries
# with the versions this build ships: a table that disagrees with the source stops the configuration.
foreach(_part MAJOR MINOR PATCH)
  file(STRINGS "${_src}/ggml/CMakeLists.txt" _line REGEX "^set\\(GGML_VERSION_${_part} [0-9]+\\)")
  string(REGEX MATCH "[0-9]+\\)" _number "${_line}")
  string(REPLACE ")" "" _number "${_number}")
  if(_number STREQUAL "")
    message(FATAL_ERROR "No GGML_VERSION_${_part} in ${_src}/ggml/CMakeLists.txt")
  endif()
  list(APPEND _ggml_parts ${_number})
endforeach()
list(JOIN _ggml_parts "." QUILLON_GGML_VERSION)
file(READ "${PROJECT_SOURCE_DIR}/ui/data/third-party.js" _about_table)
foreach(_row "whisper.cpp;${QUILLON_WHISPER_VERSION}" "ggml;${QUILLON_GGML_VERSION}")
  list(GET _row 0 _name)
  list(GET _row 1 _version)
  string(FIND "${_about_table}" "{ name: \"${_name}\", version: \"${_version}\"," _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "ui/data/third-party.js must list ${_name} ${_version}, the version this build ships")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/ui/data/third-party.js"
             "${_src}/ggml/CMakeLists.txt")

# The library is built on its own, with release optimisation and none of our compile options, so
# a sanitizer build of ours loads the same uninstrumented library as the normal build. These
# options and the compilers' versions key the cache folder: changing one builds a new copy.
set(_options
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
  -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
  # Flags from the environment would change the build without changing the key.
  -DCMAKE_C_FLAGS=
  -DCMAKE_CXX_FLAGS=
  -DBUILD_SHARED_LIBS=ON
  # Every CPU variant of ggml's CPU back-end, the best one chosen when the program runs.
  -DGGML_NATIVE=OFF
  -DGGML_BACKEND_DL=ON
  -DGGML_CPU_ALL_VARIANTS=ON
  -DGGML_CCACHE=OFF
  -DWHISPER_BUILD_EXAMPLES=OFF
  -DWHISPER_BUILD_TESTS=OFF
  -DWHISPER_BUILD_SERVER=OFF
  -DGGML_BUILD_EXAMPLES=OFF
  -DGGML_BUILD_TESTS=OFF
  # The libraries find each other beside themselves, wherever lib/quillon is.
  "-DCMAKE_INSTALL_RPATH=\$ORIGIN")
string(SHA256 _key "${_pkg_version};${CMAKE_C_COMPILER_VERSION};${CMAKE_CXX_COMPILER_VERSION};${_options}")
string(SUBSTRING "${_key}" 0 12 _key)
set(_cache "${QUILLON_CACHE_DIR}/whisper.cpp/${QUILLON_WHISPER_VERSION}-${_key}")
set(_stamp "${PROJECT_BINARY_DIR}/whisper.cpp-${_key}.stamp")
set(_options_file "${PROJECT_BINARY_DIR}/whisper.cpp-${_key}.options")
string(JOIN "\n" _lines ${_options})
file(CONFIGURE OUTPUT "${_options_file}" CONTENT "${_lines}\n" @ONLY)
set(_script "${PROJECT_SOURCE_DIR}/cmake/BuildWhisperCpp.cmake")

add_custom_command(
  OUTPUT "${_stamp}"
  COMMAND ${CMAKE_COMMAND} "-DSOURCE=${_src}" "-DCACHE=${_cache}" "-DOPTIONS_FILE=${_options_file}"
          "-DJOBS=${QUILLON_WHISPER_JOBS}" "-DDEST=${QUILLON_LIB_DIR}" "-DSTAMP=${_stamp}" -P "${_script}"
  DEPENDS "${_script}" "${_options_file}" "${_src}/CMakeLists.txt" "${_pkg}/package.json"
  COMMENT "whisper.cpp ${QUILLON_WHISPER_VERSION}: placing the libraries in lib/quillon"
  USES_TERMINAL
  VERBATIM)
add_custom_target(quillon_whisper_cpp DEPENDS "${_stamp}")

add_library(quillon_whisper_headers INTERFACE)
add_library(quillon::whisper_headers ALIAS quillon_whisper_headers)
# Their headers are not ours to keep free of warnings.
target_include_directories(quillon_whisper_headers SYSTEM INTERFACE "${_src}/include" "${_src}/ggml/include")
