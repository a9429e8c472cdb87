/*
 * Parses minisign public keys and signatures given as the Base64 text of a whole minisign file,
 * checks them with OpenSSL's EVP Ed25519 and BLAKE2b-512, and reads the TAB-separated fields of a
 * trusted comment. parse_public_key and parse_signature decode the outer Base64, require an exact
 * number of lines and copy fixed-size fields into PublicKey and Signature. verify then checks, in
 * order, the key id, the signature over the data or its digest, and the global signature over the
 * signature bytes plus the trusted comment, returning the comment only after both hold.
 */
#include "shell/update/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/text/base64.h"
#include "common/text/utf8.h"
#include "core/store/files.h"

namespace quillon::update::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Base64 without any white space: the form of the lines inside a minisign file.
std::optional<std::string> DecodeExact(std::string_view s) {
  // No white space is trimmed here; decode_base64 strips it only from the ends of the outer text
  // before calling this.
  return text::DecodeBase64(s, text::Base64Tail::Unchecked);
}

// The lines of a minisign file: exactly `want` of them, each ended by "\n" (a "\r" before it is
// dropped) except that the last may end with the text.
std::optional<std::vector<std::string_view>> SplitLines(std::string_view file, std::size_t want) {
  std::vector<std::string_view> lines;
  while (!file.empty()) {
    const std::size_t nl = file.find('\n');
    std::string_view line = file.substr(0, nl);
    file = nl == std::string_view::npos ? std::string_view() : file.substr(nl + 1);
    // A "\r" is dropped only before "\n", so "a\r\nb\n" gives "a" and "b" while a last line "b\r"
    // without a newline is refused; a second trailing newline ("b\n\n") adds an empty line that
    // breaks the count.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return std::nullopt;
    lines.push_back(line);
    if (lines.size() > want) return std::nullopt;
  }
  // An empty file gives no lines and so fails any nonzero count.
  if (lines.size() != want) return std::nullopt;
  return lines;
}

// The whole file behind a key or signature text: Base64, then UTF-8.
std::optional<std::string> DecodeFile(std::string_view text) {
  auto file = decode_base64(text);
  if (!file || !text::ValidUTF8(*file)) return std::nullopt;
  return file;
}

// Copies exactly N bytes; every caller checks the decoded length (42, 74 or 64) first, so the view
// passed holds at least N bytes.
template <std::size_t N>
void CopyBytes(std::array<std::uint8_t, N>& to, std::string_view from) {
  std::memcpy(to.data(), from.data(), N);
}

Error KeyError(std::string message) { return Error{KindKey, std::move(message)}; }
Error SignatureError(std::string message) { return Error{KindSignature, std::move(message)}; }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Any failing step, or a digest length other than 64, becomes a KindCrypto error rather than a
// mismatch.
Result<std::array<std::uint8_t, 64>> Blake2b512(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  const EVP_MD* md = EVP_blake2b512();
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  if (!ctx || md == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return Fail(Error{KindCrypto, "BLAKE2b-512 failed"});
  }
  return out;
}

// Ed25519: true when `sig` is `key`'s signature of `message`.
Result<bool> Ed25519Verify(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 64>& sig,
                           std::string_view message) {
  // Result<bool> keeps two outcomes apart: false is a failed check that verify reports as KindData
  // or KindTrustedComment, while Fail is a library failure reported as KindCrypto.
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) {
    // Not every 32-byte string is a point of the curve; such a key verifies nothing.
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, so the digest type is null and the whole message is checked
  // in one EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return Fail(Error{KindCrypto, "Ed25519 verification could not start"});
  }
  const int rc = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // 0 is a mismatch; a negative answer (a malformed signature) is one too.
  return rc == 1;
}

// Visits TAB-separated fields in order, empty ones included (an empty comment gives one empty
// field), stops at the first field visit accepts, and returns whether it stopped.
bool FieldSplit(std::string_view comment, auto&& visit) {
  for (;;) {
    const std::size_t tab = comment.find('\t');
    if (visit(comment.substr(0, tab))) return true;
    if (tab == std::string_view::npos) return false;
    comment.remove_prefix(tab + 1);
  }
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  return DecodeExact(text);
}

Result<PublicKey> parse_public_key(std::string_view key_text) {
  auto file = DecodeFile(key_text);
  if (!file) return Fail(KeyError("the key text is not Base64 of UTF-8 text"));
  auto lines = SplitLines(*file, 2);
  if (!lines) return Fail(KeyError("a public-key file has two lines"));
  if (!(*lines)[0].starts_with(kUntrusted))
    return Fail(KeyError("the first line is not an untrusted comment"));
  auto bin = DecodeExact((*lines)[1]);
  // The 42 bytes are "Ed", an 8-byte key id at offset 2 and the 32-byte key at offset 10.
  if (!bin || bin->size() != 42) return Fail(KeyError("the key line is not Base64 of 42 bytes"));
  if (bin->substr(0, 2) != "Ed") return Fail(KeyError("the key is not an Ed25519 key"));
  PublicKey key;
  CopyBytes(key.key_id, std::string_view(*bin).substr(2, 8));
  CopyBytes(key.key, std::string_view(*bin).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view signature_text) {
  auto file = DecodeFile(signature_text);
  if (!file) return Fail(SignatureError("the signature text is not Base64 of UTF-8 text"));
  auto lines = SplitLines(*file, 4);
  if (!lines) return Fail(SignatureError("a signature file has four lines"));
  const auto& l = *lines;
  if (!l[0].starts_with(kUntrusted))
    return Fail(SignatureError("the first line is not an untrusted comment"));
  auto bin = DecodeExact(l[1]);
  // The 74 bytes are a 2-byte algorithm, the key id at offset 2 and the 64-byte signature at
  // offset 10.
  if (!bin || bin->size() != 74) return Fail(SignatureError("the signature line is not Base64 of 74 bytes"));
  Signature sig;
  const std::string_view alg = std::string_view(*bin).substr(0, 2);
  if (alg == "ED") {
    sig.prehashed = true;
  } else if (alg != "Ed") {
    return Fail(SignatureError("the signature is neither Ed25519 nor prehashed Ed25519"));
  }
  CopyBytes(sig.key_id, std::string_view(*bin).substr(2, 8));
  CopyBytes(sig.signature, std::string_view(*bin).substr(10, 64));
  if (!l[2].starts_with(kTrusted)) return Fail(SignatureError("the third line is not a trusted comment"));
  // The text after the prefix is kept unchanged, since verify appends exactly it to the signature
  // bytes for the global check.
  sig.trusted_comment = std::string(l[2].substr(kTrusted.size()));
  auto global = DecodeExact(l[3]);
  if (!global || global->size() != 64) {
    return Fail(SignatureError("the global signature line is not Base64 of 64 bytes"));
  }
  CopyBytes(sig.global_signature, *global);
  return sig;
}

Result<std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  if (key.key_id != signature.key_id) return Fail(Error{KindKeyId, "the data was signed with another key"});
  // store::OpenDigests must succeed before any hashing or verifying; its failure is carried as a
  // KindCrypto error.
  if (auto st = store::OpenDigests(); !st) return Fail(Error{KindCrypto}.AsError(st.error()));

  std::array<std::uint8_t, 64> digest{};
  std::string_view message = data;
  if (signature.prehashed) {
    auto d = Blake2b512(data);
    if (!d) return Fail(d.error());
    digest = *d;
    message = std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  auto ok = Ed25519Verify(key.key, signature.signature, message);
  if (!ok) return Fail(ok.error());
  if (!*ok) return Fail(Error{KindData, "the signature does not match the data"});

  // The global message is the 64 signature bytes followed by the trusted comment, so altering
  // either makes the global check fail.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  global_message += signature.trusted_comment;
  ok = Ed25519Verify(key.key, signature.global_signature, global_message);
  if (!ok) return Fail(ok.error());
  if (!*ok) return Fail(Error{KindTrustedComment, "the global signature does not match the trusted comment"});
  return signature.trusted_comment;
}

Result<std::string> verify(std::string_view key_text, std::string_view data,
                           std::string_view signature_text) {
  auto key = parse_public_key(key_text);
  if (!key) return Fail(key.error());
  auto sig = parse_signature(signature_text);
  if (!sig) return Fail(sig.error());
  return verify(*key, *sig, data);
}

bool has_field(std::string_view comment, std::string_view field) {
  return FieldSplit(comment, [&](std::string_view f) { return f == field; });
}

std::optional<std::string_view> field_value(std::string_view comment, std::string_view name) {
  std::optional<std::string_view> found;
  bool twice = false;
  FieldSplit(comment, [&](std::string_view f) {
    // Only "name:" followed by a value matches: for "version", "version:1.2.3" gives "1.2.3" and
    // "version:" an empty value, while "versions:x" or a bare "version" do not match.
    if (f.size() > name.size() && f.starts_with(name) && f[name.size()] == ':') {
      // A second match stops the walk and makes the whole answer none.
      if (found) {
        twice = true;
        return true;
      }
      found = f.substr(name.size() + 1);
    }
    return false;
  });
  if (twice) return std::nullopt;
  return found;
}

}  // namespace quillon::update::minisign
