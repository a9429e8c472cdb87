// Feeds arbitrary bytes to the track reader, and to the CAF module's read-back, as a file. Whatever
// the bytes, loading must end with a track or an audio error, and a track's samples must agree with
// its status.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/audio/caf.h"
#include "engine/audio/audio.h"
#include "tests/fixtures/memfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = quillon::fixtures::MemFile(data, size);
  if (fd < 0) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto t = quillon::audio::Load(path);
  // The CAF module's read-back of a track file: where both read the file, the same samples.
  auto back = quillon::audio::caf::ReadTrackFile(path);
  ::close(fd);
  if (t && back && back->samples != t->Samples) std::abort();
  if (!t) {
    if (quillon::As<quillon::audio::Error>(t.error()) == nullptr) std::abort();
    return 0;
  }
  // Only a silent or valid track holds samples; a valid one always does (a silent one may have
  // none, when its few frames made no sample at 16 kHz).
  const bool heard = t->Status == quillon::audio::Status::Silent || t->Status == quillon::audio::Status::Valid;
  if (!heard && !t->Samples.empty()) std::abort();
  if (t->Status == quillon::audio::Status::Valid && t->Samples.empty()) std::abort();
  quillon::audio::Level(*t, true, -23);
  for (float s : t->Samples) {
    if (!(s >= -1.0f && s <= 1.0f) && t->Leveled) std::abort();
  }
  return 0;
}
