# Builds whisper.cpp and ggml once into a cache folder shared by every build tree of the checkout,
# then places the libraries in one build tree's lib/quillon. Run by the build (QuillonWhisperCpp,
# which chooses the options and keys the cache folder by them):
#   cmake -DSOURCE=<whisper.cpp folder> -DCACHE=<keyed cache folder> -DOPTIONS_FILE=<one per line>
#         -DJOBS=<n> -DDEST=<lib/quillon> -DSTAMP=<file> -P BuildWhisperCpp.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE CACHE OPTIONS_FILE JOBS DEST STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "BuildWhisperCpp: ${var} is not set")
  endif()
endforeach()
file(STRINGS "${OPTIONS_FILE}" options)
list(APPEND options -DCMAKE_INSTALL_PREFIX=${CACHE}/install -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_INSTALL_BINDIR=bin)

set(install "${CACHE}/install")
file(MAKE_DIRECTORY "${CACHE}")
# Two build trees building at once wait for each other instead of sharing a half-built folder.
file(LOCK "${CACHE}/.lock" GUARD PROCESS TIMEOUT 7200)
if(NOT EXISTS "${install}/.complete")
  # Its compiler output (thousands of the library's own warnings) goes to a log, shown only when
  # the build fails.
  set(log "${CACHE}/build.log")
  message(STATUS "Building whisper.cpp once for this checkout, ${JOBS} jobs (log: ${log})")
  string(TIMESTAMP started "%s")
  file(REMOVE_RECURSE "${install}")
  file(WRITE "${log}" "")
  foreach(step configure build install)
    if(step STREQUAL "configure")
      set(command ${CMAKE_COMMAND} -S "${SOURCE}" -B "${CACHE}/build" -G Ninja ${options})
    elseif(step STREQUAL "build")
      set(command ${CMAKE_COMMAND} --build "${CACHE}/build" -j ${JOBS})
    else()
      set(command ${CMAKE_COMMAND} --install "${CACHE}/build")
    endif()
    execute_process(COMMAND ${command} OUTPUT_FILE "${log}.${step}" ERROR_FILE "${log}.${step}" RESULT_VARIABLE rc)
    file(READ "${log}.${step}" output)
    file(APPEND "${log}" "${output}")
    file(REMOVE "${log}.${step}")
    if(NOT rc EQUAL 0)
      string(LENGTH "${output}" length)
      if(length GREATER 6000)
        math(EXPR from "${length} - 6000")
        string(SUBSTRING "${output}" ${from} -1 output)
      endif()
      message(FATAL_ERROR "whisper.cpp ${step} failed (${rc}); the end of ${log}:\n${output}")
    endif()
  endforeach()
  string(TIMESTAMP finished "%s")
  math(EXPR seconds "${finished} - ${started}")
  file(WRITE "${install}/.complete" "built in ${seconds} s with ${JOBS} jobs\n")
  message(STATUS "whisper.cpp built in ${seconds} s with ${JOBS} jobs")
endif()
file(LOCK "${CACHE}/.lock" RELEASE)

# libwhisper and libggml under their sonames (and the files those link to); ggml installs its
# loadable CPU back-ends with the programs.
file(GLOB libs "${install}/lib/libwhisper.so.*" "${install}/lib/libggml.so.*" "${install}/lib/libggml-base.so.*"
     "${install}/bin/libggml-cpu-*.so")
if(NOT libs)
  message(FATAL_ERROR "BuildWhisperCpp: no libraries under ${install}")
endif()
file(MAKE_DIRECTORY "${DEST}")
file(COPY ${libs} DESTINATION "${DEST}")
file(COPY_FILE "${SOURCE}/LICENSE" "${DEST}/whisper.cpp-LICENSE" ONLY_IF_DIFFERENT)
file(TOUCH "${STAMP}")
