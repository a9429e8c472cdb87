// A provider key on its way from a page to this process travels sealed for this process alone: the
// web view keeps copies of every message (its script engine's heap, its buffers between processes)
// that nobody can wipe, and those copies then hold only ciphertext. The page's bridge script seals
// with WebCrypto and the open half lives here:
//   ECDH P-256 between a key pair of the page's own, made per key, and this process's key pair
//   (made with the web context, kept in memory only); HKDF-SHA256 of the shared secret with the
//   fixed salt and info below to an AES-256-GCM key; the key's UTF-8 bytes encrypted with a random
//   12-byte IV, the 16-byte tag after the ciphertext (WebCrypto's layout).
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace quillon::host::gtk {

// ASCII texts, written as they are into the bridge script too.
inline constexpr std::string_view kSealSalt = "quillon bridge seal v1";
inline constexpr std::string_view kSealInfo = "quillon keys_save key";

class SealKey {
 public:
  // A fresh key pair; null when libcrypto cannot make one.
  static std::unique_ptr<SealKey> make();
  ~SealKey();
  SealKey(const SealKey&) = delete;
  SealKey& operator=(const SealKey&) = delete;

  // The public key as the bridge script imports it: the uncompressed point (65 bytes), Base64.
  const std::string& public_base64() const { return public_base64_; }

  // Opens a sealed text given as the Base64 of the page's public point (`epk`), of the IV and of
  // the ciphertext with its tag, into `plain` (which the caller wipes). False, with `plain` empty,
  // for anything that does not open: malformed Base64, wrong sizes, a point off the curve, a tag
  // that does not match.
  bool open(std::string_view epk, std::string_view iv, std::string_view ct, std::string& plain) const;

 private:
  SealKey(EVP_PKEY* pkey, std::string public_base64)
      : pkey_(pkey), public_base64_(std::move(public_base64)) {}

  EVP_PKEY* pkey_;
  std::string public_base64_;
};

}  // namespace quillon::host::gtk
