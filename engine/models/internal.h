#pragma once
// What the manager's parts share inside the package.
#include <map>
#include <mutex>
#include <set>

#include "core/protocol/kinds.h"
#include "engine/models/models.h"

struct archive;

namespace quillon::models {

// Reads up to n bytes of a decompressed tar stream into buf: the count, 0 at its end, or a negative
// number on a failure.
using TarRead = std::function<long(char* buf, std::size_t n)>;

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
  std::string dir_;
  std::vector<Model> base_;
  std::vector<std::string> hosts_;
  bool ownManifest_ = false;
  std::shared_ptr<Opener> client_;
  std::function<Result<std::uint64_t>(const std::string&)> free_;
  std::function<void(const Progress&)> emit_;
  std::function<void()> onComplete_;
  std::shared_ptr<logx::Logger> log_;
  std::chrono::milliseconds stallTimeout_{};
  int resumeAttempts_ = 0;
  std::function<std::chrono::milliseconds(int)> backoff_;
  std::chrono::milliseconds retryFor_{};
  std::chrono::milliseconds every_{};
  std::shared_ptr<store::FS> fs_;

  // Under mu_.
  std::mutex mu_;
  std::vector<Model> models_;
  std::uint64_t gen_ = 0;
  std::shared_ptr<Job> job_;
  std::map<std::string, std::string> verified_;

  std::string Path(std::string_view rel) const { return dir_ + "/" + std::string(rel); }
  std::string Downloads() const { return dir_ + "/.downloads"; }
  std::string PartPath(const Model& m) const { return Downloads() + "/" + m.Name + ".part"; }
  std::string MetaPath(const Model& m) const { return PartPath(m) + ".json"; }

  void Emit(Progress p) const {
    if (emit_) emit_(p);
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
    std::string net;  // the netx kind of a transport failure
    std::int64_t got = 0;
  };
  quillon::Status attempt(const Context& ctx, const Model& m, const std::string& url, AttemptStats& stats,
                          const std::function<void(std::int64_t)>& track);
  // The bytes of the partial download worth resuming (0 after dropping one that is not) and the
  // entity tag they were received under.
  std::int64_t heldPartial(const Model& m, std::string& etag);
  // The resume record of the partial download.
  quillon::Status writePartMeta(const Model& m, const std::string& etag);
  // Whether the response continues the partial download (true) or starts it afresh (false); the
  // restart signal or the model's error when it does neither.
  Result<bool> acceptResponse(const Model& m, const netx::Stream& resp, std::int64_t held,
                              const std::string& etag);
  // Writes the response body into the partial download, which already holds `held` bytes.
  quillon::Status receiveBody(const Context& job_ctx, const Model& m, netx::Stream& resp, std::int64_t held,
                              bool append, const CancelFunc& cancel_attempt, AttemptStats& stats,
                              const std::function<void(std::int64_t)>& track);
  void logAttempt(const Model& m, const std::string& url, int attempt, const AttemptStats& stats,
                  Clock::duration took, const quillon::Error& err);
  bool validMeta(const Model& m, std::string* etag);
  // The bytes of a partial download that the next attempt resumes from.
  std::int64_t resumableBytes(const Model& m);
  void removePartial(const Model& m);

  // Installation (install.cpp).
  quillon::Status install(const Context& ctx, const Model& m);
  // Opens the archive and its bzip2 stream, then extracts the tar entries of that stream.
  quillon::Status extractTarBz2(const Context& ctx, const Model& m, const std::string& dest);
  // The wanted files of a decompressed tar stream into dest, by the rules of the extraction.
  quillon::Status extractTar(const Context& ctx, const Model& m, const TarRead& read,
                             const std::string& dest);
  // Copies one wanted entry of `tar` to a new file at `path`, checking its size and digest.
  quillon::Status writeChecked(const Context& ctx, archive* tar, const File& want, const std::string& path,
                               const std::function<quillon::Error()>& read_failure);
  quillon::Status swapIn(const std::string& source, const std::string& target);
  void recoverLeftovers();
};

// Opens the libraries that unpacking and checking an archive need (libarchive, libcrypto), once;
// fails with an internal error naming the one that cannot be opened.
quillon::Status OpenUnpacking();

}  // namespace quillon::models
