// The speech models of the tests that run the real engine: generated models where the engine opens
// a file, small stand-ins where it never does, and the catalog that pins exactly these files (for
// the test to sign with its own key).
#pragma once

#include <string>

namespace quillon::testing {

// Fills the models folder; the catalog's text.
std::string install_models(const std::string& models);

}  // namespace quillon::testing
