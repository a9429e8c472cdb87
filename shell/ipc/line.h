#pragma once
// The shell's end of the line protocol over one child program's standard input and output.
//
// Framing, classification and encoding are core/protocol's (the parent's side of them); this end
// adds what only the parent has. One "ipc-writer" thread writes queued lines to the child's stdin,
// one "ipc-reader" thread dispatches what the child writes to its stdout (replies to waiting
// requests, notifications, and the child's own requests, each answered on an "ipc-request" thread
// of its own). Lines that leave the shell may carry provider keys: every buffer that held one is
// overwritten with zeros before it is given back, whichever way it goes (written, refused, or
// dropped from the queue).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error/error.h"
#include "common/json/json.h"
#include "common/thread/channel.h"
#include "core/protocol/message.h"
#include "shell/eventlog/eventlog.h"

namespace quillon::ipc {

inline constexpr std::size_t kMaxLineIn = protocol::kMaxLine;       // without its newline
inline constexpr std::size_t kMaxLineOut = protocol::kMaxLine + 1;  // newline included
inline constexpr std::uint32_t kMaxChildRequests = 16;
inline constexpr std::uint32_t kMaxUnusable = 20;
inline constexpr std::size_t kLineCapacity = 256;

// Why a connection closed; the names are what the supervisor logs.
enum class CloseReason : std::uint8_t { Eof, ReadError, TooManyUnusable, WriteError, Local };
std::string_view close_reason_name(CloseReason r);

// A request's failure, carried as the typed detail of the Error of an RpcResult (rpc_error_of).
struct RpcError {
  enum class Variant : std::uint8_t { Remote, Timeout, Closed, TooLarge };
  Variant variant = Variant::Closed;
  // Remote only: the child's error object (or a local error that is to be sent as one).
  protocol::Error error;

  static constexpr std::string_view kTypeName = "ipc.RpcError";

  // rpc_error, timeout, closed or too_large.
  std::string_view name() const;
  static RpcError remote(protocol::Error error);
  static RpcError timeout() { return of(Variant::Timeout); }
  static RpcError closed() { return of(Variant::Closed); }
  static RpcError too_large() { return of(Variant::TooLarge); }

  // As an error value ("rpc: <name>", a Remote one followed by the child's kind and message), found
  // again with rpc_error_of.
  quillon::Error AsError() const;
  operator quillon::Error() const { return AsError(); }  // NOLINT: a request's failure is an error

 private:
  static RpcError of(Variant v) {
    RpcError e;
    e.variant = v;
    return e;
  }
};

// The request's failure along the error's chain. An error that is not one (a handler's own) reads as
// Remote: its protocol error when it carries one, else the internal error with its fixed sentence.
RpcError rpc_error_of(const quillon::Error& error);

using RpcResult = Result<json::Value>;

// The owner's side of a connection.
class RpcHandler {
 public:
  virtual ~RpcHandler() = default;
  // On the reader thread, in arrival order.
  virtual void on_notification(const std::string& method, const json::Value& params) = 0;
  // On an "ipc-request" thread of its own; up to 16 run at once. A result, or a Remote error.
  virtual RpcResult on_request(const std::string& method, const json::Value& params) = 0;
  // On the reader thread: `len` bytes (without the newline) were unusable, the `consecutive`th in a row.
  virtual void on_line_discarded(std::uint64_t len, std::uint32_t consecutive) = 0;
  // Once per connection, on the thread that closed it, holding no lock of the connection.
  virtual void on_closed(CloseReason reason) = 0;
};

// An outgoing line; its bytes are wiped when it is given up, whatever happens to it.
class WipedLine {
 public:
  WipedLine() = default;
  explicit WipedLine(std::string bytes) : bytes_(std::move(bytes)) {}
  WipedLine(WipedLine&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  WipedLine& operator=(WipedLine&& o) noexcept;
  WipedLine(const WipedLine&) = delete;
  WipedLine& operator=(const WipedLine&) = delete;
  ~WipedLine();
  std::string_view bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The unbounded queue between senders and the writer thread.
using LineQueue = Channel<WipedLine>;

// A one-shot slot for a request's outcome.
class ReplySlot {
 public:
  void deliver(RpcResult outcome);
  // The sending end is gone without an outcome (the connection closed).
  void drop();
  // The outcome, or nothing once the slot was dropped or the deadline passed (nullopt deadline:
  // wait for ever). `dropped` tells the two apart.
  std::optional<RpcResult> wait(std::optional<std::chrono::steady_clock::time_point> deadline, bool& dropped);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<RpcResult> outcome_;
  bool dropped_ = false;
};

// Shared by the owner, both threads and every running request thread.
struct RpcConnection {
  explicit RpcConnection(std::shared_ptr<RpcHandler> h) : handler(std::move(h)) {}

  std::shared_ptr<RpcHandler> handler;
  std::mutex queue_mu;
  std::shared_ptr<LineQueue> queue;  // the sending end; none once closed
  std::mutex pending_mu;
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> pending;
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::uint32_t> requests_in_flight{0};
  std::atomic<bool> closed{false};
};

namespace line {

// Starts the connection's writer (owning `child_stdin`) and reader (owning `child_stdout`). A
// thread that cannot be started is not reported: without a writer every request fails Closed,
// without a reader every request times out.
std::shared_ptr<RpcConnection> connect(int child_stdin, int child_stdout,
                                       std::shared_ptr<RpcHandler> handler);
// Only the first close counts: the queue stops taking lines (what is queued is still written,
// then the child's stdin is closed), every waiting request returns Closed, then on_closed runs.
// The reader keeps delivering until the child's stdout ends.
void close(RpcConnection& conn, CloseReason reason);
// Queues one line (newline included). Never waits for the pipe.
Status send_line(RpcConnection& conn, WipedLine line);

void write_loop(std::shared_ptr<RpcConnection> conn, std::shared_ptr<LineQueue> queue, int fd);
// A smaller `max_line` lets a fuzz target reach over-long lines with inputs of a few kilobytes
// instead of a megabyte each.
void read_loop(std::shared_ptr<RpcConnection> conn, int fd, std::size_t max_line = kMaxLineIn);

// The "child-stderr" copy: lines of `fd` into `log` until the end of the output; then closes `fd`.
void read_stderr_lines(int fd, std::shared_ptr<eventlog::HelperLog> log);
// Appends one line: its first 2,048 bytes without trailing CR and LF, unless the cap is reached.
void write_stderr_line(eventlog::HelperLog& log, std::string_view bytes);
// The warning "<prefix>.line_discarded" {len, consecutive} of a connection's handler.
void log_discarded(eventlog::EventLog& log, std::string_view prefix, std::uint64_t len,
                   std::uint32_t consecutive);

}  // namespace line
// What the user is told when a request to the engine or the recorder failed; the orchestrator's
// workers and the page commands alike.
std::string engine_error_text(const RpcError& error);
std::string engine_error_text(const quillon::Error& error);

}  // namespace quillon::ipc
