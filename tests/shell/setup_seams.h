// The setup of the shell's test programs: the installed program's, with the test build's seams
// taken from the environment (never in the installed program):
//   QUILLON_TEST_IDENTIFIER        the application identifier (default: the build's)
//   QUILLON_TEST_UPDATE_PUBKEY     the updater key text
//   QUILLON_TEST_UPDATE_ENDPOINT   the update endpoint template (none: no endpoint)
//   QUILLON_TEST_UPDATE_HOST       the one host the updater may reach
//   QUILLON_TEST_UPDATE_CA         a PEM file of trust anchors
//   QUILLON_TEST_UPDATE_DIAL       "ip:port" every update connection goes to
//   QUILLON_TEST_PACKAGE_DB        the dpkg database that may list the install tree as the package's
#pragma once

#include <optional>
#include <string>

#include "shell/app/setup.h"

namespace quillon::testing {

std::optional<std::string> test_env(const char* name);
app::SetupOptions test_setup_options();

}  // namespace quillon::testing
