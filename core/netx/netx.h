#pragma once
// The engine's only way onto the network: an HTTPS client that reaches nothing but port 443 on the
// hosts it was built with, follows redirects only inside that list, never uses a proxy and reports
// every transport failure as one of a few short kinds.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"

namespace quillon::netx {

// The kinds of failure, each the text it is named by.
using Kind = std::string_view;
inline constexpr Kind KindTLS = "tls";
inline constexpr Kind KindTimeout = "timeout";
inline constexpr Kind KindConnect = "connect";
inline constexpr Kind KindProtocol = "protocol";
inline constexpr Kind KindBlocked = "blocked";
inline constexpr Kind KindOffline = "offline";
inline constexpr Kind KindCanceled = "canceled";
// Only with Policy::RedirectCheck: a redirect that the check refused (its text is the message).
inline constexpr Kind KindRedirect = "redirect";

// The typed detail of every failure of Client::Open (found with As<netx::Error>); the error's text
// is "netx: <kind>".
struct ErrorTag {
  static constexpr std::string_view kTypeName = "netx.Error";
  static constexpr std::string_view kPrefix = "netx";
};
using Error = PackageError<ErrorTag>;

// Given "host:port" of an address that passed the guard, returns the numeric "ip:port" that the
// client connects to in its place (the name is then not looked up). Lets a caller route the allowed
// names elsewhere, as tests do to reach a local server.
using DialFunc = std::function<Result<std::string>(const Context& ctx, std::string_view network,
                                                   std::string_view address)>;

struct Policy {
  std::vector<std::string> AllowedHosts;
  // 0: the redirect response itself is returned; n > 0: at most n redirects; < 0: every redirect
  // is refused.
  int MaxRedirects = 0;
  std::chrono::milliseconds ConnectTimeout{0};   // <= 0 means 10 s
  std::chrono::milliseconds ResponseTimeout{0};  // <= 0 means 180 s
  DialFunc Dial;
  // PEM trust anchors; absent means the system trust store.
  std::optional<std::string> RootCAs;
  // The one port the client connects to.
  std::uint16_t Port = 443;
  // Host names written with trailing "." characters are the same host (the dots are dropped from
  // the address before it is checked and requested).
  bool TrimHostDots = false;
  // > 0: the exchange fails KindTimeout once no byte has arrived for this long after the request
  // went out, whether the headers or the body are awaited (a body's Read then fails with a
  // netx::Error of that kind).
  std::chrono::milliseconds ReadIdleTimeout{0};
  // When set, decides every redirect instead of MaxRedirects and the host list: given the
  // resolved target and how many addresses were requested so far (the first one included), an
  // error refuses it, and the exchange fails KindRedirect with that error's text as its message.
  std::function<Status(std::string_view target, int requested)> RedirectCheck;
};

struct Request {
  std::string Method;  // "GET" or "POST"
  std::string URL;     // absolute https address
  std::map<std::string, std::string> Header;
  std::optional<std::string> Body;
};

// A response body being received. Read blocks until data arrives, the body ends (0), the transfer
// fails, or the request's context ends; errors here are the transport's own, not classified.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  virtual void Close() = 0;
};

struct Stream {
  int Status = 0;
  int64_t ContentLength = -1;
  std::unique_ptr<BodyReader> Body;
  // Case-insensitive lookup; the first value, or "" when absent.
  std::string Header(std::string_view name) const;

  std::vector<std::pair<std::string, std::string>> header;
};

class Client {
 public:
  // Sends one request bound to ctx. Every failure carries a netx::Error detail. Cancelling ctx
  // aborts the exchange at any point, also while the caller reads Body.
  Result<Stream> Open(const Context& ctx, const Request& req) const;

  const Policy& policy() const { return p_; }
  bool offline() const { return offline_; }

 private:
  friend Client NewClient(Policy p);

// Opens libcurl if it is not open yet; the error says why it cannot be. Requests do this on their
// own; a caller that wants to know before its first request asks here.
Status OpenLibrary();
  Result<Stream> open(const Context& ctx, const Request& req) const;
  Client() = default;

  Policy p_;
  std::unordered_set<std::string> hosts_;
  bool offline_ = false;
};

Client NewClient(Policy p);

// Opens libcurl if it is not open yet; the error says why it cannot be. Requests do this on their
// own; a caller that wants to know before its first request asks here.
Status OpenLibrary();

// True when the program's own name (argument 0) ends in ".test".
bool runsAsTestBinary();
// Loopback names and ".test" names, which an offline client may still reach.
bool realHostAllowed(std::string_view host);

}  // namespace quillon::netx
