/*
 * Opens values sealed to this process's key. It uses ECDH on P-256 between the sender's point and
 * this key, HKDF-SHA256 over the shared secret with kSealSalt and kSealInfo, and AES-256-GCM.
 * SealKey::make creates the key pair and publishes the public point as base64 of its 65-byte
 * uncompressed form. open decodes the sender's point, the IV and the ciphertext with its tag, and
 * rejects wrong sizes. It then derives the shared secret and the key in stack buffers that are
 * wiped on exit, and decrypts into the output, which it clears on any failure.
 */
#include "shell/host/gtk/seal.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "common/text/base64.h"

namespace quillon::host::gtk {
namespace {

constexpr std::size_t kPointSize = 65;  // 0x04, x, y
constexpr std::size_t kSecretSize = 32;
// These are the GCM nonce and tag sizes. The tag travels as the ciphertext's last 16 bytes.
constexpr std::size_t kIvSize = 12;
constexpr std::size_t kTagSize = 16;
// Far above the longest key a page accepts (4,200 characters of up to 4 bytes each).
constexpr std::size_t kMaxSealed = 64 * 1024;

// Lets unique_ptr free each OpenSSL object with the matching free function, given as a template
// argument.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;

// A secret of fixed size on the stack, wiped however the function leaves.
template <std::size_t N>
struct Secret {
  std::array<unsigned char, N> bytes{};
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Pkey peer_key(const std::string& point) {
  // Only uncompressed points of exactly 65 bytes get this far. Whether the point lies on the curve
  // is checked later, when it is set as the peer.
  if (point.size() != kPointSize || point[0] != '\x04') return nullptr;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  // The array is non-const because the parameter constructor takes char*. A size of 0 makes
  // OpenSSL measure the string up to its terminator.
  char group[] = "P-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                           const_cast<char*>(point.data()), point.size()),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY* peer = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &peer, EVP_PKEY_PUBLIC_KEY, params) <= 0) return nullptr;
  return Pkey(peer);
}

bool derive_key(const Secret<kSecretSize>& shared, Secret<kSecretSize>& key) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  KdfCtx ctx(EVP_KDF_CTX_new(kdf));
  // The context holds its own reference to the algorithm, so the fetched reference can be released
  // here.
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(shared.bytes.data()),
                                        shared.bytes.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSealSalt.data()),
                                        kSealSalt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kSealInfo.data()),
                                        kSealInfo.size()),
      OSSL_PARAM_construct_end()};
  // Fills all 32 bytes of the key.
  return EVP_KDF_derive(ctx.get(), key.bytes.data(), key.bytes.size(), params) > 0;
}

}  // namespace

std::unique_ptr<SealKey> SealKey::make() {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!pkey) return nullptr;
  unsigned char* point = nullptr;
  // The encoded point is allocated by OpenSSL and released with OPENSSL_free below, whichever
  // branch runs.
  const std::size_t size = EVP_PKEY_get1_encoded_public_key(pkey.get(), &point);
  if (point == nullptr) return nullptr;
  std::string text;
  if (size == kPointSize && point[0] == 0x04) {
    // Base64 takes 4 characters per 3 bytes, rounded up, plus the NUL that EVP_EncodeBlock writes.
    // For 65 bytes that is 4 * 22 + 1 = 89, and the 88 characters written are kept.
    text.resize(4 * ((size + 2) / 3) + 1);
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), point, static_cast<int>(size));
    text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  }
  OPENSSL_free(point);
  if (text.empty()) return nullptr;
  // The key pair's ownership passes to SealKey, whose destructor frees it.
  return std::unique_ptr<SealKey>(new SealKey(pkey.release(), std::move(text)));
}

SealKey::~SealKey() { EVP_PKEY_free(pkey_); }

bool SealKey::open(std::string_view epk, std::string_view iv_text, std::string_view ct_text,
                   std::string& plain) const {
  plain.clear();
  // Each value has one text only: the unused bits of a last group must be zero.
  const auto point = text::DecodeBase64(epk, text::Base64Tail::Zero);
  const auto iv = text::DecodeBase64(iv_text, text::Base64Tail::Zero);
  // The text's length is checked before decoding: anything longer than 65536 / 3 * 4 + 4 = 87384
  // characters is refused without decoding.
  const auto ct = ct_text.size() <= kMaxSealed / 3 * 4 + 4
                      ? text::DecodeBase64(ct_text, text::Base64Tail::Zero)
                      : std::nullopt;
  // The ciphertext must hold at least the tag, so 16 decoded bytes open to an empty value.
  if (!point || !iv || !ct || iv->size() != kIvSize || ct->size() < kTagSize || ct->size() > kMaxSealed) {
    return false;
  }
  Pkey peer = peer_key(*point);
  if (!peer) return false;

  Secret<kSecretSize> shared;
  {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr));
    std::size_t size = shared.bytes.size();
    // Setting the peer checks that its point is a valid public key of the curve.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
        EVP_PKEY_derive(ctx.get(), shared.bytes.data(), &size) <= 0 || size != shared.bytes.size()) {
      return false;
    }
  }
  Secret<kSecretSize> key;
  if (!derive_key(shared, key)) return false;

  CipherCtx cipher(EVP_CIPHER_CTX_new());
  // The last 16 bytes are the tag and the rest is the text: 40 decoded bytes give 24 bytes of
  // plain text.
  const std::size_t text_size = ct->size() - kTagSize;
  // Sized once, so that no buffer of the text is given back unwiped.
  plain.resize(text_size);
  int n = 0;
  int last = 0;
  std::array<unsigned char, kTagSize> tag{};
  std::copy(ct->end() - kTagSize, ct->end(), tag.begin());
  // The && chain stops at the first failing step. The tag is set before the final call, which
  // verifies it, and GCM writes nothing at that point, so last must be 0.
  const bool opened =
      cipher && EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) > 0 &&
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kIvSize), nullptr) > 0 &&
      EVP_DecryptInit_ex(cipher.get(), nullptr, nullptr, key.bytes.data(),
                         reinterpret_cast<const unsigned char*>(iv->data())) > 0 &&
      EVP_DecryptUpdate(cipher.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                        reinterpret_cast<const unsigned char*>(ct->data()),
                        static_cast<int>(text_size)) > 0 &&
      static_cast<std::size_t>(n) == text_size &&
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) > 0 &&
      EVP_DecryptFinal_ex(cipher.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &last) > 0 &&
      last == 0;
  if (!opened) {
    // Partly decrypted bytes are wiped before clearing, so a failed open leaves plain empty.
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
  }
  return opened;
}

}  // namespace quillon::host::gtk
