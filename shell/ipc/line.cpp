/*
 * Runs one RPC connection to a child over its stdin and stdout. connect starts a writer thread
 * that drains a LineQueue into stdin and a reader thread that splits stdout into lines and passes
 * each one to a Dispatcher. The Dispatcher hands replies to the ReplySlot waiting under their id,
 * starts a thread for each child request, passes notifications to the handler, and closes the
 * connection after too many unusable lines in a row. close does its work only once: it shuts the
 * queue, drops every waiting slot and tells the handler. The file also wipes line buffers, names
 * errors and copies a child's stderr into a capped log.
 */
#include "shell/ipc/line.h"

#include <unistd.h>

#include <system_error>
#include <thread>

#include "common/process/process.h"
#include "common/thread/thread.h"
#include "common/zeroize/zeroize.h"
#include "core/protocol/linereader.h"
#include "shell/ipc/envelope.h"

namespace quillon::ipc {

std::string_view close_reason_name(CloseReason r) {
  switch (r) {
    case CloseReason::Eof:
      return "eof";
    case CloseReason::ReadError:
      return "read_error";
    case CloseReason::TooManyUnusable:
      return "too_many_unusable";
    case CloseReason::WriteError:
      return "write_error";
    case CloseReason::Local:
      return "local";
  }
  // Reached only by a value outside the enum, which still gets a name.
  return "local";
}

std::string_view RpcError::name() const {
  switch (variant) {
    case Variant::Remote:
      return "rpc_error";
    case Variant::Timeout:
      return "timeout";
    case Variant::Closed:
      return "closed";
    case Variant::TooLarge:
      return "too_large";
  }
  return "closed";
}

RpcError RpcError::remote(protocol::Error error) {
  RpcError e = of(Variant::Remote);
  e.error = std::move(error);
  return e;
}

quillon::Error RpcError::AsError() const {
  std::string text = "rpc: " + std::string(name());
  if (variant == Variant::Remote) text += ": " + error.Text();
  // The error carries the RpcError itself, so rpc_error_of can recover it unchanged.
  return quillon::Error::With(*this, std::move(text));
}

RpcError rpc_error_of(const quillon::Error& error) {
  // An RpcError comes back as it was, a bare protocol error becomes a remote one, and anything
  // else becomes a remote internal error.
  if (const RpcError* e = As<RpcError>(error)) return *e;
  if (const protocol::Error* e = As<protocol::Error>(error)) return RpcError::remote(*e);
  return RpcError::remote(protocol::Make(protocol::KindInternalError));
}

WipedLine& WipedLine::operator=(WipedLine&& o) noexcept {
  if (this != &o) {
    // The current bytes are wiped before the moved-in ones replace them, and the source is left
    // empty.
    zeroize::zeroize_text(bytes_);
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}

WipedLine::~WipedLine() { zeroize::zeroize_text(bytes_); }

void ReplySlot::deliver(RpcResult outcome) {
  std::lock_guard lock(mu_);
  // The first outcome wins and a dropped slot accepts none, so a reply arriving after close or
  // after an earlier outcome changes nothing.
  if (outcome_ || dropped_) return;
  outcome_ = std::move(outcome);
  cv_.notify_all();
}

void ReplySlot::drop() {
  std::lock_guard lock(mu_);
  dropped_ = true;
  cv_.notify_all();
}

std::optional<RpcResult> ReplySlot::wait(std::optional<std::chrono::steady_clock::time_point> deadline,
                                         bool& dropped) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return outcome_.has_value() || dropped_; };
  if (deadline) {
    cv_.wait_until(lock, *deadline, ready);
  } else {
    cv_.wait(lock, ready);
  }
  // dropped is set only when no outcome arrived, so an outcome that came before the drop is still
  // returned.
  dropped = !outcome_ && dropped_;
  if (!outcome_) return std::nullopt;
  return std::move(outcome_);
}

namespace line {
namespace {

using protocol::ParentLine;

// What the reader makes of one complete line.
class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<RpcConnection> conn) : conn_(std::move(conn)) {}

  // False once the reader must stop (too many unusable lines in a row).
  bool accept(const protocol::LineReader::Line& line);

 private:
  bool count_unusable(std::uint64_t len);
  void child_request(std::string method, json::Value params, std::string id);
  void reply(ParentLine& msg);

  std::shared_ptr<RpcConnection> conn_;
  std::uint32_t unusable_ = 0;
};

bool Dispatcher::count_unusable(std::uint64_t len) {
  ++unusable_;
  conn_->handler->on_line_discarded(len, unusable_);
  // The count reaching kMaxUnusable closes the connection, and the reader stops; any usable line
  // resets the count to zero.
  if (unusable_ < kMaxUnusable) return true;
  close(*conn_, CloseReason::TooManyUnusable);
  return false;
}

bool Dispatcher::accept(const protocol::LineReader::Line& line) {
  // A line too long, or the rest without its newline at the end of the output, is never read.
  if (line.too_long || line.unterminated) return count_unusable(line.length);
  ParentLine msg = protocol::ParseParentLine(line.bytes);
  switch (msg.type) {
    case ParentLine::Type::kBlank:
      return true;
    case ParentLine::Type::kUnusable:
      return count_unusable(line.length);
    case ParentLine::Type::kBadRequest:
      (void)send_line(*conn_,
                      envelope::error_response(
                          std::nullopt, protocol::Errorf(protocol::KindInvalidRequest, "Invalid request.")));
      // A malformed request is answered with a null id and still counts as unusable.
      return count_unusable(line.length);
    case ParentLine::Type::kNotification:
      // Only notifications, requests and replies reset the run of unusable lines; blank lines
      // leave it as it is.
      unusable_ = 0;
      conn_->handler->on_notification(msg.Method, msg.Params);
      return true;
    case ParentLine::Type::kRequest:
      unusable_ = 0;
      child_request(std::move(msg.Method), std::move(msg.Params), std::move(msg.RequestID));
      return true;
    case ParentLine::Type::kReply:
      unusable_ = 0;
      reply(msg);
      return true;
  }
  // A type that the switch does not name counts as unusable.
  return count_unusable(line.length);
}

void Dispatcher::reply(ParentLine& msg) {
  RpcResult outcome;
  if (msg.Err) {
    outcome = Fail(RpcError::remote(std::move(*msg.Err)));
  } else {
    // When Err is absent, the parsed Result is taken to be present.
    outcome = std::move(*msg.Result);
  }
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(conn_->pending_mu);
    // A negative reply id matches no request. The slot is taken out of pending under the lock, so
    // this path delivers to it at most once.
    if (msg.ReplyID >= 0) {
      auto it = conn_->pending.find(static_cast<std::uint64_t>(msg.ReplyID));
      if (it != conn_->pending.end()) {
        slot = std::move(it->second);
        conn_->pending.erase(it);
      }
    }
  }
  // A reply after its request gave up, or to an id never sent, is dropped without a word.
  if (slot) slot->deliver(std::move(outcome));
}

void Dispatcher::child_request(std::string method, json::Value params, std::string id) {
  // fetch_add returns the count before this request, so with kMaxChildRequests already running the
  // increment is undone and the child gets an error carrying its id.
  if (conn_->requests_in_flight.fetch_add(1) >= kMaxChildRequests) {
    conn_->requests_in_flight.fetch_sub(1);
    (void)send_line(*conn_, envelope::error_response(id, protocol::Errorf(protocol::KindInternalError,
                                                                          "Too many requests at once.")));
    return;
  }
  try {
    NamedThread("ipc-request", [conn = conn_, method = std::move(method), params = std::move(params),
                                id = std::move(id)]() mutable {
      envelope::write_message(std::move(conn), std::move(method), std::move(params), std::move(id));
    }).detach();
  } catch (const std::system_error&) {
    // The request gets no answer; the child's own time limit ends its wait.
    conn_->requests_in_flight.fetch_sub(1);
  }
}

}  // namespace

std::shared_ptr<RpcConnection> connect(int child_stdin, int child_stdout,
                                       std::shared_ptr<RpcHandler> handler) {
  auto conn = std::make_shared<RpcConnection>(std::move(handler));
  auto queue = std::make_shared<LineQueue>();
  conn->queue = queue;
  try {
    NamedThread("ipc-writer", [conn, queue, child_stdin] { write_loop(conn, queue, child_stdin); }).detach();
  } catch (const std::system_error&) {
    // With no writer thread, the receiving side of the queue is closed and stdin is closed here;
    // this is the work the writer loop does at its end.
    queue->close_receiving();
    ::close(child_stdin);
  }
  try {
    // If the reader cannot start, only stdout is closed; the connection is not marked closed, so
    // no replies arrive and waiting requests end at their limits.
    NamedThread("ipc-reader", [conn, child_stdout] { read_loop(conn, child_stdout); }).detach();
  } catch (const std::system_error&) {
    ::close(child_stdout);
  }
  return conn;
}

void close(RpcConnection& conn, CloseReason reason) {
  // exchange lets exactly one call run the body; later calls return at once.
  if (conn.closed.exchange(true)) return;
  {
    std::lock_guard lock(conn.queue_mu);
    // Once the queue is closed and reset under queue_mu, send_line finds no queue and fails as
    // closed.
    if (conn.queue) conn.queue->close_sending();
    conn.queue.reset();
  }
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> waiting;
  {
    std::lock_guard lock(conn.pending_mu);
    waiting.swap(conn.pending);
  }
  // Slots are dropped after the swap and outside pending_mu, so each waiter wakes and reports
  // closed.
  for (auto& [id, slot] : waiting) slot->drop();
  conn.handler->on_closed(reason);
}

Status send_line(RpcConnection& conn, WipedLine line) {
  // The size is checked before the lock, so an oversized line fails as too_large without touching
  // the queue.
  if (line.bytes().size() > kMaxLineOut) return Fail(RpcError::too_large());
  std::lock_guard lock(conn.queue_mu);
  if (!conn.queue || !conn.queue->send(std::move(line))) return Fail(RpcError::closed());
  return {};
}

void write_loop(std::shared_ptr<RpcConnection> conn, std::shared_ptr<LineQueue> queue, int fd) {
  while (std::optional<WipedLine> line = queue->recv()) {
    // A failed write closes the whole connection so that every waiting request learns of it.
    if (!process::WriteAll(fd, line->bytes())) {
      close(*conn, CloseReason::WriteError);
      break;
    }
  }
  // The loop ends on a write failure or when recv returns nothing; only this thread closes the
  // descriptor.
  queue->close_receiving();
  ::close(fd);
}

void read_loop(std::shared_ptr<RpcConnection> conn, int fd, std::size_t max_line) {
  {
    // The braces destroy the dispatcher, source and reader before the descriptor is closed.
    Dispatcher dispatch(conn);
    protocol::FdSource source(fd);
    protocol::LineReader reader(source, max_line);
    for (;;) {
      auto line = reader.Next();
      if (!line) {
        // End of output closes the connection as Eof and any other read failure as ReadError;
        // either way, waiting requests are dropped.
        close(*conn, Is(line.error(), protocol::ErrEOF) ? CloseReason::Eof : CloseReason::ReadError);
        break;
      }
      if (!dispatch.accept(*line)) break;
    }
  }
  ::close(fd);
}

void write_stderr_line(eventlog::HelperLog& log, std::string_view bytes) {
  // At most 2048 bytes are kept before trailing CR and LF are removed; each line costs its length
  // plus one for the newline added below.
  bytes = bytes.substr(0, 2048);
  while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) bytes.remove_suffix(1);
  std::lock_guard lock(log.mu);
  const std::uint64_t n = bytes.size();
  // Example: with cap 100 and size 95, a 4-byte line needs 5 and fits, while a 5-byte line needs 6
  // and is added to dropped instead.
  if (log.size + n + 1 > log.cap) {
    log.dropped += n + 1;
    return;
  }
  // With no log descriptor, the line is neither written nor counted.
  if (log.fd < 0) return;
  std::string out(bytes);
  out += '\n';
  // size grows only when the whole line was written.
  if (process::WriteAll(log.fd, out)) log.size += n + 1;
}

void read_stderr_lines(int fd, std::shared_ptr<eventlog::HelperLog> log) {
  constexpr std::size_t kMaxStderrLine = 8'192;
  constexpr std::string_view kCut = "[long line cut]";
  {
    protocol::FdSource source(fd);
    protocol::LineReader reader(source, kMaxStderrLine);
    // A last piece without its newline is handed over like an over-long line.
    while (auto line = reader.Next()) {
      // Lines up to 8192 bytes are passed on and then cut to 2048; anything longer becomes the
      // marker alone.
      write_stderr_line(*log, line->too_long || line->unterminated ? kCut : std::string_view(line->bytes));
    }
  }
  ::close(fd);
}

void log_discarded(eventlog::EventLog& log, std::string_view prefix, std::uint64_t len,
                   std::uint32_t consecutive) {
  std::string event(prefix);
  event += ".line_discarded";
  // The event name is the prefix followed by ".line_discarded", so a prefix x gives
  // x.line_discarded.
  eventlog::write(log, eventlog::Level::Warn, event,
                  {eventlog::int_field("len", static_cast<std::int64_t>(len)),
                   eventlog::int_field("consecutive", consecutive)});
}

}  // namespace line
std::string engine_error_text(const ipc::RpcError& error) {
  using V = ipc::RpcError::Variant;
  switch (error.variant) {
    case V::Timeout:
      return "The recorder did not answer in time.";
    case V::Closed:
      return "The recorder stopped unexpectedly.";
    case V::TooLarge:
      return "Something went wrong.";
    case V::Remote:
      // The not_implemented kind gets its own text; any other remote error shows the child's
      // message as it came, or a generic text when the message is empty.
      if (error.error.Kind == "not_implemented") return "This is not available in this build yet.";
      if (!error.error.Message.empty()) return error.error.Message;
      return "Something went wrong.";
  }
  return "Something went wrong.";
}

// Any error is first mapped with rpc_error_of, so errors that are not RPC errors share the same
// texts.
std::string engine_error_text(const quillon::Error& error) { return engine_error_text(rpc_error_of(error)); }

}  // namespace quillon::ipc
