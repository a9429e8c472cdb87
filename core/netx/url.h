#pragma once
// libcurl's parsed addresses, for the code that judges an address the way the client will read it.
// The curl_url functions are the client's forwarders: libcurl is opened by the first call.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace quillon::netx {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

// One part of a parsed address as libcurl gives it back; none when the address has no such part.
std::optional<std::string> UrlPart(CURLU* u, CURLUPart part);

}  // namespace quillon::netx
