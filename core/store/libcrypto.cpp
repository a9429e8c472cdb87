// libcrypto, opened on first use: only digests need it, and a program that computes none (the
// engine at rest, the capture program) does not map it.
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
