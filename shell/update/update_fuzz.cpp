// Fuzzes what the shell reads from its update endpoint and its data folder before trusting it: the
// minisign key and signature texts, the speech-model catalog and the release manifest. The first input byte picks the
// reader, the rest is its input; a new reader is one more line of kReaders (the existing seeds keep
// their meaning, since a byte past the table's end is skipped).
//
// A fuzzer cannot forge signatures, so the signed-catalog reader signs the bytes itself with a fixed
// test key: the content rules behind the signature check are reached on every input.
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/update/catalog.h"
#include "shell/update/manifest.h"
#include "shell/update/minisign.h"
#include "tests/fixtures/minisign.h"

namespace {

using namespace quillon;
namespace fx = quillon::fixtures::minisign;

const fx::KeyPair& Key() {
  // The seeds program signs with the same key.
  static const fx::KeyPair key = fx::KeyPair::FromSeed({1, 2, 3, 4, 5, 6, 7, 8}, {0x5a, 0x5a, 0x5a, 0x5a});
  return key;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void ReadKey(std::string_view in) {
  auto key = update::minisign::parse_public_key(in);
  if (!key) return;
  // Whatever 32 bytes the key holds reach libcrypto's checks.
  update::minisign::Signature sig;
  sig.key_id = key->key_id;
  (void)update::minisign::verify(*key, sig, in);
}

void ReadSignature(std::string_view in) {
  auto sig = update::minisign::parse_signature(in);
  if (!sig) return;
  const std::string& c = sig->trusted_comment;
  Check(c.find('\n') == std::string::npos);
  (void)update::minisign::field_value(c, "version");
  (void)update::minisign::verify(Key().KeyText(), in, in);
}

// The catalog bytes, signed here, through the whole verification.
void ReadSignedCatalog(std::string_view in) {
  const std::string sig = fx::Sign(Key(), in, {.prehashed = !in.empty() && (in[0] & 1)});
  auto catalog = update::catalog::verify_catalog(Key().KeyText(), in, sig);
  if (!catalog) {
    Check(catalog.error().kind == update::catalog::CatalogError::Kind::Format);
    return;
  }
  Check(catalog->bytes == in && catalog->entries.size() <= update::catalog::kMaxEntries);
  Check(catalog->models.Items().size() == catalog->entries.size());
  (void)update::catalog::use_catalog_params(*catalog).Encode();
}

// A signature text and catalog bytes, split at the first NUL, as a stored pair would hold them.
void ReadCatalogPair(std::string_view in) {
  const std::size_t nul = in.find('\0');
  const std::string_view sig = in.substr(0, nul);
  const std::string_view bytes = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  (void)update::catalog::verify_catalog(Key().KeyText(), bytes, sig);
}

// A release manifest, evaluated against a running version it may or may not be newer than.
void ReadManifest(std::string_view in) { (void)update::evaluate_manifest_text(in, "0.3.0"); }

using Reader = void (*)(std::string_view);
constexpr Reader kReaders[] = {
    ReadKey,
    ReadSignature,
    ReadSignedCatalog,
    ReadCatalogPair,
    ReadManifest,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || data[0] >= std::size(kReaders)) return 0;
  kReaders[data[0]](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
