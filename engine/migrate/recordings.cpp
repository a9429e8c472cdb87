// Copying the earlier product's sessions. The source is only ever read, through a view that
// refuses every write under it; each session is built in a hidden staging folder, every file is
// checked against its original, and the staging folder is renamed into place only if nothing of
// that name has appeared meanwhile.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/config/config.h"
#include "core/store/errors.h"
#include "core/store/files.h"
#include "core/store/path.h"
#include "core/store/session.h"
#include "engine/migrate/internal.h"
#include "engine/migrate/migrate.h"

namespace quillon::migrate {

namespace {

// The session's name was taken in the recordings folder between the look and the rename.
const Error ErrTaken("migrate: a session of that name has appeared");

const std::string_view kTranscriptFiles[] = {"transcript.json",         "transcript.txt",  "transcript.srt",
                                             "transcript.speakers.txt", "transcript.rttm", "system.rttm"};

struct Item {
  std::string from;  // absolute, in the earlier session
  std::string to;    // relative to the new session folder
  std::int64_t size = 0;
};

bool Absent(const Error& err) {
  const Errno* e = As<Errno>(err);
  return e != nullptr && (e->code == ENOENT || e->code == ENOTDIR);
}

// The copies of one earlier session, in the order of the copied-session table. Only regular
// files count, and only folders that are real folders are looked into: a link, to a file or to
// a folder, could reach outside the source tree. A folder or file that is missing contributes
// nothing; one that is there but cannot be looked at fails the session.
class Planner {
 public:
  Planner(store::FS& fs, std::string dir) : fs_(fs), dir_(std::move(dir)) {}

  Status Folder(std::string_view sub, std::string_view to) {
    const std::string path = store::JoinPath({dir_, sub});
    auto real = RealFolder(path);
    if (!real) return Fail(real.error());
    if (!*real) return {};
    auto entries = fs_.ReadDir(path);
    if (!entries) return Fail(entries.error());
    for (const store::DirEntry& e : *entries) {
      if (auto st = File(store::JoinPath({path, e.name}), store::JoinPath({to, e.name})); !st) return st;
    }
    return {};
  }

  // The listed names of the transcripts folder, then transcript.md, each where a session of the
  // current layout keeps it.
  Status Transcripts() {
    const std::string path = store::JoinPath({dir_, "transcripts"});
    auto real = RealFolder(path);
    if (!real) return Fail(real.error());
    if (!*real) return {};
    const store::Session current{nullptr, {}, {}, 3};
    for (std::string_view name : kTranscriptFiles) {
      if (auto st = File(store::JoinPath({path, name}), current.TranscriptRel(name)); !st) return st;
    }
    return File(store::JoinPath({path, "transcript.md"}), current.TranscriptRel("transcript.md"));
  }

  std::vector<Item> items;
  std::int64_t total = 0;

 private:
  Result<bool> RealFolder(const std::string& path) {
    auto fi = fs_.Lstat(path);
    if (!fi) {
      if (Absent(fi.error())) return false;
      return Fail(fi.error());
    }
    return fi->IsDir();
  }

  Status File(const std::string& from, std::string to) {
    auto fi = fs_.Lstat(from);
    if (!fi) {
      if (Absent(fi.error())) return {};
      return Fail(fi.error());
    }
    if (!fi->IsRegular()) return {};
    items.push_back({from, std::move(to), fi->size});
    total += fi->size;
    return {};
  }

  store::FS& fs_;
  std::string dir_;
};

}  // namespace

namespace {

// The bytes of `from` into the new file `to`, flushed, then read back: the copy counts only when
// its size and SHA-256 equal the original's.
Status CopyFile(store::FS& src, store::FS& dst, const Item& item, const std::string& to) {
  if (auto st = dst.MkdirAll(store::DirPath(to), 0700); !st) return st;
  auto in = src.OpenFile(item.from, O_RDONLY | O_NONBLOCK, 0);
  if (!in) return Fail(in.error());
  auto out = dst.OpenFile(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!out) {
    (void)(*in)->Close();
    return Fail(out.error());
  }
  std::vector<char> buf(1 << 20);
  std::int64_t copied = 0;
  Status st;
  for (;;) {
    auto n = (*in)->Read(buf);
    if (!n) {
      st = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (auto w = (*out)->Write(std::span<const char>(buf.data(), *n)); !w) {
      st = Fail(w.error());
      break;
    }
    copied += static_cast<std::int64_t>(*n);
  }
  (void)(*in)->Close();
  if (st) st = (*out)->Sync();
  if (auto c = (*out)->Close(); st && !c) st = c;
  if (!st) return st;

  const auto differs = [&] {
    return Fail(Error("migrate: the copy of " + store::BasePath(item.from) + " differs from its original"));
  };
  auto written = dst.Lstat(to);
  if (!written) return Fail(written.error());
  if (copied != item.size || written->size != item.size) return differs();
  auto want = store::HashFile(src, item.from, nullptr);
  if (!want) return Fail(want.error());
  auto got = store::HashFile(dst, to, nullptr);
  if (!got) return Fail(got.error());
  if (*want != *got) return differs();
  return {};
}

// The earlier meta.json with every key and value kept, keys sorted, except that a finished state
// goes back to "recorded": the transcription state of this system lives in job.json.
json::Value RewriteMeta(const json::Value& meta) {
  std::vector<json::Member> members;
  for (const json::Member& m : meta.Members()) {
    std::erase_if(members, [&](const json::Member& have) { return have.key == m.key; });
    members.push_back(m);
  }
  for (json::Member& m : members) {
    if (m.key != "state") continue;
    const std::string state = JSONString(&m.value);
    if (state == "transcribed" || state == "processed") m.value = json::Value::String("recorded");
  }
  return json::Value::SortedObject(std::move(members));
}

struct JobHints {
  std::string language;
  std::string created_at;
};

JobHints ReadJobHints(store::FS& fs, const store::Session& s) {
  JobHints h;
  auto bytes = ReadSmall(fs, s.JobPath());
  if (!bytes) return h;
  auto v = json::Parse(*bytes);
  if (!v || !v->IsObject()) return h;
  h.created_at = JSONString(v->Find("created_at"));
  if (const json::Value* options = v->Find("options"); options != nullptr && options->IsObject()) {
    h.language = JSONString(options->Find("language"));
  }
  return h;
}

}  // namespace

Outcome<RecordingsResult> Env::CopyRecordings(const std::string& source, bool dry_run) {
  Outcome<RecordingsResult> out;
  RecordingsResult& res = out.Value;
  const std::string src = source.empty() ? std::string() : store::CleanPath(source);
  res.Source = store::BasePath(src);
  if (!store::IsAbsPath(src) || Recordings.empty() || !store::IsAbsPath(Recordings)) {
    out.Err = Error("both folders must be absolute paths");
    return out;
  }
  const std::string recordings = store::CleanPath(Recordings);
  if (!config::CheckRecordingsDir(recordings, Home, {src})) {
    out.Err = Error("Quillon's recordings folder is the previous one or contains it");
    return out;
  }
  Fs();
  const auto ro = store::ReadOnly(FS, {src});
  auto entries = ro->ReadDir(src);
  if (!entries) {
    out.Err = Error("the previous recordings folder cannot be read: " + ErrKind(entries.error()));
    return out;
  }
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const store::DirEntry& e : *entries) {
    if (!e.IsDir() || e.IsSymlink() || !store::ValidID(e.name)) continue;
    SessionResult r{e.name, "copied", 0, {}};
    auto session = store::Open(ro, store::JoinPath({src, e.name}));
    const std::string dest = store::JoinPath({recordings, e.name});
    if (!session || session->Layout != 1) {
      r.Outcome = "not_a_session";
    } else if (Fs().Lstat(dest)) {
      r.Outcome = "already_here";
    } else if (auto bytes = CopyOne(*ro, *session, dest, dry_run); bytes) {
      r.Bytes = *bytes;
    } else if (Is(bytes.error(), ErrTaken)) {
      r.Outcome = "already_here";
    } else {
      r.Outcome = "failed";
      r.Error = ErrKind(bytes.error());
    }
    res.Sessions.push_back(std::move(r));
  }
  return out;
}

Result<std::int64_t> Env::CopyOne(store::FS& ro, const store::Session& s, const std::string& dest,
                                  bool dry_run) {
  Planner plan(ro, s.Dir);
  if (auto st = plan.Folder("audio", "audio"); !st) return Fail(st.error());
  if (auto st = plan.Transcripts(); !st) return Fail(st.error());
  if (auto st = plan.Folder("summaries", "summaries"); !st) return Fail(st.error());

  auto meta_bytes = ReadSmall(ro, s.MetaPath());
  std::optional<json::Value> meta;
  if (meta_bytes) {
    if (auto v = json::Parse(*meta_bytes); v && v->IsObject()) meta = std::move(*v);
  }
  if (!meta) return Fail(ErrBadFile);
  if (dry_run) return plan.total;

  store::FS& fs = Fs();
  const std::string staging = store::JoinPath({store::DirPath(dest), ".migrating-" + s.ID});
  const auto stage = [&]() -> Status {
    // A leftover of an interrupted run.
    if (auto st = store::RemoveAll(fs, staging); !st) return st;
    if (auto st = fs.MkdirAll(store::JoinPath({staging, ".brindle", "recording"}), 0700); !st) return st;
    for (const Item& item : plan.items) {
      if (auto st = CopyFile(ro, fs, item, store::JoinPath({staging, item.to})); !st) return st;
    }
    if (auto st = store::WriteJSON(fs, store::JoinPath({staging, ".brindle", "recording", "meta.json"}),
                                   RewriteMeta(*meta));
        !st) {
      return st;
    }
    const JobHints hints = ReadJobHints(ro, s);
    store::SessionInfo info;
    info.SchemaVersion = 2;
    info.ID = s.ID;
    info.CreatedAt = hints.created_at;
    if (info.CreatedAt.empty()) info.CreatedAt = JSONString(meta->FindExact("startedAt"));
    if (info.CreatedAt.empty()) info.CreatedAt = store::FormatTime(Clk().Now());
    info.AppVersion = "migrated";
    if (!hints.language.empty()) info.Options.Language = hints.language;
    if (auto st = store::WriteJSON(fs, store::JoinPath({staging, ".brindle", "session.json"}), Encode(info));
        !st)
      return st;
    if (auto job = ReadSmall(ro, s.JobPath()); job && IsObject(*job)) {
      if (auto st = store::WriteFile(fs, store::JoinPath({staging, ".brindle", "job.json"}), *job); !st)
        return st;
    }
    // Whatever appeared under the session's name meanwhile stays as it is.
    if (auto st = fs.RenameNoReplace(staging, dest); !st) {
      if (store::IsExist(st.error())) return Fail(ErrTaken);
      return st;
    }
    return {};
  };
  if (auto st = stage(); !st) {
    (void)store::RemoveAll(fs, staging);
    return Fail(st.error());
  }
  (void)fs.SyncDir(store::DirPath(dest));
  return plan.total;
}

}  // namespace quillon::migrate
