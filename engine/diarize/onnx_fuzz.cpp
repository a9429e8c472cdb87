// Feeds arbitrary bytes to the ONNX model walk as a file. Whatever the bytes, the walk must end
// with success or an error, reading nothing past the file's end.
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "engine/diarize/internal.h"
#include "tests/fixtures/memfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = quillon::fixtures::MemFile(data, size);
  if (fd < 0) return 0;
  (void)quillon::diarize::walkONNX(fd, static_cast<int64_t>(size));
  ::close(fd);
  return 0;
}
