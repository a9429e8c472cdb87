#pragma once
// What the asr tests read from an error: the kind and message of its asr::Error, or "" for none.
#include <string>

#include "engine/asr/asr.h"

namespace quillon::asr::testing {

inline std::string kindOf(const quillon::Error& e) {
  const auto* d = As<asr::Error>(e);
  return d ? d->Kind : "";
}
inline std::string msgOf(const quillon::Error& e) {
  const auto* d = As<asr::Error>(e);
  return d ? d->Message : "";
}

}  // namespace quillon::asr::testing
