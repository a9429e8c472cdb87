/*
 * Opens HTTPS GET and POST requests under a Policy through libcurl, each on a fresh connection
 * driven on the caller's thread. Client::open validates method, URL, host allow-list, port and
 * headers, then loops one hop at a time: a Transfer applies the connection guard and options in
 * Start, and AwaitHeaders pumps the multi handle until a final response's headers arrive.
 * Redirects are resolved and rechecked in that loop, never inside libcurl. A response that is not
 * followed becomes a Stream whose body reader owns the Transfer and pulls data on each Read.
 * Errors are gathered as a Failure and reduced to a Kind by Classify, and a Waker lets
 * cancellation from another thread interrupt a poll.
 */
#include "core/netx/netx.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "common/dl/dl.h"
#include "common/text/utf8.h"
#include "core/netx/url.h"

namespace quillon::netx {

// libcurl.cpp: the library behind every curl_ function here, opened by the first request.
dl::Library& CurlLibrary();

// Gives nullopt when the part is absent or the get fails. For example, a URL with no port yields
// none, because no default-port flag is passed. The curl-allocated text is copied, then released
// with curl_free.
std::optional<std::string> UrlPart(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
  std::string out(v);
  curl_free(v);
  return out;
}

namespace {

// Cap on the header bytes of one response, counted from its status line; OnHeader aborts the
// transfer once the total exceeds it.
constexpr size_t kMaxHeaderBytes = 65536;
// Longest single wait in curl_multi_poll, so cancellation, deadlines and the idle limit are
// rechecked at least this often even without a wakeup.
constexpr auto kPollSlice = std::chrono::milliseconds(500);

// ASCII case-insensitive comparison; the unsigned char casts keep std::tolower defined for bytes
// above 127.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The front drops only spaces and tabs, and the back also drops CR and LF, because the header
// lines curl delivers end in CRLF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  // std::strchr also matches the string's terminating NUL, so without the second test '\0' would
  // count as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// "if-range" -> "If-Range"; names with characters outside the token set are kept as written.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // Each letter at the start or after a hyphen is upper-cased and every other letter lower-cased,
  // so "content-LENGTH" becomes "Content-Length".
  if (!std::all_of(out.begin(), out.end(), IsTokenChar)) return out;
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// CR, LF or NUL would split or end the "name: value" line that Start builds for curl.
bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Why an exchange failed, before it is reduced to a Kind.
struct Failure {
  // kCurl means libcurl reported the error in code; every other source carries CURLE_OK or a code
  // set only for its detail.
  enum class Source { kCurl, kPolicy, kOffline, kResponseTimeout, kHeaderOverflow, kDial, kParse, kRedirect };
  Source source = Source::kCurl;
  CURLcode code = CURLE_OK;
  std::string detail;
};

// Nothing reached libcurl, so the code is CURLE_OK and Classify decides from the source alone.
Failure PolicyRefusal() { return Failure{Failure::Source::kPolicy, CURLE_OK, "netx: blocked by policy"}; }

// Owns the parsed CURLU handle; scheme, host and port are lower-cased copies taken from it, and
// port is empty when the URL names none.
struct Address {
  UrlPtr url;
  std::string scheme;
  std::string host;  // lower case, brackets of an IPv6 literal removed
  std::optional<std::string> port;
  bool userinfo = false;
};

std::string StripBrackets(std::string h) {
  // "[::1]" becomes "::1"; the size check keeps a lone "[" or "]" as written.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// Gives nullopt when the scheme or host is missing. userinfo is set when either a user or a
// password part is present.
std::optional<Address> FromUrl(UrlPtr u) {
  Address a;
  auto scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  auto host = UrlPart(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  a.scheme = text::AsciiLower(*scheme);
  a.host = text::AsciiLower(StripBrackets(*host));
  a.port = UrlPart(u.get(), CURLUPART_PORT);
  a.userinfo =
      UrlPart(u.get(), CURLUPART_USER).has_value() || UrlPart(u.get(), CURLUPART_PASSWORD).has_value();
  a.url = std::move(u);
  return a;
}

// "files.test." names the same host as "files.test"; the request then goes to the latter.
std::optional<Address> TrimDots(std::optional<Address> a, bool trim) {
  // Unchanged when there is no address, trimming is off, or the host has no trailing dot.
  if (!a || !trim || !a->host.ends_with('.')) return a;
  while (a->host.ends_with('.')) a->host.pop_back();
  // "files.test.." becomes "files.test"; a host made only of dots becomes empty and is refused.
  // The CURLU is updated too, so curl connects to the trimmed name.
  if (a->host.empty() || curl_url_set(a->url.get(), CURLUPART_HOST, a->host.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  return a;
}

// No scheme flag is passed to curl_url_set, so text without a scheme fails to parse and the
// request is refused.
std::optional<Address> ParseAddress(const std::string& text, bool trim_dots) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return TrimDots(FromUrl(std::move(u)), trim_dots);
}

// Resolves a Location value against the address it came from.
std::optional<Address> ResolveAddress(const Address& base, const std::string& location, bool trim_dots) {
  // The duplicate lets a relative Location such as "/next" resolve against base while base stays
  // unchanged.
  UrlPtr u(curl_url_dup(base.url.get()));
  if (!u || curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return TrimDots(FromUrl(std::move(u)), trim_dots);
}

bool PortAllowed(const Address& a, const Policy& p) {
  return a.port.value_or("443") == std::to_string(p.Port);
}

std::once_flag g_curl_init;

// Lets a cancellation from another thread interrupt a poll on the multi handle, and never touch it
// after the transfer is gone.
struct Waker {
  // Guards multi, so Wake never calls into a handle that Detach has already cleared.
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// One request on its own connection, driven by the caller's thread.
class Transfer {
 public:
  Transfer(const Context& ctx) : ctx_(ctx) {}
  ~Transfer() { Cleanup(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // SetGuard must run first, since the host check dereferences allowed_hosts_. A nullopt result
  // means the easy handle is in the multi handle and ready to be driven.
  std::optional<Failure> Start(const Policy& p, Address& addr, const std::string& method,
                               const std::map<std::string, std::string>& header,
                               const std::optional<std::string>& body) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr)
      return Failure{Failure::Source::kCurl, CURLE_FAILED_INIT, "init"};
    // The easy handle keeps using the CURLU it was given, so Transfer keeps that one alive, and
    // the caller's address gets a copy for resolving a later Location.
    url_ = std::move(addr.url);
    addr.url.reset(curl_url_dup(url_.get()));

    curl_easy_setopt(easy_, CURLOPT_CURLU, url_.get());
    // HTTPS only, no redirects followed by libcurl, and proxies off even when the environment
    // names one, so the dial guard below sees every connection.
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    // No signals from libcurl, since transfers run on arbitrary caller threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(p.ConnectTimeout.count()));
    curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (p.RootCAs) {
      // CURL_BLOB_COPY makes libcurl copy the roots, so this stack-held blob may go once setopt
      // returns.
      curl_blob blob{const_cast<char*>(p.RootCAs->data()), p.RootCAs->size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
      // Clearing the default bundle file and directory leaves the given roots as the only ones
      // verification uses.
      curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Every transfer opens and closes its own connection, which is what lets the dial guard check
    // each connection before it exists.
    curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
    // The body is passed through as received, so a compressed response stays compressed.
    curl_easy_setopt(easy_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // libcurl writes into errbuf_ for the life of the easy handle, which is why it is a member.
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnData);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

    if (method == "POST") {
      // POSTFIELDS does not copy, so the bytes live in body_ until Cleanup; a POST without a body
      // sends an empty one.
      body_ = body.value_or(std::string());
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    } else {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    }

    // Only the caller's headers and the ones HTTP/1.1 needs: no default Accept, no Expect wait.
    bool has_accept = false;
    for (const auto& [k, v] : header) {
      if (IEquals(k, "Accept")) has_accept = true;
      hdrs_ = curl_slist_append(hdrs_, (k + ": " + v).c_str());
    }
    // An empty "Accept:" removes curl's own Accept header, and an empty "Expect:" stops curl
    // waiting for 100 Continue before sending a POST body.
    if (!has_accept) hdrs_ = curl_slist_append(hdrs_, "Accept:");
    hdrs_ = curl_slist_append(hdrs_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, hdrs_);

    // Dial guard: every connection is to this address's host and port (no reuse, no redirects
    // inside libcurl), so it is checked here, before libcurl opens anything.
    if (!PortAllowed(addr, p)) return PolicyRefusal();
    std::string port = std::to_string(p.Port);
    // Checked per hop, so a redirect's new address passes the same test as the first one.
    if (!allowed_hosts_->contains(addr.host)) return PolicyRefusal();
    if (p.Dial) {
      // IPv6 literals get their brackets back: host "::1" gives "[::1]:443".
      std::string host = addr.host.find(':') != std::string::npos ? "[" + addr.host + "]" : addr.host;
      auto target = p.Dial(ctx_, "tcp", host + ":" + port);
      if (!target) {
        dial_err_ = target.error();
        return Failure{Failure::Source::kDial, CURLE_COULDNT_CONNECT, target.error().Text()};
      }
      // CONNECT_TO's form is HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT, so curl connects to the
      // dialed target while TLS and the Host header still use the URL's name.
      connect_to_ = curl_slist_append(connect_to_, (host + ":" + port + ":" + *target).c_str());
      curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to_);
    } else if (offline_ && !realHostAllowed(addr.host)) {
      return Failure{Failure::Source::kOffline, CURLE_OK, "netx: offline client"};
    }

    // Shared with the cancel callback, so the callback stays valid after this Transfer is gone;
    // Cleanup detaches it.
    waker_ = std::make_shared<Waker>();
    waker_->multi = multi_;
    reg_.emplace(ctx_.OnCancel([w = waker_] { w->Wake(); }));
    // added_ tells Cleanup to remove the easy handle from the multi handle before freeing either.
    curl_multi_add_handle(multi_, easy_);
    added_ = true;
    return std::nullopt;
  }

  // hosts must outlive every Start call; Start is the only user of it.
  void SetGuard(const std::unordered_set<std::string>* hosts, bool offline,
                std::chrono::milliseconds idle_timeout) {
    allowed_hosts_ = hosts;
    offline_ = offline;
    idle_timeout_ = idle_timeout;
  }

  // Drives the exchange until the final response's headers are in.
  std::optional<Failure> AwaitHeaders(std::chrono::milliseconds response_timeout) {
    // Unset until the request has been sent, so connecting counts only against CONNECTTIMEOUT.
    std::optional<Clock::time_point> response_deadline;
    // The first Perform starts resolving and connecting before any wait.
    Perform();
    while (!headers_done_) {
      // Finishing before final headers means curl stopped with an error, or OnHeader aborted on
      // overflow.
      if (finished_) return CurlFailure();
      if (ctx_.Done()) return Failure{Failure::Source::kCurl, CURLE_ABORTED_BY_CALLBACK, "canceled"};
      if (!response_deadline) {
        // The response limit runs from the moment the connection is up and the request goes out.
        curl_off_t pre = 0;
        // The pre-transfer time becomes positive once the connection is up and the request is
        // about to go out.
        if (curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) {
          response_deadline = Clock::now() + response_timeout;
          // The idle limit also starts here, so neither limit can fire while still connecting.
          last_data_ = Clock::now();
        }
      } else if (Clock::now() >= *response_deadline || IdleTooLong()) {
        return Failure{Failure::Source::kResponseTimeout, CURLE_OK, "timeout awaiting response headers"};
      }
      Poll(response_deadline);
      Perform();
    }
    return std::nullopt;
  }

  // Buffered bytes are served first; only when the buffer is used up does it pump curl again. It
  // gives 0 only after curl finished with CURLE_OK, which marks the end of the body.
  Result<size_t> Read(std::span<char> out) {
    while (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
      if (finished_) {
        if (result_ == CURLE_OK) return 0;
        return Fail(quillon::Error(std::string("netx: reading the response body: ") + ErrorText(result_)));
      }
      if (ctx_.Done()) {
        return Fail(
            quillon::Error::Wrap("netx: reading the response body", ctx_.Err().value_or(ErrCanceled)));
      }
      if (IdleTooLong()) return Fail(Error(KindTimeout, "no data while reading the response body"));
      Poll(std::nullopt);
      Perform();
    }
    // With out holding 4096 bytes, 10000 buffered and off_ at 8192, n = min(4096, 1808) = 1808.
    size_t n = std::min(out.size(), buf_.size() - off_);
    std::memcpy(out.data(), buf_.data() + off_, n);
    off_ += n;
    return n;
  }

  int status() const { return status_; }
  // -1 when the response gave no length or the query fails.
  int64_t content_length() const {
    curl_off_t cl = -1;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) != CURLE_OK) return -1;
    return cl;
  }
  std::vector<std::pair<std::string, std::string>>& headers() { return headers_; }

  // The cancel registration and waker go first, so a late cancel cannot wake a freed multi handle.
  // Pointers are nulled, so a second call, as from the destructor after Close, does nothing.
  void Cleanup() {
    reg_.reset();
    if (waker_) waker_->Detach();
    if (added_) curl_multi_remove_handle(multi_, easy_);
    added_ = false;
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    easy_ = nullptr;
    multi_ = nullptr;
    curl_slist_free_all(hdrs_);
    curl_slist_free_all(connect_to_);
    hdrs_ = connect_to_ = nullptr;
  }

 private:
  bool IdleTooLong() const {
    // A zero limit disables the check, and without last_data_ (request not yet sent) it never
    // fires.
    return idle_timeout_.count() > 0 && last_data_ && Clock::now() - *last_data_ >= idle_timeout_;
  }

  std::string ErrorText(CURLcode c) const {
    std::string t = curl_easy_strerror(c);
    if (errbuf_[0] != '\0') t += std::string(" (") + errbuf_ + ")";
    return t;
  }

  // Overflow is tested first because OnHeader's abort makes curl end with its own write error,
  // which would hide the reason.
  Failure CurlFailure() const {
    if (header_overflow_)
      return Failure{Failure::Source::kHeaderOverflow, result_, "response headers too large"};
    if (dial_err_) return Failure{Failure::Source::kDial, result_, dial_err_->Text()};
    return Failure{Failure::Source::kCurl, result_, errbuf_};
  }

  // The multi handle holds only this easy handle, so any CURLMSG_DONE is this transfer's end.
  void Perform() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = m->data.result;
      }
    }
  }

  // The wait is the smallest of kPollSlice, the time to limit and the context deadline, floored at
  // 0. For a deadline 120 ms away it waits 121 ms; the +1 keeps a wait rounded down, or clamped to
  // 0, from returning before the limit has passed.
  void Poll(std::optional<Clock::time_point> limit) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
    auto now = Clock::now();
    if (limit) wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*limit - now));
    if (auto d = ctx_.Deadline())
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*d - now));
    if (wait.count() < 0) wait = std::chrono::milliseconds(0);
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()) + 1, nullptr);
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    size_t len = size * n;
    // Once the final headers are in, later header lines are trailers and are ignored.
    if (self->headers_done_) return len;  // trailers
    std::string_view line(data, len);
    // Each status line starts a new response, as after "HTTP/1.1 100 Continue", so the list and
    // byte count restart. "HTTP/1.1 204 No Content" gives 204; a line with no space gives 0.
    if (line.starts_with("HTTP/")) {
      self->headers_.clear();
      self->header_bytes_ = 0;
      auto sp = line.find(' ');
      self->status_ =
          sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    }
    self->header_bytes_ += len;
    self->last_data_ = Clock::now();
    if (self->header_bytes_ > kMaxHeaderBytes) {
      self->header_overflow_ = true;
      // Returning anything but len makes curl abort the transfer with an error.
      return 0;
    }
    std::string_view t = Trim(line);
    if (t.empty()) {
      // Only the blank line after a 2xx-or-later status ends the headers; an interim 1xx
      // response's blank line does not.
      if (self->status_ >= 200) self->headers_done_ = true;
      return len;
    }
    // Names and values are trimmed, and repeated names are all kept, in arrival order.
    if (auto colon = t.find(':'); colon != std::string_view::npos && !line.starts_with("HTTP/")) {
      self->headers_.emplace_back(std::string(Trim(t.substr(0, colon))),
                                  std::string(Trim(t.substr(colon + 1))));
    }
    return len;
  }

  static size_t OnData(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    // Body data also marks the headers as done, so AwaitHeaders stops waiting.
    self->headers_done_ = true;
    self->last_data_ = Clock::now();
    self->buf_.append(data, size * n);
    return size * n;
  }

  Context ctx_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool added_ = false;
  UrlPtr url_;
  curl_slist* hdrs_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  std::string body_;
  std::shared_ptr<Waker> waker_;
  std::optional<Context::Registration> reg_;  // optional: its default constructor is not usable here
  const std::unordered_set<std::string>* allowed_hosts_ = nullptr;
  bool offline_ = false;
  std::chrono::milliseconds idle_timeout_{0};
  std::optional<Clock::time_point> last_data_;
  std::optional<quillon::Error> dial_err_;

  // The unread part is buf_[off_, size); Read clears both once it is used up.
  std::string buf_;
  size_t off_ = 0;
  // Stays 0 until a status line has been parsed.
  int status_ = 0;
  bool headers_done_ = false;
  size_t header_bytes_ = 0;
  bool header_overflow_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

// Owns the Transfer, so the connection lives until Close or destruction, and a Read after Close
// fails. An empty buffer returns 0 without pumping curl.
class TransferBody : public BodyReader {
 public:
  explicit TransferBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (!t_) return Fail(quillon::Error("netx: read on a closed body"));
    if (buf.empty()) return 0;
    return t_->Read(buf);
  }
  void Close() override { t_.reset(); }

 private:
  std::unique_ptr<Transfer> t_;
};

bool IsTLSCode(CURLcode c) {
  switch (c) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// Errors that lose a connection mid-exchange, such as send, receive or a short body, are grouped
// with failures to connect.
bool IsConnectCode(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

// A handshake that ends because the peer went away is a dropped connection, not a TLS failure.
bool HandshakeDropped(const std::string& detail) {
  // The detail is libcurl's error-buffer text, whose wording depends on the TLS backend, so these
  // are substring matches.
  return detail.find("SSL_ERROR_SYSCALL") != std::string::npos ||
         detail.find("unexpected eof") != std::string::npos ||
         detail.find("Connection reset") != std::string::npos;
}

Kind Classify(const Context& ctx, const Failure& f) {
  // Checked first, so any failure once the context is canceled or past its deadline reports as
  // canceled, even a timeout.
  if (ctx.Done()) return KindCanceled;
  switch (f.source) {
    case Failure::Source::kOffline:
      return KindOffline;
    case Failure::Source::kPolicy:
      return KindBlocked;
    case Failure::Source::kRedirect:
      return KindRedirect;
    case Failure::Source::kResponseTimeout:
      return KindTimeout;
    case Failure::Source::kHeaderOverflow:
    case Failure::Source::kParse:
      return KindProtocol;
    case Failure::Source::kDial:
      // A dial error gives only text, so a timeout is recognized by the words "timed out".
      return f.detail.find("timed out") != std::string::npos ? KindTimeout : KindConnect;
    case Failure::Source::kCurl:
      break;
  }
  if (IsTLSCode(f.code)) {
    // A CURLE_SSL_CONNECT_ERROR whose detail contains "Connection reset" counts as Connect; a
    // verification failure stays TLS.
    if (f.code == CURLE_SSL_CONNECT_ERROR && HandshakeDropped(f.detail)) return KindConnect;
    return KindTLS;
  }
  if (f.code == CURLE_OPERATION_TIMEDOUT) return KindTimeout;
  if (IsConnectCode(f.code)) return KindConnect;
  return KindProtocol;
}

bool IsRedirect(int status) {
  // 300 and 304 are not followed; they are returned to the caller as they are.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Gives the first match, or an empty string, which cannot be told apart from a header sent with an
// empty value.
std::string HeaderValue(const std::vector<std::pair<std::string, std::string>>& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (IEquals(k, name)) return v;
  return {};
}

}  // namespace

std::string Stream::Header(std::string_view name) const { return HeaderValue(header, name); }

bool runsAsTestBinary() {
  // /proc/self/cmdline holds the arguments separated by NUL, so the first getline yields argv[0].
  // "/tmp/netx.test" gives true; an unreadable file gives false.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg0;
  if (!in || !std::getline(in, arg0, '\0') || arg0.empty()) return false;
  auto slash = arg0.rfind('/');
  std::string_view base =
      slash == std::string::npos ? std::string_view(arg0) : std::string_view(arg0).substr(slash + 1);
  return base.ends_with(".test");
}

bool realHostAllowed(std::string_view host) {
  // One trailing dot is dropped: "LocalHost." is allowed. Any name ending in ".test" is allowed,
  // but "test" alone is not.
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string h = text::AsciiLower(host);
  return h == "localhost" || h == "127.0.0.1" || h == "::1" || h.ends_with(".test");
}

Client NewClient(Policy p) {
  // Non-positive limits mean the defaults: 10 s to connect and 180 s for response headers.
  if (p.ConnectTimeout.count() <= 0) p.ConnectTimeout = std::chrono::seconds(10);
  if (p.ResponseTimeout.count() <= 0) p.ResponseTimeout = std::chrono::seconds(180);
  Client c;
  c.offline_ = runsAsTestBinary();
  // Lower-cased to match Address hosts, which FromUrl lower-cases.
  for (const auto& h : p.AllowedHosts) c.hosts_.insert(text::AsciiLower(h));
  c.p_ = std::move(p);
  return c;
}

Status OpenLibrary() { return CurlLibrary().Open(); }

Result<Stream> Client::Open(const Context& ctx, const Request& req) const { return open(ctx, req); }

Result<Stream> Client::open(const Context& ctx, const Request& req) const {
  // Only redirect refusals carry their detail text; other errors carry just the Kind.
  auto fail = [&](const Failure& f) -> Result<Stream> {
    Kind k = Classify(ctx, f);
    return Fail(Error(k, k == KindRedirect ? f.detail : std::string()));
  };
  // A request refused before anything is sent says why, whatever state the caller's context is in.
  auto refuse = [](Kind k) -> Result<Stream> { return Fail(Error(k)); };
  if (auto st = CurlLibrary().Open(); !st) return Fail(Error(KindConnect, st.error().Text()));
  // Runs once per process and only after the library is open; its result is ignored.
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (req.Method != "GET" && req.Method != "POST") return refuse(KindBlocked);
  auto addr = ParseAddress(req.URL, p_.TrimHostDots);
  // Refused when the URL does not parse or is not https, has userinfo, names a host outside the
  // list, or uses a port other than the Policy's.
  if (!addr || addr->scheme != "https" || addr->userinfo || !hosts_.contains(addr->host) ||
      !PortAllowed(*addr, p_))
    return refuse(KindBlocked);
  if (offline_ && !p_.Dial && !realHostAllowed(addr->host)) return refuse(KindOffline);

  std::map<std::string, std::string> header;
  for (const auto& [k, v] : req.Header) {
    // Keys must be non-empty tokens. Canonical keys merge case variants, so "accept" and "ACCEPT"
    // become one "Accept", and whichever comes last in req.Header wins.
    if (k.empty() || !std::all_of(k.begin(), k.end(), IsTokenChar) || !ValidHeaderValue(v))
      return refuse(KindBlocked);
    header[CanonicalHeaderKey(k)] = v;
  }
  if (!header.contains("User-Agent")) header["User-Agent"] = "Brindle";

  std::string method = req.Method;
  std::optional<std::string> body = req.Body;
  // Counts transfers started, and is passed to RedirectCheck as the number of requests made so
  // far.
  int requests = 0;
  for (;;) {
    auto t = std::make_unique<Transfer>(ctx);
    t->SetGuard(&hosts_, offline_, p_.ReadIdleTimeout);
    if (auto f = t->Start(p_, *addr, method, header, body)) return fail(*f);
    ++requests;
    if (auto f = t->AwaitHeaders(p_.ResponseTimeout)) return fail(*f);

    int status = t->status();
    std::string location = HeaderValue(t->headers(), "Location");
    // With MaxRedirects 0 and no RedirectCheck, a 3xx is returned as it stands.
    bool follow = IsRedirect(status) && !location.empty() && (p_.MaxRedirects != 0 || p_.RedirectCheck);
    std::string next_method = method;
    std::optional<std::string> next_body = body;
    if (follow) {
      // 307 and 308 keep the method and body; 301, 302 and 303 switch to GET and drop the body.
      if (status == 307 || status == 308) {
        // The body is never sent twice: such a redirect ends the exchange as it stands.
        if (body && !body->empty()) follow = false;
      } else {
        if (method != "GET") next_method = "GET";
        next_body.reset();
      }
    }
    if (!follow) {
      Stream s;
      s.Status = status;
      s.ContentLength = t->content_length();
      s.header = std::move(t->headers());
      s.Body = std::make_unique<TransferBody>(std::move(t));
      return s;
    }
    // When RedirectCheck is set, MaxRedirects is not consulted. Without it, MaxRedirects 2 refuses
    // the third redirect: requests is then 3 > 2.
    if (p_.RedirectCheck) {
      const Failure refused{Failure::Source::kRedirect, CURLE_OK, "redirect refused"};
      // The caller's check sees the resolved URL without dot trimming, as the Location gave it.
      auto resolved = ResolveAddress(*addr, location, false);
      auto text = resolved ? UrlPart(resolved->url.get(), CURLUPART_URL) : std::nullopt;
      if (!text) return fail(refused);
      if (auto st = p_.RedirectCheck(*text, requests); !st)
        return fail(Failure{Failure::Source::kRedirect, CURLE_OK, st.error().Text()});
    } else if (requests > p_.MaxRedirects) {
      return fail(PolicyRefusal());
    }
    auto next = ResolveAddress(*addr, location, p_.TrimHostDots);
    if (!next) return fail(Failure{Failure::Source::kParse, CURLE_OK, "bad Location"});
    // The scheme and allow-list still bind every hop; only the reported Kind depends on whether a
    // caller's check is set.
    if (next->scheme != "https" || !hosts_.contains(next->host)) {
      if (p_.RedirectCheck) return fail(Failure{Failure::Source::kRedirect, CURLE_OK, "redirect refused"});
      return fail(PolicyRefusal());
    }
    // The check above is the engine's; a caller's own check has already refused these too.
    if (p_.RedirectCheck && (next->userinfo || !PortAllowed(*next, p_)))
      return fail(Failure{Failure::Source::kRedirect, CURLE_OK, "redirect refused"});
    // The finished hop's connection is closed before the next one is opened.
    t.reset();
    addr = std::move(next);
    method = next_method;
    body = next_body;
  }
}

}  // namespace quillon::netx
