#include "shell/ipc/line.h"

#include <errno.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/text/utf8.h"
#include "common/thread/thread.h"
#include "core/protocol/message.h"
#include "shell/ipc/envelope.h"
#include "shell/keys/zeroize.h"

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

RpcError RpcError::remote(std::int64_t code, std::string message, std::string kind, json::Value data) {
  RpcError e = of(Variant::Remote);
  e.code = code;
  e.message = std::move(message);
  e.kind = std::move(kind);
  e.data = std::move(data);
  return e;
}

WipedLine& WipedLine::operator=(WipedLine&& o) noexcept {
  if (this != &o) {
    keys::zeroize_text(bytes_);
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}

WipedLine::~WipedLine() { keys::zeroize_text(bytes_); }

void ReplySlot::deliver(RpcResult outcome) {
  std::lock_guard lock(mu_);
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
  dropped = !outcome_ && dropped_;
  if (!outcome_) return std::nullopt;
  return std::move(outcome_);
}

namespace line {
namespace {

// What the reader makes of one complete line.
class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<RpcConnection> conn) : conn_(std::move(conn)) {}

  // False once the reader must stop (too many unusable lines in a row).
  bool accept(const std::string& line);
  bool discard(std::uint64_t len) { return count_unusable(len); }

 private:
  bool count_unusable(std::uint64_t len);
  void child_request(const std::string& method, json::Value params, const std::string& id);
  // False when the response is unusable.
  bool response(const json::Value& msg);

  std::shared_ptr<RpcConnection> conn_;
  std::uint32_t unusable_ = 0;
};

bool only_blanks(std::string_view line) {
  for (char c : line) {
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') return false;
  }
  return true;
}

bool Dispatcher::count_unusable(std::uint64_t len) {
  ++unusable_;
  conn_->handler->on_line_discarded(len, unusable_);
  if (unusable_ < kMaxUnusable) return true;
  close(*conn_, CloseReason::TooManyUnusable);
  return false;
}

bool Dispatcher::accept(const std::string& line) {
  if (only_blanks(line)) return true;
  if (!text::ValidUTF8(line)) return count_unusable(line.size());
  auto parsed = json::Parse(line);
  if (!parsed || !parsed->IsObject()) return count_unusable(line.size());
  const json::Value& msg = *parsed;
  const json::Value* version = msg.FindExact("jsonrpc");
  if (version == nullptr || !version->IsString() || version->Str() != "2.0")
    return count_unusable(line.size());

  const json::Value* id = msg.FindExact("id");
  if (const json::Value* method = msg.FindExact("method")) {
    if (!method->IsString()) return count_unusable(line.size());
    json::Value params = json::Value::Object();
    if (const json::Value* p = msg.FindExact("params"); p != nullptr && !p->IsNull()) {
      if (!p->IsObject()) return count_unusable(line.size());
      params = *p;
    }
    if (id == nullptr) {
      unusable_ = 0;
      conn_->handler->on_notification(method->Str(), params);
      return true;
    }
    if (id->IsString() && is_child_request_id(id->Str())) {
      unusable_ = 0;
      child_request(method->Str(), std::move(params), id->Str());
      return true;
    }
    (void)send_line(*conn_, envelope::error_response(
                                std::nullopt, envelope::error_object(protocol::CodeOf("invalid_request"),
                                                                     "invalid_request", "Invalid request.")));
    return count_unusable(line.size());
  }

  return response(msg) || count_unusable(line.size());
}

bool Dispatcher::response(const json::Value& msg) {
  const json::Value* id = msg.FindExact("id");
  std::optional<std::int64_t> n = id != nullptr && id->IsNumber() ? id->Int64() : std::nullopt;
  if (!n) return false;
  const json::Value* result = msg.FindExact("result");
  const json::Value* error = msg.FindExact("error");
  RpcResult outcome;
  if (result != nullptr) {
    if (error != nullptr) return false;
    outcome = *result;
  } else if (error != nullptr && error->IsObject()) {
    const json::Value* code = error->FindExact("code");
    const json::Value* message = error->FindExact("message");
    const json::Value* data = error->FindExact("data");
    std::optional<std::int64_t> c = code != nullptr && code->IsNumber() ? code->Int64() : std::nullopt;
    std::string kind = "unknown";
    if (data != nullptr && data->IsObject()) {
      if (const json::Value* k = data->FindExact("kind"); k != nullptr && k->IsString()) kind = k->Str();
    }
    outcome = std::unexpected(
        RpcError::remote(c.value_or(-32603), message != nullptr && message->IsString() ? message->Str() : "",
                         std::move(kind), data != nullptr ? *data : json::Value()));
  } else {
    return false;
  }
  unusable_ = 0;
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(conn_->pending_mu);
    if (*n >= 0) {
      auto it = conn_->pending.find(static_cast<std::uint64_t>(*n));
      if (it != conn_->pending.end()) {
        slot = std::move(it->second);
        conn_->pending.erase(it);
      }
    }
  }
  // A reply after its request gave up, or to an id never sent, is dropped without a word.
  if (slot) slot->deliver(std::move(outcome));
  return true;
}

void Dispatcher::child_request(const std::string& method, json::Value params, const std::string& id) {
  if (conn_->requests_in_flight.fetch_add(1) >= kMaxChildRequests) {
    conn_->requests_in_flight.fetch_sub(1);
    (void)send_line(*conn_, envelope::error_response(
                                id, envelope::error_object(protocol::CodeOf("internal_error"),
                                                           "internal_error", "Too many requests at once.")));
    return;
  }
  try {
    NamedThread("ipc-request", [conn = conn_, method, params = std::move(params), id]() mutable {
      envelope::write_message(std::move(conn), std::move(method), std::move(params), std::move(id));
    }).detach();
  } catch (const std::system_error&) {
    // The request gets no answer; the child's own time limit ends its wait.
    conn_->requests_in_flight.fetch_sub(1);
  }
}

ssize_t read_some(int fd, char* buf, std::size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

bool is_child_request_id(std::string_view text) {
  if (text.size() < 2 || text.size() > 19 || text[0] != 'e') return false;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::shared_ptr<RpcConnection> connect(int child_stdin, int child_stdout,
                                       std::shared_ptr<RpcHandler> handler) {
  auto conn = std::make_shared<RpcConnection>(std::move(handler));
  auto queue = std::make_shared<LineQueue>();
  conn->queue = queue;
  try {
    NamedThread("ipc-writer", [conn, queue, child_stdin] { write_loop(conn, queue, child_stdin); }).detach();
  } catch (const std::system_error&) {
    queue->close_receiving();
    ::close(child_stdin);
  }
  try {
    NamedThread("ipc-reader", [conn, child_stdout] { read_loop(conn, child_stdout); }).detach();
  } catch (const std::system_error&) {
    ::close(child_stdout);
  }
  return conn;
}

void close(RpcConnection& conn, CloseReason reason) {
  if (conn.closed.exchange(true)) return;
  {
    std::lock_guard lock(conn.queue_mu);
    if (conn.queue) conn.queue->close_sending();
    conn.queue.reset();
  }
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> waiting;
  {
    std::lock_guard lock(conn.pending_mu);
    waiting.swap(conn.pending);
  }
  for (auto& [id, slot] : waiting) slot->drop();
  conn.handler->on_closed(reason);
}

std::expected<void, RpcError> send_line(RpcConnection& conn, WipedLine line) {
  if (line.bytes().size() > kMaxLineOut) return std::unexpected(RpcError::too_large());
  std::lock_guard lock(conn.queue_mu);
  if (!conn.queue || !conn.queue->send(std::move(line))) return std::unexpected(RpcError::closed());
  return {};
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), INT_MAX));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void write_loop(std::shared_ptr<RpcConnection> conn, std::shared_ptr<LineQueue> queue, int fd) {
  while (std::optional<WipedLine> line = queue->recv()) {
    if (!write_all(fd, line->bytes())) {
      close(*conn, CloseReason::WriteError);
      break;
    }
  }
  queue->close_receiving();
  ::close(fd);
}

void read_loop(std::shared_ptr<RpcConnection> conn, int fd) {
  Dispatcher dispatch(conn);
  auto buf = std::make_unique<char[]>(kReadSize);
  std::string collected;
  bool skipping = false;
  std::uint64_t skipped = 0;
  bool going = true;
  while (going) {
    ssize_t n = read_some(fd, buf.get(), kReadSize);
    if (n < 0) {
      close(*conn, CloseReason::ReadError);
      break;
    }
    if (n == 0) {
      // A rest without its newline is never processed.
      if (skipping) {
        going = dispatch.discard(skipped);
      } else if (!collected.empty()) {
        going = dispatch.discard(collected.size());
      }
      if (going) close(*conn, CloseReason::Eof);
      break;
    }
    std::string_view piece(buf.get(), static_cast<std::size_t>(n));
    while (going && !piece.empty()) {
      std::size_t nl = piece.find('\n');
      std::string_view part = piece.substr(0, nl);
      if (skipping) {
        skipped += part.size();
      } else if (collected.size() + part.size() > kMaxLineIn) {
        // Too long: let go of what was collected and only count up to the newline.
        skipped = collected.size() + part.size();
        skipping = true;
        std::string().swap(collected);
      } else {
        collected.append(part);
      }
      if (nl == std::string_view::npos) break;
      piece.remove_prefix(nl + 1);
      if (skipping) {
        going = dispatch.discard(skipped);
        skipping = false;
        skipped = 0;
      } else {
        going = dispatch.accept(collected);
        collected.clear();
      }
    }
  }
  ::close(fd);
}

void write_stderr_line(eventlog::HelperLog& log, std::string_view bytes) {
  bytes = bytes.substr(0, 2048);
  while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) bytes.remove_suffix(1);
  std::lock_guard lock(log.mu);
  const std::uint64_t n = bytes.size();
  if (log.size + n + 1 > log.cap) {
    log.dropped += n + 1;
    return;
  }
  if (log.fd < 0) return;
  std::string out(bytes);
  out += '\n';
  if (write_all(log.fd, out)) log.size += n + 1;
}

void read_stderr_lines(int fd, std::shared_ptr<eventlog::HelperLog> log) {
  constexpr std::size_t kMaxStderrLine = 8'192;
  constexpr std::string_view kCut = "[long line cut]";
  auto buf = std::make_unique<char[]>(kReadSize);
  std::string collected;
  bool skipping = false;
  for (;;) {
    ssize_t n = read_some(fd, buf.get(), kReadSize);
    if (n < 0) break;
    if (n == 0) {
      // A last piece without its newline is handed over like an over-long line.
      if (skipping || !collected.empty()) write_stderr_line(*log, kCut);
      break;
    }
    std::string_view piece(buf.get(), static_cast<std::size_t>(n));
    while (!piece.empty()) {
      std::size_t nl = piece.find('\n');
      std::string_view part = piece.substr(0, nl);
      if (!skipping && collected.size() + part.size() > kMaxStderrLine) {
        skipping = true;
        std::string().swap(collected);
      } else if (!skipping) {
        collected.append(part);
      }
      if (nl == std::string_view::npos) break;
      piece.remove_prefix(nl + 1);
      write_stderr_line(*log, skipping ? kCut : std::string_view(collected));
      skipping = false;
      collected.clear();
    }
  }
  ::close(fd);
}

void log_discarded(eventlog::EventLog& log, std::string_view prefix, std::uint64_t len,
                   std::uint32_t consecutive) {
  std::string event(prefix);
  event += ".line_discarded";
  eventlog::write(log, eventlog::Level::Warn, event,
                  {eventlog::int_field("len", static_cast<std::int64_t>(len)),
                   eventlog::int_field("consecutive", consecutive)});
}

}  // namespace line
}  // namespace quillon::ipc
