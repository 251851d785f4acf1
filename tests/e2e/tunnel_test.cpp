// Public requests through the relay and zedod-client to a local web service, and the
// tunnel's end: the client killed, and the relay stopped while a tunnel is up.
#include <regex>

#include "e2e/e2e_harness.h"

namespace e2e {
namespace {

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<Relay>(dir_, std::vector<std::string>{"--token", "T"});
    ASSERT_TRUE(relay_->up());
  }
  // Starts a client for `sub` and waits for its OK reply and the relay's "tunnel open".
  std::unique_ptr<Process> connect(const std::string& sub, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--server",    addr(relay_->controlPort),
                                  "--local",     addr(echo_.port()),
                                  "--subdomain", sub,
                                  "--token",     "T"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Process>(kClientBin, args, dir_);
    EXPECT_TRUE(p->waitOut("reply {\"ok\":true")) << p->out() << p->err();
    EXPECT_TRUE(relay_->waitErr("hostname=" + sub + "." + kDomain)) << relay_->err();
    return p;
  }
  std::string host(const std::string& sub) const { return sub + "." + kDomain; }

  TempDir dir_;
  EchoService echo_;
  std::unique_ptr<Relay> relay_;
};

TEST_F(Tunnel, RequestReachesTheLocalServiceAndIsReportedAsAnEvent) {
  auto client = connect("demo");
  auto r = httpGet(relay_->httpPort, host("demo"), "/hello/world?x=1&y=2");
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(echoed(r.body, "method"), "GET");
  EXPECT_EQ(echoed(r.body, "target"), "/hello/world?x=1&y=2");

  ASSERT_TRUE(client->waitOut("event ")) << client->out();
  std::string ev;
  for (auto& l : lines(client->out())) {
    if (l.rfind("event ", 0) == 0) ev = l;
  }
  EXPECT_NE(ev.find(R"("m":"GET")"), std::string::npos) << ev;
  // Event lines escape "&" the way the JSON encoder does for HTML safety.
  EXPECT_NE(ev.find(R"("p":"/hello/world?x=1\u0026y=2")"), std::string::npos) << ev;
  EXPECT_NE(ev.find(R"("s":200)"), std::string::npos) << ev;
  EXPECT_NE(ev.find("\"b\":" + std::to_string(r.body.size())), std::string::npos) << ev;
  EXPECT_EQ(ev.find("\"e\""), std::string::npos) << ev;

  // The status page lists the tunnel with its request count.
  auto status = httpGet(relay_->httpPort, kDomain, "/");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find(host("demo")), std::string::npos) << status.body;
}

TEST_F(Tunnel, ForwardedHeadersReachTheLocalService) {
  auto client = connect("demo");
  const std::string publicHost = host("demo") + ":" + std::to_string(relay_->httpPort);
  auto r = httpGet(relay_->httpPort, publicHost, "/h");
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(echoed(r.body, "X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(echoed(r.body, "X-Forwarded-Host"), publicHost);
  EXPECT_EQ(echoed(r.body, "X-Forwarded-Proto"), "http");
  // The default mode preserves the public Host, port included.
  EXPECT_EQ(echoed(r.body, "Host"), publicHost);
}

TEST_F(Tunnel, HostHeaderModes) {
  struct Case {
    std::string sub;
    std::string mode;
    std::string expected;  // "" = the local address
  };
  const Case cases[] = {
      {"keep", "preserve", host("keep")},
      {"local", "rewrite", ""},
      {"named", "Rewrite", "Rewrite"},
      {"other", "app.internal", "app.internal"},
  };
  std::vector<std::unique_ptr<Process>> clients;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    clients.push_back(connect(c.sub, {"--host-header", c.mode}));
    auto r = httpGet(relay_->httpPort, host(c.sub), "/");
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(echoed(r.body, "Host"), c.expected.empty() ? addr(echo_.port()) : c.expected);
    EXPECT_EQ(echoed(r.body, "X-Forwarded-Host"), host(c.sub));
  }
}

TEST_F(Tunnel, KilledClientLeavesTunnelNotFound) {
  auto client = connect("demo");
  ASSERT_EQ(httpGet(relay_->httpPort, host("demo"), "/").status, 200);
  client->signal(SIGKILL);
  EXPECT_EQ(client->wait(), 128 + SIGKILL);
  ASSERT_TRUE(relay_->waitErr("msg=\"tunnel closed\""));
  auto closed = std::string();
  for (auto& l : lines(relay_->err())) {
    if (l.find("tunnel closed") != std::string::npos) closed = l;
  }
  EXPECT_TRUE(std::regex_search(
      closed, std::regex(R"(remote=127\.0\.0\.1:\d+ hostname=demo\.tunnel\.example\.com )"
                         R"(requests=1 uptime=\d+s$)")))
      << closed;
  auto r = httpGet(relay_->httpPort, host("demo"), "/");
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("Tunnel not found"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("No client is currently connected for demo.tunnel.example.com"),
            std::string::npos)
      << r.body;
  // The status page no longer lists it.
  EXPECT_EQ(httpGet(relay_->httpPort, kDomain, "/").body.find(host("demo")), std::string::npos);
}

TEST_F(Tunnel, StopWithATunnelConnectedClosesItAndExitsCleanly) {
  auto client = connect("demo");
  EXPECT_EQ(relay_->stop(), 0) << relay_->err();
  EXPECT_NE(relay_->err().find("msg=\"zedod stopped\""), std::string::npos) << relay_->err();
  // The client sees its session end and exits by itself. A stop that lands right after the
  // handshake may end the connection before the client's side of the session has started,
  // which it reports as an error.
  EXPECT_NE(client->wait(), -1) << client->out();
  const auto said = client->out() + client->err();
  EXPECT_NE(said.find("session ended"), std::string::npos) << said;
}

TEST_F(Tunnel, RefusedClientExitsWithTheReason) {
  auto p = std::make_unique<Process>(
      kClientBin,
      std::vector<std::string>{"--server", addr(relay_->controlPort), "--local", addr(echo_.port()),
                               "--token", "wrong"},
      dir_);
  EXPECT_EQ(p->wait(), 1);
  EXPECT_NE(p->err().find("zedod-client: refused: invalid token"), std::string::npos) << p->err();
}

}  // namespace
}  // namespace e2e
