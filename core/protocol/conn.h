#pragma once
// The child's end of a connection: one reading thread that classifies lines and dispatches
// requests to handler tasks, and one writer task that owns the output and merges queued job
// progress notifications.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "core/logx/logx.h"
#include "core/protocol/linereader.h"
#include "core/protocol/message.h"

namespace quillon::protocol {

// Given the connection's context and the request, a result (null: none) or an error. To choose the
// kind on the wire the error must be, or wrap, a protocol::Error.
using Handler = std::function<Result<json::Value>(const Context&, const Request&)>;

struct ConnConfig {
  // The child accepts integer request ids only; the parent accepts string ids only.
  protocol::Role Role = Role::kChild;
  std::shared_ptr<logx::Logger> Log;
  Handler Handle;
  std::function<std::optional<Error>(const Request&)> Gate;
  std::function<bool(std::string_view method)> Inline;
  int MaxConcurrent = 0;  // <= 0: 64
  std::function<void()> OnWriteError;
  std::function<void(const Request&)> AfterReply;
};

extern const quillon::Error ErrLineLimit;     // "protocol: message exceeds the line limit"
extern const quillon::Error ErrWriterClosed;  // "protocol: writer closed"

// The single writer: lines are written in queue order by one task, one write per line. The task
// keeps the writer alive until it ends, so a write blocked on a peer that stopped reading never
// holds up the owner.
class Writer : public std::enable_shared_from_this<Writer> {
 public:
  static std::shared_ptr<Writer> New(int fd, std::function<void()> on_error);
  ~Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  quillon::Status Enqueue(std::string line);
  // Replaces the group's line still waiting in the queue, in its place, or appends.
  quillon::Status EnqueueCoalescing(std::string line, const std::string& group);
  // Freezes the group's waiting line and appends this one behind it, not replaceable.
  quillon::Status EnqueueGrouped(std::string line, const std::string& group);
  void Close();
  // True when the task ended within the timeout and no write failed.
  bool Wait(std::chrono::milliseconds timeout);
  // From its return the error callback is never called again; a call under way is waited for.
  // The task may outlive its owner (a write blocked on a reader that never reads), and the
  // callback usually points into that owner.
  void Disarm();

 private:
  struct Item {
    std::string line;
    std::string group;
    bool replaceable = false;
    std::uint64_t seq = 0;
  };
  Writer(int fd, std::function<void()> on_error);
  quillon::Status Push(std::string line, const std::string* group, bool coalesce);
  void Run();

  int fd_;
  std::mutex cb_mu_;  // guards on_error_ and its calls
  std::function<void()> on_error_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::uint64_t next_seq_ = 0, popped_seq_ = 0;
  std::unordered_map<std::string, std::uint64_t> waiting_;  // group -> seq of its replaceable item
  bool closed_ = false;
  bool done_ = false;
  std::optional<quillon::Error> err_;
};

class Conn {
 public:
  Conn(ByteSource& in, int out_fd, ConnConfig cfg);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The reading loop; returns at the end of input or on a read error.
  void Run();
  quillon::Status Notify(std::string_view method, const std::optional<json::Value>& params);
  void BeginShutdown();
  bool Drain(std::chrono::milliseconds timeout);
  void Quiesce(std::chrono::milliseconds quiet, std::chrono::milliseconds maximum);
  bool Flush(std::chrono::milliseconds timeout);
  const Context& context() const;

 private:
  // What handler tasks share with the connection; they keep it alive, so a handler abandoned at
  // shutdown never touches freed memory.
  struct Shared;
  void HandleLine(LineReader::Line& line);
  void HandleRequest(Request req);

  std::shared_ptr<Shared> s_;
  LineReader reader_;
  int bad_run_ = 0;
};

}  // namespace quillon::protocol
