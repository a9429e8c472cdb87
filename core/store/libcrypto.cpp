// libcrypto, opened on first use: only digests and signature checks need it, and a program that
// computes none (the engine at rest, the capture program) does not map it. This is the one set of
// libcrypto forwarders of every program: a function is added here, never defined a second time.
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include "common/dl/dl.h"
#include "core/store/files.h"

static_assert(OPENSSL_VERSION_MAJOR == 3, "the library opened below is OpenSSL 3's");

namespace quillon::store {

dl::Library& CryptoLibrary() {
  static dl::Library lib("libcrypto.so.3");
  return lib;
}

Status OpenDigests() {
  if (auto st = CryptoLibrary().Open(); !st) return Fail(Error::Wrap("store: digests", st.error()));
  return {};
}

}  // namespace quillon::store

using quillon::store::CryptoLibrary;

QUILLON_DL_FORWARD(CryptoLibrary, nullptr, EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
QUILLON_DL_FORWARD(CryptoLibrary, , void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
QUILLON_DL_FORWARD(CryptoLibrary, nullptr, const EVP_MD*, EVP_sha256, (void), ())
QUILLON_DL_FORWARD(CryptoLibrary, 0, int, EVP_DigestInit_ex,
                   (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))
QUILLON_DL_FORWARD(CryptoLibrary, 0, int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt),
                   (ctx, d, cnt))
QUILLON_DL_FORWARD(CryptoLibrary, 0, int, EVP_DigestFinal_ex,
                   (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s))

// Ed25519 signature checks and BLAKE2b-512 (minisign signatures of the shell's updates).
QUILLON_DL_FORWARD(CryptoLibrary, nullptr, const EVP_MD*, EVP_blake2b512, (void), ())
QUILLON_DL_FORWARD(CryptoLibrary, nullptr, EVP_PKEY*, EVP_PKEY_new_raw_public_key,
                   (int type, ENGINE* e, const unsigned char* key, size_t keylen), (type, e, key, keylen))
QUILLON_DL_FORWARD(CryptoLibrary, , void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
QUILLON_DL_FORWARD(CryptoLibrary, 0, int, EVP_DigestVerifyInit,
                   (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey),
                   (ctx, pctx, type, e, pkey))
QUILLON_DL_FORWARD(CryptoLibrary, -1, int, EVP_DigestVerify,
                   (EVP_MD_CTX * ctx, const unsigned char* sigret, size_t siglen, const unsigned char* tbs,
                    size_t tbslen),
                   (ctx, sigret, siglen, tbs, tbslen))
