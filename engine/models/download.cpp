/*
 * Downloads each model archive into a part file, resuming after interruptions, then verifies it
 * and hands it to install. run walks the kept models in order and calls ensure; ensure calls
 * fetch, which tries each address through fetchURL, which repeats attempt with backoff waits and
 * restarts. attempt sends one GET and, when a part exists, makes it a Range/If-Range request using
 * the part's length and the entity tag kept in a meta file beside it. acceptResponse decides
 * whether to append or start over, and receiveBody streams the bytes. The part and meta files are
 * the state shared by attempts, later jobs and spaceNeeded; progress goes out through Emit, and
 * the job's context can cancel every step.
 */
#include <errno.h>
#include <fcntl.h>

#include <condition_variable>
#include <thread>

#include "common/json/json.h"
#include "common/thread/thread.h"
#include "core/logx/logx.h"
#include "core/store/files.h"
#include "engine/models/internal.h"

namespace quillon::models {
namespace {

constexpr size_t kReadBuffer = 262144;
// The smallest free-space margin that spaceNeeded adds.
constexpr std::int64_t kMinMargin = 104'857'600;
constexpr int kMaxRestarts = 2;  // the third restart on one mirror gives up

// True only for this module's Error with a matching kind name; any other error type never matches.
bool IsKind(const quillon::Error& e, const protocol::Kind& kind) {
  const Error* d = As<Error>(e);
  return d != nullptr && d->Kind == kind.Name;
}

std::string HostOf(std::string_view url) {
  if (!url.starts_with("https://")) return {};
  url.remove_prefix(8);
  return std::string(url.substr(0, url.find('/')));
}

// Cancels an attempt when no data came for `limit`.
class StallTimer {
 public:
  // The watcher thread starts at once, so the first deadline counts from construction; Rearm
  // pushes the deadline back after each received chunk.
  StallTimer(std::chrono::milliseconds limit, CancelFunc cancel)
      : limit_(limit), cancel_(std::move(cancel)), deadline_(Clock::now() + limit) {
    thread_ = NamedThread("models-stall", [this] { Loop(); });
  }
  // stop_ is set under the lock so the watcher cannot miss it between its check and its wait. The
  // join ensures cancel_ is never called after the timer is gone.
  ~StallTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Rearm() {
    std::lock_guard lock(mu_);
    deadline_ = Clock::now() + limit_;
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      // A false result means the wait ran out on the deadline seen at the time. Rearm may have
      // moved the deadline since, so the clock is checked against the current one, and the loop
      // waits again if it still lies ahead.
      if (cv_.wait_until(lock, deadline_, [&] { return stop_; })) return;
      if (Clock::now() >= deadline_) {
        // Cancels once and exits; the timer never fires a second time.
        cancel_();
        return;
      }
    }
  }

  std::chrono::milliseconds limit_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point deadline_;
  bool stop_ = false;
  std::thread thread_;
};

struct ContentRange {
  std::int64_t start = 0;
  std::optional<std::int64_t> total;  // nullopt for "*"
};

// At most 18 digits, so n * 10 + digit never overflows int64, whose maximum has 19 digits. Signs,
// spaces and empty text are refused.
std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::optional<ContentRange> ParseContentRange(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  size_t slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = v.substr(0, slash), total = v.substr(slash + 1);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = ParseDecimal(range.substr(0, dash));
  if (!start) return std::nullopt;
  ContentRange cr{*start, std::nullopt};
  if (total != "*") {
    auto t = ParseDecimal(total);
    if (!t) return std::nullopt;
    cr.total = *t;
  }
  return cr;
}

// The response's strong entity tag, or "" when it has none usable for resuming.
std::string StrongETag(const netx::Stream& s) {
  std::string tag = s.Header("ETag");
  while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.erase(0, 1);
  while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.pop_back();
  // Weak tags ("W/...") cannot be used with If-Range, so they count as no tag; tags over 256 bytes
  // are refused as well.
  if (tag.empty() || tag.starts_with("W/") || tag.size() > 256) return {};
  return tag;
}

// Order of precedence: a canceled job always gives Canceled; any non-network error gives
// NetworkError; blocked or offline gives Unavailable; an attempt canceled on its own gives
// Canceled. net receives the network kind for the attempt log.
quillon::Error ClassifyNetx(const Context& job_ctx, const quillon::Error& err, std::string& net) {
  const netx::Error* ne = As<netx::Error>(err);
  if (ne != nullptr) net = ne->Kind;  // logged with the attempt, whatever the translation
  if (job_ctx.Done()) return Canceled();
  if (ne == nullptr) return NetworkError();
  if (ne->Kind == netx::KindBlocked || ne->Kind == netx::KindOffline) return Unavailable();
  if (ne->Kind == netx::KindCanceled) return Canceled();
  return NetworkError();
}

}  // namespace

// A part counts as resumable only if its meta parses, names the archive digest the model has now,
// and holds a non-empty tag, so a part left by another model version fails. At most 65536 bytes of
// meta are read.
bool Manager::Impl::validMeta(const Model& m, std::string* etag) {
  auto text = store::ReadFile(*fs_, MetaPath(m), 65536);
  if (!text) return false;
  auto v = json::Parse(*text);
  if (!v || !v->IsObject()) return false;
  const json::Value* sha = v->Find("archive_sha256");
  const json::Value* tag = v->Find("etag");
  if (sha == nullptr || tag == nullptr || !sha->IsString() || !tag->IsString()) return false;
  if (sha->Str() != m.ArchiveSHA256 || tag->Str().empty()) return false;
  if (etag != nullptr) *etag = tag->Str();
  return true;
}

// Measures the part without touching it, unlike heldPartial, which deletes an unusable one. Gives
// 0 for a missing, non-regular, oversized or unverified part.
std::int64_t Manager::Impl::resumableBytes(const Model& m) {
  auto fi = fs_->Lstat(PartPath(m));
  if (!fi || !fi->IsRegular() || fi->size > m.ArchiveSize || !validMeta(m, nullptr)) return 0;
  return fi->size;
}

void Manager::Impl::removePartial(const Model& m) {
  (void)fs_->Remove(PartPath(m));
  (void)fs_->Remove(MetaPath(m));
  (void)fs_->Remove(MetaPath(m) + ".tmp");
}

// Adds, for each model, the download bytes still missing, plus every listed file's size when the
// archive is extracted, then a margin of 5% or 104,857,600 bytes, whichever is larger. Example:
// 3,000,000,000 counted bytes give a 150,000,000 margin, and 1,000,000 bytes give 104,857,600.
std::int64_t Manager::Impl::spaceNeeded(const std::vector<Model>& kept) {
  std::int64_t sum = 0;
  for (const Model& m : kept) {
    sum += m.ArchiveSize - resumableBytes(m);
    if (m.Kind == kKindTarBz2)
      for (const File& f : m.Files) sum += f.Size;
  }
  return sum + std::max(sum / 20, kMinMargin);
}

// Stops at the first failing model and reports every later one as canceled, so no model after a
// failure is installed.
void Manager::Impl::run(std::shared_ptr<Job> j, std::vector<Model> kept) {
  bool all_ok = true;
  for (size_t i = 0; i < kept.size(); ++i) {
    const Model& m = kept[i];
    quillon::Status st = ensure(j->ctx, m);
    if (st) {
      {
        std::lock_guard lock(mu_);
        j->names.erase(m.Name);
      }
      Emit(Progress{m.Name, "done", m.ArchiveSize, m.ArchiveSize, std::nullopt, std::nullopt});
      if (log_) log_->Info("models.installed", {logx::Token("model", m.Name)});
      continue;
    }
    all_ok = false;
    // Errors from outside this module become an internal error, so e below is never null.
    quillon::Error err = As<Error>(st.error()) != nullptr ? st.error() : Internal(kMsgNotFinished);
    const Error* e = As<Error>(err);
    if (e->Kind == protocol::KindCanceled.Name) {
      Emit(Progress{m.Name, "canceled", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    } else {
      Emit(Progress{m.Name, "failed", std::nullopt, std::nullopt, e->Kind, e->Message});
    }
    if (log_) log_->Warn("models.failed", {logx::Token("model", m.Name), logx::Kind(e->Kind)});
    for (size_t k = i + 1; k < kept.size(); ++k)
      Emit(Progress{kept[k].Name, "canceled", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    break;
  }
  if (all_ok && onComplete_) {
    std::vector<Model> list;
    {
      std::lock_guard lock(mu_);
      list = models_;
    }
    // onComplete_ runs only when every model succeeded, and only if firstStartInPlace accepts the
    // current list.
    if (firstStartInPlace(list)) onComplete_();
  }
  {
    std::lock_guard lock(mu_);
    // A newer job may already occupy job_; only this job is cleared.
    if (job_ == j) job_.reset();
  }
  j->cancel();
  j->signal_done();
}

quillon::Status Manager::Impl::ensure(const Context& ctx, const Model& m) {
  Emit(Progress{m.Name, "downloading", 0, m.ArchiveSize, std::nullopt, std::nullopt});
  auto last = Clock::now();
  // Emits at most once per every_, except that a complete archive is always reported, so the last
  // progress shows completion.
  auto track = [&](std::int64_t held) {
    auto now = Clock::now();
    if (held == m.ArchiveSize || now - last >= every_) {
      last = now;
      Emit(Progress{m.Name, "downloading", held, m.ArchiveSize, std::nullopt, std::nullopt});
    }
  };
  if (auto st = fetch(ctx, m, track); !st) return st;
  Emit(Progress{m.Name, "verifying", m.ArchiveSize, m.ArchiveSize, std::nullopt, std::nullopt});
  auto digest = store::HashFile(*fs_, PartPath(m), &ctx);
  // A failed hash counts as a cancel when the context has ended, and otherwise as a read failure.
  if (!digest) return Fail(ctx.Done() ? Canceled() : Internal(kMsgCannotRead));
  if (*digest != m.ArchiveSHA256) {
    // A wrong digest discards the part and its meta, so the next try downloads from zero instead
    // of resuming bad bytes.
    removePartial(m);
    return Fail(Damaged());
  }
  if (auto st = install(ctx, m); !st) return st;
  // Installation has consumed the part; whatever part and meta files remain are dropped.
  removePartial(m);
  return {};
}

quillon::Status Manager::Impl::fetch(const Context& ctx, const Model& m,
                                     std::function<void(std::int64_t)> track) {
  std::optional<quillon::Error> last;
  // Addresses are tried in order. Cancel, disk-full and internal errors stop at once, since
  // another address would not change them; other failures move on to the next address. With no
  // addresses the result is Unavailable.
  for (const std::string& url : m.URLs) {
    quillon::Status st = fetchURL(ctx, m, url, track);
    if (st) return {};
    if (IsKind(st.error(), protocol::KindCanceled) || IsKind(st.error(), protocol::KindDiskFull) ||
        IsKind(st.error(), protocol::KindInternalError))
      return st;
    if (ctx.Done()) return Fail(Canceled());
    last = st.error();
  }
  return Fail(last.value_or(Unavailable()));
}

// retries counts backoff waits, restarts counts ErrRestart discards, and attempts counts every
// try. window marks the end of the last attempt that received any bytes.
quillon::Status Manager::Impl::fetchURL(const Context& ctx, const Model& m, const std::string& url,
                                        std::function<void(std::int64_t)> track) {
  int retries = 0, restarts = 0, attempts = 0;
  auto window = Clock::now();
  for (;;) {
    AttemptStats stats;
    auto began = Clock::now();
    quillon::Status st = attempt(ctx, m, url, stats, track);
    // Any received byte restarts the retry time budget, so a slow download that still moves keeps
    // retrying.
    if (stats.got > 0) window = Clock::now();
    ++attempts;
    if (st) {
      if (attempts > 1 && log_)
        log_->Info("models.resumed", {logx::Token("model", m.Name), logx::Int("attempts", attempts)});
      return {};
    }
    const bool restart = Is(st.error(), ErrRestart);
    logAttempt(m, url, attempts, stats, Clock::now() - began, st.error());
    if (restart) {
      // A restart discards the part and meta, so the next attempt asks for the whole archive; a
      // restart beyond kMaxRestarts gives up this address as Unavailable.
      removePartial(m);
      if (++restarts > kMaxRestarts) return Fail(Unavailable());
      continue;
    }
    if (IsKind(st.error(), protocol::KindNetworkError) && !ctx.Done()) {
      auto delay = backoff_(retries);
      // The first resumeAttempts_ retries always happen. Later ones happen only while retryFor_ is
      // positive and the time since the last received byte, plus the next delay, stays within it.
      // Example: with retryFor_ at 10 minutes, 9 minutes without data and a 2-minute delay make 11
      // minutes, so the error is returned.
      if (retries >= resumeAttempts_ &&
          (retryFor_.count() <= 0 || (Clock::now() - window) + delay > retryFor_))
        return st;
      // Said at once, so that a person sees that the server cannot be reached while the waits go
      // on for minutes.
      const Error* e = As<Error>(st.error());
      Emit(Progress{m.Name, "retrying", resumableBytes(m), m.ArchiveSize, e->Kind, e->Message});
      // WaitFor returns true when the job was canceled during the wait.
      if (ctx.WaitFor(delay)) return Fail(Canceled());
      ++retries;
      continue;
    }
    return st;
  }
}

// Unlike resumableBytes, deletes a part that is larger than the archive, or that has bytes but no
// valid meta. etag receives the stored tag when the meta is valid.
std::int64_t Manager::Impl::heldPartial(const Model& m, std::string& etag) {
  std::int64_t held = 0;
  if (auto fi = fs_->Lstat(PartPath(m)); fi && fi->IsRegular()) held = fi->size;
  const bool valid = validMeta(m, &etag);
  if (held > m.ArchiveSize || (held > 0 && !valid)) {
    removePartial(m);
    held = 0;
  }
  return held;
}

// The meta is written to a temporary file, synced, and renamed over the meta path, so after a
// crash either the old meta or the new one is present, never a half-written one.
quillon::Status Manager::Impl::writePartMeta(const Model& m, const std::string& etag) {
  json::Writer w;
  w.BeginObject().Key("archive_sha256").String(m.ArchiveSHA256).Key("etag").String(etag).EndObject();
  const std::string tmp = MetaPath(m) + ".tmp";
  auto f = fs_->OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!f) return Fail(Internal(kMsgCannotWrite));
  bool ok = (*f)->Write(std::string_view(w.str())).has_value() && (*f)->Sync().has_value();
  // Close is attempted even after a failed write or sync.
  ok = (*f)->Close().has_value() && ok;
  if (!ok || !fs_->Rename(tmp, MetaPath(m))) {
    (void)fs_->Remove(tmp);
    return Fail(Internal(kMsgCannotWrite));
  }
  return {};
}

// true means append to the held bytes, false means write from the start, and an error means the
// response cannot be used. A 206 is accepted only for a resumed request whose range starts at
// held, whose known non-zero total equals the archive size, and whose tag matches the stored one;
// anything else restarts the part.
Result<bool> Manager::Impl::acceptResponse(const Model& m, const netx::Stream& resp, std::int64_t held,
                                           const std::string& etag) {
  const std::string tag = StrongETag(resp);
  if (resp.Status == 206 && held > 0) {
    auto cr = ParseContentRange(resp.Header("Content-Range"));
    if (!cr || cr->start != held || (cr->total && *cr->total != 0 && *cr->total != m.ArchiveSize) ||
        tag != etag)
      return Fail(ErrRestart);
    return true;
  }
  // A full body replaces the part, and its length, when sent, must equal the archive size. The old
  // meta is removed before the new tag is stored, so an old tag is never paired with new bytes.
  // Without a strong tag no meta is written, and the part cannot be resumed later.
  if (resp.Status == 200) {
    if (resp.ContentLength >= 0 && resp.ContentLength != m.ArchiveSize) return Fail(Damaged());
    (void)fs_->Remove(MetaPath(m));
    if (!tag.empty()) {
      if (auto st = writePartMeta(m, tag); !st) return Fail(st.error());
    }
    return false;
  }
  // A 416 on a resumed request restarts the part. Any other status, including a 206 to a request
  // without Range, is Unavailable.
  if (resp.Status == 416 && held > 0) return Fail(ErrRestart);
  return Fail(Unavailable());
}

quillon::Status Manager::Impl::receiveBody(const Context& job_ctx, const Model& m, netx::Stream& resp,
                                           std::int64_t held, bool append, const CancelFunc& cancel_attempt,
                                           AttemptStats& stats,
                                           const std::function<void(std::int64_t)>& track) {
  // Appending adds to the held bytes; otherwise the file is truncated so a full body starts at
  // byte 0.
  auto part = fs_->OpenFile(PartPath(m), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
  if (!part) return Fail(Internal(kMsgCannotWrite));
  struct FileCloser {
    std::unique_ptr<store::File>& f;
    ~FileCloser() { (void)f->Close(); }
  } close_part{*part};

  // The stall timer cancels only the attempt's context. That makes the read below fail, and the
  // failure becomes NetworkError unless the job itself ended, so fetchURL can resume.
  StallTimer stall(stallTimeout_, cancel_attempt);
  track(held);
  std::vector<char> buf(kReadBuffer);
  for (;;) {
    auto n = resp.Body->Read(buf);
    if (!n) return Fail(job_ctx.Done() ? Canceled() : NetworkError());
    if (*n == 0) break;
    stall.Rearm();
    // Checked before writing, so bytes beyond the archive size never reach the file.
    if (held + static_cast<std::int64_t>(*n) > m.ArchiveSize) return Fail(Damaged());
    if (auto w = (*part)->Write(std::span<const char>(buf.data(), *n)); !w) {
      // Disk-full reports the bytes still missing: 400 for a 1000-byte archive with 600 held.
      if (IsDiskFull(w.error())) return Fail(DiskFull(m.ArchiveSize - held));
      return Fail(Internal(kMsgCannotWrite));
    }
    stats.got += static_cast<std::int64_t>(*n);
    held += static_cast<std::int64_t>(*n);
    track(held);
  }
  if (!(*part)->Sync()) return Fail(Internal(kMsgCannotWrite));
  // A body that ends early is a network error, so a retry can resume from what was written.
  if (held != m.ArchiveSize) return Fail(NetworkError());
  return {};
}

quillon::Status Manager::Impl::attempt(const Context& job_ctx, const Model& m, const std::string& url,
                                       AttemptStats& stats, const std::function<void(std::int64_t)>& track) {
  if (!fs_->MkdirAll(Downloads(), 0700)) return Fail(Internal(kMsgCannotWrite));
  std::string etag;
  const std::int64_t held = heldPartial(m, etag);
  // A complete part needs no request; ensure verifies its digest next.
  if (held == m.ArchiveSize) return {};

  netx::Request req{"GET", url, {}, std::nullopt};
  // Asks the API host for the file's bytes.
  if (HostOf(url) == kGitHubAPIHost) req.Header["Accept"] = "application/octet-stream";
  if (held > 0) {
    req.Header["Range"] = "bytes=" + std::to_string(held) + "-";
    // With If-Range, the server sends the whole archive with 200 when the stored tag no longer
    // matches, and acceptResponse treats that as a fresh start.
    req.Header["If-Range"] = etag;
  }
  // The attempt's own context, which the stall timer can end without ending the job.
  auto [ctx, cancel_attempt] = Context::WithCancel(job_ctx);
  struct CancelOnExit {
    CancelFunc f;
    // Runs on every return, so the attempt's context never outlives the attempt.
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel_attempt};

  auto resp = client_->Open(ctx, req);
  if (!resp) return Fail(ClassifyNetx(job_ctx, resp.error(), stats.net));
  struct CloseOnExit {
    netx::Stream& s;
    // Declared after cancel_on_exit, so the body is closed before the attempt's context is
    // canceled.
    ~CloseOnExit() {
      if (s.Body) s.Body->Close();
    }
  } close_on_exit{*resp};
  stats.status = resp->Status;
  auto append = acceptResponse(m, *resp, held, etag);
  if (!append) return Fail(append.error());
  // A fresh start passes 0 as held, so progress and the size check count from the first byte.
  return receiveBody(job_ctx, m, *resp, *append ? held : 0, *append, cancel_attempt, stats, track);
}

void Manager::Impl::logAttempt(const Model& m, const std::string& url, int attempt, const AttemptStats& stats,
                               Clock::duration took, const quillon::Error& err) {
  if (!log_) return;
  std::vector<logx::Field> f = {logx::Token("model", m.Name),      logx::Int("attempt", attempt),
                                logx::Token("host", HostOf(url)),  logx::Int("status", stats.status),
                                logx::Int("got_bytes", stats.got), logx::Dur("took", took)};
  if (!stats.net.empty()) f.push_back(logx::Token("net", stats.net));
  const Error* e = As<Error>(err);
  const bool restart = Is(err, ErrRestart);
  // The logged kind is "restart" for ErrRestart, otherwise the error's own kind, otherwise the
  // internal-error kind name.
  f.push_back(logx::Kind(restart ? "restart" : (e != nullptr ? e->Kind : protocol::KindInternalError.Name)));
  log_->Info("models.attempt", std::span<const logx::Field>(f));
}

}  // namespace quillon::models
