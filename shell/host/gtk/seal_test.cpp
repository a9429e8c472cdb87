// The open half of sealed provider keys against a page's half written here with libcrypto (the
// bridge script's WebCrypto half is tried in the desktop test), and what it refuses.
#include "shell/host/gtk/seal.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <functional>
#include <vector>

namespace quillon::host::gtk {
namespace {

using Bytes = std::vector<unsigned char>;

std::string b64(const Bytes& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                             static_cast<int>(bytes.size())));
  return out;
}

Bytes unb64(const std::string& text) {
  Bytes out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  EXPECT_GE(n, 0) << text;
  const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

struct Sealed {
  std::string epk, iv, ct;
};

// What the bridge script does, step for step.
Sealed seal_for(const std::string& shell_public, std::string_view text) {
  Sealed out;
  EVP_PKEY* mine = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  unsigned char* point = nullptr;
  const std::size_t point_size = EVP_PKEY_get1_encoded_public_key(mine, &point);
  out.epk = b64(Bytes(point, point + point_size));
  OPENSSL_free(point);

  Bytes shell_point = unb64(shell_public);
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY_fromdata_init(from);
  char group[] = "P-256";
  OSSL_PARAM key_params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, shell_point.data(), shell_point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* shell = nullptr;
  EXPECT_GT(EVP_PKEY_fromdata(from, &shell, EVP_PKEY_PUBLIC_KEY, key_params), 0);
  EVP_PKEY_CTX_free(from);

  unsigned char shared[32];
  std::size_t shared_size = sizeof shared;
  EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr);
  EXPECT_GT(EVP_PKEY_derive_init(derive), 0);
  EXPECT_GT(EVP_PKEY_derive_set_peer(derive, shell), 0);
  EXPECT_GT(EVP_PKEY_derive(derive, shared, &shared_size), 0);
  EVP_PKEY_CTX_free(derive);
  EVP_PKEY_free(shell);
  EVP_PKEY_free(mine);

  unsigned char key[32];
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  OSSL_PARAM kdf_params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                             OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared, shared_size),
                             OSSL_PARAM_construct_octet_string(
                                 OSSL_KDF_PARAM_SALT, const_cast<char*>(kSealSalt.data()), kSealSalt.size()),
                             OSSL_PARAM_construct_octet_string(
                                 OSSL_KDF_PARAM_INFO, const_cast<char*>(kSealInfo.data()), kSealInfo.size()),
                             OSSL_PARAM_construct_end()};
  EXPECT_GT(EVP_KDF_derive(kctx, key, sizeof key, kdf_params), 0);
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);

  Bytes iv(12);
  RAND_bytes(iv.data(), static_cast<int>(iv.size()));
  Bytes ct(text.size() + 16);
  int n = 0;
  int last = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv.data());
  EVP_EncryptUpdate(c, ct.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
  EVP_EncryptFinal_ex(c, ct.data() + n, &last);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + text.size());
  EVP_CIPHER_CTX_free(c);
  out.iv = b64(iv);
  out.ct = b64(ct);
  return out;
}

TEST(SealKey, OpensWhatThePageSealedForIt) {
  auto seal = SealKey::make();
  ASSERT_NE(seal, nullptr);
  const Bytes point = unb64(seal->public_base64());
  ASSERT_EQ(point.size(), 65u);
  EXPECT_EQ(point[0], 0x04);
  auto other = SealKey::make();
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other->public_base64(), seal->public_base64());

  for (const std::string text :
       {"sk-ant-api03-0123456789abcdefghijklmnopqrstuvwxyz", "é…\xF0\x9F\x94\x91", ""}) {
    const Sealed s = seal_for(seal->public_base64(), text);
    std::string plain = "left over";
    EXPECT_TRUE(seal->open(s.epk, s.iv, s.ct, plain)) << text;
    EXPECT_EQ(plain, text);
  }
}

TEST(SealKey, RefusesWhatDoesNotOpen) {
  auto seal = SealKey::make();
  auto other = SealKey::make();
  ASSERT_TRUE(seal && other);
  const Sealed good = seal_for(seal->public_base64(), "sk-proj-secret-key-0123456789");
  const Bytes point = unb64(good.epk);
  auto flip = [](std::string text, std::size_t at) {
    Bytes bytes = unb64(text);
    bytes[at < bytes.size() ? at : bytes.size() - 1] ^= 0x01;
    return b64(bytes);
  };
  Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = 0x02 + (point[64] & 1);
  Bytes off_curve = point;
  off_curve[64] ^= 0x01;
  Bytes zero_point(65, 0);
  zero_point[0] = 0x04;

  const struct {
    const char* name;
    std::function<void(Sealed&)> change;
  } cases[] = {
      {"epk not Base64", [](Sealed& s) { s.epk[3] = '*'; }},
      {"epk without its padding", [](Sealed& s) { s.epk.pop_back(); }},
      {"epk with white space", [](Sealed& s) { s.epk = " " + s.epk; }},
      {"compressed point", [&](Sealed& s) { s.epk = b64(compressed); }},
      {"point off the curve", [&](Sealed& s) { s.epk = b64(off_curve); }},
      {"zero point", [&](Sealed& s) { s.epk = b64(zero_point); }},
      {"empty epk", [](Sealed& s) { s.epk.clear(); }},
      {"iv of 11 bytes", [](Sealed& s) { s.iv = b64(Bytes(11, 7)); }},
      {"iv of 16 bytes", [](Sealed& s) { s.iv = b64(Bytes(16, 7)); }},
      {"another iv", [&](Sealed& s) { s.iv = flip(s.iv, 0); }},
      {"ciphertext changed", [&](Sealed& s) { s.ct = flip(s.ct, 0); }},
      {"tag changed", [&](Sealed& s) { s.ct = flip(s.ct, 1000); }},
      {"shorter than a tag", [](Sealed& s) { s.ct = b64(Bytes(15, 1)); }},
      {"far too long", [](Sealed& s) { s.ct = b64(Bytes(70000, 1)); }},
      {"another page key", [&](Sealed& s) { s.epk = seal_for(seal->public_base64(), "x").epk; }},
      {"sealed for another shell", [&](Sealed& s) { s = seal_for(other->public_base64(), "sk-proj-x"); }},
  };
  for (const auto& c : cases) {
    Sealed s = good;
    c.change(s);
    std::string plain = "left over";
    EXPECT_FALSE(seal->open(s.epk, s.iv, s.ct, plain)) << c.name;
    EXPECT_EQ(plain, "") << c.name;
  }
  std::string plain;
  EXPECT_TRUE(seal->open(good.epk, good.iv, good.ct, plain));
  EXPECT_EQ(plain, "sk-proj-secret-key-0123456789");
}

}  // namespace
}  // namespace quillon::host::gtk
