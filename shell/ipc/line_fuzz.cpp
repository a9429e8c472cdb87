// Fuzzes what the shell does with a child's output: the parent's framing and classification of each
// line (core/protocol), the routing of replies, and the answers built for the child's own requests.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "common/process/process.h"
#include "shell/ipc/line.h"

namespace {

using namespace quillon;

// Over-long lines under the connection's own limit of 1 MiB take inputs of a megabyte, and the
// fuzzer spent some 100 ms on each (copied, written, read and parsed). Under this limit a line is
// handled as under the real one, and a longer one is discarded the same way.
constexpr std::size_t kLineLimit = 1024;

class Quiet : public ipc::RpcHandler {
 public:
  void on_notification(const std::string&, const json::Value&) override {}
  ipc::RpcResult on_request(const std::string&, const json::Value&) override { return json::Value::Object(); }
  void on_line_discarded(std::uint64_t, std::uint32_t) override {}
  void on_closed(ipc::CloseReason) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("child-output", MFD_CLOEXEC);
  if (fd < 0 || !process::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data), size)) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  auto conn = std::make_shared<ipc::RpcConnection>(std::make_shared<Quiet>());
  // Replies to ids 1 to 3 find a waiting request.
  for (std::uint64_t id = 1; id <= 3; ++id) conn->pending.emplace(id, std::make_shared<ipc::ReplySlot>());
  // Every request of the child is answered at once, without a thread of its own.
  conn->requests_in_flight = ipc::kMaxChildRequests;
  ipc::line::read_loop(conn, fd, kLineLimit);  // closes fd
  return 0;
}
