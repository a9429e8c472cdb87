// Feeds arbitrary bytes to the ONNX model walk as a file. Whatever the bytes, the walk must end
// with success or an error, reading nothing past the file's end.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "engine/diarize/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("onnx-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) == 0) (void)quillon::diarize::walkONNX(fd, static_cast<int64_t>(off));
  ::close(fd);
  return 0;
}
