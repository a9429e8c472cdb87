// libcurl, opened on first use: only a download needs it, and an engine at rest does not map it
// and the TLS, Kerberos, LDAP and other libraries it pulls in.
#include <curl/curl.h>

#include <cstdarg>

#include "common/dl/dl.h"

// The forwarders below are written against libcurl's ABI under the libcurl.so.4 soname, so headers
// of any other major version stop the build rather than mismatch the library that is opened.
static_assert(LIBCURL_VERSION_MAJOR == 7 || LIBCURL_VERSION_MAJOR == 8, "libcurl.so.4 is libcurl 7 and 8");

namespace quillon::netx {

// Built once, on the first call, under C++'s thread-safe initialization of function-local statics;
// every forwarder here and every user in netx.cpp share this one object.
dl::Library& CurlLibrary() {
  static dl::Library lib("libcurl.so.4");
  return lib;
}

}  // namespace quillon::netx

using quillon::netx::CurlLibrary;

// Each line defines one curl_ function of the same signature over CurlLibrary(). The second
// argument follows what the hand-written variadic pair below returns when the symbol is absent:
// CURLE_FAILED_INIT here, otherwise a curl error code, null, a message, or nothing for void
// functions.
QUILLON_DL_FORWARD(CurlLibrary, CURLE_FAILED_INIT, CURLcode, curl_global_init, (long flags), (flags))
QUILLON_DL_FORWARD(CurlLibrary, nullptr, CURL*, curl_easy_init, (void), ())
QUILLON_DL_FORWARD(CurlLibrary, , void, curl_easy_cleanup, (CURL * curl), (curl))
QUILLON_DL_FORWARD(CurlLibrary, "libcurl is not available", const char*, curl_easy_strerror, (CURLcode code),
                   (code))
QUILLON_DL_FORWARD(CurlLibrary, , void, curl_free, (void* p), (p))
QUILLON_DL_FORWARD(CurlLibrary, nullptr, CURLM*, curl_multi_init, (void), ())
QUILLON_DL_FORWARD(CurlLibrary, CURLM_INTERNAL_ERROR, CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi))
QUILLON_DL_FORWARD(CurlLibrary, CURLM_INTERNAL_ERROR, CURLMcode, curl_multi_add_handle,
                   (CURLM * multi, CURL* curl), (multi, curl))
QUILLON_DL_FORWARD(CurlLibrary, CURLM_INTERNAL_ERROR, CURLMcode, curl_multi_remove_handle,
                   (CURLM * multi, CURL* curl), (multi, curl))
QUILLON_DL_FORWARD(CurlLibrary, nullptr, CURLMsg*, curl_multi_info_read, (CURLM * multi, int* queued),
                   (multi, queued))
QUILLON_DL_FORWARD(CurlLibrary, CURLM_INTERNAL_ERROR, CURLMcode, curl_multi_perform,
                   (CURLM * multi, int* running), (multi, running))
QUILLON_DL_FORWARD(CurlLibrary, CURLM_INTERNAL_ERROR, CURLMcode, curl_multi_poll,
                   (CURLM * multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                    int* ret),
                   (multi, extra_fds, extra_nfds, timeout_ms, ret))
QUILLON_DL_FORWARD(CurlLibrary, CURLM_INTERNAL_ERROR, CURLMcode, curl_multi_wakeup, (CURLM * multi), (multi))
QUILLON_DL_FORWARD(CurlLibrary, nullptr, struct curl_slist*, curl_slist_append,
                   (struct curl_slist * list, const char* data), (list, data))
QUILLON_DL_FORWARD(CurlLibrary, , void, curl_slist_free_all, (struct curl_slist * list), (list))
QUILLON_DL_FORWARD(CurlLibrary, nullptr, CURLU*, curl_url, (void), ())
QUILLON_DL_FORWARD(CurlLibrary, , void, curl_url_cleanup, (CURLU * handle), (handle))
QUILLON_DL_FORWARD(CurlLibrary, nullptr, CURLU*, curl_url_dup, (CURLU * in), (in))
QUILLON_DL_FORWARD(CurlLibrary, CURLUE_OUT_OF_MEMORY, CURLUcode, curl_url_get,
                   (CURLU * handle, CURLUPart what, char** part, unsigned int flags),
                   (handle, what, part, flags))
QUILLON_DL_FORWARD(CurlLibrary, CURLUE_OUT_OF_MEMORY, CURLUcode, curl_url_set,
                   (CURLU * handle, CURLUPart what, const char* part, unsigned int flags),
                   (handle, what, part, flags))

// The two variadic functions take exactly one argument after the option, of the type the option
// number's range gives (curl's own rule): it is read with that type and passed on.
CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  using Fn = CURLcode (*)(CURL*, CURLoption, ...);
  // The lookup runs once per process, on the first call, so its result, null included, holds for
  // every later call.
  static const auto fn = reinterpret_cast<Fn>(CurlLibrary().Symbol("curl_easy_setopt"));
  // Returns before va_start, so no argument is read when the symbol is missing.
  if (fn == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  // libcurl numbers options by type: longs below 10000, object pointers from 10000, function
  // pointers from 20000, curl_off_t from 30000, blobs from 40000. For example,
  // CURLOPT_FOLLOWLOCATION is read as long, so callers must pass 0L rather than 0, as netx.cpp
  // does.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    r = fn(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    r = fn(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // Function pointers share one calling representation here, so reading as void (*)() passes
    // CURLOPT_HEADERFUNCTION's callback on unchanged.
    r = fn(curl, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    r = fn(curl, option, va_arg(ap, curl_off_t));
  } else {
    // Blob options take a pointer to a struct curl_blob, so they are read as a pointer like object
    // options.
    r = fn(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return r;
}

// Every information item is written through a pointer.
CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
  using Fn = CURLcode (*)(CURL*, CURLINFO, ...);
  static const auto fn = reinterpret_cast<Fn>(CurlLibrary().Symbol("curl_easy_getinfo"));
  if (fn == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // The pointer's target type must match the item's type, for example curl_off_t for
  // CURLINFO_PRETRANSFER_TIME_T; only the address is passed on here, never converted.
  void* out = va_arg(ap, void*);
  va_end(ap);
  return fn(curl, info, out);
}
