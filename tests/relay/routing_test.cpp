/*
 * Checks the relay's HTTP routing helpers: host normalisation, byte-based truncation, request-URI
 * extraction, and `recorder`, which wraps a response writer and notes status and body size. A
 * second group checks `Server::serveHTTP` dispatch and the TLS-off entry point on a server for
 * "d.example" that allows anonymous clients.
 */
#include "relay/routing.h"

#include <gtest/gtest.h>

#include "fake_writer.h"
#include "relay/server.h"

namespace {

// hostOnly trims, lower-cases (the Kelvin sign becomes 'k'), drops a trailing dot and strips the
// port. A bracketed IPv6 address is unwrapped only when a port follows it.
TEST(HostOnly, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Example.COM.", "example.com"},
      {"example.com:8080", "example.com"},
      {"  example.com  ", "example.com"},
      {"", ""},
      {"   ", ""},
      {":80", ""},
      {".", ""},
      {"[::1]:80", "::1"},
      {"[::1]", "[::1]"},
      {"::1", "::1"},
      {"host:", "host"},
      {"\xE2\x84\xAA.d", "k.d"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay::hostOnly(c.in), c.want) << c.in;
}

TEST(Truncate, CountsBytes) {
  std::string s160(160, 'a');
  EXPECT_EQ(relay::truncate(s160, 160), s160);
  auto cut = relay::truncate(s160 + "b", 160);
  // The ellipsis U+2026 is 3 bytes, so 160 kept bytes plus the ellipsis come to 163.
  EXPECT_EQ(cut.size(), 163u);
  EXPECT_EQ(cut, s160 + "\xE2\x80\xA6");
  // The cut may fall inside a multi-byte character.
  std::string multi = std::string(159, 'a') + "\xC3\xA9" + "z";
  // The cut falls after the first byte of "é", leaving a lone 0xC3 before the ellipsis.
  EXPECT_EQ(relay::truncate(multi, 160), std::string(159, 'a') + "\xC3" + "\xE2\x80\xA6");
}

// Origin-form targets pass through unchanged, even with an empty query. Absolute-form targets are
// reduced to path and query, and an empty path becomes "/".
TEST(RequestURI, Forms) {
  auto r = testutil::makeRequest("h", "/a%20b?x=1;y");
  EXPECT_EQ(relay::requestURI(r), "/a%20b?x=1;y");
  r.target = "/p?";
  EXPECT_EQ(relay::requestURI(r), "/p?");
  r.target = "http://h/abs?q";
  EXPECT_EQ(relay::requestURI(r), "/abs?q");
  r.target = "http://h";
  EXPECT_EQ(relay::requestURI(r), "/");
}

// Interim 103 is forwarded and not recorded. The first final status, 201, wins over 500. written
// sums the body bytes, 5 + 1 = 6.
TEST(Recorder, NotesFirstFinalStatusAndBodyBytes) {
  testutil::FakeWriter w;
  relay::recorder rec(w);
  testutil::runSync([&]() -> boost::asio::awaitable<void> {
    web::error_code ec;
    co_await rec.writeHeader(103, ec);
    co_await rec.writeHeader(201, ec);
    co_await rec.writeHeader(500, ec);
    co_await rec.write(std::string_view("hello"), ec);
    co_await rec.write(std::string_view("!"), ec);
  });
  EXPECT_EQ(rec.status, 201);
  EXPECT_EQ(rec.written, 6);
  EXPECT_EQ(w.interim, std::vector<int>{103});
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, "hello!");
}

TEST(Recorder, WriteWithoutHeaderIs200AndHijackUnsupported) {
  testutil::FakeWriter w;
  relay::recorder rec(w);
  testutil::runSync([&]() -> boost::asio::awaitable<void> {
    web::error_code ec;
    co_await rec.write(std::string_view("x"), ec);
  });
  EXPECT_EQ(rec.status, 200);
  EXPECT_TRUE(rec.wroteHeader);
  web::error_code ec;
  auto h = rec.hijack(ec);
  EXPECT_TRUE(ec);
  // The recorder reports its own hijack error rather than the wrapped writer's.
  EXPECT_EQ(ec.message(), "relay: response writer does not support hijacking");
  EXPECT_EQ(h.conn, nullptr);
  // unwrap exposes the wrapped writer.
  EXPECT_EQ(rec.unwrap(), &w);
}

}  // namespace

namespace {

std::unique_ptr<relay::Server> routingServer() {
  relay::Config cfg;
  cfg.Domain = "d.example";
  cfg.TLSMode = "off";
  cfg.AllowAnonymous = true;
  auto [s, err] = relay::Server::New(cfg);
  EXPECT_EQ(err, "");
  return std::move(s);
}

// Missing or empty hosts give 400. On the apex, only the exact path "/healthz" gives the health
// reply, and every other path gives the status page, as does the reserved "www". A host under the
// domain with no tunnel gives 404 with a hint built from everything before ".d.example", which may
// be a multi-level or empty label. A foreign host, including "xd.example" with no dot before the
// domain, gives 404.
TEST(ServeHTTP, ClassTable) {
  auto srv = routingServer();
  struct Case {
    std::string host, target;
    int status;
    std::string contains;
  } cases[] = {
      {"", "/", 400, "<h1>Missing Host header</h1>"},
      {" :80 ", "/", 400, "The request did not name a host"},
      {"d.example", "/healthz", 200, "ok\ntunnels 0\n"},
      {"D.EXAMPLE.:8080", "/healthz", 200, "ok\ntunnels 0\n"},
      {"d.example", "/healthz/", 200, "<h1>vexo relay</h1>"},
      {"www.d.example", "/healthz", 200, "<h1>vexo relay</h1>"},
      {"  d.example  ", "/anything", 200, "<h1>vexo relay</h1>"},
      {"abc.d.example", "/", 404,
       "No client is currently connected for abc.d.example. Start one with: vexo http &lt;port&gt; "
       "--name abc</p>"},
      {"a.b.d.example", "/", 404, "--name a.b</p>"},
      {".d.example", "/", 404,
       "connected for .d.example. Start one with: vexo http &lt;port&gt; --name </p>"},
      {"10.0.0.1", "/", 404,
       "10.0.0.1 is not served by this relay. Tunnels live under *.d.example."},
      {"xd.example", "/", 404, "<h1>Unknown host</h1>"},
  };
  for (const auto& c : cases) {
    testutil::FakeWriter w;
    auto req = testutil::makeRequest(c.host, c.target);
    testutil::runSync([&] { return srv->serveHTTP(w, req); });
    EXPECT_EQ(w.status, c.status) << c.host << c.target;
    EXPECT_NE(w.body.find(c.contains), std::string::npos) << c.host << c.target << "\n" << w.body;
  }
}

// With TLS off, the entry point sends requests straight to routing, so an unknown tunnel gives 404
// rather than a redirect.
TEST(HttpEntrypoint, TLSOffRoutes) {
  auto srv = routingServer();
  auto h = srv->httpEntrypoint();
  testutil::FakeWriter w;
  auto req = testutil::makeRequest("abc.d.example", "/x?y");
  testutil::runSync([&] { return h(w, req); });
  EXPECT_EQ(w.status, 404);  // routed, not redirected
}

}  // namespace
