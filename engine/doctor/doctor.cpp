/*
 * Builds the doctor's rows: each check turns one condition of the machine into a Check with an id,
 * ok and one sentence, never an error. The operating-system and recorder checks each have a public
 * form that reads this machine and a form that takes its input, which the tests drive. The
 * recordings folder is judged by its nearest existing ancestor, whose writability is proven by
 * creating and removing a probe file. Model rows follow the given statuses in order, and JSON
 * turns any list of rows into an array.
 */
#include "engine/doctor/doctor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/store/path.h"

namespace quillon::doctor {
namespace {

constexpr const char* kRecorderName = "quillon-capture";

// A probe file ".doctor-<digits>.tmp" created exclusively in `dir`, then closed and removed.
bool Writable(const std::string& dir) {
  // Up to 100 random names; EEXIST means the name is taken and another is tried, while any other
  // open error means not writable.
  for (int tries = 0; tries < 100; ++tries) {
    std::uint32_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
      r ^= static_cast<std::uint32_t>(::getpid());
    const std::string probe = store::JoinPath({dir, fmt::format(".doctor-{}.tmp", r)});
    // O_EXCL means an existing file is never opened or truncated, and O_NOFOLLOW makes a link at
    // the probe path fail, so only a file this call created is removed.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
  }
  return false;
}

}  // namespace

json::Value Check::JSON() const {
  std::vector<json::Member> m = {{"id", json::Value::String(ID)}, {"ok", json::Value::Bool(OK)}};
  if (!Detail.empty()) m.push_back({"detail", json::Value::String(Detail)});
  return json::Value::Object(std::move(m));
}

json::Value JSON(const std::vector<Check>& checks) {
  std::vector<json::Value> items;
  for (const Check& c : checks) items.push_back(c.JSON());
  return json::Value::Array(std::move(items));
}

// Decimal units with 1e9 as the cut: 1,500,000,000 gives "1.5 GB", and 999,999,999 stays below it
// and rounds to "1000 MB".
std::string megabytes(std::int64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes >= 1'000'000'000) return fmt::format("{:.1f} GB", b / 1e9);
  return fmt::format("{:.0f} MB", b / 1e6);
}

Check osRow(const platform::OSVersion& os) {
  const std::string need = os.Minimum > 0 ? fmt::format(" ({} or later is needed)", os.Minimum) : "";
  // The major version is the text before the first dot and must parse as a whole: "12.7.4" gives
  // 12, below a minimum of 13; "beta" and "" fail to parse; with no minimum set, the need text is
  // empty.
  const std::string_view major = std::string_view(os.Version).substr(0, os.Version.find('.'));
  int n = 0;
  const auto [p, ec] = std::from_chars(major.data(), major.data() + major.size(), n);
  if (major.empty() || ec != std::errc() || p != major.data() + major.size()) {
    return {"macos", false, fmt::format("unknown version of {}{}", os.Name, need)};
  }
  if (n < os.Minimum) return {"macos", false, fmt::format("{} {} is too old{}", os.Name, os.Version, need)};
  return {"macos", true, os.Name + " " + os.Version};
}

Check MacOS() { return osRow(platform::OperatingSystem()); }

Check recorderBeside(const std::optional<std::string>& engine) {
  // A relative or unknown engine path cannot locate its folder, so it fails at once.
  if (!engine || !store::IsAbsPath(*engine)) {
    return {"recorder", false, "the engine cannot tell where it is installed"};
  }
  const std::string path = store::JoinPath({store::DirPath(*engine), kRecorderName});
  struct stat st {};
  // stat follows links, so a link to an executable file passes while a link to a folder fails the
  // regular-file test.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {"recorder", false,
            "missing: the recorder (quillon-capture) is not in the app; install Quillon again"};
  }
  // Any one execute bit (owner, group or other) is enough: 0744 and 0711 pass, 0644 fails.
  if ((st.st_mode & 0111) == 0) {
    return {"recorder", false, "the recorder is present but not executable; install Quillon again"};
  }
  return {"recorder", true, "present"};
}

Check Recorder() { return recorderBeside(platform::Executable()); }

Check RecordingsDir(const std::string& path) {
  if (path.empty()) return {"recordings_dir", false, "no recordings folder is set"};
  std::string entry = path;
  bool missing = false;
  struct stat st {};
  // Walks up to the nearest existing ancestor; DirPath returning its input means the top was
  // reached with nothing found. For a/b/c where only a exists, a is tested and missing is set.
  while (::stat(entry.c_str(), &st) != 0) {
    const std::string parent = store::DirPath(entry);
    if (parent == entry) {
      return {"recordings_dir", false,
              "the recordings folder cannot be reached; choose another one in Settings"};
    }
    entry = parent;
    missing = true;
  }
  if (!S_ISDIR(st.st_mode)) {
    return {"recordings_dir", false,
            "the recordings folder is a file, not a folder; choose another one in Settings"};
  }
  // The probe runs in that ancestor, the folder the missing levels would be created in.
  if (!Writable(entry)) {
    return {"recordings_dir", false, "the recordings folder is not writable; choose another one in Settings"};
  }
  if (missing)
    return {"recordings_dir", true, "does not exist yet; it will be created at the first recording"};
  return {"recordings_dir", true, "writable"};
}

std::vector<Check> Models(const std::vector<models::Status>& statuses) {
  std::vector<Check> rows;
  for (const models::Status& s : statuses) {
    // Only "verified" passes; any state other than "verified" or "damaged" is reported as missing,
    // sized by DownloadBytes, and an empty check id falls back to "model".
    Check c{s.Check.empty() ? "model" : s.Check, s.State == "verified", ""};
    if (s.State == "verified") {
      c.Detail = fmt::format("present and verified ({})", megabytes(s.SizeBytes));
    } else if (s.State == "damaged") {
      c.Detail = "damaged: a file does not match its checksum; download the models again";
    } else {
      c.Detail = fmt::format("missing: download it from \"Set up models and permissions…\" in Settings ({})",
                             megabytes(s.DownloadBytes));
    }
    rows.push_back(std::move(c));
  }
  return rows;
}

Check Summaries(const std::vector<std::string>& problems) {
  if (problems.empty()) return {"summaries", true, "start-up check passed"};
  std::string joined;
  // Problems are joined with "; " in their given order: {"no key", "no model"} gives "no key; no
  // model".
  for (const std::string& p : problems) joined += (joined.empty() ? "" : "; ") + p;
  return {"summaries", false, "summaries are unavailable: " + joined};
}

}  // namespace quillon::doctor
