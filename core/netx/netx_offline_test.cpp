// Built as a program whose name ends in ".test": such a client must stay off the real network.
#include <gtest/gtest.h>

#include "core/netx/netx.h"
#include "core/netx/testing/https_server.h"

namespace quillon::netx {
namespace {

TEST(NetxOffline, TestProgramsReachOnlyLoopbackAndTestHosts) {
  ASSERT_TRUE(runsAsTestBinary());
  Policy p;
  p.AllowedHosts = {"github.com", "localhost", "nothing-here.test"};
  p.ConnectTimeout = std::chrono::milliseconds(500);
  Client c = NewClient(p);
  ASSERT_TRUE(c.offline());
  auto r = c.Open(Context::Background(), Request{"GET", "https://github.com/x", {}, std::nullopt});
  ASSERT_FALSE(r);
  ASSERT_NE(As<Error>(r.error()), nullptr);
  EXPECT_EQ(As<Error>(r.error())->Kind, KindOffline);

  for (const char* url : {"https://localhost/x", "https://nothing-here.test/x"}) {
    auto l = c.Open(Context::Background(), Request{"GET", url, {}, std::nullopt});
    if (!l) {
      ASSERT_NE(As<Error>(l.error()), nullptr);
      EXPECT_NE(As<Error>(l.error())->Kind, KindOffline) << url;
    }
  }

  // A dial function makes the client reach its hosts wherever they are.
  testing::TestCA ca;
  testing::Server s(testing::Server::Mode::kTLS, ca.Issue({"github.com"}),
                    [](const testing::HttpRequest&, testing::Conn& conn) { conn.Respond(200, {}, "ok"); });
  p.Dial = testing::DialTo({{"github.com", s.port()}});
  p.RootCAs = ca.pem();
  auto d = NewClient(p).Open(Context::Background(), Request{"GET", "https://github.com/x", {}, std::nullopt});
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Status, 200);
}

}  // namespace
}  // namespace quillon::netx
