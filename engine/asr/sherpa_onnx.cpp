#include <cstring>
#include <string>

#include "engine/asr/sherpa_onnx_c.h"

namespace quillon::asr {

Status CheckSherpaOnnx() {
  const char* version = SherpaOnnxGetVersionStr();
  if (version == nullptr || std::strcmp(version, kSherpaOnnxVersion) != 0) {
    return Fail(std::string("sherpa-onnx ") + (version ? version : "(unknown)") + " is not the expected " +
                kSherpaOnnxVersion);
  }
  return {};
}

}  // namespace quillon::asr
