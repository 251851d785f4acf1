/*
 * Checks the handshake-side decisions of `relay::Server`: token checks, the order of `authorize`'s
 * refusals and the hostname it builds, random label generation, loopback detection and the fixed
 * multiplexer session settings. Each test builds its own server with TLS off through `makeServer`.
 */
#include <gtest/gtest.h>

#include <set>

#include "relay/server.h"

namespace {

std::unique_ptr<relay::Server> makeServer(std::vector<std::string> tokens, bool anon) {
  relay::Config cfg;
  cfg.Domain = "d.example";
  cfg.TLSMode = "off";
  cfg.Tokens = std::move(tokens);
  cfg.AllowAnonymous = anon;
  auto [s, err] = relay::Server::New(cfg);
  EXPECT_EQ(err, "");
  // The explicit move is needed because returning a structured-binding name does not move
  // implicitly.
  return std::move(s);
}

// With no tokens configured and anonymous allowed, any token passes. Once tokens exist, only an
// exact, case-sensitive match passes, even with anonymous allowed. Duplicate tokens are harmless.
TEST(CheckToken, Rules) {
  auto anonOnly = makeServer({}, true);
  EXPECT_TRUE(anonOnly->checkToken(""));
  EXPECT_TRUE(anonOnly->checkToken("anything"));
  auto anonWithToken = makeServer({"a", "b"}, true);
  EXPECT_TRUE(anonWithToken->checkToken("b"));
  EXPECT_FALSE(anonWithToken->checkToken(""));
  EXPECT_FALSE(anonWithToken->checkToken("c"));
  auto strict = makeServer({"tok", "tok"}, false);
  EXPECT_TRUE(strict->checkToken("tok"));
  EXPECT_FALSE(strict->checkToken("tok "));
  EXPECT_FALSE(strict->checkToken("TOK"));
}

TEST(RandomLabel, AlphabetAndLength) {
  // 32 symbols, with l, o, 0 and 1 left out.
  const std::string alphabet = "abcdefghijkmnpqrstuvwxyz23456789";
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    auto [label, err] = relay::randomLabel(8);
    ASSERT_EQ(err, "");
    ASSERT_EQ(label.size(), 8u);
    for (char c : label) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << label;
      seen.insert(c);
    }
  }
  // 200 labels of 8 characters give 1600 draws over 32 symbols, so more than 25 distinct symbols
  // is expected.
  EXPECT_GT(seen.size(), 25u);  // 1600 draws cover nearly every symbol
  auto [five, err] = relay::randomLabel(5);
  EXPECT_EQ(five.size(), 5u);
}

// authorize checks version, then token, then mode, then subdomain. A v2 client with a bad token
// gets the version error. Mode must be "" or exactly "http". The host is the normalised label plus
// "." plus the domain.
TEST(Authorize, OrderAndTexts) {
  auto s = makeServer({"good"}, false);
  struct Case {
    std::int64_t version;
    std::string token, mode, sub, wantErr, wantHost;
  } cases[] = {
      {0, "good", "", "", "protocol version mismatch: relay speaks v1, client speaks v0", ""},
      {2, "bad", "x", "!!", "protocol version mismatch: relay speaks v1, client speaks v2", ""},
      {1, "bad", "HTTP", "!!", "invalid token", ""},
      {1, "good", "HTTP", "!!", "mode \"HTTP\" is not supported by this relay", ""},
      {1, "good", "tcp", "", "mode \"tcp\" is not supported by this relay", ""},
      {1, "good", "http", " MyApp ", "", "myapp.d.example"},
      {1, "good", "", "WWW", "subdomain \"www\" is reserved", ""},
      {1, "good", "", "a_b",
       "invalid subdomain \"a_b\": use 1-63 chars of a-z, 0-9 and '-', not starting or ending "
       "with '-'",
       ""},
      {1, "good", "", "  ", "empty subdomain", ""},
  };
  for (const auto& c : cases) {
    proto::HandshakeRequest req;
    req.Version = c.version;
    req.Token = c.token;
    req.Mode = c.mode;
    req.Subdomain = c.sub;
    auto [host, label, err] = s->authorize(req);
    EXPECT_EQ(err, c.wantErr) << c.sub;
    EXPECT_EQ(host, c.wantHost) << c.sub;
  }
}

// A taken name is reported with its normalised label. An empty subdomain gets a random 8-character
// label.
TEST(Authorize, TakenSubdomainNamesTheLabel) {
  auto s = makeServer({"good"}, false);
  auto t = std::make_shared<relay::Tunnel>();
  t->Hostname = "myapp.d.example";
  ASSERT_EQ(s->tunnels().add(t->Hostname, t), "");
  proto::HandshakeRequest req;
  req.Version = 1;
  req.Token = "good";
  req.Subdomain = "MyApp";
  auto [host, label, err] = s->authorize(req);
  EXPECT_EQ(err, "subdomain \"myapp\" is already in use");
  req.Subdomain = "";
  auto [ghost, glabel, gerr] = s->authorize(req);
  EXPECT_EQ(gerr, "");
  EXPECT_EQ(glabel.size(), 8u);
  EXPECT_EQ(ghost, glabel + ".d.example");
}

TEST(IsLoopback, Table) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"127.0.0.1:80", true},  {"127.9.9.9:1", true},          {"[::1]:80", true},
      {"::1", true},           {"[::ffff:127.0.0.1]:5", true}, {"10.0.0.1:80", false},
      {"localhost:80", false}, {"[fe80::1%lo]:80", false},     {"", false},
      {"[::2]:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(relay::isLoopback(c.in), c.want) << c.in;
}

TEST(SessionConfig, Values) {
  auto c = relay::sessionConfig();
  EXPECT_EQ(c.acceptBacklog, 256);
  EXPECT_TRUE(c.enableKeepAlive);
  EXPECT_EQ(c.keepAliveInterval, std::chrono::seconds(20));
  EXPECT_EQ(c.connectionWriteTimeout, std::chrono::seconds(20));
  EXPECT_EQ(c.maxStreamWindowSize, 1u << 20);
  EXPECT_EQ(c.streamOpenTimeout, std::chrono::seconds(75));
  EXPECT_EQ(c.streamCloseTimeout, std::chrono::minutes(5));
  // The relay side does not accept streams opened by the peer.
  EXPECT_FALSE(c.acceptStreams);
}

}  // namespace
