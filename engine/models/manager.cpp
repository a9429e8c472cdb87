/*
 * Builds and drives the model manager. New fills a shared Impl from the options or their defaults,
 * and the Manager methods read or change the mutex-guarded part of it: the model list, the
 * generation counter, the current job and the verification cache. Start picks the models, prepares
 * the downloads folder, drops those already verified and checks free space. It then publishes a
 * Job under the lock, only if the generation is unchanged and no job exists, and hands the job to
 * a detached thread that runs Impl::run. Cancel, Wait and Close act on the current job through its
 * two contexts.
 */
#include <errno.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>

#include "common/thread/thread.h"
#include "core/logx/logx.h"
#include "engine/models/internal.h"
#include "core/store/files.h"

namespace quillon::models {
namespace {

// Adapts a netx::Client to the Opener interface, so Impl talks to an Opener and tests or callers
// can supply their own.
class NetxOpener : public Opener {
 public:
  explicit NetxOpener(netx::Client c) : c_(std::move(c)) {}
  Result<netx::Stream> Open(const Context& ctx, const netx::Request& req) override {
    return c_.Open(ctx, req);
  }

 private:
  netx::Client c_;
};

// Delay before retry n is 2^n seconds, capped at 30 s: n=0 gives 1 s, n=3 gives 8 s, n=4 gives 16
// s. A negative n counts as 0.
std::chrono::milliseconds DefaultBackoff(int n) {
  // From n=5 the doubled value (32 s) would pass the cap anyway, and returning early keeps the
  // shift from overflowing for large n.
  if (n >= 5) return std::chrono::seconds(30);
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(1LL << std::max(n, 0)),
                                             std::chrono::seconds(30));
}

// Nanoseconds since the epoch, so a modification time can go into the text fingerprint that
// stateOf compares.
std::int64_t UnixNanos(store::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<Opener> ClientOpener(netx::Client client) {
  return std::make_shared<NetxOpener>(std::move(client));
}

// The default free-space query, used when the options give none.
Result<std::uint64_t> FreeBytes(const std::string& folder) { return store::FreeBytes(folder); }

quillon::Status ExcludeFromBackup(const std::string& folder) {
  // The same marker a backup tool on the original platform reads: a one-string binary property
  // list "com.apple.backupd", kept here as a user attribute.
  static const std::string value = [] {
    // Built once, on the first call, by this lambda; later calls reuse the same bytes.
    std::string v = "bplist00";
    v += '\x5f';
    v += '\x10';
    v += '\x11';
    v += "com.apple.backupd";
    v += '\x08';
    v.append(6, '\0');
    v += '\x01';
    v += '\x01';
    // Appends n as eight bytes, most significant first.
    auto be64 = [&](std::uint64_t n) {
      for (int i = 7; i >= 0; --i) v += static_cast<char>((n >> (8 * i)) & 0xff);
    };
    be64(1);
    be64(0);
    be64(28);
    return v;
  }();
  // Flags 0 creates the attribute or replaces an existing one.
  if (setxattr(folder.c_str(), "user.com.apple.metadata:com_apple_backup_excludeItem", value.data(),
               value.size(), 0) == 0)
    return {};
  if (errno == ENOTSUP) return {};  // the file system keeps no such attributes: nothing to mark
  // Any other errno is a failure; Start only logs it as a warning and goes on.
  return Fail(quillon::Error::FromErrno(errno, "models: setxattr"));
}

// Given a first file "seg-3/model.onnx" this returns "seg-3"; a path without '/' comes back whole,
// and a model with no files falls back to its name.
std::string TopName(const Model& m) {
  if (m.Files.empty()) return m.Name;
  const std::string& p = m.Files.front().Path;
  return p.substr(0, p.find('/'));
}

// Each option that is unset takes a default: stall 30 s, 6 resume attempts, a 300 s retry window,
// 250 ms between progress events. The resume count and the window are replaced only when exactly
// zero, so a negative window passes through.
std::unique_ptr<Manager> New(Options o) {
  auto impl = std::make_shared<Manager::Impl>();
  impl->dir_ = std::move(o.dir);
  if (o.base) {
    impl->base_ = std::move(*o.base);
  } else {
    impl->base_ = Manifest();
    // Only a manager built on the built-in manifest stores catalog overrides in UseCatalog.
    impl->ownManifest_ = true;
  }
  impl->hosts_ = o.hosts ? std::move(*o.hosts) : Hosts();
  if (o.client) {
    impl->client_ = std::move(o.client);
  } else {
    // The default client reaches only the known hosts and follows at most 5 redirects.
    netx::Policy p;
    p.AllowedHosts = Hosts();
    p.MaxRedirects = 5;
    impl->client_ = ClientOpener(netx::NewClient(std::move(p)));
  }
  impl->free_ = o.free ? std::move(o.free) : FreeBytes;
  impl->emit_ = std::move(o.emit);
  impl->onComplete_ = std::move(o.onComplete);
  impl->log_ = std::move(o.log);
  impl->stallTimeout_ = o.stallTimeout.count() > 0 ? o.stallTimeout : std::chrono::seconds(30);
  impl->resumeAttempts_ = o.resumeAttempts == 0 ? 6 : o.resumeAttempts;
  impl->retryFor_ = o.retryFor.count() == 0 ? std::chrono::seconds(300) : o.retryFor;
  impl->backoff_ = o.backoff ? std::move(o.backoff) : DefaultBackoff;
  impl->every_ = o.every.count() > 0 ? o.every : std::chrono::milliseconds(250);
  impl->fs_ = o.fs ? std::move(o.fs) : std::make_shared<store::OSFS>();
  // The live list starts as the base list; UseCatalog later replaces it.
  impl->models_ = impl->base_;
  // Impl is shared, so the download thread, which captures impl_, keeps it alive past this
  // Manager.
  return std::unique_ptr<Manager>(new Manager(std::move(impl)));
}

// Destruction cancels the job and waits for it for at most about 3 s.
Manager::~Manager() { Close(); }

std::vector<Model> Manager::Models() {
  std::lock_guard lock(impl_->mu_);
  return impl_->models_;
}

// Merges against the base list rather than the current one, so successive catalogs do not stack.
// The merge runs before the lock; a running job refuses the result. Bumping gen_ makes a Start
// that read the old list give up at its final check.
Result<std::vector<std::string>> Manager::UseCatalog(const std::vector<CatalogEntry>& entries) {
  auto merged = MergeCatalog(impl_->base_, entries, impl_->hosts_);
  if (!merged) return Fail(merged.error());
  std::lock_guard lock(impl_->mu_);
  if (impl_->job_) return Fail(ErrDownloadInProgress);
  impl_->models_ = merged->models;
  impl_->gen_++;
  if (impl_->ownManifest_) setOverride(merged->models);
  return merged->applied;
}

bool Manager::Running() {
  std::lock_guard lock(impl_->mu_);
  return impl_->job_ != nullptr;
}

// Lstat comes first: a path that is not a regular file, such as a symbolic link, or one of the
// wrong size is "missing" without being read. A fingerprint equal to the cached one is "verified"
// without hashing. Otherwise every file is hashed outside the lock, and only a fully verified
// result is cached, so a damaged model is hashed again on each call.
std::string Manager::Impl::stateOf(const Model& m) {
  std::string fingerprint;
  for (const File& f : m.Files) {
    auto fi = fs_->Lstat(Path(f.Path));
    if (!fi || !fi->IsRegular() || fi->size != f.Size) return "missing";
    fingerprint += fmt::format("{}|{}|{}|{};", f.Path, f.SHA256, f.Size, UnixNanos(fi->mtime));
  }
  {
    std::lock_guard lock(mu_);
    auto it = verified_.find(m.Name);
    if (it != verified_.end() && it->second == fingerprint) return "verified";
  }
  for (const File& f : m.Files) {
    auto digest = store::HashFile(*fs_, Path(f.Path), nullptr);
    if (!digest) return "missing";
    if (*digest != f.SHA256) return "damaged";
  }
  std::lock_guard lock(mu_);
  verified_[m.Name] = fingerprint;
  return "verified";
}

// True only when the list has at least one required model and every required model is verified; an
// empty or all-optional list gives false.
bool Manager::Impl::firstStartInPlace(const std::vector<Model>& list) {
  bool any = false;
  for (const Model& m : list) {
    if (m.Optional) continue;
    any = true;
    if (stateOf(m) != "verified") return false;
  }
  return any;
}

// Takes the busy names and the list under the lock, then checks states outside it. Models of the
// running job report "missing" without their files being hashed. Optional models that are missing
// are left out, and a size is summed only for models that are present.
std::vector<Status> Manager::Statuses() {
  std::set<std::string> busy;
  std::vector<Model> list;
  {
    std::lock_guard lock(impl_->mu_);
    if (impl_->job_) busy = impl_->job_->names;
    list = impl_->models_;
  }
  std::vector<Status> out;
  for (const Model& m : list) {
    std::string state = busy.contains(m.Name) ? "missing" : impl_->stateOf(m);
    if (m.Optional && state == "missing") continue;
    std::int64_t size = 0;
    if (state != "missing")
      for (const File& f : m.Files) size += f.Size;
    out.push_back(Status{m.Name, m.Version, m.License, m.Optional, m.Check, state, size, m.ArchiveSize});
  }
  return out;
}

// Returns true when a job starts, and false when nothing is needed or another job runs. It fails
// on an unknown name, an unwritable folder or too little space. Empty names select every required
// model, and a repeated name is taken once.
Result<bool> Manager::Start(const std::vector<std::string>& names) {
  Impl& s = *impl_;
  std::vector<Model> list;
  std::uint64_t gen;
  {
    std::lock_guard lock(s.mu_);
    list = s.models_;
    gen = s.gen_;
  }
  std::vector<Model> selected;
  if (names.empty()) {
    for (const Model& m : list)
      if (!m.Optional) selected.push_back(m);
  } else {
    std::set<std::string> seen;
    for (const std::string& n : names) {
      auto it = std::find_if(list.begin(), list.end(), [&](const Model& m) { return m.Name == n; });
      // Unknown names fail before anything touches the disk.
      if (it == list.end()) return Fail(ErrUnknownModel);
      if (seen.insert(n).second) selected.push_back(*it);
    }
  }
  if (Running()) return false;
  if (auto st = s.fs_->MkdirAll(s.Downloads(), 0700); !st) return Fail(Internal(kMsgCannotWrite));
  if (auto ex = ExcludeFromBackup(s.dir_); !ex && s.log_)
    s.log_->Warn("models.backup_exclusion_failed", {logx::ErrType(ex.error())});
  // Leftovers of an interrupted install are resolved before stateOf runs, so a file renamed back
  // can count as verified.
  s.recoverLeftovers();

  std::vector<Model> kept;
  for (const Model& m : selected)
    if (s.stateOf(m) != "verified") kept.push_back(m);
  if (kept.empty()) {
    // The completion callback needs every required model of the whole list in place, not only the
    // selected ones.
    if (s.onComplete_ && s.firstStartInPlace(list)) s.onComplete_();
    return false;
  }
  std::int64_t need = s.spaceNeeded(kept);
  if (need > 0) {
    // If the free-space query fails, the check is skipped rather than failed.
    auto free = s.free_(s.dir_);
    if (free && *free < static_cast<std::uint64_t>(need)) return Fail(DiskFull(need));
  }

  auto job = std::make_shared<Impl::Job>();
  // ctx stops the work. done ends through signal_done, which the job carries into run, and Wait
  // watches it.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto [done, signal_done] = Context::WithCancel(Context::Background());
  job->ctx = ctx;
  job->cancel = cancel;
  job->done = done;
  job->signal_done = signal_done;
  for (const Model& m : kept) job->names.insert(m.Name);
  {
    std::lock_guard lock(s.mu_);
    // If a catalog was applied or another Start won since the list was read, the new job is
    // dropped, because its models may be stale.
    if (s.gen_ != gen || s.job_) {
      cancel();
      return false;
    }
    s.job_ = job;
  }
  // The queued events go out before the thread starts, so they come before any event from it.
  for (const Model& m : kept)
    s.Emit(Progress{m.Name, "queued", 0, m.ArchiveSize, std::nullopt, std::nullopt});
  // Detached: the thread holds its own references to Impl and the job, and Close relies on Wait
  // rather than a join.
  NamedThread("models-download", [impl = impl_, job, kept]() mutable {
    impl->run(job, std::move(kept));
  }).detach();
  return true;
}

// Copies the job pointer under the lock and cancels outside it.
void Manager::Cancel() {
  std::shared_ptr<Impl::Job> job;
  {
    std::lock_guard lock(impl_->mu_);
    job = impl_->job_;
  }
  if (job) job->cancel();
}

quillon::Status Manager::Wait(const Context& ctx) {
  // Loops until no job is set, so a job that ends and is replaced by a later one is waited for as
  // well.
  for (;;) {
    std::shared_ptr<Impl::Job> job;
    {
      std::lock_guard lock(impl_->mu_);
      job = impl_->job_;
    }
    if (!job) return {};
    // Ends when the job signals done or the caller's context ends, whichever is first.
    auto [either, stop] = Context::WithCancel(job->done);
    auto reg = ctx.OnCancel(stop);
    while (!either.Done()) {
      if (ctx.Done()) return Fail(ctx.Err().value_or(ErrCanceled));
      // The 200 ms poll also notices the caller's context between wake-ups.
      either.WaitFor(std::chrono::milliseconds(200));
    }
    // The combined context ended but the job has not, so the caller's context ended first.
    if (!job->done.Done()) return Fail(ctx.Err().value_or(ErrCanceled));
  }
}

// Bounded to about 3 s. The Wait result is ignored, so a job still running after that keeps
// running on its detached thread.
void Manager::Close() {
  Cancel();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
  (void)Wait(ctx);
  cancel();
}

}  // namespace quillon::models
