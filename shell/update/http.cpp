#include "shell/update/http.h"

#include <curl/curl.h>

#include <array>

#include "common/text/utf8.h"
#include "core/netx/url.h"

namespace quillon::update {
namespace {

std::string Normalise(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  return text::AsciiLower(host);
}

}  // namespace

Result<Client> http_client(const FetchRules& rules, std::chrono::seconds total_timeout,
                           const Transport& transport) {
  if (auto st = netx::OpenLibrary(); !st) return Fail(FetchError(FetchKind::Network));
  netx::Policy p;
  p.AllowedHosts = rules.hosts;
  p.Port = rules.port;
  p.TrimHostDots = true;
  p.ConnectTimeout = transport.connect_timeout;
  p.ReadIdleTimeout = transport.read_timeout;
  // The read timeout covers the wait for the headers too; the total one bounds everything.
  p.ResponseTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(total_timeout);
  p.Dial = transport.dial;
  p.RootCAs = transport.root_cas;
  p.RedirectCheck = [rules](std::string_view target, int requested) -> Status {
    if (auto refused = http::redirect_policy(rules, target, requested)) return Fail(*refused);
    return {};
  };
  return Client{rules, std::chrono::duration_cast<std::chrono::milliseconds>(total_timeout),
                netx::NewClient(std::move(p))};
}

namespace http {

std::vector<std::string> host_list(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  out.reserve(hosts.size());
  for (const auto& h : hosts) out.push_back(Normalise(h));
  return out;
}

std::optional<Refusal> check_url(const FetchRules& rules, std::string_view url) {
  netx::UrlPtr u(curl_url());
  if (!u || url.find('\0') != std::string_view::npos ||
      curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return Refusal::Scheme;
  auto user = netx::UrlPart(u.get(), CURLUPART_USER);
  const bool has_password = netx::UrlPart(u.get(), CURLUPART_PASSWORD).has_value();
  if ((user && !user->empty()) || has_password) return Refusal::Credentials;

  auto scheme = netx::UrlPart(u.get(), CURLUPART_SCHEME);
  std::string s = scheme ? Normalise(*scheme) : std::string();
  if (s != "https" && (s != "http" || rules.https_only)) return Refusal::Scheme;

  auto host = netx::UrlPart(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return Refusal::Host;
  std::string h = Normalise(*host);
  bool listed = false;
  for (const auto& allowed : rules.hosts) listed = listed || allowed == h;
  if (!listed) return Refusal::Host;

  auto port = netx::UrlPart(u.get(), CURLUPART_PORT);
  std::string want = std::to_string(rules.port);
  if (port ? *port != want : want != (s == "https" ? "443" : "80")) return Refusal::Port;
  return std::nullopt;
}

std::optional<std::string> redirect_policy(const FetchRules& rules, std::string_view target, int requested) {
  if (requested >= 5) return "too many redirects";
  if (check_url(rules, target)) return "redirect refused";
  return std::nullopt;
}

FetchError classify_error(const Error& err, bool timed_out) {
  if (timed_out) return FetchError(FetchKind::Timeout);
  const netx::Error* e = As<netx::Error>(err);
  if (e == nullptr) return FetchError(FetchKind::Network);
  if (e->Kind == netx::KindTimeout) return FetchError(FetchKind::Timeout);
  if (e->Kind == netx::KindRedirect) return FetchError::redirect(e->Message);
  // A failed handshake is a connection that could not be established as well.
  if (e->Kind == netx::KindConnect || e->Kind == netx::KindTLS || e->Kind == netx::KindOffline)
    return FetchError(FetchKind::Connect);
  return FetchError(FetchKind::Network);
}

Result<std::optional<std::string>> get(const Client& client, const FetchRules& rules, std::string_view url,
                                       std::size_t cap) {
  if (auto refused = check_url(rules, url)) return Fail(FetchError::refused(*refused));
  // The transport speaks TLS only: rules that allow plain http still get no plain request.
  if (auto refused = check_url(FetchRules{rules.hosts, rules.port, true}, url))
    return Fail(FetchError::refused(*refused));

  auto timed = Context::WithTimeout(Context::Background(), client.total);
  const Context ctx = timed.ctx;
  const CancelFunc cancel = timed.cancel;
  auto timed_out = [&ctx] { return ctx.Err() && Is(*ctx.Err(), ErrDeadlineExceeded); };
  netx::Request req{"GET", std::string(url), {{"User-Agent", std::string(kUserAgent)}}, std::nullopt};
  auto stream = client.net.Open(ctx, req);
  if (!stream) {
    cancel();
    return Fail(classify_error(stream.error(), timed_out()));
  }
  auto done = [&] {
    stream->Body->Close();
    cancel();
  };
  if (stream->Status == 204) {
    done();
    return std::optional<std::string>();
  }
  if (stream->Status != 200) {
    FetchError e = FetchError::http_status(static_cast<std::uint16_t>(stream->Status));
    done();
    return Fail(e);
  }
  if (stream->ContentLength >= 0 && static_cast<std::uint64_t>(stream->ContentLength) > cap) {
    done();
    return Fail(FetchError(FetchKind::TooLarge));
  }
  std::string body;
  std::array<char, 16384> buf;
  for (;;) {
    auto n = stream->Body->Read(buf);
    if (!n) {
      FetchError e = classify_error(n.error(), timed_out());
      done();
      return Fail(e);
    }
    if (*n == 0) break;
    if (body.size() + *n > cap) {
      done();
      return Fail(FetchError(FetchKind::TooLarge));
    }
    body.append(buf.data(), *n);
  }
  done();
  return std::optional<std::string>(std::move(body));
}

}  // namespace http
}  // namespace quillon::update
