#pragma once
// What the manager's parts share inside the package.
#include <map>
#include <mutex>
#include <set>

#include "engine/models/models.h"

namespace quillon::models {

// The server ignored a resume request: the partial download is dropped and fetched from zero.
inline const quillon::Error ErrRestart("models: restart the download");
// The decompressed archive grew past its limit.
inline const quillon::Error ErrArchiveTooBig("models: archive too big");

// The first path element of the model's first file.
std::string TopName(const Model& m);

struct Manager::Impl : std::enable_shared_from_this<Manager::Impl> {
  struct Job {
    CancelFunc cancel;
    Context ctx;
    Context done;
    CancelFunc signal_done;
    std::set<std::string> names;
  };

  // Fixed at construction.
  std::string dir;
  std::vector<Model> base;
  std::vector<std::string> hosts;
  bool ownManifest = false;
  std::shared_ptr<Opener> client;
  std::function<Result<std::uint64_t>(const std::string&)> free;
  std::function<void(const Progress&)> emit;
  std::function<void()> onComplete;
  std::shared_ptr<logx::Logger> log;
  std::chrono::milliseconds stallTimeout{};
  int resumeAttempts = 0;
  std::function<std::chrono::milliseconds(int)> backoff;
  std::chrono::milliseconds retryFor{};
  std::chrono::milliseconds every{};
  std::shared_ptr<store::FS> fs;

  // Under mu.
  std::mutex mu;
  std::vector<Model> models;
  std::uint64_t gen = 0;
  std::shared_ptr<Job> job;
  std::map<std::string, std::string> verified;

  std::string Path(std::string_view rel) const { return dir + "/" + std::string(rel); }
  std::string Downloads() const { return dir + "/.downloads"; }
  std::string PartPath(const Model& m) const { return Downloads() + "/" + m.Name + ".part"; }
  std::string MetaPath(const Model& m) const { return PartPath(m) + ".json"; }

  void Emit(Progress p) const {
    if (emit) emit(p);
  }
  std::string stateOf(const Model& m);
  bool firstStartInPlace(const std::vector<Model>& list);

  // Downloads (download.cpp).
  std::int64_t spaceNeeded(const std::vector<Model>& kept);
  void run(std::shared_ptr<Job> job, std::vector<Model> kept);
  quillon::Status ensure(const Context& ctx, const Model& m);
  quillon::Status fetch(const Context& ctx, const Model& m, std::function<void(std::int64_t)> track);
  quillon::Status fetchURL(const Context& ctx, const Model& m, const std::string& url,
                           std::function<void(std::int64_t)> track);
  struct AttemptStats {
    int status = 0;
    std::optional<netx::Kind> net;
    std::int64_t got = 0;
  };
  quillon::Status attempt(const Context& ctx, const Model& m, const std::string& url, AttemptStats& stats,
                          const std::function<void(std::int64_t)>& track);
  bool validMeta(const Model& m, std::string* etag);
  void removePartial(const Model& m);

  // Installation (install.cpp).
  quillon::Status install(const Context& ctx, const Model& m);
  quillon::Status extractTarBz2(const Context& ctx, const Model& m, const std::string& dest);
  quillon::Status swapIn(const std::string& source, const std::string& target);
  void recoverLeftovers();
};

}  // namespace quillon::models
