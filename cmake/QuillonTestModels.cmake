# Tiny random-weight ONNX models for the tests of the speech code, generated at build time by
# tests/models/make_onnx_models.py under Debian's Python (python3-onnx, python3-numpy); never
# committed.
#
# Offers:
#   QUILLON_ONNX_TEST_MODELS     folder holding segmentation.onnx, embedding.onnx and the Parakeet
#                                folder (encoder, decoder, joiner, tokens.txt)
#   quillon_onnx_test_models     target that generates them; depend on it
set(QUILLON_SYSTEM_PYTHON /usr/bin/python3 CACHE FILEPATH "Debian's Python, which has python3-onnx")
# Set in every folder that includes this; the generation itself is defined once.
set(QUILLON_ONNX_TEST_MODELS "${PROJECT_BINARY_DIR}/test-models")
if(TARGET quillon_onnx_test_models)
  return()
endif()
set(_script "${PROJECT_SOURCE_DIR}/tests/models/make_onnx_models.py")
set(_parakeet "${QUILLON_ONNX_TEST_MODELS}/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8")
set(_outputs
    "${QUILLON_ONNX_TEST_MODELS}/segmentation.onnx"
    "${QUILLON_ONNX_TEST_MODELS}/embedding.onnx"
    "${_parakeet}/encoder.int8.onnx"
    "${_parakeet}/decoder.int8.onnx"
    "${_parakeet}/joiner.int8.onnx"
    "${_parakeet}/tokens.txt")
add_custom_command(
  OUTPUT ${_outputs}
  COMMAND "${QUILLON_SYSTEM_PYTHON}" "${_script}" "${QUILLON_ONNX_TEST_MODELS}"
  DEPENDS "${_script}"
  COMMENT "Generating the ONNX test models"
  VERBATIM)
add_custom_target(quillon_onnx_test_models DEPENDS ${_outputs})
