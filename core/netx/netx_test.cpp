/*
 * Exercises the client against local TLS servers, reached through a dial function that maps each
 * allowed name to a loopback port, with certificates from a test authority given as RootCAs. The
 * fixture builds two servers that share one route table and counts every dial, so a test can prove
 * that a refused request never touched the network. The cases check which requests and redirects
 * fail KindBlocked, which headers and bodies go out, which kind each transport failure gets, and
 * how a body read ends when the connection is cut or the context is cancelled.
 */
#include "core/netx/netx.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "core/netx/testing/https_server.h"

namespace quillon::netx {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::HttpRequest;
using testing::Server;

// Reads a body to its end.
Result<std::string> ReadAll(Stream& s) {
  // Appends chunks until Read reports 0, the end of the body. Any failed Read is returned as is,
  // so a short body is an error here, not a shorter string.
  std::string out;
  char buf[7000];
  for (;;) {
    auto n = s.Body->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Gives nullopt for a success, so a case that expects success compares against nullopt. For a
// failure it also checks that the detail is a netx::Error and that the text is exactly "netx: "
// plus the kind, e.g. "netx: blocked".
std::optional<std::string> KindOf(const Result<Stream>& r) {
  if (r) return std::nullopt;
  const Error* e = As<Error>(r.error());
  EXPECT_NE(e, nullptr) << r.error().Text();
  if (e == nullptr) return std::nullopt;
  EXPECT_EQ(r.error().Text(), "netx: " + e->Kind);
  return e->Kind;
}

// Binds port 0 on loopback so the kernel picks a free port, reads it back and closes the socket
// without listening. Nothing listens there afterwards, so a connection to it is expected to be
// refused.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

class NetxTest : public ::testing::Test {
 protected:
  NetxTest()
      : cert_(ca_.Issue({"files.test", "mirror.test", "elsewhere.test"})),
        files_(Server::Mode::kTLS, cert_, [this](const HttpRequest& r, Conn& c) { Route(r, c); }),
        mirror_(Server::Mode::kTLS, cert_, [this](const HttpRequest& r, Conn& c) { Route(r, c); }) {}

  // The allowed list writes "MIRROR.test" while the dial map uses "mirror.test", so requests to
  // mirror.test that succeed show the list is matched without regard to case. elsewhere.test is
  // allowed but has no server unless extra maps it; an entry in extra replaces a default port.
  Client MakeClient(int max_redirects = 5, std::map<std::string, int> extra = {}) {
    Policy p;
    p.AllowedHosts = {"files.test", "MIRROR.test", "elsewhere.test"};
    p.MaxRedirects = max_redirects;
    p.ConnectTimeout = 2s;
    p.ResponseTimeout = 5s;
    std::map<std::string, int> ports = {{"files.test", files_.port()}, {"mirror.test", mirror_.port()}};
    for (auto& [k, v] : extra) ports[k] = v;
    p.Dial = testing::DialTo(ports, dials_);
    p.RootCAs = ca_.pem();
    return NewClient(p);
  }

  Result<Stream> Get(const Client& c, const std::string& url, std::map<std::string, std::string> h = {}) {
    return c.Open(Context::Background(), Request{"GET", url, std::move(h), std::nullopt});
  }

  // Paths: /r/N redirects to /r/N-1 and /r/0 answers; /to?<location> redirects there with the status
  // given by the "X-Status" request header; /body answers with a known body.
  void Route(const HttpRequest& r, Conn& c) {
    std::string t = r.target;
    if (t.starts_with("/r/")) {
      // atoi reads the digits after "/r/", so "/r/3" answers 302 to "/r/2". A chain from /r/N
      // therefore takes N redirects before the 200 "end".
      int n = std::atoi(t.c_str() + 3);
      if (n == 0) {
        c.Respond(200, {}, "end");
      } else {
        c.Respond(302, {{"Location", "/r/" + std::to_string(n - 1)}}, "");
      }
    } else if (t.starts_with("/to?")) {
      // Without X-Status the redirect is a 302. The Location is everything after "/to?", taken
      // verbatim, so it may name another scheme, host or port.
      std::string status = r.Header("X-Status").empty() ? "302" : r.Header("X-Status");
      c.Respond(std::atoi(status.c_str()), {{"Location", t.substr(4)}}, "moved");
    } else {
      // Echoes the method it received, so a redirected request can show whether it turned into a
      // GET.
      c.Respond(200, {{"ETag", "\"v1\""}, {"X-Seen-Method", r.method}}, "body of " + t);
    }
  }

  testing::TestCA ca_;
  testing::KeyPair cert_;
  Server files_;
  Server mirror_;
  // Shared with each client's dial function. Every dial is counted, including dials for hosts that
  // have no server.
  std::shared_ptr<std::atomic<int>> dials_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(NetxTest, RefusedRequestsOpenNoConnection) {
  Client c = MakeClient();
  struct Case {
    std::string method, url;
    std::map<std::string, std::string> header;
  };
  const Case cases[] = {
      {"HEAD", "https://files.test/a", {}},
      {"PUT", "https://files.test/a", {}},
      {"get", "https://files.test/a", {}},
      {"GET", "http://files.test/a", {}},
      {"GET", "https://user:pw@files.test/a", {}},
      {"GET", "https://user@files.test/a", {}},
      {"GET", "https://files.test:8443/a", {}},
      {"GET", "https://other.test/a", {}},
      {"GET", "https://files.test./a", {}},
      {"GET", "files.test/a", {}},
      {"GET", "https://files.test/a", {{"X-Note", "a\r\nInjected: yes"}}},
      {"GET", "https://files.test/a", {{"Bad Name", "v"}}},
  };
  // A refusal is reported as such even when the caller's context has already ended.
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before any request, so each case runs once with a live context and once with an
  // ended one.
  cancel();
  for (const Case& tc : cases) {
    for (const Context& ctx : {Context::Background(), ended}) {
      auto r = c.Open(ctx, Request{tc.method, tc.url, tc.header, std::nullopt});
      EXPECT_EQ(KindOf(r), KindBlocked) << tc.method << " " << tc.url << " ended=" << ctx.Done();
    }
  }
  // No dial and no accepted connection for any case, including the bad header names and values, so
  // every check ran before any network step.
  EXPECT_EQ(dials_->load(), 0);
  EXPECT_EQ(files_.connections(), 0);
}

TEST_F(NetxTest, SendsGuardedRequestAndStreamsTheBody) {
  Client c = MakeClient();
  // Explicit port 443 and a host in capitals are the same allowed host.
  auto r = Get(c, "https://FILES.test:443/file.bin",
               {{"range", "bytes=0-"}, {"accept", "application/octet-stream"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 200);
  // "body of /file.bin" is 17 bytes. That is the Content-Length the server computed, and the
  // client reports it unchanged.
  EXPECT_EQ(r->ContentLength, static_cast<int64_t>(std::string("body of /file.bin").size()));
  EXPECT_EQ(r->Header("etag"), "\"v1\"");
  EXPECT_EQ(r->Header("missing"), "");
  EXPECT_EQ(ReadAll(*r).value_or("?"), "body of /file.bin");
  r->Body->Close();

  auto reqs = files_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // When the caller sends no User-Agent, the client supplies its own. It sends neither
  // Accept-Encoding nor Expect, so the body arrives exactly as the server wrote it.
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Brindle");
  EXPECT_EQ(reqs[0].Header("Range"), "bytes=0-");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/octet-stream");
  EXPECT_FALSE(reqs[0].HasHeader("Accept-Encoding"));
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));

  // A caller's own agent is sent unchanged, and a POST carries its body.
  auto p =
      c.Open(Context::Background(),
             Request{"POST", "https://mirror.test/post", {{"User-Agent", "mine/1"}}, std::string("payload")});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Header("X-Seen-Method"), "POST");
  auto mreqs = mirror_.requests();
  ASSERT_EQ(mreqs.size(), 1u);
  EXPECT_EQ(mreqs[0].Header("User-Agent"), "mine/1");
  // The server reads the body by the Content-Length the client sent, so an exact match shows the
  // whole POST body went out.
  EXPECT_EQ(mreqs[0].body, "payload");
}

TEST_F(NetxTest, RedirectRules) {
  struct Case {
    std::string name;
    int max_redirects;
    std::string url;
    std::string x_status;  // status of the /to redirect
    std::optional<Kind> kind;
    int status;
  };
  // Counts: /r/5 needs five redirects, within a limit of 5. /r/6 needs a sixth, so the exchange is
  // refused rather than returning the last 302.
  const Case cases[] = {
      {"five redirects followed", 5, "https://files.test/r/5", "", std::nullopt, 200},
      {"sixth refused", 5, "https://files.test/r/6", "", KindBlocked, 0},
      {"zero returns the redirect", 0, "https://files.test/r/1", "", std::nullopt, 302},
      {"negative refuses all", -1, "https://files.test/r/1", "", KindBlocked, 0},
      {"to http", 5, "https://files.test/to?http://mirror.test/x", "", KindBlocked, 0},
      {"to a host outside", 5, "https://files.test/to?https://evil.test/x", "", KindBlocked, 0},
      {"to another port", 5, "https://files.test/to?https://mirror.test:8443/x", "", KindBlocked, 0},
      {"to an allowed host", 5, "https://files.test/to?https://mirror.test/landed", "", std::nullopt, 200},
      {"308 kept for GET", 5, "https://files.test/to?https://mirror.test/landed", "308", std::nullopt, 200},
  };
  for (const Case& tc : cases) {
    // A fresh client per case, because the redirect limit is part of the policy given to
    // NewClient.
    Client c = MakeClient(tc.max_redirects);
    // Range is sent in every case, so the landed requests checked below can show that caller
    // headers survive a redirect.
    std::map<std::string, std::string> h = {{"Range", "bytes=5-"}};
    if (!tc.x_status.empty()) h["X-Status"] = tc.x_status;
    auto r = Get(c, tc.url, h);
    EXPECT_EQ(KindOf(r), tc.kind) << tc.name;
    if (r) {
      EXPECT_EQ(r->Status, tc.status) << tc.name;
      r->Body->Close();
    }
  }
  // The allowed-host redirects carried the caller's headers; the other-port one never connected.
  auto landed = mirror_.requests();
  // The two requests are the plain 302 case and the 308 case, both GETs to /landed. The http and
  // other-host redirects added nothing to mirror_.
  ASSERT_EQ(landed.size(), 2u);
  for (const auto& q : landed) {
    EXPECT_EQ(q.target, "/landed");
    EXPECT_EQ(q.Header("Range"), "bytes=5-");
  }
}

TEST_F(NetxTest, RedirectNeverSendsTheBodyTwice) {
  Client c = MakeClient();
  Request post{
      "POST", "https://files.test/to?https://mirror.test/after", {{"X-Status", "307"}}, std::string("data")};
  auto r = c.Open(Context::Background(), post);
  ASSERT_TRUE(r) << r.error().Text();
  // The POST meets a 307 that would need its body resent. The client returns the 307 response
  // itself, and mirror_ is never contacted.
  EXPECT_EQ(r->Status, 307);
  EXPECT_TRUE(mirror_.requests().empty());
  r->Body->Close();

  // 303 turns into a GET without the body.
  post.Header["X-Status"] = "303";
  // The same client and request are reused, so the one request later found on mirror_ belongs to
  // the 303 case alone.
  r = c.Open(Context::Background(), post);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Header("X-Seen-Method"), "GET");
  ASSERT_EQ(mirror_.requests().size(), 1u);
  EXPECT_EQ(mirror_.requests()[0].body, "");
}

TEST_F(NetxTest, TransportFailuresHaveTheirKinds) {
  // A second authority that is not in the client's RootCAs, so its certificates fail verification.
  testing::TestCA other_ca;
  // Signed by the trusted authority, but for a name other than elsewhere.test.
  Server wrong_name(Server::Mode::kTLS, ca_.Issue({"someone-else.example"}),
                    [](const HttpRequest&, Conn& c) { c.Respond(200, {}, ""); });
  Server wrong_ca(Server::Mode::kTLS, other_ca.Issue({"elsewhere.test"}),
                  [](const HttpRequest&, Conn& c) { c.Respond(200, {}, ""); });
  // Speaks plain HTTP on the port the client treats as TLS.
  Server plain(Server::Mode::kPlain, {}, [](const HttpRequest&, Conn& c) { c.Respond(200, {}, ""); });
  // Accepts TCP but never speaks, so the exchange can only end by timing out.
  Server silent(Server::Mode::kSilent, {}, nullptr);
  // Completes TLS and reads the request, then holds the connection until the server is destroyed
  // without sending headers.
  Server no_headers(Server::Mode::kTLS, cert_, [](const HttpRequest&, Conn& c) { c.WaitStop(30s); });
  Server huge_headers(Server::Mode::kTLS, cert_, [](const HttpRequest&, Conn& c) {
    // One header value of 70000 bytes, meant to exceed what the client accepts.
    c.Respond(200, {{"X-Big", std::string(70000, 'a')}}, "");
  });
  Server resets(Server::Mode::kTLS, cert_, [](const HttpRequest&, Conn& c) { c.Reset(); });
  // Sends a line that is not an HTTP status line.
  Server garbage(Server::Mode::kTLS, cert_,
                 [](const HttpRequest&, Conn& c) { c.Write("HELLO THERE\r\n\r\n"); });

  struct Case {
    std::string name;
    int port;
    Kind kind;
    std::chrono::milliseconds deadline{0};
  };
  const Case cases[] = {
      {"certificate for another name", wrong_name.port(), KindTLS},
      {"untrusted authority", wrong_ca.port(), KindTLS},
      {"plain HTTP on the TLS port", plain.port(), KindTLS},
      {"no handshake", silent.port(), KindTimeout},
      {"no response headers", no_headers.port(), KindTimeout},
      {"caller deadline passes first", no_headers.port(), KindCanceled, 300ms},
      {"headers over the cap", huge_headers.port(), KindProtocol},
      {"connection reset", resets.port(), KindConnect},
      {"refused", ClosedPort(), KindConnect},
      {"not HTTP", garbage.port(), KindProtocol},
  };
  for (const Case& tc : cases) {
    Policy p;
    p.AllowedHosts = {"elsewhere.test"};
    p.ConnectTimeout = 400ms;
    // A case with its own deadline gets a 20 s ResponseTimeout, so the caller's 300 ms context
    // ends first and the failure is KindCanceled, not KindTimeout. Every other case uses 400 ms.
    p.ResponseTimeout = tc.deadline.count() > 0 ? 20s : 400ms;
    p.Dial = testing::DialTo({{"elsewhere.test", tc.port}});
    p.RootCAs = ca_.pem();
    Client c = NewClient(p);
    Context ctx = Context::Background();
    std::optional<Context::WithCancelResult> timed;
    if (tc.deadline.count() > 0) {
      timed.emplace(Context::WithTimeout(ctx, tc.deadline));
      // ctx becomes the timed child, which lives in timed until the end of the iteration.
      ctx = timed->ctx;
    }
    auto start = Clock::now();
    auto r = c.Open(ctx, Request{"GET", "https://elsewhere.test/x", {}, std::nullopt});
    EXPECT_EQ(KindOf(r), tc.kind) << tc.name;
    // Five seconds bounds each case. A failure that waited for the 20 s ResponseTimeout or the
    // server's 30 s hold would show up here.
    EXPECT_LT(Clock::now() - start, 5s) << tc.name;
  }
}

TEST_F(NetxTest, BodyEndsOnCancelOrCutConnection) {
  Server stalls(Server::Mode::kTLS, cert_, [](const HttpRequest& r, Conn& c) {
    // The headers are written by hand, so Content-Length can promise more bytes than are ever
    // sent.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n");
    c.Write(std::string(1000, 'x'));
    if (r.target == "/cut") return;  // connection closes after 1000 of 5000 bytes
    c.WaitStop(30s);
  });
  // extra maps elsewhere.test to the stalling server.
  Client c = MakeClient(5, {{"elsewhere.test", stalls.port()}});
  char buf[4096];

  auto cut = Get(c, "https://elsewhere.test/cut");
  ASSERT_TRUE(cut) << cut.error().Text();
  size_t got = 0;
  Result<size_t> n;
  while ((n = cut->Body->Read(buf)) && *n > 0) got += *n;
  EXPECT_FALSE(n) << "a short body must not look like its end";
  EXPECT_EQ(got, 1000u);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto r = c.Open(ctx, Request{"GET", "https://elsewhere.test/stall", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error().Text();
  got = 0;
  // First reads the 1000 bytes that did arrive, so the timed Read below blocks with nothing
  // pending and only the cancel can end it.
  while (got < 1000) {
    auto m = r->Body->Read(buf);
    ASSERT_TRUE(m && *m > 0);
    got += *m;
  }
  // Cancels from another thread after 200 ms, while the main thread sits in Read.
  std::thread canceler([&] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = Clock::now();
  auto m = r->Body->Read(buf);
  EXPECT_FALSE(m);
  // The server holds the connection for 30 s, so finishing under 2 s shows the cancel ended the
  // Read, not the connection.
  EXPECT_LT(Clock::now() - start, 2s);
  canceler.join();
}

TEST_F(NetxTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  // Each variable points at a loopback proxy address. Using it would fail the request, so success
  // shows the client ignored them.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    setenv(v, "http://127.0.0.1:9", 1);
  Client c = MakeClient();
  auto r = Get(c, "https://files.test/plain");
  // Unset before the assertions, so a failing ASSERT does not leave the proxy variables set for
  // later tests.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, 200);
}

TEST(NetxHosts, RealHostAllowed) {
  // Trailing dots and capitals are accepted for both loopback names and .test names.
  for (const char* h : {"localhost", "LOCALHOST.", "127.0.0.1", "::1", "files.test", "A.TEST."})
    EXPECT_TRUE(realHostAllowed(h)) << h;
  // Refused: a bare "test" with no label before it, names that only begin like localhost or end in
  // ".test.com", and loopback addresses other than 127.0.0.1.
  for (const char* h : {"github.com", "test", "localhost.localdomain", "127.0.0.2", "x.test.com"})
    EXPECT_FALSE(realHostAllowed(h)) << h;
}

}  // namespace
}  // namespace quillon::netx
