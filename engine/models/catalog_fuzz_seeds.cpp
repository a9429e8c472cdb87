// Seeds of models_catalog_fuzz in its two forms: catalogs that the engine accepts (every pinned
// model at version 2, each model alone, one version not newer than its pin) and near misses, and
// pieces spliced into an accepted catalog: mirror addresses and field values at the edge of the
// rules.
#include <string>
#include <vector>

#include "common/json/json.h"
#include "engine/models/models.h"
#include "tests/fixtures/fuzz_seeds.h"

namespace {

using quillon::fixtures::SeedWriter;
using quillon::models::Model;

std::string Quote(std::string_view s) {
  std::string out;
  quillon::json::AppendString(out, s);
  return out;
}

std::string Entry(const Model& m, const std::string& version, const std::string& url) {
  const std::string digest(64, 'a');
  std::string out = "{\"name\":" + Quote(m.Name) + ",\"version\":" + Quote(version) +
                    ",\"kind\":" + Quote(m.Kind) + ",\"urls\":[" + Quote(url) +
                    "],\"sha256\":" + Quote(digest) + ",\"size\":1000,\"files\":[";
  for (std::size_t i = 0; i < m.Files.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"path\":" + Quote(m.Files[i].Path) + ",\"sha256\":" + Quote(digest) + ",\"size\":1000}";
  }
  return out + "]}";
}

std::string Catalog(const std::vector<std::string>& entries) {
  std::string out = R"({"serial":7,"models":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i > 0 ? "," : "") + entries[i];
  return out + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  return quillon::fixtures::SeedsMain(argc, argv, [](SeedWriter& w) {
    const std::vector<Model> pinned = quillon::models::Manifest();
    std::vector<std::string> all;
    for (const Model& m : pinned) all.push_back(Entry(m, "2", m.URLs.front()));
    w.Add('\0' + Catalog(all));
    for (const Model& m : pinned) {
      w.Add('\0' + Catalog({Entry(m, "2", m.URLs.back())}));
      w.Add('\0' + Catalog({Entry(m, "1", m.URLs.front())}));
    }
    w.Add('\0' + Catalog({Entry(pinned[0], "2", "https://github.com/a/../b")}));
    w.Add('\0' + Catalog({Entry(pinned[0], "02", pinned[0].URLs.front())}));
    w.Add(std::string("\0{\"serial\":-1,\"MODELS\":null}", 29));
    // Spliced pieces, separated by 0xff: the second byte picks the field and the models.
    const std::string pieces[] = {
        "https://github.com/k2-fsa/sherpa-onnx/releases/download/x.onnx",
        "https://huggingface.co/a%2e%2e/b",
        "https://api.github.com/repos/a/releases/assets/1\xffhttps://us.aws.cdn.hf.co/x",
        "https://github.com:443/x\xffhttps://github.com/x?y\xffhttps://user@github.com/x",
        "3\xff"
        "https://github.com/x",
    };
    for (unsigned field = 0; field < 9; ++field) {
      for (const std::string& p : pieces) w.Add(std::string("\1") + static_cast<char>(field + 9 * 3) + p);
    }
  });
}
