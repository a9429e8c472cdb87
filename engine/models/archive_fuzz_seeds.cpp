// Seeds of models_archive_fuzz in its three forms: whole tar.bz2 archives of the model it installs
// (and of refused variants: a link, a missing or extra file, a long name, the GNU and pax forms),
// the same tar streams uncompressed, and a few entry descriptions.
#include <string>
#include <vector>

#include "engine/models/archive_testutil.h"
#include "tests/fixtures/fuzz_seeds.h"

namespace {

using quillon::fixtures::SeedWriter;
using namespace quillon::models::testutil;

std::vector<std::vector<TarEntry>> Archives() {
  std::vector<TarEntry> good;
  for (const WantedFile& f : FuzzWantedFiles()) good.emplace_back(f.path, 'f', f.data);
  std::vector<std::vector<TarEntry>> out = {good};
  auto with = [&](TarEntry extra) {
    auto v = good;
    v.push_back(std::move(extra));
    return v;
  };
  out.push_back(with({"seg-3", 'd'}));
  out.push_back(with({"seg-3/README.md", 'f', "not listed"}));
  out.push_back(with({"seg-3/" + std::string(120, 'n') + ".txt", 'f', "long name"}));
  out.push_back(with({"seg-3/link", 'l', "", "seg-3/LICENSE"}));
  out.push_back(with({"seg-3/hard", 'h', "", "seg-3/LICENSE"}));
  out.push_back(with({"seg-3/../escape", 'f', "x"}));
  out.push_back(with({"seg-3/LICENSE", 'f', "licence text\n"}));
  out.push_back({good[0], good[1]});  // a wanted file missing
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  return quillon::fixtures::SeedsMain(argc, argv, [](SeedWriter& w) {
    for (const auto& entries : Archives()) {
      for (bool gnu : {false, true}) {
        w.Add(std::string(1, '\0') + MakeTar(entries, gnu, /*raw=*/false, "1"));
        w.Add(std::string(1, '\1') + MakeTar(entries, gnu, /*raw=*/true));
      }
    }
    // Entry descriptions: the kind of each entry, its name, its data, read from the bytes.
    const char* descriptions[] = {
        "\x02\x00\x00\x00\x00\x00\x01\x00\x00\x02\x00",
        "\x02\x01\x02\x07\x08\x09\x0a\x00\x05\x03\x00\x01",
        "\x02\x09\x00\x02\x00\x10\x01\x00\x07\x07\x07\x00\x0c",
    };
    for (const char* d : descriptions) w.Add(std::string(d, 12));
  });
}
