// Seeds of shell_update_fuzz: the first byte picks the reader (0 key, 1 signature, 2 signed catalog,
// 3 signature and catalog split at a NUL, 4 release manifest, 5 an archive signature's trusted comment
// and the archive's address split at a NUL). Keys and signatures are made with the target's own test
// key, so that signature seeds verify and mutations start from the deep end of each check.
#include <string>

#include "tests/fixtures/fuzz_seeds.h"
#include "tests/fixtures/minisign.h"

namespace fx = quillon::fixtures::minisign;

int main(int argc, char** argv) {
  return quillon::fixtures::SeedsMain(argc, argv, [](quillon::fixtures::SeedWriter& w) {
    const fx::KeyPair key = fx::KeyPair::FromSeed({1, 2, 3, 4, 5, 6, 7, 8}, {0x5a, 0x5a, 0x5a, 0x5a});
    auto add = [&](char reader, const std::string& in) { w.Add(std::string(1, reader) + in); };
    const std::string catalog =
        R"({"schema":1,"serial":3,"models":[{"name":"whisper","version":"2","size":10,"urls":["https://h/x"]},)"
        R"({"name":"parakeet","version":"7","size":1}]})";

    add(0, key.KeyText());
    add(0, key.KeyFile());
    add(0, fx::KeyPair::Generate().KeyText() + "\n");
    for (bool prehashed : {true, false}) {
      fx::SignOptions o{.trusted_comment = "timestamp:1\tfile:latest.tar.gz\tversion:0.4.0",
                        .prehashed = prehashed};
      add(1, fx::Sign(key, catalog, o));
      add(1, fx::SignatureFile(key, catalog, o));
      add(3, fx::Sign(key, catalog, {.prehashed = prehashed}) + std::string(1, '\0') + catalog);
    }
    add(3, fx::Sign(key, catalog, {.fault = fx::Fault::BrokenGlobal}) + std::string(1, '\0') + catalog);
    add(2, catalog);
    add(2, R"({"schema":1,"serial":0,"models":[]})");
    add(2, R"({"schema":1,"serial":1,"models":[{"name":"a","version":"01","size":1},{"name":"a"}]})");
    add(2, "[1,2]");
    add(4, R"({"version":"0.4.0","notes":"n","pub_date":"2026-01-01T00:00:00Z","platforms":)"
           R"({"linux-x86_64":{"url":"https://h/q.tar.gz","signature":"c2ln"}}})");
    add(4, R"({"version":"0.4.0-rc.1+b7","url":"https://h/q.tar.gz","signature":"c2ln"})");
    add(4, R"({"version":"0.3.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})");
    const std::string nul(1, '\0');
    const std::string url = "https://h/q/quillon-0.4.0-linux-x86_64.tar.bz2";
    for (const std::string comment : {
             "timestamp:1\tfile:quillon-0.4.0-linux-x86_64.tar.bz2\tversion:0.4.0\tplatform:linux-x86_64",
             "timestamp:1\tfile:quillon-0.4.0-linux-aarch64.tar.bz2\tversion:0.4.0\tplatform:linux-aarch64",
             "version:0.4.0\tplatform:linux-x86_64\tplatform:linux-x86_64\tfile:quillon-0.4.0-linux-x86_64."
             "tar.bz2",
             "timestamp:1\tversion:0.4.0",
         })
      add(5, comment + nul + url);
    add(5, "file:q%20r.tar\tversion:0.4.0\tplatform:linux-x86_64" + nul + "https://h/q%2520r.tar?x#y");
  });
}
