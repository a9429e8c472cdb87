// Installs a tar.bz2 model from an archive made of fuzz input, into a fresh models folder that
// already holds an older copy of the model. Whatever the archive holds, the installation must end
// with the listed files exactly as expected, or with download_damaged and the older copy untouched;
// nothing may appear outside the models folder, no link, device or pipe may be created anywhere,
// no scratch folder or ".old" copy may be left, and an archive of more than 10,000 entries never
// installs.
//
// The first input byte picks what the rest is:
//   0: the archive file itself, installed as a whole (bzip2 layer, tar entries, replacement);
//   1: a tar stream, handed to the entry extraction as its decompressed stream;
//   2: a description of tar entries (files, folders, links, devices, long names, sparse files, pax
//      headers, ...), written here as a tar stream and handed over as in 1.
// Forms 1 and 2 skip compressing each input with bzip2, which would cost far more than the
// extraction under test; form 0 and the seeds keep the bzip2 layer covered.
#include <archive.h>
#include <archive_entry.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <sys/stat.h>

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
#include "tests/fixtures/tempdir.h"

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

using quillon::models::testutil::FuzzWantedFiles;
using Wanted = quillon::models::testutil::WantedFile;

const Model& TheModel() {
  static const Model m = quillon::models::testutil::FuzzModel();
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
  const auto& wanted = FuzzWantedFiles();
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

// 10,010 folder headers, written once: the inputs that reach the entry limit are run again and again.
const std::string& ManyFolders() {
  static const std::string* folders = [] {
    auto* out = new std::string;
    for (int i = 0; i < 10'010; ++i) AppendHeader(*out, {.name = "seg-3/d" + std::to_string(i), .type = '5'});
    return out;
  }();
  return *folders;
}

// A tar stream: `tar`, with the first `folders` headers of ManyFolders() spliced in at `at` (so that
// the inputs reaching the entry limit do not copy megabytes each time they run).
struct Stream {
  std::string tar;
  std::size_t at = 0;
  std::size_t folders = 0;
};

// Builds a tar stream from entry descriptions; `entries` counts the headers a reader reports.
Stream BuildTar(FuzzedDataProvider& in, int& entries) {
  Stream out;
  std::string tar;
  tar.reserve(1 << 15);
  entries = 0;
  // 16 KiB of entries reach every rule (the entry limit has its own case below); larger streams only
  // make each run slower to compress and extract.
  while (in.remaining_bytes() > 0 && tar.size() < (1u << 14)) {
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
        if (out.folders > 0) {  // once per stream
          AppendHeader(tar, {.name = name, .type = '5'});
          break;
        }
        const int n = 9'990 + in.ConsumeIntegralInRange(0, 20);
        out.at = tar.size();
        out.folders = static_cast<std::size_t>(n);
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
  out.tar = std::move(tar);
  return out;
}

// ---- the folder around one installation ----

// One folder for the whole run, removed at exit (libFuzzer ends a run by calling exit()).
const std::string& Root() {
  static const quillon::fixtures::TempDir dir("archive-fuzz");
  return dir.path();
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
    // Cut off the folder by hand: fs::relative resolves every element with readlink.
    std::string rel = it->path().generic_string().substr(dir.size() + 1);
    if (fs::is_directory(st)) {
      out.insert(rel + "/");
    } else {
      Check(fs::is_regular_file(st), "only regular files and folders exist");
      out.insert(rel);
    }
  }
  return out;
}

// The models folder with an older copy of the model, and a file outside it. Only a whole
// installation changes it; the extractions of forms 1 and 2 write into the scratch folder alone, so
// the folder is made again only after a whole installation.
struct Fixture {
  std::string run = Root() + "/run";
  std::string models = run + "/models";
  std::string scratch = models + "/.extract-seg";
  std::set<std::string> tree;  // Tree(run) as made
  bool dirty = true;

  void Make(const std::string* archive) {
    std::error_code ec;
    fs::remove_all(run, ec);
    WriteFile(run + "/outside/keep", "outside");
    WriteFile(models + "/seg-3/model.onnx", "previous");
    WriteFile(models + "/seg-3/only-in-previous", "previous");
    if (archive != nullptr) WriteFile(models + "/.downloads/seg.part", *archive);
    tree = Tree(run);
    dirty = archive != nullptr;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  const bool whole = data[0] % 3 == 0;
  Stream stream;
  int entries = -1;  // unknown for raw input
  if (data[0] % 3 == 2) {
    stream = BuildTar(in, entries);
  } else {
    stream.tar = in.ConsumeRemainingBytesAsString();
  }

  static Fixture fx;
  auto impl = std::make_shared<quillon::models::Manager::Impl>();
  impl->dir_ = fx.models;
  impl->fs_ = std::make_shared<quillon::store::OSFS>();
  quillon::Status st;
  if (whole) {
    fx.Make(&stream.tar);
    st = impl->install(quillon::Context::Background(), TheModel());
  } else {
    if (fx.dirty) fx.Make(nullptr);
    fs::create_directory(fx.scratch);
    // A tar stream handed over as the decompressor would hand it: the rules of the entries, without
    // compressing every input first.
    const std::string_view parts[] = {std::string_view(stream.tar).substr(0, stream.at),
                                      std::string_view(ManyFolders()).substr(0, stream.folders * 512),
                                      std::string_view(stream.tar).substr(stream.at)};
    std::size_t part = 0, at = 0;
    const quillon::models::TarRead read = [&](char* buf, std::size_t n) -> long {
      while (part < std::size(parts) && at == parts[part].size()) ++part, at = 0;
      if (part == std::size(parts)) return 0;
      const std::size_t k = std::min(n, parts[part].size() - at);
      std::memcpy(buf, parts[part].data() + at, k);
      at += k;
      return static_cast<long>(k);
    };
    st = impl->extractTar(quillon::Context::Background(), TheModel(), read, fx.scratch);
  }

  // The model lands in the models folder (a whole installation) or in the scratch folder.
  const std::string dest = whole ? "models/" : "models/.extract-seg/";
  std::set<std::string> after = Tree(fx.run);
  std::set<std::string> expected = fx.tree;
  if (!whole) expected.insert(dest);
  if (st) {
    Check(entries <= 10'000, "an archive of more than 10,000 entries never installs");
    if (whole) {
      for (auto it = expected.begin(); it != expected.end();)
        it = it->starts_with("models/seg-3/") ? expected.erase(it) : std::next(it);
    }
    for (const Wanted& w : FuzzWantedFiles()) {
      std::string rel = dest + w.path;
      Check(ReadFile(fx.run + "/" + rel) == w.data, "extracted files hold the expected bytes");
      expected.insert(rel);
      for (size_t slash = rel.find('/', dest.size()); slash != std::string::npos;
           slash = rel.find('/', slash + 1))
        expected.insert(rel.substr(0, slash + 1));
    }
  } else {
    const auto* err = quillon::As<quillon::models::Error>(st.error());
    Check(err != nullptr && err->Kind == "download_damaged", "a refused archive is download_damaged");
    Check(ReadFile(fx.models + "/seg-3/model.onnx") == "previous", "a refused archive keeps the older copy");
    // What a refused extraction wrote goes with the scratch folder when the installation ends.
    if (!whole) {
      std::erase_if(after, [&](const std::string& p) { return p.starts_with(dest); });
      std::erase_if(expected, [&](const std::string& p) { return p.starts_with(dest); });
    }
  }
  Check(after == expected, "only the model's own files change, nothing is left behind");
  Check(ReadFile(fx.run + "/outside/keep") == "outside", "nothing outside the models folder changes");
  if (!whole) {
    std::error_code ec;
    fs::remove_all(fx.scratch, ec);
  }
  return 0;
}
