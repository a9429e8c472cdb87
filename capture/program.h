#pragma once
// The capture program as a whole: its command line, the recorder mode's protocol server and the
// permission probes. The entry point only chooses the platform.
#include <string>
#include <string_view>
#include <vector>

#include "common/version/version.h"
#include "capture/platform/platform.h"

namespace quillon::capture {

inline constexpr std::string_view kProc = "capture";

// Runs the program with the arguments after its name on the process's first thread; returns the
// exit code.
int Main(const std::vector<std::string>& args, const platform::Factory& make_platform);
// The whole process around Main: SIGPIPE ignored, the arguments, the exit.
[[noreturn]] void RunProcess(int argc, char** argv, const platform::Factory& make_platform);

}  // namespace quillon::capture
