// Installs a tar.bz2 model from an archive made of fuzz input, into a fresh models folder that
// already holds an older copy of the model. Whatever the archive holds, the installation must end
// with the listed files exactly as expected, or with download_damaged and the older copy untouched;
// nothing may appear outside the models folder, no link, device or pipe may be created anywhere,
// no scratch folder or ".old" copy may be left, and an archive of more than 10,000 entries never
// installs.
//
// The first input byte picks how the archive is made:
//   0: the rest is the archive file itself;
//   1: the rest is a tar stream, compressed here with bzip2;
//   2: the rest describes tar entries (files, folders, links, devices, long names, sparse files,
//      pax headers, ...), written here as a tar stream and compressed with bzip2.
#include <archive.h>
#include <archive_entry.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/models/archive_testutil.h"
#include "engine/models/internal.h"

namespace {

namespace fs = std::filesystem;
using quillon::models::File;
using quillon::models::Model;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::string Sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

// The model every input installs: three small files, one of them two folders deep.
struct Wanted {
  std::string path;
  std::string data;
};
const std::vector<Wanted>& WantedFiles() {
  static const std::vector<Wanted> files = {
      {"seg-3/model.onnx", std::string("ONNX\x01\x02\x03\x04model weights")},
      {"seg-3/LICENSE", "licence text\n"},
      {"seg-3/test/deep.txt", ""},
  };
  return files;
}

const Model& TheModel() {
  static const Model m = [] {
    Model m;
    m.Name = "seg";
    m.Check = "model_segmentation";
    m.Version = "1";
    m.License = "MIT";
    m.Kind = std::string(quillon::models::kKindTarBz2);
    m.URLs = {"https://github.com/m/seg.tar.bz2"};
    for (const Wanted& w : WantedFiles())
      m.Files.push_back(File{w.path, Sha256Hex(w.data), static_cast<std::int64_t>(w.data.size())});
    return m;
  }();
  return m;
}

// ---- a tar stream written by hand, so that every kind of header can be produced ----

// A numeric header field: octal, or the base-256 form for numbers octal cannot hold.
void Octal(char* field, size_t width, std::uint64_t value) {
  if (value >= (1ULL << (3 * (width - 1)))) {
    field[0] = static_cast<char>(0x80);
    for (size_t i = width - 1; i >= 1; --i, value >>= 8) field[i] = static_cast<char>(value & 0xff);
    return;
  }
  for (size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
  field[width - 1] = '\0';
}

struct Header {
  std::string name;
  char type = '0';
  std::uint64_t size = 0;
  std::string link;
  bool gnu = false;  // old GNU magic, needed by the 'S' sparse form
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sparse;  // (offset, length), at most 4
  std::uint64_t realsize = 0;
};

void AppendHeader(std::string& out, const Header& h) {
  char b[512] = {};
  std::memcpy(b, h.name.data(), std::min<size_t>(h.name.size(), 100));
  Octal(b + 100, 8, 0644);
  Octal(b + 108, 8, 1000);
  Octal(b + 116, 8, 1000);
  Octal(b + 124, 12, h.size);
  Octal(b + 136, 12, 1700000000);
  b[156] = h.type;
  std::memcpy(b + 157, h.link.data(), std::min<size_t>(h.link.size(), 100));
  if (h.gnu) {
    std::memcpy(b + 257, "ustar  ", 8);
    for (size_t i = 0; i < h.sparse.size() && i < 4; ++i) {
      Octal(b + 386 + i * 24, 12, h.sparse[i].first);
      Octal(b + 386 + i * 24 + 12, 12, h.sparse[i].second);
    }
    if (h.type == 'S') Octal(b + 483, 12, h.realsize);
  } else {
    std::memcpy(b + 257, "ustar", 6);
    std::memcpy(b + 263, "00", 2);
    if (h.type == '3' || h.type == '4') {
      Octal(b + 329, 8, 1);
      Octal(b + 337, 8, 3);
    }
  }
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  Octal(b + 148, 7, sum);
  b[155] = ' ';
  out.append(b, sizeof b);
}

void AppendData(std::string& out, std::string_view data) {
  out += data;
  out.append((512 - data.size() % 512) % 512, '\0');
}

// A pax record "<len> key=value\n", whose length counts itself.
std::string PaxRecord(std::string_view key, std::string_view value) {
  size_t body = key.size() + value.size() + 3;
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

std::string PickName(FuzzedDataProvider& in) {
  static const char* const kNames[] = {
      "seg-3/model.onnx",
      "./seg-3/model.onnx",
      "seg-3//LICENSE",
      "seg-3/LICENSE",
      "seg-3/test/deep.txt",
      "seg-3/test/",
      "seg-3",
      "seg-3/README.md",
      "seg-3/../seg-3/LICENSE",
      "../escape",
      "/tmp/escape",
      "seg-3/./test/../../x",
      "..",
      ".",
      "",
      "seg-3/test/deep.txt/",
      "seg-3/model.onnx/x",
  };
  size_t pick = in.ConsumeIntegralInRange<size_t>(0, std::size(kNames));
  if (pick < std::size(kNames)) return kNames[pick];
  return in.ConsumeRandomLengthString(160);
}

std::string PickData(FuzzedDataProvider& in) {
  const auto& wanted = WantedFiles();
  size_t k = in.ConsumeIntegralInRange<size_t>(0, wanted.size() - 1);
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return wanted[k].data;
    case 1: {  // right size, wrong bytes
      std::string d = wanted[k].data;
      if (!d.empty()) d[in.ConsumeIntegralInRange<size_t>(0, d.size() - 1)] ^= 0x20;
      return d;
    }
    case 2:
      return wanted[k].data + "x";
    case 3:
      return wanted[k].data.substr(0, wanted[k].data.size() / 2);
    default:
      return in.ConsumeRandomLengthString(600);
  }
}

// Builds a tar stream from entry descriptions; `entries` counts the headers a reader reports.
std::string BuildTar(FuzzedDataProvider& in, int& entries) {
  std::string tar;
  entries = 0;
  while (in.remaining_bytes() > 0 && tar.size() < (1u << 20)) {
    int kind = in.ConsumeIntegralInRange(0, 13);
    std::string name = PickName(in);
    switch (kind) {
      case 0: {  // a regular file
        std::string data = PickData(in);
        AppendHeader(tar, {.name = name, .type = in.ConsumeBool() ? '0' : '\0', .size = data.size()});
        AppendData(tar, data);
        break;
      }
      case 1:  // a folder
        AppendHeader(tar, {.name = name, .type = '5'});
        break;
      case 2:  // a symbolic link
        AppendHeader(tar, {.name = name, .type = '2', .link = PickName(in)});
        break;
      case 3:  // a hard link, possibly with data
        AppendHeader(tar,
                     {.name = name, .type = '1', .size = in.ConsumeBool() ? 13u : 0u, .link = PickName(in)});
        break;
      case 4:
      case 5:
      case 6: {  // character device, block device, named pipe
        const char types[] = {'3', '4', '6'};
        AppendHeader(tar, {.name = name, .type = types[kind - 4]});
        break;
      }
      case 7: {  // pax extended header, then a file whose name it may replace
        std::string recs = PaxRecord("path", name);
        if (in.ConsumeBool()) recs += PaxRecord("size", std::to_string(in.ConsumeIntegral<std::uint32_t>()));
        if (in.ConsumeBool()) recs += PaxRecord("linkpath", PickName(in));
        AppendHeader(tar, {.name = "PaxHeaders/x", .type = 'x', .size = recs.size()});
        AppendData(tar, recs);
        std::string data = PickData(in);
        AppendHeader(tar, {.name = PickName(in), .type = '0', .size = data.size()});
        AppendData(tar, data);
        break;
      }
      case 8: {  // GNU long name, then a file or a link carrying it
        std::string long_name = name + std::string(in.ConsumeIntegralInRange(0, 120), 'n');
        AppendHeader(tar, {.name = "././@LongLink", .type = 'L', .size = long_name.size() + 1, .gnu = true});
        AppendData(tar, long_name + '\0');
        std::string data = PickData(in);
        char type = in.ConsumeBool() ? '0' : '2';
        AppendHeader(tar, {.name = "short",
                           .type = type,
                           .size = type == '0' ? data.size() : 0,
                           .link = "seg-3/LICENSE",
                           .gnu = true});
        if (type == '0') AppendData(tar, data);
        break;
      }
      case 9: {  // GNU sparse file: a few data bytes placed far apart, the rest holes
        Header h{.name = name, .type = 'S', .gnu = true};
        std::uint64_t at = 0, stored = 0;
        int pieces = in.ConsumeIntegralInRange(1, 4);
        for (int i = 0; i < pieces; ++i) {
          at += in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 64)
                                 : in.ConsumeIntegralInRange<std::uint64_t>(0, 1ULL << 50);
          std::uint64_t len = in.ConsumeIntegralInRange<std::uint64_t>(0, 16);
          h.sparse.emplace_back(at, len);
          at += len;
          stored += len;
        }
        h.realsize = at + (in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 1ULL << 50) : 0);
        h.size = stored;
        AppendHeader(tar, h);
        AppendData(tar, std::string(stored, 's'));
        break;
      }
      case 10: {  // global extended header
        std::string recs = PaxRecord("comment", name);
        AppendHeader(tar, {.name = "pax_global_header", .type = 'g', .size = recs.size()});
        AppendData(tar, recs);
        --entries;  // not an entry of its own
        break;
      }
      case 11: {  // enough folders to reach the entry limit; slow, so only on a marker byte
        if (in.ConsumeIntegral<std::uint8_t>() != 0x5a) {
          AppendHeader(tar, {.name = name, .type = '5'});
          break;
        }
        int n = 9'990 + in.ConsumeIntegralInRange(0, 20);
        for (int i = 0; i < n; ++i) AppendHeader(tar, {.name = "seg-3/d" + std::to_string(i), .type = '5'});
        entries += n - 1;
        break;
      }
      case 12:  // a stray block
        AppendData(tar, in.ConsumeBytesAsString(512));
        break;
      default:  // a header of another type
        AppendHeader(tar, {.name = name, .type = in.ConsumeIntegral<char>()});
        break;
    }
    ++entries;
  }
  tar.append(1024, '\0');
  return tar;
}

// ---- the folder around one installation ----

// Kept for the whole process (never destroyed) so that the exit handler can still remove it.
const std::string& Root() {
  static const std::string* root = [] {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fs::temp_directory_path().string();
    auto* path = new std::string(base + "/archive-fuzz-XXXXXX");
    Check(mkdtemp(path->data()) != nullptr, "temporary folder");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Root(), ec);
    });
    return path;
  }();
  return *root;
}

void WriteFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  Check(out.good(), "fixture written");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every path under `dir`, relative to it, "/"-separated; folders end in "/". Anything that is
// neither a regular file nor a folder breaks the invariant.
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    auto st = it->symlink_status();
    std::string rel = fs::relative(it->path(), dir).generic_string();
    if (fs::is_directory(st)) {
      out.insert(rel + "/");
    } else {
      Check(fs::is_regular_file(st), "only regular files and folders exist");
      out.insert(rel);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  std::string archive;
  int entries = -1;  // unknown for raw input
  switch (data[0] % 3) {
    case 0:
      archive = in.ConsumeRemainingBytesAsString();
      break;
    case 1:
      archive = quillon::models::testutil::Bzip2(in.ConsumeRemainingBytesAsString(), "1");
      break;
    default:
      archive = quillon::models::testutil::Bzip2(BuildTar(in, entries), "1");
      break;
  }

  const std::string run = Root() + "/run";
  const std::string models = run + "/models";
  std::error_code ec;
  fs::remove_all(run, ec);
  WriteFile(run + "/outside/keep", "outside");
  WriteFile(models + "/seg-3/model.onnx", "previous");
  WriteFile(models + "/seg-3/only-in-previous", "previous");
  WriteFile(models + "/.downloads/seg.part", archive);
  const std::set<std::string> before = Tree(run);

  auto impl = std::make_shared<quillon::models::Manager::Impl>();
  impl->dir = models;
  impl->fs = std::make_shared<quillon::store::OSFS>();
  quillon::Status st = impl->install(quillon::Context::Background(), TheModel());

  std::set<std::string> after = Tree(run);
  std::set<std::string> expected = before;
  if (st) {
    Check(entries <= 10'000, "an archive of more than 10,000 entries never installs");
    for (auto it = expected.begin(); it != expected.end();)
      it = it->starts_with("models/seg-3/") ? expected.erase(it) : std::next(it);
    for (const Wanted& w : WantedFiles()) {
      std::string rel = "models/" + w.path;
      Check(ReadFile(run + "/" + rel) == w.data, "installed files hold the expected bytes");
      expected.insert(rel);
      for (size_t slash = rel.find('/', 7); slash != std::string::npos; slash = rel.find('/', slash + 1))
        expected.insert(rel.substr(0, slash + 1));
    }
  } else {
    const auto* err = quillon::As<quillon::models::Error>(st.error());
    Check(err != nullptr && err->Kind == "download_damaged", "a refused archive is download_damaged");
    Check(ReadFile(models + "/seg-3/model.onnx") == "previous", "a refused archive keeps the older copy");
  }
  Check(after == expected, "only the model's own files change, nothing is left behind");
  Check(ReadFile(run + "/outside/keep") == "outside", "nothing outside the models folder changes");
  fs::remove_all(run, ec);
  return 0;
}
