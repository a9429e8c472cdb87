// Fuzzes what the shell reads from its update endpoint and its data folder before trusting it: the
// minisign key and signature texts, the speech-model catalog, the release manifest and what a
// release archive's signature states it was made for. The first input byte picks the
// reader, the rest is its input; a new reader is one more line of kReaders (the existing seeds keep
// their meaning, since a byte past the table's end is skipped).
//
// A fuzzer cannot forge signatures, so the signed-catalog reader signs the bytes itself with a fixed
// test key: the content rules behind the signature check are reached on every input.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text/utf8.h"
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
    const auto* e = quillon::As<update::catalog::CatalogError>(catalog.error());
    Check(e != nullptr && e->Kind == update::catalog::KindFormat);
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

// A release archive's signature: a trusted comment and the archive's address, split at the first
// NUL. The comment is signed here, then what it binds (version, platform, file name) is checked.
void ReadArchiveSignature(std::string_view in) {
  const std::size_t nul = in.find('\0');
  const std::string comment(in.substr(0, nul));
  const std::string_view url = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  // A signature file is UTF-8 text of lines: anything else is no trusted comment.
  if (comment.find_first_of("\r\n") != std::string::npos || !text::ValidUTF8(comment)) return;
  const std::string archive = "archive";
  const std::string sig = fx::Sign(Key(), archive, {.trusted_comment = comment});
  auto verified = update::minisign::verify(Key().KeyText(), archive, sig);
  Check(verified.has_value() && *verified == comment);
  auto name = update::archive_file_name(url);
  if (name) Check(!name->empty() && name->find('/') == std::string::npos);
  const std::string file = name.value_or("quillon-0.4.0-linux-x86_64.tar.bz2");
  if (update::archive_signed_for(*verified, "0.4.0", file)) {
    Check(update::minisign::field_value(*verified, "version") == "0.4.0");
    Check(update::minisign::field_value(*verified, "platform") == update::kPlatform);
    Check(update::minisign::field_value(*verified, "file") == file);
  }
}

using Reader = void (*)(std::string_view);
constexpr Reader kReaders[] = {
    ReadKey, ReadSignature, ReadSignedCatalog, ReadCatalogPair, ReadManifest, ReadArchiveSignature,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || data[0] >= std::size(kReaders)) return 0;
  kReaders[data[0]](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
