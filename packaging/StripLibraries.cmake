# Run when installing with stripping (`cmake --install --strip`, and the package): the libraries that
# the build copies into lib/quillon rather than links are not targets, so install(TARGETS) does not
# strip them. --strip-unneeded keeps the build-id note, by which the engine knows the pinned
# sherpa-onnx release.
if(NOT CMAKE_INSTALL_DO_STRIP)
  return()
endif()
file(GLOB _libs "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/quillon/*.so*")
foreach(lib IN LISTS _libs)
  if(IS_SYMLINK "${lib}")
    continue()
  endif()
  execute_process(COMMAND "${QUILLON_STRIP}" --strip-unneeded "${lib}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${QUILLON_STRIP} --strip-unneeded ${lib} failed: ${_rc}")
  endif()
endforeach()
