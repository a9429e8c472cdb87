/*
 * Tests the manager end to end against a local TLS server that answers for every allowed host. The
 * real file system is wrapped in FaultFS, which counts hash reads and injects write, sync and
 * close failures. The ModelsTest fixture builds a Manager with short stall and backoff times,
 * records each progress event with its time, captures the log and counts completions; Run starts a
 * job and waits up to 20 s for it. The cases cover status caching, resume by range, refused
 * resumes, stalls, cancel, progress pacing, failure kinds, mirrors and start rules. They also
 * cover archive installs, including refused archive contents, extraction on a full disk, sparse
 * entries and clean-up of leftovers.
 */
#include <errno.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/logx/logx.h"
#include "core/store/fs.h"
#include "engine/models/models_testutil.h"

namespace quillon::models {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using netx::testing::Conn;
using netx::testing::HttpRequest;
using netx::testing::Server;

// The real file system, with hash reads counted, an optional full disk for partial downloads and an
// optional failure of the files an archive is extracted into.
class FaultFS : public store::FS {
 public:
  // The file operation of an extracted file that fails with extract_errno.
  enum class Step { kWrite, kSync, kClose };
  // Counts read-only opens outside .downloads, which the status test uses as the number of files
  // hashed.
  std::atomic<int> reads{0};
  // When set, writes to .part files fail with ENOSPC.
  std::atomic<bool> part_disk_full{false};
  std::atomic<int> extract_errno{0};  // 0: extraction writes succeed
  std::atomic<Step> extract_step{Step::kWrite};

  Result<store::FileInfo> Lstat(const std::string& p) override { return os_.Lstat(p); }
  quillon::Status Mkdir(const std::string& p, std::uint32_t m) override { return os_.Mkdir(p, m); }
  quillon::Status MkdirAll(const std::string& p, std::uint32_t m) override { return os_.MkdirAll(p, m); }
  Result<std::vector<store::DirEntry>> ReadDir(const std::string& p) override { return os_.ReadDir(p); }
  quillon::Status Remove(const std::string& p) override { return os_.Remove(p); }
  quillon::Status Rename(const std::string& a, const std::string& b) override { return os_.Rename(a, b); }
  Result<store::FileInfo> Stat(const std::string& p) override { return os_.Stat(p); }
  quillon::Status SyncDir(const std::string& p) override { return os_.SyncDir(p); }
  Result<std::unique_ptr<store::File>> OpenFile(const std::string& p, int flags,
                                                std::uint32_t mode) override {
    auto f = os_.OpenFile(p, flags, mode);
    if (!f) return f;
    // Read-only opens under .downloads are left out, so only reads of installed files are counted.
    if ((flags & O_ACCMODE) == O_RDONLY && p.find("/.downloads/") == std::string::npos) reads++;
    // Writable opens of .part files and of files under an .extract- folder are wrapped; the last
    // argument tells Full which faults apply.
    if (p.ends_with(".part") && (flags & O_ACCMODE) != O_RDONLY)
      return std::unique_ptr<store::File>(new Full(std::move(*f), this, false));
    if (p.find("/.extract-") != std::string::npos && (flags & O_ACCMODE) != O_RDONLY)
      return std::unique_ptr<store::File>(new Full(std::move(*f), this, true));
    return f;
  }

 private:
  struct Full : store::File {
    Full(std::unique_ptr<store::File> f, FaultFS* o, bool extracted)
        : f_(std::move(f)), o_(o), x_(extracted) {}
    quillon::Status Close() override {
      // The real close runs before any injected failure, so the descriptor is released either way.
      auto st = f_->Close();
      if (Fails(Step::kClose)) return Fail(quillon::Error::FromErrno(o_->extract_errno, "close"));
      return st;
    }
    const std::string& Name() const override { return f_->Name(); }
    Result<std::size_t> Read(std::span<char> b) override { return f_->Read(b); }
    quillon::Status Sync() override {
      if (Fails(Step::kSync)) return Fail(quillon::Error::FromErrno(o_->extract_errno, "fsync"));
      return f_->Sync();
    }
    Result<std::size_t> Write(std::span<const char> d) override {
      // The full-disk flag hits partial downloads only; extracted files take extract_errno at the
      // chosen step.
      if (!x_ && o_->part_disk_full) return Fail(quillon::Error::FromErrno(ENOSPC, "write"));
      if (Fails(Step::kWrite)) return Fail(quillon::Error::FromErrno(o_->extract_errno, "write"));
      return f_->Write(d);
    }
    // Fails only for extracted files, only with a nonzero errno, and only at the matching step.
    bool Fails(Step s) const { return x_ && o_->extract_errno != 0 && o_->extract_step == s; }
    std::unique_ptr<store::File> f_;
    FaultFS* o_;
    bool x_;
  };
  store::OSFS os_;
};

// The entity tag with the quotes it carries in headers.
const std::string kETag = "\"etag-1\"";

// Answers like a real mirror: the whole file, or the rest of it when the range request is still
// valid for `etag`. `cut` ends the connection after that many body bytes; `stall` then waits.
void ServeFile(const HttpRequest& r, Conn& c, const std::string& content, const std::string& etag,
               std::int64_t cut = -1, bool stall = false) {
  // Range is read as "bytes=N-", and atoll starts after its six-character prefix. For Range
  // "bytes=200000-" on a 400000-byte file with a matching If-Range, the answer is 206 with
  // Content-Range bytes 200000-399999/400000 and Content-Length 200000. A mismatched tag gives a
  // full 200.
  std::int64_t start = 0;
  std::string range = r.Header("Range");
  bool partial = !range.empty() && r.Header("If-Range") == etag;
  if (partial) start = std::atoll(range.c_str() + 6);
  std::string head = partial ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                   std::to_string(start) + "-" + std::to_string(content.size() - 1) + "/" +
                                   std::to_string(content.size()) + "\r\n"
                             : std::string("HTTP/1.1 200 OK\r\n");
  // An empty etag sends no ETag header, which leaves the manager nothing to resume with.
  if (!etag.empty()) head += "ETag: " + etag + "\r\n";
  // The length announces the whole remainder even when the body is cut, so a cut reads as a broken
  // transfer rather than a short file.
  head += "Content-Length: " + std::to_string(content.size() - static_cast<size_t>(start)) + "\r\n\r\n";
  c.Write(head);
  std::string_view body = std::string_view(content).substr(static_cast<size_t>(start));
  if (cut >= 0 && static_cast<size_t>(cut) < body.size()) {
    c.Write(body.substr(0, static_cast<size_t>(cut)));
    // The connection stays open without data for up to 30 s, so only the manager's stall timeout
    // ends it sooner.
    if (stall) c.WaitStop(30s);
    return;
  }
  c.Write(body);
}

class ModelsTest : public ::testing::Test {
 protected:
  // The certificate names every allowed host, so the client accepts the one local server under
  // each of them.
  ModelsTest() : cert_(ca_.Issue(Hosts())), server_(Server::Mode::kTLS, cert_, nullptr) {}

  // A single-file model whose archive digest and size equal those of its one file, name.bin.
  Model FileModel(const std::string& name, const std::string& content,
                  std::vector<std::string> urls = {"https://github.com/m/file.bin"}, bool optional = false) {
    std::string sha = Sha256Hex(content);
    auto size = static_cast<std::int64_t>(content.size());
    return Model{name,     "model_" + name, "1", "MIT", "file",
                 optional, std::move(urls), sha, size,  {{name + ".bin", sha, size}}};
  }

  // Dials every allowed host to the local server's port and trusts the test CA. Free space comes
  // from free_bytes_, the stall limit is 300 ms, backoff is 5 ms and the retry window comes from
  // retry_for_.
  std::unique_ptr<Manager> Make(std::vector<Model> base) {
    netx::Policy p;
    p.AllowedHosts = Hosts();
    p.MaxRedirects = 5;
    std::map<std::string, int> ports;
    for (const auto& h : Hosts()) ports[h] = server_.port();
    p.Dial = netx::testing::DialTo(ports);
    p.RootCAs = ca_.pem();
    Options o;
    o.dir = dir_.path();
    o.base = std::move(base);
    o.client = ClientOpener(netx::NewClient(p));
    // Reads free_bytes_ on each call, so a test can change it between Starts.
    o.free = [this](const std::string&) -> Result<std::uint64_t> { return free_bytes_; };
    o.emit = [this](const Progress& pr) {
      std::lock_guard lock(mu_);
      events_.push_back(pr);
      times_.push_back(Clock::now());
    };
    o.onComplete = [this] { completions_++; };
    o.log = logx::New("engine", logx::WithWriter([this](std::string_view line) {
                        std::lock_guard lock(mu_);
                        log_ += line;
                      }));
    o.stallTimeout = 300ms;
    o.backoff = [](int) { return 5ms; };
    o.retryFor = retry_for_;
    o.fs = fs_;
    return New(std::move(o));
  }

  // Starts, waits for the job and returns the last event of `name`.
  Progress Run(Manager& m, std::vector<std::string> names = {}) {
    auto started = m.Start(names);
    // Prints the error text when Start failed, or "not started" when it returned false.
    EXPECT_TRUE(started && *started) << (started ? "not started" : started.error().Text());
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
    EXPECT_TRUE(m.Wait(ctx));
    std::lock_guard lock(mu_);
    // An empty Progress when no event arrived.
    return events_.empty() ? Progress{} : events_.back();
  }

  std::vector<Progress> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::string At(const std::string& rel) const { return dir_.path() + "/" + rel; }

  netx::testing::TestCA ca_;
  netx::testing::KeyPair cert_;
  Server server_;
  TempDir dir_;
  std::shared_ptr<FaultFS> fs_ = std::make_shared<FaultFS>();
  // 1 TiB by default, so the space check passes unless a test lowers it.
  std::uint64_t free_bytes_ = 1ULL << 40;
  // Zero leaves the manager's default window.
  std::chrono::milliseconds retry_for_{0};
  std::mutex mu_;
  std::vector<Progress> events_;
  std::vector<Clock::time_point> times_;
  std::string log_;
  std::atomic<int> completions_{0};
};

TEST_F(ModelsTest, StatusesAreVerifiedOnceAndCachedByFingerprint) {
  std::string a = RandomBytes(5000, 1), b1 = RandomBytes(300, 2), b2 = RandomBytes(200, 3);
  Model req = FileModel("req", a);
  Model folder{"folder",
               "model_folder",
               "1",
               "MIT",
               "tar.bz2",
               false,
               {"https://github.com/x"},
               std::string(64, 'c'),
               99,
               {{"fold/one", Sha256Hex(b1), 300}, {"fold/two", Sha256Hex(b2), 200}}};
  // Optional, and missing until near the end of the test.
  Model opt = FileModel("opt", "optional", {"https://github.com/o"}, true);
  WriteFileText(At("req.bin"), a);
  WriteFileText(At("fold/one"), b1);
  WriteFileText(At("fold/two"), b2);
  auto m = Make({req, folder, opt});

  auto st = m->Statuses();
  ASSERT_EQ(st.size(), 2u);  // the optional model is hidden while missing
  EXPECT_EQ(st[0].State, "verified");
  EXPECT_EQ(st[0].SizeBytes, 5000);
  EXPECT_EQ(st[1].State, "verified");
  EXPECT_EQ(st[1].SizeBytes, 500);
  EXPECT_EQ(st[1].DownloadBytes, 99);
  // Unchanged fingerprints mean the second call reads nothing.
  EXPECT_EQ(fs_->reads.load(), 3);
  m->Statuses();
  EXPECT_EQ(fs_->reads.load(), 3) << "unchanged files are not read again";

  // A new modification time makes the model's files hashed again.
  struct timespec ts[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
  // UTIME_OMIT keeps the access time, and only the modification time is set.
  ASSERT_EQ(utimensat(AT_FDCWD, At("fold/two").c_str(), ts, 0), 0);
  EXPECT_EQ(m->Statuses()[1].State, "verified");
  // Only the folder model is hashed again: 3 + 2 = 5.
  EXPECT_EQ(fs_->reads.load(), 5);

  // A flipped byte is damaged on every call, never cached.
  std::string flipped = a;
  // Same size, so only the hash can tell the change.
  flipped[100] ^= 1;
  WriteFileText(At("req.bin"), flipped);
  for (int i = 0; i < 2; ++i) {
    auto s = m->Statuses();
    EXPECT_EQ(s[0].State, "damaged");
    EXPECT_EQ(s[0].SizeBytes, 5000);
  }
  // req.bin is read once on each of the two calls: 5 + 2 = 7.
  EXPECT_EQ(fs_->reads.load(), 7);

  // A size that differs is missing without reading.
  WriteFileText(At("req.bin"), "short");
  EXPECT_EQ(m->Statuses()[0].State, "missing");
  // A missing model reports size 0.
  EXPECT_EQ(m->Statuses()[0].SizeBytes, 0);
  EXPECT_EQ(fs_->reads.load(), 7);

  // A link in place of the file does not count, and an installed optional model is listed.
  std::filesystem::remove(At("req.bin"));
  WriteFileText(At("elsewhere"), a);
  // The link points at identical content, yet Lstat sees a link and the model is missing.
  std::filesystem::create_symlink(At("elsewhere"), At("req.bin"));
  WriteFileText(At("opt.bin"), "optional");
  st = m->Statuses();
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0].State, "missing");
  // Index 2 is the optional model, listed now that it is verified.
  EXPECT_EQ(st[2].State, "verified");
}

// The first transfer breaks at 200000 bytes, and the second request resumes from there under the
// same tag.
TEST_F(ModelsTest, InterruptedDownloadResumesWithRangeAndEndsVerified) {
  std::string content = RandomBytes(400'000, 4);
  std::atomic<int> n{0};
  server_.SetHandler([&](const HttpRequest& r, Conn& c) {
    ServeFile(r, c, content, kETag, n++ == 0 ? 200'000 : -1);  // the first transfer breaks at half
  });
  auto m = Make({FileModel("vad", content)});
  Progress last = Run(*m);
  EXPECT_EQ(last.state, "done");
  EXPECT_EQ(ReadFileText(At("vad.bin")), content);
  // Both the partial file and its resume record are removed after installing.
  EXPECT_FALSE(std::filesystem::exists(At(".downloads/vad.part")));
  EXPECT_FALSE(std::filesystem::exists(At(".downloads/vad.part.json")));

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].HasHeader("Range"));
  EXPECT_EQ(reqs[1].Header("Range"), "bytes=200000-");
  EXPECT_EQ(reqs[1].Header("If-Range"), kETag);
  EXPECT_EQ(m->Statuses()[0].State, "verified");
  EXPECT_EQ(completions_.load(), 1);
  // The log records the resume after two attempts, and the network failure that caused it.
  EXPECT_NE(Log().find(R"("event":"models.resumed","model":"vad","attempts":2)"), std::string::npos) << Log();
  EXPECT_NE(Log().find(R"("kind":"network_error")"), std::string::npos);

  auto ev = Events();
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev[0].state, "queued");
  EXPECT_EQ(ev[1].state, "downloading");
  // The last event is done, and the one before it is verifying.
  EXPECT_EQ(ev[ev.size() - 2].state, "verifying");
}

// Each case starts from a 150000-byte partial with a record naming "etag-1". The request count
// shows whether the restart came in the same attempt (1) or in a new request without Range (2).
TEST_F(ModelsTest, ResumeRefusedByTheServerStartsAgainFromZero) {
  std::string content = RandomBytes(300'000, 5);
  struct Case {
    std::string name;
    std::function<void(const HttpRequest&, Conn&)> answer_range;  // answer to the resume request
    size_t requests;
  };
  // Serves the whole file under "etag-2", so a 200 to the resume request restarts the download in
  // place.
  auto full = [&](const HttpRequest& r, Conn& c) { ServeFile(r, c, content, "\"etag-2\""); };
  auto head206 = [&](const std::string& cr, const std::string& etag) {
    // A fixed 206 with the given Content-Range and ETag and the second half of the content. Each
    // case breaks one of tag, start and total.
    return [&content, cr, etag](const HttpRequest&, Conn& c) {
      c.Write("HTTP/1.1 206 Partial Content\r\nContent-Range: " + cr + "\r\nETag: " + etag +
              "\r\nContent-Length: 150000\r\n\r\n" + content.substr(150'000));
    };
  };
  const Case cases[] = {
      {"200 for a range request restarts in the same attempt", full, 1},
      {"206 with another entity tag", head206("bytes 150000-299999/300000", "\"other\""), 2},
      {"206 at another start", head206("bytes 150001-299999/300000", kETag), 2},
      {"206 with another total", head206("bytes 150000-299999/300001", kETag), 2},
      {"416", [](const HttpRequest&, Conn& c) { c.Respond(416, {}, ""); }, 2},
  };
  for (const Case& tc : cases) {
    TempDir fresh;
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    Model model = FileModel("seg", content);
    // The partial and record are written as a previous job would leave them. The record's etag is
    // JSON-escaped, so it reads back as kETag with its quotes, and archive_sha256 ties it to this
    // model.
    WriteFileText(At(".downloads/seg.part"), content.substr(0, 150'000));
    WriteFileText(At(".downloads/seg.part.json"), R"({"archive_sha256":")" + model.ArchiveSHA256 +
                                                      R"(","etag":")" + std::string("\\\"etag-1\\\"") +
                                                      "\"}");
    size_t before = server_.requests().size();
    // Only requests carrying Range get the case's answer; fresh requests get the whole file.
    server_.SetHandler([&](const HttpRequest& r, Conn& c) {
      if (r.HasHeader("Range")) {
        tc.answer_range(r, c);
      } else {
        full(r, c);
      }
    });
    auto m = Make({model});
    EXPECT_EQ(Run(*m).state, "done") << tc.name;
    EXPECT_EQ(ReadFileText(At("seg.bin")), content) << tc.name;
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size() - before, tc.requests) << tc.name;
    // In every case the first request is the resume from 150000.
    EXPECT_EQ(reqs[before].Header("Range"), "bytes=150000-") << tc.name;
    if (tc.requests == 2) {
      EXPECT_FALSE(reqs.back().HasHeader("Range")) << tc.name;
    }
  }
}

// Both no record and a record with another archive digest must drop the 500-byte partial, so the
// first request carries no Range.
TEST_F(ModelsTest, PartialWithoutAValidRecordIsDiscarded) {
  std::string content = RandomBytes(100'000, 6);
  server_.SetHandler([&](const HttpRequest& r, Conn& c) { ServeFile(r, c, content, ""); });
  for (std::string record :
       {std::string(), R"({"archive_sha256":")" + std::string(64, 'e') + R"(","etag":"\"x\""})"}) {
    std::filesystem::remove_all(dir_.path());
    WriteFileText(At(".downloads/m.part"), content.substr(0, 500));
    if (!record.empty()) WriteFileText(At(".downloads/m.part.json"), record);
    auto m = Make({FileModel("m", content)});
    EXPECT_EQ(Run(*m).state, "done");
    EXPECT_FALSE(server_.requests().back().HasHeader("Range"));
    // Without an entity tag no resume record is kept.
    EXPECT_FALSE(std::filesystem::exists(At(".downloads/m.part.json")));
  }
}

// The first response sends 50000 bytes and then stalls. The 300 ms stall limit ends it and the
// retry resumes from there, well under the 5 s bound and long before the server's 30 s wait.
TEST_F(ModelsTest, StalledTransferIsEndedAndRetried) {
  std::string content = RandomBytes(200'000, 7);
  std::atomic<int> n{0};
  server_.SetHandler([&](const HttpRequest& r, Conn& c) {
    bool first = n++ == 0;
    ServeFile(r, c, content, kETag, first ? 50'000 : -1, first);
  });
  auto m = Make({FileModel("w", content)});
  auto start = Clock::now();
  EXPECT_EQ(Run(*m).state, "done");
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests()[1].Header("Range"), "bytes=50000-");
}

// Model a's first transfer stalls after 80000 bytes, and the job is canceled while it hangs; b
// never starts.
TEST_F(ModelsTest, CancelKeepsThePartialDownloadForLater) {
  std::string content = RandomBytes(200'000, 8);
  Model a = FileModel("a", content), b = FileModel("b", "second model");
  std::atomic<int> n{0};
  server_.SetHandler([&](const HttpRequest& r, Conn& c) {
    bool first = n++ == 0;
    ServeFile(r, c, content, kETag, first ? 80'000 : -1, first);
  });
  auto m = Make({a, b});
  auto started = m->Start({});
  ASSERT_TRUE(started && *started);
  // Busy required models are listed as missing; a catalog is refused while the job runs.
  EXPECT_TRUE(m->Running());
  EXPECT_EQ(m->Statuses()[0].State, "missing");
  // A second Start while a job runs returns false, not an error.
  auto again = m->Start({});
  EXPECT_TRUE(again && !*again);
  auto cat = m->UseCatalog({});
  EXPECT_TRUE(!cat && Is(cat.error(), ErrDownloadInProgress));

  // Polls up to 200 × 10 ms for a's resume record, then leaves 100 ms for the 80000 bytes to land
  // before canceling.
  for (int i = 0; i < 200 && !std::filesystem::exists(At(".downloads/a.part.json")); ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  m->Cancel();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  ASSERT_TRUE(m->Wait(ctx));
  EXPECT_FALSE(m->Running());
  auto ev = Events();
  ASSERT_GE(ev.size(), 2u);
  // a, canceled mid-transfer, and b, which never started, are both reported canceled, in that
  // order, at the end.
  EXPECT_EQ(ev[ev.size() - 2].name, "a");
  EXPECT_EQ(ev[ev.size() - 2].state, "canceled");
  EXPECT_EQ(ev.back().name, "b");
  EXPECT_EQ(ev.back().state, "canceled");
  // The partial keeps exactly the bytes received, and its record stays for a resume.
  EXPECT_EQ(std::filesystem::file_size(At(".downloads/a.part")), 80'000u);
  EXPECT_TRUE(std::filesystem::exists(At(".downloads/a.part.json")));
  EXPECT_EQ(completions_.load(), 0);

  // The next job picks it up where it stopped.
  server_.SetHandler([&](const HttpRequest& r, Conn& c) {
    ServeFile(r, c, r.target.ends_with("file.bin") ? content : content, kETag);
  });
  // A new manager over the same folder resumes from the kept bytes.
  m = Make({a});
  EXPECT_EQ(Run(*m).state, "done");
  EXPECT_EQ(server_.requests().back().Header("Range"), "bytes=80000-");
}

// The server sends 40 chunks of 10000 bytes, 25 ms apart, for about 1 s. Downloading events start
// at 0 bytes, end at the full size and are spaced at least 200 ms apart in between. The gap after
// the 0-byte event and the gap before the final one are not checked.
TEST_F(ModelsTest, ProgressIsPacedAndEndsAtTheSize) {
  std::string content = RandomBytes(400'000, 9);
  server_.SetHandler([content](const HttpRequest&, Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n");
    for (size_t off = 0; off < content.size(); off += 10'000) {
      c.Write(std::string_view(content).substr(off, 10'000));
      std::this_thread::sleep_for(25ms);
    }
  });
  auto m = Make({FileModel("p", content)});
  EXPECT_EQ(Run(*m).state, "done");
  std::lock_guard lock(mu_);
  std::vector<std::pair<Clock::time_point, std::int64_t>> dl;
  for (size_t i = 0; i < events_.size(); ++i)
    if (events_[i].state == "downloading") dl.emplace_back(times_[i], events_[i].bytes_done.value_or(-1));
  ASSERT_GE(dl.size(), 4u);
  EXPECT_EQ(dl.front().second, 0);
  EXPECT_EQ(dl.back().second, 400'000);
  for (size_t i = 2; i + 1 < dl.size(); ++i)
    EXPECT_GE(dl[i].first - dl[i - 1].first, 200ms) << i;  // 250 ms, less scheduling slack
}

// Each case fails model f and expects g, queued after it, to be reported canceled last. f.bin must
// never be installed.
TEST_F(ModelsTest, FailuresEndTheJobWithTheirKinds) {
  std::string content = RandomBytes(50'000, 10);
  struct Case {
    std::string name;
    std::function<void(const HttpRequest&, Conn&)> handler;
    std::string kind;
    std::vector<std::string> urls = {"https://github.com/m/file.bin"};
    bool disk_full = false;
    std::string message = "";
    bool keeps_part = true;    // the partial download stays for a later resume
    std::size_t requests = 0;  // requests the server sees; 0: not counted
  };
  auto serve = [&](std::string body) {
    return [body](const HttpRequest& r, Conn& c) { ServeFile(r, c, body, kETag); };
  };
  std::string wrong = content;
  wrong[7] ^= 1;
  // The digest case expects the damaged partial to be removed. The over-long case sends no length
  // and 5 extra bytes, and the next case announces one byte more than the model. The 416 case
  // answers every resume with 416 and cuts each fresh transfer at 1000 bytes. A reset on each try
  // gives 1 + 6 = 7 requests. With a full disk, no second mirror is asked.
  const Case cases[] = {
      {"wrong digest", serve(wrong), "download_damaged", {"https://github.com/m/file.bin"}, false, "", false},
      {"longer than announced size",
       [&](const HttpRequest&, Conn& c) { c.Write("HTTP/1.1 200 OK\r\n\r\n" + content + "extra"); },
       "download_damaged"},
      {"announced length differs", serve(content + "x"), "download_damaged"},
      {"not found", [](const HttpRequest&, Conn& c) { c.Respond(404, {}, "no"); }, "download_unavailable"},
      {"redirect to a refused host",
       [](const HttpRequest&, Conn& c) {
         c.Respond(302, {{"Location", "https://example.com/x"}}, "");
       },
       "download_unavailable"},
      {"resume refused three times",
       [&](const HttpRequest& r, Conn& c) {
         if (r.HasHeader("Range")) {
           c.Respond(416, {}, "");
         } else {
           ServeFile(r, c, content, kETag, 1000);
         }
       },
       "download_unavailable"},
      {"connection reset every time",
       [](const HttpRequest&, Conn& c) { c.Reset(); },
       "network_error",
       {"https://github.com/m/file.bin"},
       false,
       "",
       true,
       7},  // six retries, then the window is over
      {"full disk stops at the first mirror",
       serve(content),
       "disk_full",
       {"https://github.com/m/file.bin", "https://huggingface.co/m/file.bin"},
       true,
       "Not enough free space: 0.1 GB needed",
       true,
       1},  // no second mirror after a full disk
  };
  retry_for_ = -1ms;  // no retries beyond the first six
  for (const Case& tc : cases) {
    std::filesystem::remove_all(dir_.path());
    events_.clear();
    size_t before = server_.requests().size();
    server_.SetHandler(tc.handler);
    // With the flag set, every write to the .part file fails with ENOSPC.
    fs_->part_disk_full = tc.disk_full;
    auto m = Make({FileModel("f", content, tc.urls), FileModel("g", "next")});
    Run(*m);
    auto ev = Events();
    ASSERT_GE(ev.size(), 2u) << tc.name;
    // The failed event is second to last, because g's canceled event comes after it.
    const Progress& failed = ev[ev.size() - 2];
    EXPECT_EQ(failed.state, "failed") << tc.name;
    EXPECT_EQ(failed.error_kind.value_or(""), tc.kind) << tc.name;
    if (!tc.message.empty()) {
      EXPECT_EQ(failed.message.value_or(""), tc.message) << tc.name;
    }
    EXPECT_EQ(ev.back().name, "g") << tc.name;
    EXPECT_EQ(ev.back().state, "canceled") << tc.name;
    EXPECT_FALSE(std::filesystem::exists(At("f.bin"))) << tc.name;
    if (tc.requests > 0) {
      EXPECT_EQ(server_.requests().size() - before, tc.requests) << tc.name;
    }
    if (!tc.keeps_part) {
      EXPECT_FALSE(std::filesystem::exists(At(".downloads/f.part"))) << "a damaged download is not kept";
    }
    // Every wait before trying the server again is announced at once, with the network failure
    // that caused it and the bytes the next attempt resumes from.
    const auto retrying = std::ranges::count_if(ev, [](const Progress& p) { return p.state == "retrying"; });
    if (tc.kind == "network_error") {
      EXPECT_EQ(retrying, 6) << tc.name;
    }
    for (const Progress& p : ev) {
      if (p.state != "retrying") continue;
      EXPECT_EQ(p.name, "f");
      EXPECT_EQ(p.error_kind.value_or(""), "network_error");
      EXPECT_EQ(p.message.value_or(""), kMsgNetwork);
      // The resume point: 0 when the reset comes before any body, and 1000 after the cut fresh
      // transfer of the 416 case.
      EXPECT_EQ(p.bytes_done, tc.kind == "network_error" ? 0 : 1000) << tc.name;
      EXPECT_EQ(p.bytes_total, static_cast<std::int64_t>(content.size()));
    }
  }
  // Cleared so later tests write partial files normally.
  fs_->part_disk_full = false;
}

// The first mirror answers 404. The second is an asset API that redirects to a third host only
// when asked for octet-stream, so three requests are made and the redirected one still carries
// that Accept header.
TEST_F(ModelsTest, MirrorsAreTriedInOrderWithTheirOwnHeaders) {
  std::string content = RandomBytes(30'000, 11);
  server_.SetHandler([&](const HttpRequest& r, Conn& c) {
    if (r.Header("Host") == "github.com") {
      c.Respond(404, {}, "");
    } else if (r.Header("Host") == "api.github.com") {
      // Without that header the API answers JSON, which would never match the digest.
      if (r.Header("Accept") != "application/octet-stream") {
        c.Respond(200, {{"Content-Type", "application/json"}}, "{}");
        return;
      }
      c.Respond(302, {{"Location", "https://release-assets.githubusercontent.com/asset"}}, "");
    } else {
      ServeFile(r, c, content, kETag);
    }
  });
  auto m = Make({FileModel(
      "v", content,
      {"https://github.com/k/releases/download/v/x.onnx", "https://api.github.com/repos/k/assets/1"})});
  EXPECT_EQ(Run(*m).state, "done");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].Header("Host"), "release-assets.githubusercontent.com");
  EXPECT_EQ(reqs[2].Header("Accept"), "application/octet-stream");
}

TEST_F(ModelsTest, StartRules) {
  std::string content = "model bytes";
  Model req = FileModel("r", content), opt = FileModel("o", "opt", {"https://github.com/o"}, true);
  auto m = Make({req, opt});
  // An unknown name fails before anything is written.
  auto bad = m->Start({"r", "nope"});
  EXPECT_TRUE(!bad && Is(bad.error(), ErrUnknownModel));
  // Nothing was created, not even the downloads folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  // Not enough space for the download and its margin.
  free_bytes_ = 1000;
  auto full = m->Start({});
  ASSERT_FALSE(full);
  ASSERT_NE(As<Error>(full.error()), nullptr);
  EXPECT_EQ(As<Error>(full.error())->Kind, "disk_full");
  // The error text carries the kind as a prefix before the message.
  EXPECT_EQ(full.error().Text(), "disk_full: Not enough free space: 0.2 GB needed");
  free_bytes_ = 1ULL << 40;

  // Everything required in place: nothing to do, and the waiters are told.
  WriteFileText(At("r.bin"), content);
  auto none = m->Start({});
  EXPECT_TRUE(none && !*none);
  // The missing optional model does not hold back the completion callback.
  EXPECT_EQ(completions_.load(), 1);
  EXPECT_FALSE(m->Running());

  // The folder carries the backup-exclusion marker where the file system keeps such attributes.
  char value[128];
  // ENOTSUP is allowed. Otherwise the value must be the 61 bytes ExcludeFromBackup builds: the
  // 8-byte header, the marker string after an 11-byte prefix, and a last byte equal to the low
  // byte of the final number, 28.
  ssize_t n = getxattr(dir_.path().c_str(), "user.com.apple.metadata:com_apple_backup_excludeItem", value,
                       sizeof value);
  if (n < 0) {
    EXPECT_EQ(errno, ENOTSUP);
  } else {
    ASSERT_EQ(n, 61);
    EXPECT_EQ(std::string(value, 8), "bplist00");
    EXPECT_EQ(std::string(value + 11, 17), "com.apple.backupd");
    EXPECT_EQ(value[60], 28);
  }
}

// The transfer stalls after 10000 bytes, and Close must still return within its 3 s wait plus
// slack.
TEST_F(ModelsTest, CloseReturnsWithinItsLimit) {
  std::string content = RandomBytes(100'000, 12);
  server_.SetHandler([&](const HttpRequest& r, Conn& c) { ServeFile(r, c, content, kETag, 10'000, true); });
  auto m = Make({FileModel("c", content)});
  auto started = m->Start({});
  ASSERT_TRUE(started && *started);
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  m->Close();
  EXPECT_LT(Clock::now() - start, 3500ms);
  EXPECT_FALSE(m->Running());
}

// ---- installation of archive models ----

struct ArchiveModel {
  Model model;
  std::string one, two;
};

// Two wanted files under seg-3. Each test fills in the archive digest and size.
ArchiveModel MakeArchiveModel() {
  ArchiveModel a;
  a.one = RandomBytes(20'000, 21);
  a.two = "licence text\n";
  a.model = Model{"seg",
                  "model_segmentation",
                  "1",
                  "MIT",
                  "tar.bz2",
                  false,
                  {"https://github.com/m/seg.tar.bz2"},
                  "",
                  0,
                  {{"seg-3/model.onnx", Sha256Hex(a.one), 20'000}, {"seg-3/LICENSE", Sha256Hex(a.two), 13}}};
  return a;
}

TEST_F(ModelsTest, ArchiveInstallReplacesTheFolderAsAWhole) {
  ArchiveModel am = MakeArchiveModel();
  // "./seg-3/model.onnx" and "seg-3//LICENSE" must match the listed paths. The unlisted README and
  // the long-named entry must not be installed.
  std::string archive = MakeTarBz2({{"seg-3", 'd'},
                                    {"./seg-3/model.onnx", 'f', am.one},
                                    {"seg-3/README.md", 'f', "not listed"},
                                    {"seg-3//LICENSE", 'f', am.two},
                                    {"seg-3/test_wavs/" + std::string(150, 'w') + ".wav", 'f', "long name"}});
  am.model.ArchiveSHA256 = Sha256Hex(archive);
  am.model.ArchiveSize = static_cast<std::int64_t>(archive.size());
  // An old copy with a stale file, so the test can show the folder is replaced whole, not merged.
  WriteFileText(At("seg-3/model.onnx"), "old copy");
  WriteFileText(At("seg-3/stale-file"), "from the old copy");
  server_.SetHandler([&](const HttpRequest& r, Conn& c) { ServeFile(r, c, archive, kETag); });
  auto m = Make({am.model});
  EXPECT_EQ(Run(*m).state, "done");
  EXPECT_EQ(ReadFileText(At("seg-3/model.onnx")), am.one);
  EXPECT_EQ(ReadFileText(At("seg-3/LICENSE")), am.two);
  EXPECT_FALSE(std::filesystem::exists(At("seg-3/README.md")));
  EXPECT_FALSE(std::filesystem::exists(At("seg-3/stale-file")));
  // Neither the old copy's backup name nor the scratch folder is left.
  EXPECT_FALSE(std::filesystem::exists(At("seg-3.old")));
  EXPECT_FALSE(std::filesystem::exists(At(".extract-seg")));
  bool extracting = false;
  for (const Progress& p : Events()) extracting |= p.state == "extracting";
  EXPECT_TRUE(extracting);
  EXPECT_EQ(m->Statuses()[0].State, "verified");
}

// Each archive must fail as download_damaged, leave the previous seg-3 untouched, remove the
// scratch folder and write nothing outside the models folder.
TEST_F(ModelsTest, RefusedArchivesLeaveThePreviousModelInPlace) {
  ArchiveModel am = MakeArchiveModel();
  std::vector<TarEntry> ok = {{"seg-3/model.onnx", 'f', am.one}, {"seg-3/LICENSE", 'f', am.two}};
  // Appends the extra entries after the good ones, or puts them first when at_end is false, so a
  // refused entry can come before any wanted file.
  auto with = [&](std::vector<TarEntry> extra, bool at_end = true) {
    std::vector<TarEntry> v = at_end ? ok : extra;
    for (auto& e : at_end ? extra : ok) v.push_back(e);
    return v;
  };
  std::vector<TarEntry> many = ok;
  for (int i = 0; i < 9'999; ++i) many.push_back({"seg-3/d" + std::to_string(i), 'd'});  // 10,001 entries
  std::string other = am.one;
  other[5] ^= 1;
  struct Case {
    std::string name;
    std::string archive;
  };
  const Case cases[] = {
      {"dot-dot element", MakeTarBz2(with({{"seg-3/../../escape", 'f', "x"}}))},
      {"absolute name", MakeTarBz2(with({{"/etc/evil", 'f', "x"}}))},
      {"symbolic link, even unwanted", MakeTarBz2(with({{"seg-3/link", 'l', "", "/etc/passwd"}}, false))},
      {"hard link", MakeTarBz2(with({{"seg-3/hard", 'h', "", "seg-3/LICENSE"}}))},
      {"character device", MakeTarBz2(with({{"seg-3/null", 'c'}}))},
      {"named pipe", MakeTarBz2(with({{"seg-3/fifo", 'p'}}))},
      {"wanted file twice", MakeTarBz2(with({{"seg-3/LICENSE", 'f', am.two}}))},
      {"wanted file missing", MakeTarBz2({{"seg-3/model.onnx", 'f', am.one}})},
      {"right size, wrong digest",
       MakeTarBz2({{"seg-3/model.onnx", 'f', other}, {"seg-3/LICENSE", 'f', am.two}})},
      {"size other than expected",
       MakeTarBz2({{"seg-3/model.onnx", 'f', am.one + "x"}, {"seg-3/LICENSE", 'f', am.two}})},
      {"10,001 entries", MakeTarBz2(many)},
      {"decompressed size over the cap",
       MakeTarBz2(with({{"seg-3/padding", 'f', "", "", 68'000'000}}, false))},
      {"not bzip2", std::string("plain bytes, not an archive")},
      {"damaged compressed data",
       [&] {
         std::string a = MakeTarBz2(ok);
         // Flips a byte in the middle of the compressed data.
         a[a.size() / 2] ^= 0x55;
         return a;
       }()},
  };
  for (const Case& tc : cases) {
    std::filesystem::remove_all(dir_.path());
    WriteFileText(At("seg-3/model.onnx"), "previous");
    WriteFileText(At("seg-3/LICENSE"), "previous licence");
    Model model = am.model;
    // Digest and size match the served bytes, so the download passes and the refusal comes from
    // installing.
    model.ArchiveSHA256 = Sha256Hex(tc.archive);
    model.ArchiveSize = static_cast<std::int64_t>(tc.archive.size());
    server_.SetHandler([&](const HttpRequest& r, Conn& c) { ServeFile(r, c, tc.archive, kETag); });
    events_.clear();
    auto m = Make({model});
    Progress last = Run(*m);
    EXPECT_EQ(last.state, "failed") << tc.name;
    EXPECT_EQ(last.error_kind.value_or(""), "download_damaged") << tc.name;
    EXPECT_EQ(ReadFileText(At("seg-3/model.onnx")), "previous") << tc.name;
    EXPECT_FALSE(std::filesystem::exists(At(".extract-seg"))) << tc.name;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/../escape")) << tc.name;
  }
  // The accepted form of the same files installs.
  std::string good = MakeTarBz2(ok, /*gnu=*/true);
  Model model = am.model;
  model.ArchiveSHA256 = Sha256Hex(good);
  model.ArchiveSize = static_cast<std::int64_t>(good.size());
  server_.SetHandler([&](const HttpRequest& r, Conn& c) { ServeFile(r, c, good, kETag); });
  auto m = Make({model});
  EXPECT_EQ(Run(*m).state, "done");
}

// Failing extracted files with ENOSPC or EDQUOT at write, sync or close must end disk_full, and
// EIO at sync must end download_damaged. The previous file stays, and the scratch folder goes.
TEST_F(ModelsTest, ExtractionOnAFullDiskEndsDiskFull) {
  ArchiveModel am = MakeArchiveModel();
  std::string archive = MakeTarBz2({{"seg-3/model.onnx", 'f', am.one}, {"seg-3/LICENSE", 'f', am.two}});
  am.model.ArchiveSHA256 = Sha256Hex(archive);
  am.model.ArchiveSize = static_cast<std::int64_t>(archive.size());
  server_.SetHandler([&](const HttpRequest& r, Conn& c) { ServeFile(r, c, archive, kETag); });
  struct Case {
    int code;
    FaultFS::Step step;
    std::string kind;
  };
  const Case cases[] = {
      {ENOSPC, FaultFS::Step::kWrite, "disk_full"}, {EDQUOT, FaultFS::Step::kWrite, "disk_full"},
      {ENOSPC, FaultFS::Step::kSync, "disk_full"},  {EDQUOT, FaultFS::Step::kSync, "disk_full"},
      {EDQUOT, FaultFS::Step::kClose, "disk_full"}, {EIO, FaultFS::Step::kSync, "download_damaged"},
  };
  for (const Case& tc : cases) {
    std::filesystem::remove_all(dir_.path());
    WriteFileText(At("seg-3/model.onnx"), "previous");
    fs_->extract_errno = tc.code;
    fs_->extract_step = tc.step;
    auto m = Make({am.model});
    Progress last = Run(*m);
    // strerrorname_np, a GNU extension, gives the errno's symbolic name for the failure message.
    const std::string what =
        std::string(strerrorname_np(tc.code)) + " at step " + std::to_string(int(tc.step));
    EXPECT_EQ(last.state, "failed") << what;
    EXPECT_EQ(last.error_kind.value_or(""), tc.kind) << what;
    EXPECT_EQ(ReadFileText(At("seg-3/model.onnx")), "previous") << what;
    EXPECT_FALSE(std::filesystem::exists(At(".extract-seg"))) << what;
  }
  // Cleared so later extractions succeed.
  fs_->extract_errno = 0;
}

// One tar header block written by hand: libarchive's writer cannot make a sparse entry without
// being fed every byte of its holes. Numbers too large for octal use the base-256 form.
std::string TarHeader(const std::string& name, char type, std::uint64_t size, std::uint64_t sparse_at = 0,
                      std::uint64_t realsize = 0) {
  // Octal fits when v < 8^(width-1), leaving room for the terminating NUL; for width 12 that is
  // below 2^33. Larger values set the top byte to 0x80 and store v big-endian in the remaining
  // width-1 bytes.
  char b[512] = {};
  auto number = [&](size_t at, size_t width, std::uint64_t v) {
    if (v < (1ULL << (3 * (width - 1)))) {
      std::string s = fmt::format("{:0{}o}", v, width - 1);
      std::memcpy(b + at, s.data(), s.size());
      return;
    }
    b[at] = static_cast<char>(0x80);
    // Fills from the last byte backwards, taking the low byte of v each time.
    for (size_t i = width - 1; i >= 1; --i, v >>= 8) b[at + i] = static_cast<char>(v & 0xff);
  };
  std::memcpy(b, name.data(), name.size());
  // Mode 0644, then uid 0, gid 0, the size and a zero modification time.
  number(100, 8, 0644);
  number(108, 8, 0);
  number(116, 8, 0);
  number(124, 12, size);
  number(136, 12, 0);
  b[156] = type;
  std::memcpy(b + 257, "ustar  ", 8);  // the old GNU form, which carries a sparse map in the header
  // One sparse map entry, `size` stored bytes at offset sparse_at, and the file's full size in the
  // realsize field.
  if (type == 'S') {
    number(386, 12, sparse_at);
    number(398, 12, size);
    number(483, 12, realsize);
  }
  // The checksum is summed with its own field as eight spaces, then written as six octal digits
  // and a NUL; the space from memset stays at byte 155.
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(b + 148, chk.data(), 6);
  b[154] = '\0';
  return std::string(b, sizeof b);
}

// Pads to a whole 512-byte block: 13 bytes become 512 and 20000 become 20480, while an exact
// multiple, including 0, is unchanged.
std::string TarData(std::string d) {
  d.append((512 - d.size() % 512) % 512, '\0');
  return d;
}

TEST_F(ModelsTest, SparseHolesOfAnUnlistedFileAreNotReadThrough) {
  // One stored byte after a hole of 2^50 bytes: reading the hole as zeros would take hours.
  ArchiveModel am = MakeArchiveModel();
  // sparse.bin's offset and full size exceed 2^33, so TarHeader writes them in base-256. The
  // trailing 1024 zero bytes are the two end-of-archive blocks.
  std::string archive =
      Bzip2(TarHeader("seg-3/model.onnx", '0', am.one.size()) + TarData(am.one) +
            TarHeader("seg-3/sparse.bin", 'S', 1, 1ULL << 50, (1ULL << 50) + 1) + TarData("s") +
            TarHeader("seg-3/LICENSE", '0', am.two.size()) + TarData(am.two) + std::string(1024, '\0'));
  am.model.ArchiveSHA256 = Sha256Hex(archive);
  am.model.ArchiveSize = static_cast<std::int64_t>(archive.size());
  server_.SetHandler([&](const HttpRequest& r, Conn& c) { ServeFile(r, c, archive, kETag); });
  auto m = Make({am.model});
  EXPECT_EQ(Run(*m).state, "done");
  EXPECT_EQ(ReadFileText(At("seg-3/LICENSE")), am.two);
  EXPECT_FALSE(std::filesystem::exists(At("seg-3/sparse.bin")));
}

// a.bin.old goes back to a.bin, and b.bin.old is removed because b.bin exists. The scratch folder
// is removed, while the partial under .downloads is kept.
TEST_F(ModelsTest, LeftoversOfAnInterruptedInstallationAreCleanedUp) {
  Model a = FileModel("a", "aaa"), b = FileModel("b", "bbb");
  WriteFileText(At("a.bin.old"), "aaa");  // installed name missing: renamed back
  WriteFileText(At("b.bin"), "bbb");
  WriteFileText(At("b.bin.old/inner"), "old");  // installed name present: removed
  WriteFileText(At(".extract-x/f"), "scratch");
  WriteFileText(At(".downloads/keep.part"), "kept");
  auto m = Make({a, b});
  auto r = m->Start({});
  EXPECT_TRUE(r && !*r);  // both verified after the clean-up
  EXPECT_EQ(ReadFileText(At("a.bin")), "aaa");
  EXPECT_FALSE(std::filesystem::exists(At("a.bin.old")));
  EXPECT_FALSE(std::filesystem::exists(At("b.bin.old")));
  EXPECT_FALSE(std::filesystem::exists(At(".extract-x")));
  EXPECT_TRUE(std::filesystem::exists(At(".downloads/keep.part")));
}

// safeName drops "." and empty elements and a trailing slash. It refuses an empty name, an
// absolute path, any ".." element, a name that is only dots, and an embedded NUL.
TEST(ModelsNames, SafeName) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a/b", "a/b"},         {"./a/b", "a/b"},         {"a//b/./c", "a/b/c"},
      {"a/b/", "a/b"},        {"", std::nullopt},       {"/a", std::nullopt},
      {"../a", std::nullopt}, {"a/../b", std::nullopt}, {"a/..", std::nullopt},
      {".", std::nullopt},    {"./", std::nullopt},     {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safeName(in), want) << in;
}

}  // namespace
}  // namespace quillon::models
