#pragma once
// The engine's speech models: the pinned list compiled in, the signed catalog that may replace its
// entries, the status of each installed model, and the download job that fetches, verifies and
// installs them in the models folder.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "core/netx/netx.h"
#include "core/store/fs.h"

namespace quillon::logx {
class Logger;
}

namespace quillon::models {

// "file": the download is the model file; "tar.bz2": a bzip2 tar archive of the model's files.
using Kind = std::string;
inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKindTarBz2 = "tar.bz2";

struct File {
  std::string Path;    // relative to the models folder, "/" separated
  std::string SHA256;  // 64 lower-case hex digits
  std::int64_t Size = 0;
};

struct Model {
  std::string Name;                 // identifier in every request, progress message and log line
  std::string Check;                // the doctor check that reports this model
  std::string Version;              // decimal version number, "1" for every pinned model
  std::string License;              // licence name reported in statuses
  models::Kind Kind;                // "file" or "tar.bz2": how the download is installed
  bool Optional = false;            // not downloaded by default; hidden from statuses while missing
  std::vector<std::string> URLs;    // download mirrors, tried in order
  std::string ArchiveSHA256;        // of the download: 64 lower-case hex digits
  std::int64_t ArchiveSize = 0;     // bytes of the download
  std::vector<models::File> Files;  // every file the model installs; a "file" model has one, the download
};

struct CatalogFile {
  std::string path;
  std::string sha256;
  std::int64_t size = 0;
};

struct CatalogEntry {
  std::string name;
  std::string version;
  std::string kind;
  std::vector<std::string> urls;
  std::string sha256;
  std::int64_t size = 0;
  std::vector<CatalogFile> files;
};

// The catalog's entries as models.use_catalog carries them, read with the lenient rules of every
// engine document.
quillon::Status Decode(const json::Value& v, CatalogFile& f);
quillon::Status Decode(const json::Value& v, CatalogEntry& e);

struct Status {
  std::string Name;
  std::string Version;
  std::string License;
  bool Optional = false;
  std::string Check;
  std::string State;  // "verified", "damaged" or "missing"
  std::int64_t SizeBytes = 0;
  std::int64_t DownloadBytes = 0;
};

// The params of a models.progress notification.
struct Progress {
  std::string name;
  // queued, downloading, verifying, extracting, done, failed, canceled; retrying (with the error
  // of the attempt that failed) while the download waits to try the server again
  std::string state;
  std::optional<std::int64_t> bytes_done;
  std::optional<std::int64_t> bytes_total;
  std::optional<std::string> error_kind;
  std::optional<std::string> message;
  // {"name","state","bytes_done","bytes_total","error_kind","message"}, unset keys left out.
  std::string Encode() const;
};

// The package's user-facing error: a protocol kind and one sentence; its text is "<kind>: <message>".
struct ErrorTag {
  static constexpr std::string_view kTypeName = "models.Error";
  static constexpr std::string_view kPrefix = "";
};
using Error = PackageError<ErrorTag>;

inline constexpr std::string_view kMsgCanceled = "The download was canceled";
inline constexpr std::string_view kMsgNetwork =
    "The download could not be completed: check the internet connection and try again";
inline constexpr std::string_view kMsgDamaged = "The download was damaged; try again";
inline constexpr std::string_view kMsgUnavailable =
    "The download server did not provide the file: try again later";
inline constexpr std::string_view kMsgCannotWrite = "The models folder cannot be written";
inline constexpr std::string_view kMsgCannotRead = "The models folder cannot be read";
inline constexpr std::string_view kMsgNotFinished = "The download did not finish";

quillon::Error Canceled();
quillon::Error NetworkError();
quillon::Error Damaged();
quillon::Error Unavailable();
quillon::Error Internal(std::string_view message);
// disk_full "Not enough free space: <size> needed".
quillon::Error DiskFull(std::int64_t bytes);
// The size rule of disk_full: tenths of a GB rounded up, at least 0.1 ("2.5 GB").
std::string FormatNeed(std::int64_t bytes);

inline const quillon::Error ErrUnknownModel("models: unknown model name");
inline const quillon::Error ErrInvalidCatalog("models: invalid catalog");
inline const quillon::Error ErrDownloadInProgress("models: a download is in progress");

// A deep copy of the process-wide current list: the last one a catalog installed, else the pinned
// list.
std::vector<Model> Manifest();
// The download allow-list: the pinned mirrors' hosts and the two hosts they redirect to, sorted.
std::vector<std::string> Hosts();
// GitHub's release-asset API host: requests there ask for the raw bytes.
inline constexpr std::string_view kGitHubAPIHost = "api.github.com";

struct MergeResult {
  std::vector<Model> models;
  std::vector<std::string> applied;
};
// Merges catalog entries into `base` (never into an earlier catalog); any refusal refuses the
// whole catalog with ErrInvalidCatalog.
Result<MergeResult> MergeCatalog(const std::vector<Model>& base, const std::vector<CatalogEntry>& entries,
                                 const std::vector<std::string>& allowed_hosts);

// The one network operation the manager needs.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<netx::Stream> Open(const Context& ctx, const netx::Request& req) = 0;
};
std::shared_ptr<Opener> ClientOpener(netx::Client client);

// Free bytes available to the user on the folder's file system.
Result<std::uint64_t> FreeBytes(const std::string& folder);
// Marks the folder as excluded from backups (an extended attribute); a file system without
// extended attributes is left alone.
quillon::Status ExcludeFromBackup(const std::string& folder);

struct Options {
  std::string dir;
  std::optional<std::vector<Model>> base;
  std::optional<std::vector<std::string>> hosts;
  std::shared_ptr<Opener> client;
  std::function<Result<std::uint64_t>(const std::string&)> free;
  std::function<void(const Progress&)> emit;
  std::function<void()> onComplete;
  std::shared_ptr<logx::Logger> log;
  std::chrono::milliseconds stallTimeout{0};
  int resumeAttempts = 0;
  std::function<std::chrono::milliseconds(int)> backoff;
  std::chrono::milliseconds retryFor{0};
  std::chrono::milliseconds every{0};
  // The file system; absent means the real one.
  std::shared_ptr<store::FS> fs;
};

class Manager {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Result<std::vector<std::string>> UseCatalog(const std::vector<CatalogEntry>& entries);
  std::vector<Status> Statuses();
  bool Running();

  // Starts a download job in the background; an empty list means every required model.
  Result<bool> Start(const std::vector<std::string>& names);
  void Cancel();
  // No error once no job runs; the context's error if it ends first.
  quillon::Status Wait(const Context& ctx);
  // Cancels and waits at most 3 s.
  void Close();

  // The list in use.
  std::vector<Model> Models();

  struct Impl;

 private:
  friend std::unique_ptr<Manager> New(Options opts);
  explicit Manager(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

std::unique_ptr<Manager> New(Options opts);

// Exposed for tests of the rules themselves.
std::optional<std::uint64_t> versionNumber(std::string_view v);
bool catalogURL(std::string_view url, const std::set<std::string>& allowed);
// The cleaned archive name, or nullopt when the name is not safe.
std::optional<std::string> safeName(std::string_view name);
void setOverride(std::vector<Model> list);

}  // namespace quillon::models
