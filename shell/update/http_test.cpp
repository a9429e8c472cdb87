#include "shell/update/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shell/update/update_testutil.h"

namespace quillon::update {
namespace {

using namespace std::chrono_literals;
using testutil::Conn;
using testutil::HttpRequest;
using testutil::Site;

TEST(UpdateHttpRules, HostListTrimsAndLowers) {
  EXPECT_EQ(http::host_list({"Updates.Example.COM..", "a.b", "X."}),
            (std::vector<std::string>{"updates.example.com", "a.b", "x"}));
}

TEST(UpdateHttpRules, CheckUrl) {
  const FetchRules https{{"updates.example.com"}, 443, true};
  const FetchRules plain_too{{"updates.example.com"}, 443, false};
  struct Case {
    const char* url;
    const FetchRules* rules;
    std::optional<Refusal> want;
  };
  const Case cases[] = {
      {"https://updates.example.com/latest.json", &https, std::nullopt},
      {"https://UPDATES.Example.com/latest.json", &https, std::nullopt},
      {"https://updates.example.com./latest.json", &https, std::nullopt},
      {"https://updates.example.com:443/latest.json", &https, std::nullopt},
      {"http://updates.example.com/latest.json", &https, Refusal::Scheme},
      {"ftp://updates.example.com/latest.json", &https, Refusal::Scheme},
      {"updates.example.com/latest.json", &https, Refusal::Scheme},
      {"not a url at all", &https, Refusal::Scheme},
      {"https://user@updates.example.com/x", &https, Refusal::Credentials},
      {"https://user:secret@updates.example.com/x", &https, Refusal::Credentials},
      {"https://:@updates.example.com/x", &https, Refusal::Credentials},
      // Credentials are refused before the scheme is even looked at.
      {"http://user@updates.example.com/x", &https, Refusal::Credentials},
      {"https://cdn.updates.example.com/x", &https, Refusal::Host},
      {"https://example.com/x", &https, Refusal::Host},
      {"https://updates.example.com.evil.test/x", &https, Refusal::Host},
      {"https://updates.example.com:8443/x", &https, Refusal::Port},
      {"http://updates.example.com/x", &plain_too, Refusal::Port},  // port 80 by default
      {"http://updates.example.com:443/x", &plain_too, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(http::check_url(*c.rules, c.url), c.want) << c.url;
  EXPECT_EQ(http::check_url(FetchRules{{}, 443, true}, "https://updates.example.com/"), Refusal::Host);
}

TEST(UpdateHttpRules, RedirectPolicy) {
  const FetchRules rules{{"updates.example.com"}, 443, true};
  EXPECT_EQ(http::redirect_policy(rules, "https://updates.example.com/b", 4), std::nullopt);
  EXPECT_EQ(http::redirect_policy(rules, "https://updates.example.com/b", 5), "too many redirects");
  EXPECT_EQ(http::redirect_policy(rules, "https://other.example.com/b", 1), "redirect refused");
}

TEST(UpdateHttpRules, ErrorNames) {
  EXPECT_EQ(FetchError::refused(Refusal::Host).name(), "refused_host");
  EXPECT_EQ(FetchError::refused(Refusal::Credentials).name(), "refused_credentials");
  EXPECT_EQ(FetchError::http_status(404).name(), "status");
  EXPECT_EQ(FetchError(FetchKind::TooLarge).name(), "too_large");
  EXPECT_EQ(FetchError::redirect("x").name(), "redirect");
}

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

class UpdateHttpTest : public ::testing::Test {
 protected:
  UpdateHttpTest() {
    site_.On("/ok", 200, "manifest");
    site_.On("/exact", 200, std::string(65'536, 'x'));
    site_.On("/over", 200, std::string(65'537, 'x'));
    site_.On("/empty", 204, "");
    site_.On("/missing", 404, "gone");
    site_.On("/broken", 500, "oops");
    // Announces more than the cap, then sends nothing: only a client that reads would wait.
    site_.On("/announced", [](const HttpRequest&, Conn& c) {
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n");
      c.WaitStop(30s);
    });
    // No length: the cap is found while reading.
    site_.On("/unannounced", [](const HttpRequest&, Conn& c) {
      c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      c.Write(std::string(70'000, 'y'));
    });
    site_.On("/stall", [](const HttpRequest&, Conn& c) { c.WaitStop(30s); });
    site_.On("/stall-body", [](const HttpRequest&, Conn& c) {
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
      c.WaitStop(30s);
    });
    for (int n = 1; n <= 5; ++n) site_.On("/r/" + std::to_string(n), Redirect("/r/" + std::to_string(n - 1)));
    site_.On("/r/0", 200, "landed");
    site_.On("/to-other", Redirect(std::string("https://") + testutil::kOtherHost + "/ok"));
    site_.On("/to-http", Redirect(std::string("http://") + testutil::kHost + "/ok"));
    site_.On("/to-port", Redirect(std::string("https://") + testutil::kHost + ":8443/ok"));
    site_.On("/to-dot", Redirect(std::string("https://") + testutil::kHost + "./ok"));
  }

  static Site::Handler Redirect(std::string to) {
    return [to](const HttpRequest&, Conn& c) { c.Respond(302, {{"Location", to}}, ""); };
  }

  Result<std::optional<std::string>> Get(const std::string& path, std::size_t cap = 65'536,
                                         std::chrono::milliseconds read_timeout = 10s) {
    auto client = http_client(site_.rules(), std::chrono::seconds(1200), site_.transport(read_timeout));
    EXPECT_TRUE(client.has_value());
    return http::get(*client, site_.rules(), path.starts_with("https:") ? path : site_.url(path), cap);
  }

  Site site_;
};

TEST_F(UpdateHttpTest, Outcomes) {
  struct Case {
    std::string path;
    std::optional<std::string> body;  // with no error: the body, or none for no content
    std::optional<FetchError> error;
  };
  const Case cases[] = {
      {"/ok", "manifest", std::nullopt},
      {"/exact", std::string(65'536, 'x'), std::nullopt},
      {"/over", std::nullopt, FetchError(FetchKind::TooLarge)},
      {"/unannounced", std::nullopt, FetchError(FetchKind::TooLarge)},
      {"/empty", std::nullopt, std::nullopt},
      {"/missing", std::nullopt, FetchError::http_status(404)},
      {"/broken", std::nullopt, FetchError::http_status(500)},
      {"/r/4", "landed", std::nullopt},
      {"/r/5", std::nullopt, FetchError::redirect("too many redirects")},
      {"/to-other", std::nullopt, FetchError::redirect("redirect refused")},
      {"/to-http", std::nullopt, FetchError::redirect("redirect refused")},
      {"/to-port", std::nullopt, FetchError::redirect("redirect refused")},
      {"/to-dot", "manifest", std::nullopt},
      {"https://UPDATES.example.com./ok", "manifest", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = Get(c.path);
    if (c.error) {
      EXPECT_FALSE(r.has_value()) << c.path;
      if (!r) {
        const FetchError e = fetch_error_of(r.error());
        EXPECT_EQ(e, *c.error) << c.path << ": " << e.name() << " " << e.message;
      }
    } else {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << fetch_error_of(r.error()).name();
      EXPECT_EQ(*r, c.body) << c.path;
    }
  }
  // Nothing beyond the allowed host was ever asked for.
  EXPECT_EQ(site_.other().connections(), 0);
}

TEST_F(UpdateHttpTest, SendsItsOwnAgentAndNoReferer) {
  ASSERT_TRUE(Get("/r/1").has_value());
  EXPECT_EQ(site_.targets(), (std::vector<std::string>{"/r/1", "/r/0"}));
  for (const HttpRequest& r : site_.requests()) {
    EXPECT_EQ(r.Header("User-Agent"), "Brindle-updater");
    EXPECT_FALSE(r.HasHeader("Referer"));
  }
}

TEST_F(UpdateHttpTest, AnnouncedLengthOverTheCapFailsWithoutReading) {
  auto start = Clock::now();
  auto r = Get("/announced", 65'536, 20s);
  EXPECT_FALSE(r.has_value());
  if (!r) {
    EXPECT_EQ(fetch_error_of(r.error()).kind, FetchKind::TooLarge);
  }
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(UpdateHttpTest, RefusedAddressesOpenNoConnection) {
  for (const char* url : {"http://updates.example.com/ok", "https://user@updates.example.com/ok",
                          "https://updates.example.com:8443/ok", "https://other.example.com/ok"}) {
    auto r = Get(url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(fetch_error_of(r.error()).kind, FetchKind::Refused) << url;
  }
  EXPECT_EQ(site_.connections(), 0);
}

TEST_F(UpdateHttpTest, SilenceIsATimeoutWhateverTheTotal) {
  for (const char* path : {"/stall", "/stall-body"}) {
    auto start = Clock::now();
    auto r = Get(path, 65'536, 300ms);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(fetch_error_of(r.error()).kind, FetchKind::Timeout)
        << path << ": " << fetch_error_of(r.error()).name();
    EXPECT_LT(Clock::now() - start, 5s) << path;
  }
}

TEST_F(UpdateHttpTest, NoServerIsConnect) {
  Transport t = site_.transport();
  t.dial = netx::testing::DialTo({{testutil::kHost, ClosedPort()}});
  auto client = http_client(site_.rules(), 30s, t);
  ASSERT_TRUE(client.has_value());
  auto r = http::get(*client, site_.rules(), site_.url("/ok"), 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fetch_error_of(r.error()).kind, FetchKind::Connect);
}

TEST_F(UpdateHttpTest, TotalTimeoutEndsASlowTransfer) {
  auto client = http_client(site_.rules(), 1s, site_.transport(20s));
  ASSERT_TRUE(client.has_value());
  auto start = Clock::now();
  auto r = http::get(*client, site_.rules(), site_.url("/stall-body"), 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fetch_error_of(r.error()).kind, FetchKind::Timeout);
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace quillon::update
