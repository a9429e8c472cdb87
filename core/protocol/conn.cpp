/*
 * Implements one end of a line-based JSON-RPC connection. Conn::Run reads lines on the caller's
 * thread, and HandleLine sorts each one. Requests then go through id, gate and handler checks in
 * HandleRequest and run inline or on a detached thread of their own. Every reply and notification
 * goes through one Writer, whose detached task writes queued lines in order and can replace a
 * session's progress line while it is still queued. Handler threads and the writer task hold
 * shared_ptrs, so both can outlive Conn.
 */
#include "core/protocol/conn.h"

#include <unistd.h>

#include <cerrno>
#include <typeinfo>

#include "common/io/io.h"
#include "common/thread/thread.h"

namespace quillon::protocol {
namespace {

// Clock time as a plain integer, so the time of the last line fits in an atomic that Quiesce reads
// from another thread.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// True for lines made only of spaces, tabs and carriage returns, and for the empty line; such
// lines are skipped without a reply.
bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

}  // namespace

const quillon::Error ErrLineLimit("protocol: message exceeds the line limit");
const quillon::Error ErrWriterClosed("protocol: writer closed");

// ---- Writer ----

Writer::Writer(int fd, std::function<void()> on_error) : fd_(fd), on_error_(std::move(on_error)) {}

// The task's lambda holds its own shared_ptr, so the Writer lives until Run ends, even after every
// owner has let go.
std::shared_ptr<Writer> Writer::New(int fd, std::function<void()> on_error) {
  std::shared_ptr<Writer> w(new Writer(fd, std::move(on_error)));
  NamedThread("proto-writer", [w] { w->Run(); }).detach();
  return w;
}

// Oversized lines are refused before locking, and a stored write error is reported ahead of
// closure. Traced for group A: updates 1 to 10 collapse into one queued item now carrying 10. A
// settled line for A then erases A's entry, which freezes that item, so the next update is
// appended behind it as a new replaceable item.
quillon::Status Writer::Push(std::string line, const std::string* group, bool coalesce) {
  if (line.size() > kMaxLine) return Fail(ErrLineLimit);
  {
    std::lock_guard lock(mu_);
    if (err_) return Fail(*err_);
    if (closed_) return Fail(ErrWriterClosed);
    if (group) {
      auto it = waiting_.find(*group);
      // A waiting_ entry always names an item still in queue_, because Run erases the entry under
      // the same lock as the pop; replacing the line in place keeps its queue position.
      if (coalesce && it != waiting_.end()) {
        // The waiting line is still queued (the task clears the entry before writing it).
        for (Item& item : queue_) {
          if (item.seq == it->second) {
            item.line = std::move(line);
            return {};
          }
        }
      }
      // A settled line without a session closes nothing.
      if (it != waiting_.end() && (coalesce || !group->empty())) waiting_.erase(it);
    }
    // seq only grows, so a waiting_ entry identifies exactly one item.
    Item item{std::move(line), group ? *group : std::string(), coalesce && group, next_seq_++};
    if (item.replaceable) waiting_[item.group] = item.seq;
    queue_.push_back(std::move(item));
  }
  cv_.notify_all();
  return {};
}

quillon::Status Writer::Enqueue(std::string line) { return Push(std::move(line), nullptr, false); }

quillon::Status Writer::EnqueueCoalescing(std::string line, const std::string& group) {
  return Push(std::move(line), &group, true);
}

quillon::Status Writer::EnqueueGrouped(std::string line, const std::string& group) {
  return Push(std::move(line), &group, false);
}

void Writer::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Does not close the writer: without a prior Close the task never ends, and this returns false at
// the timeout.
bool Writer::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  bool ended = cv_.wait_for(lock, timeout, [&] { return done_; });
  return ended && !err_;
}

// Run holds cb_mu_ while it calls on_error_, so taking it here waits out a call under way.
void Writer::Disarm() {
  std::lock_guard cb(cb_mu_);
  on_error_ = nullptr;
}

// Leaves the loop only when the queue is empty and closed_ is set, so lines queued before Close
// are still written.
void Writer::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) break;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    if (item.replaceable) {
      auto it = waiting_.find(item.group);
      // Erased only if the entry still names this item, so later pushes start a new line instead
      // of changing the one being written.
      if (it != waiting_.end() && it->second == item.seq) waiting_.erase(it);
    }
    // mu_ is released during the write, so Push never blocks behind a slow reader.
    lock.unlock();
    item.line.push_back('\n');
    quillon::Status st = io::WriteAll(fd_, item.line);
    lock.lock();
    if (!st) {
      err_ = st.error();
      // After a failed write the queued lines are dropped, and later pushes fail with err_.
      queue_.clear();
      waiting_.clear();
      // The callback runs without mu_ held, so it can call Push without deadlocking.
      lock.unlock();
      {
        std::lock_guard cb(cb_mu_);
        if (on_error_) on_error_();
      }
      lock.lock();
      break;
    }
  }
  done_ = true;
  cv_.notify_all();
}

// ---- Conn ----

struct Conn::Shared {
  ConnConfig cfg;
  std::shared_ptr<logx::Logger> log;
  std::shared_ptr<Writer> writer;
  Context ctx;
  CancelFunc cancel;
  std::atomic<std::int64_t> last_line_ns{0};

  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int free_slots = 0;
  Context::Registration wake_on_cancel;
  // Set when the connection is destroyed: a handler abandoned at shutdown may still finish later,
  // and its after-reply hook points into an owner that is gone by then.
  std::mutex hook_mu;
  bool detached = false;

  void Reply(const json::Value& id, const std::optional<json::Value>& result,
             const std::optional<Error>& err) {
    // If marshalling fails, nothing is sent; an oversized reply is swapped for an internal error
    // with the same id.
    auto line = marshalResponse(id, result, err);
    if (!line) return;
    if (line->size() > kMaxLine) {
      log->Error("protocol.response_too_long", {logx::Int("len", static_cast<std::int64_t>(line->size()))});
      line = marshalResponse(id, std::nullopt, Make(KindInternalError));
      if (!line) return;
    }
    (void)writer->Enqueue(std::move(*line));
  }

  // Exceptions from the handler become internal errors, and notifications get no reply either way.
  // Only a protocol::Error, or a wrapper of one, reaches the wire with its own kind. Any other
  // error is logged by method and error type, never by its message.
  void Serve(const Request& req) {
    Result<json::Value> res = json::Value();
    bool crashed = false;
    try {
      res = cfg.Handle(ctx, req);
    } catch (...) {
      log->Recovered("protocol.handler_panic", std::current_exception());
      crashed = true;
    }
    if (!req.HasID) return;
    std::optional<Error> err;
    std::optional<json::Value> result;
    if (crashed) {
      err = Make(KindInternalError);
    } else if (!res) {
      if (const Error* pe = As<Error>(res.error())) {
        err = *pe;
      } else {
        log->Error("protocol.handler_error", {logx::Token("method", req.Method), logx::ErrType(res.error())});
        err = Make(KindInternalError);
      }
    } else {
      result = std::move(*res);
    }
    Reply(req.ID, result, err);
    // Taking hook_mu makes the destructor wait for an AfterReply under way; once detached is set,
    // later hooks are skipped.
    std::lock_guard hook(hook_mu);
    if (!detached && cfg.AfterReply) cfg.AfterReply(req);
  }
};

Conn::Conn(ByteSource& in, int out_fd, ConnConfig cfg)
    : s_(std::make_shared<Shared>()), reader_(in, kMaxLine) {
  s_->log = cfg.Log ? cfg.Log : logx::New("protocol", logx::WithWriter([](std::string_view) {}));
  if (cfg.MaxConcurrent <= 0) cfg.MaxConcurrent = 64;
  s_->free_slots = cfg.MaxConcurrent;
  s_->cfg = std::move(cfg);
  // Copies OnWriteError instead of pointing into Shared.
  auto on_error = s_->cfg.OnWriteError;
  s_->writer = Writer::New(out_fd, [on_error] {
    if (on_error) on_error();
  });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  s_->ctx = ctx;
  s_->cancel = cancel;
  // Shared owns this registration, so a strong capture would keep Shared alive through its own
  // member. The callback wakes a reading thread that is waiting for a slot.
  std::weak_ptr<Shared> weak = s_;
  s_->wake_on_cancel = ctx.OnCancel([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    }
  });
  // The quiet period starts at construction, so a Quiesce before any line measures from here.
  s_->last_line_ns = NowNs();
}

// The order matters. Canceling wakes the handlers and the slot waiter, and closing lets the writer
// drain and end. Disarm then waits out a running error callback, and setting detached under
// hook_mu waits for an AfterReply under way.
Conn::~Conn() {
  s_->cancel();
  s_->writer->Close();
  s_->writer->Disarm();
  std::lock_guard hook(s_->hook_mu);
  s_->detached = true;
}

const Context& Conn::context() const { return s_->ctx; }

void Conn::Run() {
  for (;;) {
    auto line = reader_.Next();
    if (!line) return;
    s_->last_line_ns = NowNs();
    HandleLine(*line);
  }
}

void Conn::HandleLine(LineReader::Line& line) {
  // bad_run_ counts consecutive bad lines for the log; only a well-formed message resets it, and
  // blank lines leave it as it is.
  if (line.too_long) {
    ++bad_run_;
    s_->log->Warn("protocol.line_too_long",
                  {logx::Int("len", static_cast<std::int64_t>(line.length)), logx::Int("run", bad_run_)});
    s_->Reply(json::Value(), std::nullopt, Make(KindLineTooLong));
    return;
  }
  if (IsBlank(line.bytes)) return;
  Parsed p = ParseLine(line.bytes);
  if (p.Err) {
    ++bad_run_;
    s_->log->Warn("protocol.bad_line",
                  {logx::Int("len", static_cast<std::int64_t>(line.length)), logx::Int("run", bad_run_)});
    s_->Reply(p.ErrID, std::nullopt, p.Err);
    return;
  }
  bad_run_ = 0;
  Envelope& env = *p.Env;
  // Responses are logged and dropped.
  if (env.IsResponse()) {
    s_->log->Warn("protocol.unknown_response");
    return;
  }
  Request req;
  req.HasID = env.ID.has_value();
  if (env.ID) req.ID = std::move(*env.ID);
  req.Method = std::move(env.Method);
  req.Params = std::move(env.Params);
  HandleRequest(std::move(req));
}

void Conn::HandleRequest(Request req) {
  const ConnConfig& cfg = s_->cfg;
  // An id of the wrong type for this role is answered with a null id.
  if (req.HasID) {
    bool accepted = cfg.Role == Role::kChild ? IntID(req.ID).has_value() : StringID(req.ID).has_value();
    if (!accepted) {
      s_->Reply(json::Value(), std::nullopt, Make(KindInvalidRequest));
      return;
    }
  }
  if (cfg.Gate) {
    if (std::optional<Error> refused = cfg.Gate(req)) {
      if (req.HasID) s_->Reply(req.ID, std::nullopt, refused);
      return;
    }
  }
  if (!cfg.Handle) {
    if (req.HasID) s_->Reply(req.ID, std::nullopt, Make(KindMethodNotFound));
    return;
  }
  // Inline methods run on the reading thread and take no slot. Still, while that thread waits for
  // a slot below, no later line is read, inline or not.
  if (cfg.Inline && cfg.Inline(req.Method)) {
    s_->Serve(req);
    return;
  }
  {
    std::unique_lock lock(s_->mu);
    // Blocks the reading thread, which back-pressures input while every slot is busy; cancelation
    // wakes it through the OnCancel registration.
    s_->cv.wait(lock, [&] { return s_->free_slots > 0 || s_->ctx.Done(); });
    // After cancelation a request is refused even if a slot has just freed.
    if (s_->free_slots == 0 || s_->ctx.Done()) {
      lock.unlock();
      if (req.HasID) s_->Reply(req.ID, std::nullopt, Make(KindShuttingDown));
      return;
    }
    --s_->free_slots;
    ++s_->running;
  }
  std::shared_ptr<Shared> s = s_;
  NamedThread("proto-request", [s, req = std::move(req)] {
    s->Serve(req);
    {
      std::lock_guard lock(s->mu);
      ++s->free_slots;
      --s->running;
    }
    // Wakes both a reader waiting for a slot and Drain.
    s->cv.notify_all();
  }).detach();
}

quillon::Status Conn::Notify(std::string_view method, const std::optional<json::Value>& params) {
  json::Writer w;
  // params are serialized on their own first, so an unsupported value fails the call instead of
  // producing a broken line.
  w.BeginObject().Key("jsonrpc").String("2.0").Key("method").String(method);
  if (params) {
    json::Writer pw;
    pw.Write(*params);
    if (!pw.ok())
      return Fail(quillon::Error::Wrap("protocol: params", quillon::Error("json: unsupported value")));
    w.Key("params").Raw(pw.str());
  }
  w.EndObject();
  std::string line = w.Take();
  const bool updated = method == "job.updated";
  // The group is empty when params are missing, are not an object or lack session_id, because the
  // reader's result is ignored.
  if (updated || method == "job.settled") {
    std::string group;
    if (params) {
      (void)json::ObjectReader(*params).Field("session_id", group).Finish();
    }
    return updated ? s_->writer->EnqueueCoalescing(std::move(line), group)
                   : s_->writer->EnqueueGrouped(std::move(line), group);
  }
  return s_->writer->Enqueue(std::move(line));
}

void Conn::BeginShutdown() { s_->cancel(); }

// True once no handler thread runs; only handler completions wake this wait.
bool Conn::Drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->running == 0; });
}

void Conn::Quiesce(std::chrono::milliseconds quiet, std::chrono::milliseconds maximum) {
  const auto until = Clock::now() + maximum;
  for (;;) {
    const auto now = Clock::now();
    const auto idle = std::chrono::nanoseconds(NowNs() - s_->last_line_ns.load());
    if (idle >= quiet || now >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Closing first lets the task end once its queue is written, and later Notify calls fail with
// ErrWriterClosed. Returns false on timeout or after a failed write.
bool Conn::Flush(std::chrono::milliseconds timeout) {
  s_->writer->Close();
  return s_->writer->Wait(timeout);
}

}  // namespace quillon::protocol
