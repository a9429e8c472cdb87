#include <errno.h>
#include <fcntl.h>

#include <condition_variable>
#include <thread>

#include "common/json/json.h"
#include "common/thread/thread.h"
#include "engine/logx/logx.h"
#include "engine/models/internal.h"
#include "engine/store/files.h"

namespace quillon::models {
namespace {

constexpr size_t kReadBuffer = 262144;
constexpr std::int64_t kMinMargin = 104'857'600;
constexpr int kMaxRestarts = 2;  // the third restart on one mirror gives up

bool IsKind(const quillon::Error& e, std::string_view kind) {
  const Error* d = AsError(e);
  return d != nullptr && d->kind == kind;
}

std::string HostOf(std::string_view url) {
  if (!url.starts_with("https://")) return {};
  url.remove_prefix(8);
  return std::string(url.substr(0, url.find('/')));
}

// Cancels an attempt when no data came for `limit`.
class StallTimer {
 public:
  StallTimer(std::chrono::milliseconds limit, CancelFunc cancel)
      : limit_(limit), cancel_(std::move(cancel)), deadline_(Clock::now() + limit) {
    thread_ = NamedThread("models-stall", [this] { Loop(); });
  }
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
      if (cv_.wait_until(lock, deadline_, [&] { return stop_; })) return;
      if (Clock::now() >= deadline_) {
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
  if (tag.empty() || tag.starts_with("W/") || tag.size() > 256) return {};
  return tag;
}

quillon::Error ClassifyNetx(const Context& job_ctx, const quillon::Error& err,
                            std::optional<netx::Kind>& net) {
  const netx::Error* ne = netx::AsError(err);
  if (ne != nullptr) net = ne->kind;  // logged with the attempt, whatever the translation
  if (job_ctx.Done()) return Canceled();
  if (ne == nullptr) return NetworkError();
  switch (ne->kind) {
    case netx::Kind::kTLS:
    case netx::Kind::kConnect:
    case netx::Kind::kTimeout:
      return NetworkError();
    case netx::Kind::kBlocked:
    case netx::Kind::kOffline:
      return Unavailable();
    case netx::Kind::kCanceled:
      return Canceled();
    default:
      return NetworkError();
  }
}

}  // namespace

bool Manager::Impl::validMeta(const Model& m, std::string* etag) {
  auto text = store::ReadFile(*fs, MetaPath(m), 65536);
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

void Manager::Impl::removePartial(const Model& m) {
  (void)fs->Remove(PartPath(m));
  (void)fs->Remove(MetaPath(m));
  (void)fs->Remove(MetaPath(m) + ".tmp");
}

std::int64_t Manager::Impl::spaceNeeded(const std::vector<Model>& kept) {
  std::int64_t sum = 0;
  for (const Model& m : kept) {
    std::int64_t partial = 0;
    auto fi = fs->Lstat(PartPath(m));
    if (fi && fi->IsRegular() && fi->size <= m.ArchiveSize && validMeta(m, nullptr)) partial = fi->size;
    sum += m.ArchiveSize - partial;
    if (m.Kind == kKindTarBz2)
      for (const File& f : m.Files) sum += f.Size;
  }
  return sum + std::max(sum / 20, kMinMargin);
}

void Manager::Impl::run(std::shared_ptr<Job> j, std::vector<Model> kept) {
  bool all_ok = true;
  for (size_t i = 0; i < kept.size(); ++i) {
    const Model& m = kept[i];
    quillon::Status st = ensure(j->ctx, m);
    if (st) {
      {
        std::lock_guard lock(mu);
        j->names.erase(m.Name);
      }
      Emit(Progress{m.Name, "done", m.ArchiveSize, m.ArchiveSize, std::nullopt, std::nullopt});
      if (log) log->Info("models.installed", {logx::Token("model", m.Name)});
      continue;
    }
    all_ok = false;
    quillon::Error err = AsError(st.error()) != nullptr ? st.error() : Internal(kMsgNotFinished);
    const Error* e = AsError(err);
    if (e->kind == "canceled") {
      Emit(Progress{m.Name, "canceled", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    } else {
      Emit(Progress{m.Name, "failed", std::nullopt, std::nullopt, e->kind, e->message});
    }
    if (log) log->Warn("models.failed", {logx::Token("model", m.Name), logx::Kind(e->kind)});
    for (size_t k = i + 1; k < kept.size(); ++k)
      Emit(Progress{kept[k].Name, "canceled", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    break;
  }
  if (all_ok && onComplete) {
    std::vector<Model> list;
    {
      std::lock_guard lock(mu);
      list = models;
    }
    if (firstStartInPlace(list)) onComplete();
  }
  {
    std::lock_guard lock(mu);
    if (job == j) job.reset();
  }
  j->cancel();
  j->signal_done();
}

quillon::Status Manager::Impl::ensure(const Context& ctx, const Model& m) {
  Emit(Progress{m.Name, "downloading", 0, m.ArchiveSize, std::nullopt, std::nullopt});
  auto last = Clock::now();
  auto track = [&](std::int64_t held) {
    auto now = Clock::now();
    if (held == m.ArchiveSize || now - last >= every) {
      last = now;
      Emit(Progress{m.Name, "downloading", held, m.ArchiveSize, std::nullopt, std::nullopt});
    }
  };
  if (auto st = fetch(ctx, m, track); !st) return st;
  Emit(Progress{m.Name, "verifying", m.ArchiveSize, m.ArchiveSize, std::nullopt, std::nullopt});
  auto digest = store::HashFile(*fs, PartPath(m), &ctx);
  if (!digest) return Fail(ctx.Done() ? Canceled() : Internal(kMsgCannotRead));
  if (*digest != m.ArchiveSHA256) {
    removePartial(m);
    return Fail(Damaged());
  }
  if (auto st = install(ctx, m); !st) return st;
  removePartial(m);
  return {};
}

quillon::Status Manager::Impl::fetch(const Context& ctx, const Model& m,
                                     std::function<void(std::int64_t)> track) {
  std::optional<quillon::Error> last;
  for (const std::string& url : m.URLs) {
    quillon::Status st = fetchURL(ctx, m, url, track);
    if (st) return {};
    if (IsKind(st.error(), "canceled") || IsKind(st.error(), "disk_full") ||
        IsKind(st.error(), "internal_error"))
      return st;
    if (ctx.Done()) return Fail(Canceled());
    last = st.error();
  }
  return Fail(last.value_or(Unavailable()));
}

quillon::Status Manager::Impl::fetchURL(const Context& ctx, const Model& m, const std::string& url,
                                        std::function<void(std::int64_t)> track) {
  int retries = 0, restarts = 0, attempts = 0;
  auto window = Clock::now();
  for (;;) {
    AttemptStats stats;
    auto began = Clock::now();
    quillon::Status st = attempt(ctx, m, url, stats, track);
    if (stats.got > 0) window = Clock::now();
    ++attempts;
    if (st) {
      if (attempts > 1 && log)
        log->Info("models.resumed", {logx::Token("model", m.Name), logx::Int("attempts", attempts)});
      return {};
    }
    bool restart = Is(st.error(), ErrRestart);
    if (log) {
      std::vector<logx::Field> f = {
          logx::Token("model", m.Name),      logx::Int("attempt", attempts),
          logx::Token("host", HostOf(url)),  logx::Int("status", stats.status),
          logx::Int("got_bytes", stats.got), logx::Dur("took", Clock::now() - began)};
      if (stats.net) f.push_back(logx::Token("net", netx::KindName(*stats.net)));
      const Error* e = AsError(st.error());
      f.push_back(logx::Kind(restart ? "restart" : (e != nullptr ? e->kind : "internal_error")));
      log->Info("models.attempt", std::span<const logx::Field>(f));
    }
    if (restart) {
      removePartial(m);
      if (++restarts > kMaxRestarts) return Fail(Unavailable());
      continue;
    }
    if (IsKind(st.error(), "network_error") && !ctx.Done()) {
      auto delay = backoff(retries);
      if (retries >= resumeAttempts && (retryFor.count() <= 0 || (Clock::now() - window) + delay > retryFor))
        return st;
      if (ctx.WaitFor(delay)) return Fail(Canceled());
      ++retries;
      continue;
    }
    return st;
  }
}

quillon::Status Manager::Impl::attempt(const Context& job_ctx, const Model& m, const std::string& url,
                                       AttemptStats& stats, const std::function<void(std::int64_t)>& track) {
  if (!fs->MkdirAll(Downloads(), 0700)) return Fail(Internal(kMsgCannotWrite));
  std::int64_t held = 0;
  if (auto fi = fs->Lstat(PartPath(m)); fi && fi->IsRegular()) held = fi->size;
  std::string etag;
  bool valid = validMeta(m, &etag);
  if (held > m.ArchiveSize || (held > 0 && !valid)) {
    removePartial(m);
    held = 0;
  }
  if (held == m.ArchiveSize) return {};

  netx::Request req{"GET", url, {}, std::nullopt};
  if (HostOf(url) == kGitHubAPIHost) req.Header["Accept"] = "application/octet-stream";
  if (held > 0) {
    req.Header["Range"] = "bytes=" + std::to_string(held) + "-";
    req.Header["If-Range"] = etag;
  }
  auto [ctx, cancel_attempt] = Context::WithCancel(job_ctx);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel_attempt};

  auto resp = client->Open(ctx, req);
  if (!resp) return Fail(ClassifyNetx(job_ctx, resp.error(), stats.net));
  struct CloseOnExit {
    netx::Stream& s;
    ~CloseOnExit() {
      if (s.Body) s.Body->Close();
    }
  } close_on_exit{*resp};
  stats.status = resp->Status;
  std::string tag = StrongETag(*resp);

  bool append = false;
  if (resp->Status == 206 && held > 0) {
    auto cr = ParseContentRange(resp->Header("Content-Range"));
    if (!cr || cr->start != held || (cr->total && *cr->total != 0 && *cr->total != m.ArchiveSize) ||
        tag != etag)
      return Fail(ErrRestart);
    append = true;
  } else if (resp->Status == 200) {
    if (resp->ContentLength >= 0 && resp->ContentLength != m.ArchiveSize) return Fail(Damaged());
    (void)fs->Remove(MetaPath(m));
    if (!tag.empty()) {
      json::Writer w;
      w.BeginObject().Key("archive_sha256").String(m.ArchiveSHA256).Key("etag").String(tag).EndObject();
      std::string tmp = MetaPath(m) + ".tmp";
      auto f = fs->OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (!f) return Fail(Internal(kMsgCannotWrite));
      bool ok = (*f)->Write(std::string_view(w.str())).has_value() && (*f)->Sync().has_value();
      ok = (*f)->Close().has_value() && ok;
      if (!ok || !fs->Rename(tmp, MetaPath(m))) {
        (void)fs->Remove(tmp);
        return Fail(Internal(kMsgCannotWrite));
      }
    }
    held = 0;
  } else if (resp->Status == 416 && held > 0) {
    return Fail(ErrRestart);
  } else {
    return Fail(Unavailable());
  }

  auto part = fs->OpenFile(PartPath(m), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
  if (!part) return Fail(Internal(kMsgCannotWrite));
  struct FileCloser {
    std::unique_ptr<store::File>& f;
    ~FileCloser() { (void)f->Close(); }
  } close_part{*part};

  StallTimer stall(stallTimeout, cancel_attempt);
  track(held);
  std::vector<char> buf(kReadBuffer);
  for (;;) {
    auto n = resp->Body->Read(buf);
    if (!n) return Fail(job_ctx.Done() ? Canceled() : NetworkError());
    if (*n == 0) break;
    stall.Rearm();
    if (held + static_cast<std::int64_t>(*n) > m.ArchiveSize) return Fail(Damaged());
    if (auto w = (*part)->Write(std::span<const char>(buf.data(), *n)); !w) {
      const Errno* e = As<Errno>(w.error());
      if (e != nullptr && (e->code == ENOSPC || e->code == EDQUOT))
        return Fail(DiskFull(m.ArchiveSize - held));
      return Fail(Internal(kMsgCannotWrite));
    }
    stats.got += static_cast<std::int64_t>(*n);
    held += static_cast<std::int64_t>(*n);
    track(held);
  }
  if (!(*part)->Sync()) return Fail(Internal(kMsgCannotWrite));
  if (held != m.ArchiveSize) return Fail(NetworkError());
  return {};
}

}  // namespace quillon::models
