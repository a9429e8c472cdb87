// What a desktop test lays out before it starts the real shell: a sound server that plays a
// meeting, the shell's programs beside each other, and the speech models and settings of a user
// who can record at once.
#pragma once

#include <memory>
#include <string>

#include "common/error/error.h"
#include "tests/fixtures/minisign.h"
#include "tests/fixtures/sound_server.h"

namespace quillon::testing {

// A private sound server in `dir`/sound playing the two sides of a meeting: a tone on the default
// sink (what the computer plays) and another into "voice", which the microphone hears.
Result<std::unique_ptr<fixtures::SoundServer>> StartMeetingSound(const std::string& dir);

// `root`/bin with the GTK test program as quillon-shell and the engine; the capture program and its
// library in `root`/capture, started through a script in bin that points it at `sound`'s server
// and at no system bus. With `keep_home` the capture program keeps the caller's HOME rather than
// the sound server's.
Status PlaceShellPrograms(const std::string& root, const std::string& capture_exe,
                          const std::string& brindle_lib, const fixtures::SoundServer& sound, bool keep_home);

// In the shell's data folder: generated speech models, a catalog of them signed with `key`, and
// settings that record in English with no question first.
Status PlaceShellData(const std::string& data, const fixtures::minisign::KeyPair& key);

}  // namespace quillon::testing
