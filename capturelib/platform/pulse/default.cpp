// The default platform of the library users install: the sound server.
#include "capturelib/platform/pulse/pulse.h"

namespace quillon::capturelib::platform {

std::shared_ptr<Platform> MakeDefault() { return pulse::New(); }

}  // namespace quillon::capturelib::platform
