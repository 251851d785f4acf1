// The public HTTP plane through a whole tunnel: public server, routing, reverse proxy, a
// multiplexed session, the client's stream service and a local HTTP service, checked at the
// bytes the public client and the local service exchange.
#include <cstdio>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "proto/json.h"
#include "tunnel_pair.h"

namespace {

using tunnelpair::PublicClient;
using tunnelpair::Response;
using tunnelpair::Seen;
using tunnelpair::Signal;
using tunnelpair::TunnelPair;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using error_code = boost::system::error_code;
// Awaitable completion token that returns the error code as part of a tuple instead of throwing,
// so each raw-socket step in the upgrade route can check its own result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Reduces a body to 16 hex digits, so tests compare large bodies and report mismatches without
// printing them.
std::string checksum(std::string_view data) {
  // Each byte is xored into the 64-bit state and then multiplied, so a change in any byte, or in
  // byte order, alters the result.
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char out[17];
  // "%016llx" always writes exactly 16 zero-padded digits, which with the terminator fills the
  // 17-byte buffer.
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// Bytes of every value, CR and LF included, so framing bugs show.
std::string pattern(std::size_t n, std::uint64_t seed) {
  // Repeatable pseudo-random bytes: the same (n, seed) always gives the same string, so a sender
  // and a checker can rebuild it.
  std::string s(n, '\0');
  // The +1 keeps seed 0 from starting at state 0, which the shift-and-xor steps below would keep
  // at 0 and turn into all-NUL output.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Only the low byte of the state is kept for each output byte.
    c = static_cast<char>(x);
  }
  return s;
}

// Encodes `body` as a chunked body with pieces of at most `piece` bytes, e.g. 25 bytes with piece
// 10 gives chunks of sizes a, a and 5; `piece` must not be 0 or the loop never advances.
std::string chunked(std::string_view body, std::size_t piece, std::string_view trailers = {}) {
  std::string out;
  for (std::size_t off = 0; off < body.size(); off += piece) {
    auto part = body.substr(off, piece);
    char size[24];
    // Chunk sizes are lowercase hex without leading zeros, as the wire format needs.
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out.append(size).append(part).append("\r\n");
  }
  // An empty body yields only the last chunk; each trailer line must bring its own CRLF, and the
  // final CRLF closes the trailer section.
  out.append("0\r\n").append(trailers).append("\r\n");
  return out;
}

// On a line that fails to decode, records a non-fatal failure quoting the line and returns
// whatever the decoder left in the event.
proto::Event decodeEvent(const std::string& line) {
  proto::Event ev;
  EXPECT_EQ(proto::decode(line, ev), "") << line;
  return ev;
}

// What the local service made of a request body.
struct BodySeen {
  bool chunked = false;
  std::optional<std::uint64_t> length;
  std::size_t size = 0;
  std::string sum;
  std::string trailer;  // the X-Req-Sum trailer
  // Empty when the body was read to its end; otherwise the error message of the read that failed.
  std::string error;    // the body read failure
};

class TunnelProxy : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // The pair is destroyed here, before the fixture's mutex and vectors, because its threads run
  // handlers that capture `this` and write to them.
  void TearDown() override { pair_.reset(); }

  // Builds a fresh relay and client pair; tests with several cases call it again so each case
  // starts with no streams, events or seen requests.
  void start() {
    // The old pair is torn down first, so its destructor checks that everything stopped before new
    // servers and threads exist.
    pair_.reset();
    pair_ = std::make_unique<TunnelPair>(
        [this](web::ResponseWriter& w, web::Request& r) { return serveLocal(w, r); });
    // The signals belong to the pair, so these pointers stay valid only until the next start() or
    // TearDown.
    piece1Read_ = &pair_->makeSignal();
    piece2Read_ = &pair_->makeSignal();
    hangEntered_ = &pair_->makeSignal();
    hangEnded_ = &pair_->makeSignal();
    wsEnded_ = &pair_->makeSignal();
  }

  // The Host value a public client sends, e.g. "app.localhost:<public port>".
  std::string publicHost(const std::string& label = TunnelPair::kLabel) const {
    return TunnelPair::host(label) + ":" + std::to_string(pair_->publicPort());
  }

  // Copies are taken under the lock because local handlers append on the io_context threads while
  // the test thread reads.
  std::vector<BodySeen> bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  std::vector<std::string> hangOutcomes() {
    std::lock_guard lk(mu_);
    return hangOutcomes_;
  }

  // Reads a whole request body, noting how it arrived.
  static asio::awaitable<std::string> readBody(web::Request& r, BodySeen& seen) {
    std::string body;
    seen.chunked = r.body->chunked();
    seen.length = r.body->contentLength();
    std::vector<char> buf(17000);
    for (;;) {
      error_code ec;
      auto n = co_await r.body->read(asio::buffer(buf), ec);
      if (ec) {
        seen.error = ec.message();
        break;
      }
      if (n == 0) break;
      body.append(buf.data(), n);
    }
    seen.size = body.size();
    seen.sum = checksum(body);
    // Trailers are looked up only after the loop, since a chunked body's trailers follow its last
    // chunk.
    if (auto it = r.body->trailers().find("X-Req-Sum"); it != r.body->trailers().end()) {
      seen.trailer = it->value();
    }
    co_return body;
  }

  // The local service's routes.
  asio::awaitable<void> serveLocal(web::ResponseWriter& w, web::Request& r) {
    error_code ec;
    auto path = r.path();
    if (path == "/echo") {
      BodySeen seen;
      auto body = co_await readBody(r, seen);
      {
        std::lock_guard lk(mu_);
        // Recorded before the response is written, so a test that has read the response always
        // finds this entry in bodies().
        bodies_.push_back(seen);
      }
      // "resp=length" answers with a Content-Length and the sum as a head field; any other query
      // takes the chunked path below.
      if (r.rawQuery() == "resp=length") {
        w.header().set(http::field::content_length, std::to_string(body.size()));
        w.header().set("X-Body-Sum", seen.sum);
        co_await w.write(body, ec);
        co_return;
      }
      // In three flushed pieces, so the response is chunked, with the sum as a trailer.
      w.header().set(http::field::trailer, "X-Body-Sum");
      // Splits into three pieces, the last taking the remainder: 10 bytes give pieces of 3, 3 and
      // 4 at offsets 0, 3 and 6; an empty body writes three empty pieces.
      std::size_t third = body.size() / 3;
      for (std::size_t off : {std::size_t{0}, third, 2 * third}) {
        auto n = off == 2 * third ? body.size() - off : third;
        co_await w.write(std::string_view(body).substr(off, n), ec);
        co_await w.flush(ec);
      }
      // Set after the body, so the sum goes out as a trailer and not in the head.
      w.trailers().set("X-Body-Sum", seen.sum);
      co_return;
    }
    if (path == "/early") {
      w.header().set(http::field::link, "</app.css>; rel=preload");
      // Sends a 103 interim head carrying the Link field.
      co_await w.writeHeader(103, ec);
      // Link is removed before the final head, so a test can tell the hint from the final
      // response.
      w.header().erase(http::field::link);
      co_await w.write(std::string_view("ok"), ec);
      co_return;
    }
    if (path == "/hop") {
      // Connection names X-Resp-Hop, which makes that field hop-by-hop too; X-Resp-Kept is the
      // ordinary field that must still reach the public client.
      w.header().set(http::field::connection, "X-Resp-Hop");
      w.header().set("X-Resp-Hop", "1");
      w.header().set(http::field::keep_alive, "timeout=9");
      w.header().set(http::field::proxy_authenticate, "Basic");
      w.header().set("X-Resp-Kept", "yes");
      co_await w.write(std::string_view("ok"), ec);
      co_return;
    }
    if (path == "/stream") {
      // Each piece waits until the public client has read the one before.
      co_await w.write(std::string_view("piece 1;"), ec);
      co_await w.flush(ec);
      // Blocks this response until the test thread sets the signal, so each piece must have
      // crossed the tunnel on its own.
      co_await piece1Read_->wait();
      co_await w.write(std::string_view("piece 2;"), ec);
      co_await w.flush(ec);
      co_await piece2Read_->wait();
      co_await w.write(std::string_view("piece 3."), ec);
      co_return;
    }
    if (path == "/ws") {
      // Takes over the raw connection; if that fails the handler just returns.
      auto hj = w.hijack(ec);
      if (ec) co_return;
      // Bytes the server had already read past the request head are echoed straight after the 101
      // head, so data the client sent early still comes back.
      std::string head =
          "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n" +
          hj.buffered;
      auto [wec, wn] = co_await asio::async_write(*hj.conn, asio::buffer(head), kTuple);
      std::vector<char> buf(8192);
      // Echoes until a write fails or a read fails; a read that returns bytes with an error still
      // has those bytes echoed before the loop ends.
      while (!wec) {
        auto [rec, n] = co_await hj.conn->async_read_some(asio::buffer(buf), kTuple);
        if (n > 0) {
          auto [e, m] = co_await asio::async_write(*hj.conn, asio::buffer(buf.data(), n), kTuple);
          wec = e;
        }
        if (rec) break;
      }
      hj.conn->close();
      // Set only after the connection is closed, so a test waiting on it knows the echo loop is
      // over.
      wsEnded_->set();
      co_return;
    }
    if (path == "/hang") {
      // Waits for the server to report that the client went away.
      auto gone = std::make_shared<Signal>(co_await asio::this_coro::executor);
      r.gone->onGone([gone] { gone->set(); });
      // Set after the callback is registered, so the test closes its socket only once the
      // departure can be observed.
      hangEntered_->set();
      co_await gone->wait();
      {
        std::lock_guard lk(mu_);
        hangOutcomes_.push_back("gone");
      }
      hangEnded_->set();
      co_return;
    }
    if (path == "/hang-body") {
      // Set before the body is read, so the test disconnects while the read is still waiting for
      // the rest of the body.
      hangEntered_->set();
      BodySeen seen;
      co_await readBody(r, seen);
      {
        std::lock_guard lk(mu_);
        hangOutcomes_.push_back(seen.error.empty() ? "body complete" : "body failed");
      }
      hangEnded_->set();
      co_return;
    }
    if (path == "/short") {
      // Promises more than it sends: the local server ends the connection after ten bytes.
      w.header().set(http::field::content_length, "100");
      co_await w.write(std::string_view("0123456789"), ec);
      co_return;
    }
    if (path.starts_with("/status/")) {
      // The status comes from the path, e.g. "/status/404" gives 404; the body "missing" is 7
      // bytes.
      co_await w.writeHeader(std::stoi(std::string(path.substr(8))), ec);
      co_await w.write(std::string_view("missing"), ec);
      co_return;
    }
    w.header().set(http::field::content_type, "text/plain");
    co_await w.write(std::string_view("ok"), ec);
  }

  std::unique_ptr<TunnelPair> pair_;
  // Raw pointers into signals owned by pair_, which the handlers above wait on and the tests set.
  Signal* piece1Read_ = nullptr;
  Signal* piece2Read_ = nullptr;
  Signal* hangEntered_ = nullptr;
  Signal* hangEnded_ = nullptr;
  Signal* wsEnded_ = nullptr;
  std::mutex mu_;
  std::vector<BodySeen> bodies_;
  std::vector<std::string> hangOutcomes_;
};

TEST_F(TunnelProxy, ForwardingHeadersAndHostModes) {
  // Three more tunnels on the same session, one per host header mode; "app" keeps the mode given
  // to the pair, the default empty one.
  pair_->addTunnel("keep", "preserve");
  pair_->addTunnel("local", "rewrite");
  pair_->addTunnel("named", "backend.internal:9000");
  // Forwarding fields a client might send on its own, to see which the relay replaces and which it
  // passes through.
  const std::string spoofed =
      "X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-Proto: https\r\n"
      "X-Forwarded-Host: evil.example\r\nForwarded: for=198.51.100.1\r\n";
  struct Case {
    std::string name, label, peer, extra;
    std::string wantHost;  // "" = the public Host
    // X-Forwarded-For and X-Forwarded-Proto the local service is expected to see.
    std::string wantFor, wantProto;
  } cases[] = {
      {"remote peer", "app", "203.0.113.9:4444", "", "", "203.0.113.9", "http"},
      {"remote peer's forwarding headers are replaced", "app", "203.0.113.9:4444", spoofed, "",
       "203.0.113.9", "http"},
      {"remote IPv6 peer", "app", "[2001:db8::7]:443", spoofed, "", "2001:db8::7", "http"},
      {"loopback peer", "app", "", "", "", "127.0.0.1", "http"},
      {"loopback peer's For and Proto are kept", "app", "", spoofed, "", "198.51.100.1", "https"},
      {"IPv6 loopback peer's list is kept as sent", "app", "[::1]:5000",
       "X-Forwarded-For: 10.1.2.3, 10.4.5.6\r\nX-Forwarded-Proto: wss\r\n", "",
       "10.1.2.3, 10.4.5.6", "wss"},
      {"preserve", "keep", "203.0.113.9:4444", "", "", "203.0.113.9", "http"},
      {"rewrite", "local", "203.0.113.9:4444", "", pair_->localAddr(), "203.0.113.9", "http"},
      {"fixed name", "named", "203.0.113.9:4444", "", "backend.internal:9000", "203.0.113.9",
       "http"},
  };
  auto c = pair_->connect();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // An empty peer keeps the real loopback address; any other value replaces the address the
    // relay sees for this request.
    pair_->setPeer(k.peer);
    // Request count before sending, so the check below proves exactly one request reached the
    // local service.
    auto before = pair_->seen().size();
    // `extra` adds its fields just before the blank line that ends the head.
    c->send("GET /h HTTP/1.1\r\nHost: " + publicHost(k.label) + "\r\n" + k.extra + "\r\n");
    auto r = c->readResponse();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->head << r->body;
    auto seen = pair_->seen();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& h = seen.back().header;
    EXPECT_EQ(h["Host"], k.wantHost.empty() ? publicHost(k.label) : k.wantHost);
    EXPECT_EQ(h.count("X-Forwarded-For"), 1u);
    EXPECT_EQ(h["X-Forwarded-For"], k.wantFor);
    EXPECT_EQ(h.count("X-Forwarded-Proto"), 1u);
    EXPECT_EQ(h["X-Forwarded-Proto"], k.wantProto);
    // The public Host is reported whoever the peer is.
    EXPECT_EQ(h.count("X-Forwarded-Host"), 1u);
    EXPECT_EQ(h["X-Forwarded-Host"], publicHost(k.label));
    EXPECT_EQ(h.count("Forwarded"), 0u);
  }
}

TEST_F(TunnelProxy, HopByHopHeadersStopAtTheRelay) {
  auto c = pair_->connect();
  // X-Hop-A and X-Hop-B are each named by a separate Connection field, so both fields must be
  // honoured; TE and X-Kept must pass through.
  c->send("GET /hop HTTP/1.1\r\nHost: " + publicHost() +
          "\r\nConnection: keep-alive, X-Hop-A\r\nX-Hop-A: 1\r\nConnection: X-Hop-B\r\n"
          "X-Hop-B: 2\r\nKeep-Alive: timeout=5\r\nProxy-Authorization: Basic Zm9vOmJhcg==\r\n"
          "Proxy-Connection: keep-alive\r\nTE: trailers\r\nX-Kept: yes\r\n\r\n");
  auto r = c->readResponse();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->head;
  auto seen = pair_->seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& in = seen[0].header;
  for (auto name : {"Connection", "X-Hop-A", "X-Hop-B", "Keep-Alive", "Proxy-Authorization",
                    "Proxy-Connection"}) {
    EXPECT_EQ(in.count(name), 0u) << name;
  }
  // The local service stores the field as "Te" and the test looks it up under that name.
  EXPECT_EQ(in["Te"], "trailers");
  EXPECT_EQ(in["X-Kept"], "yes");

  for (auto name : {"Connection", "X-Resp-Hop", "Keep-Alive", "Proxy-Authenticate"}) {
    EXPECT_EQ(r->count(name), 0u) << name << "\n" << r->head;
  }
  EXPECT_EQ(r->get("X-Resp-Kept"), "yes");
  EXPECT_EQ(r->body, "ok");
  // The connection is still usable after the dropped Keep-Alive.
  c->send("GET / HTTP/1.1\r\nHost: " + publicHost() + "\r\n\r\n");
  auto again = c->readResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "ok");
}

TEST_F(TunnelProxy, LargeBodiesBothWaysKeepTheirFramingAndTrailers) {
  struct Case {
    bool reqChunked, respChunked;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  auto c = pair_->connect();
  int i = 0;
  for (auto k : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "request chunked " << k.reqChunked << ", response chunked " << k.respChunked);
    // Sizes differ per case, e.g. case 2 is 307200 + 14 = 307214 bytes, so no two bodies have the
    // same length.
    const auto body = pattern(300 * 1024 + 7 * i, i);
    const auto sum = checksum(body);
    std::string req = "POST /echo?resp=" + std::string(k.respChunked ? "chunked" : "length") +
                      " HTTP/1.1\r\nHost: " + publicHost() + "\r\n";
    if (k.reqChunked) {
      // Pieces of 9999 bytes, with the sum sent as a trailer so the local service can check the
      // trailer arrived.
      req += "Transfer-Encoding: chunked\r\nTrailer: X-Req-Sum\r\n\r\n" +
             chunked(body, 9999, "X-Req-Sum: " + sum + "\r\n");
    } else {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    ASSERT_TRUE(c->send(req));
    auto r = c->readResponse();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->head;

    auto seen = bodies();
    // bodies() gathers across cases, so case i is the (i+1)-th entry.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(i + 1));
    const auto& got = seen.back();
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.chunked, k.reqChunked);
    // A chunked request must reach the local service chunked with no length; a fixed one with its
    // exact length.
    EXPECT_EQ(got.length, k.reqChunked ? std::nullopt : std::optional<std::uint64_t>(body.size()));
    EXPECT_EQ(got.size, body.size());
    EXPECT_EQ(got.sum, sum);
    EXPECT_EQ(got.trailer, k.reqChunked ? sum : "");

    EXPECT_EQ(r->chunked, k.respChunked) << r->head;
    EXPECT_EQ(r->body.size(), body.size());
    // Compared with == so that a mismatch does not print 300 KiB.
    EXPECT_TRUE(r->body == body);
    if (k.respChunked) {
      EXPECT_EQ(r->count("Content-Length"), 0u) << r->head;
      EXPECT_EQ(r->get("Trailer"), "X-Body-Sum");
      // Announced by the Trailer field in the head but sent only after the last chunk.
      EXPECT_EQ(r->count("X-Body-Sum"), 0u) << "announced, not sent in the head";
      EXPECT_EQ(r->trailers, "X-Body-Sum: " + sum + "\r\n");
    } else {
      EXPECT_EQ(r->get("Content-Length"), std::to_string(body.size()));
      EXPECT_EQ(r->get("X-Body-Sum"), sum);
    }
    ++i;
  }
}

TEST_F(TunnelProxy, EarlyHintsGoOutBeforeTheFinalResponse) {
  auto c = pair_->connect();
  c->send("GET /early HTTP/1.1\r\nHost: " + publicHost() + "\r\n\r\n");
  auto r = c->readResponse();
  ASSERT_TRUE(r);
  // The 103 is the only interim head; readResponse keeps reading until the final one.
  ASSERT_EQ(r->interimHeads.size(), 1u) << r->head;
  const auto& early = r->interimHeads[0];
  EXPECT_TRUE(early.starts_with("HTTP/1.1 103 Early Hints\r\n")) << early;
  EXPECT_NE(early.find("\r\nLink: </app.css>; rel=preload\r\n"), std::string::npos) << early;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->count("Link"), 0u) << r->head;
  EXPECT_EQ(r->body, "ok");
}

TEST_F(TunnelProxy, StreamedResponseArrivesPieceByPiece) {
  auto c = pair_->connect();
  c->send("GET /stream HTTP/1.1\r\nHost: " + publicHost() + "\r\n\r\n");
  auto head = c->readUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("HTTP/1.1 200 OK\r\n")) << *head;
  EXPECT_NE(head->find("Transfer-Encoding: chunked\r\n"), std::string::npos) << *head;
  // The local service writes the next piece only once this one was read here.
  auto first = c->readUntil("piece 1;");
  ASSERT_TRUE(first) << "the first piece did not arrive on its own";
  // 8 is the hex size of the 8-byte "piece 1;".
  EXPECT_EQ(*first, "8\r\npiece 1;");
  piece1Read_->set();
  auto second = c->readUntil("piece 2;");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "\r\n8\r\npiece 2;");
  piece2Read_->set();
  auto rest = c->readUntil("0\r\n\r\n");
  ASSERT_TRUE(rest);
  // Ends with the last chunk and the empty trailer section.
  EXPECT_EQ(*rest, "\r\n8\r\npiece 3.\r\n0\r\n\r\n");
}

TEST_F(TunnelProxy, UpgradeEchoesRawBytesBothWaysAndReportsNoBodyBytes) {
  auto c = pair_->connect();
  // Bytes sent right behind the request reach the local service after the switch.
  c->send("GET /ws?room=1 HTTP/1.1\r\nHost: " + publicHost() +
          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nearly;");
  auto r = c->readResponse();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 101) << r->head;
  EXPECT_EQ(r->get("Upgrade"), "websocket");
  EXPECT_EQ(r->get("Connection"), "Upgrade");
  // The 6 early bytes, echoed by the local service straight after its 101 head.
  auto early = c->readExactly(6);
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, "early;");
  auto seen = pair_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header["Upgrade"], "websocket");
  EXPECT_EQ(seen[0].header["Connection"], "Upgrade");

  const auto big = pattern(200 * 1024, 42);
  // A short message, 200 KiB and a single NUL byte, each echoed back whole before the next is
  // sent.
  for (const std::string& msg : {std::string("ping"), big, std::string(1, '\0')}) {
    ASSERT_TRUE(c->send(msg));
    auto echo = c->readExactly(msg.size());
    ASSERT_TRUE(echo) << msg.size();
    EXPECT_TRUE(*echo == msg) << msg.size();
  }
  // Closing ends the local service's read, so its echo loop stops and it sets wsEnded_.
  c->close();
  ASSERT_TRUE(wsEnded_->waitFor());
  auto events = pair_->waitEvents(1);
  ASSERT_EQ(events.size(), 1u);
  auto ev = decodeEvent(events[0]);
  EXPECT_EQ(ev.Method, "GET");
  EXPECT_EQ(ev.Path, "/ws?room=1");
  EXPECT_EQ(ev.Status, 101);
  // Bytes after the switch are not counted as body bytes in the event.
  EXPECT_EQ(ev.Bytes, 0);
  // A switched stream is never offered to another request.
  EXPECT_EQ(pair_->tunnel()->proxy->idleCount(), 0u);
}

TEST_F(TunnelProxy, TheClientGoingAwayAnswersWithTheErrorPage) {
  // Two ways for the client to stop taking streams, each with the error text expected on the
  // relay's error page.
  struct Case {
    std::string name;
    std::function<void(TunnelPair&)> act;
    bool openStreamStillServes;
    std::string wantError;
  } cases[] = {
      {"session ended",
       [](TunnelPair& p) {
         p.clientSession().close();
         EXPECT_TRUE(tunnelpair::eventually([&] { return p.relaySession().isClosed(); }));
       },
       false, "session shutdown"},
      {"go away", [](TunnelPair& p) { EXPECT_FALSE(p.clientSession().goAway()); }, true,
       "remote end is not accepting connections"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh pair per case, since the first case ends the session for good.
    start();
    auto c = pair_->connect();
    const std::string get = "GET /x HTTP/1.1\r\nHost: " + publicHost() + "\r\n\r\n";
    c->send(get);
    auto first = c->readResponse();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->body, "ok");
    // The first request opened one proxy stream, which stays open during `act`.
    k.act(*pair_);
    if (k.openStreamStillServes) {
      // Streams already open carry on; this answer also follows the go-away on the wire.
      c->send(get);
      auto again = c->readResponse();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "ok");
      EXPECT_EQ(pair_->proxyStreams(), 1);
      // The stream goes back to the pool just after the answer went out.
      auto& proxy = *pair_->tunnel()->proxy;
      ASSERT_TRUE(tunnelpair::eventually([&] { return proxy.idleCount() == 1; }));
      // Closing the idle stream makes the next request ask the client for a new stream, which has
      // to fail.
      proxy.closeIdle();
    }
    c->send(get);
    auto r = c->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502) << r->head;
    EXPECT_EQ(r->get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->get("Cache-Control"), "no-store");
    EXPECT_NE(r->body.find("<title>Tunnel could not reach the local service</title>"),
              std::string::npos)
        << r->body;
    // The page must end with this text: status, public host, local address and the error for the
    // case.
    const std::string text = "<h1>Tunnel could not reach the local service</h1><p class=sub>502" +
                             std::string("</p><p>app.localhost is connected, but forwarding to ") +
                             pair_->localAddr() + " failed: " + k.wantError + "</p></main>";
    EXPECT_TRUE(r->body.ends_with(text)) << r->body;
    if (k.openStreamStillServes) {
      // The events stream was open before the go-away, so the failure is still reported.
      auto events = pair_->waitEvents(3);
      ASSERT_EQ(events.size(), 3u);
      auto ev = decodeEvent(events[2]);
      EXPECT_EQ(ev.Status, 502);
      EXPECT_EQ(ev.Bytes, static_cast<std::int64_t>(r->body.size()));
    }
    // The public connection outlives the failure.
    c->send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto health = c->readResponse();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }
}

TEST_F(TunnelProxy, PublicClientLeavingMidRequestCancelsTheLocalRequest) {
  struct Case {
    std::string name, request, wantOutcome;
  } cases[] = {
      {"awaiting the response", "GET /hang HTTP/1.1\r\nHost: " + publicHost() + "\r\n\r\n", "gone"},
      {"inside the request body",
       "POST /hang-body HTTP/1.1\r\nHost: " + publicHost() +
           "\r\nContent-Length: 100000\r\n\r\n0123456789",
       "body failed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    start();
    {
      auto c = pair_->connect();
      c->send(k.request);
      // Closing only after the handler is inside its wait, so the departure arrives mid-request.
      ASSERT_TRUE(hangEntered_->waitFor());
      // Leaving the scope also destroys the client, which closes again harmlessly since close()
      // resets the descriptor.
      c->close();
    }
    ASSERT_TRUE(hangEnded_->waitFor()) << "the local service never learned";
    EXPECT_EQ(hangOutcomes(), std::vector<std::string>{k.wantOutcome});
    // The relay goes on serving.
    auto next = pair_->connect();
    next->send("GET /after HTTP/1.1\r\nHost: " + publicHost() + "\r\n\r\n");
    auto r = next->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    // The last request seen must be this one, so nothing else reached the local service after the
    // cancelled request.
    EXPECT_EQ(pair_->seen().back().target, "/after");
    // The outcomes live on the fixture, not on the pair, so they are cleared here for the next
    // case.
    std::lock_guard lk(mu_);
    hangOutcomes_.clear();
  }
}

TEST_F(TunnelProxy, SequentialRequestsOnOneConnectionShareOneProxyStream) {
  auto c = pair_->connect();
  constexpr int kRequests = 12;
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    // Body sizes step up by one per request, 100 to 111 bytes.
    std::string body = pattern(100 + i, i);
    // Cycles through a GET, a fixed-length POST and a chunked PUT, so every framing reuses the
    // stream another framing left.
    switch (i % 3) {
      case 0:
        c->send("GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: " + publicHost() + "\r\n\r\n");
        // A GET is answered by the default route, so "ok" is expected instead of the echo.
        body = "ok";
        break;
      case 1:
        c->send("POST /echo?resp=length HTTP/1.1\r\nHost: " + publicHost() +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        break;
      default:
        c->send("PUT /echo?resp=chunked HTTP/1.1\r\nHost: " + publicHost() +
                "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 40));
        break;
    }
    auto r = c->readResponse();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == body);
  }
  // All twelve exchanges reused one stream, so one was opened in all.
  EXPECT_EQ(pair_->proxyStreams(), 1);
  auto seen = pair_->seen();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRequests));
  // The same remote address on every request shows it reused a single local connection.
  for (const auto& s : seen)
    EXPECT_EQ(s.remoteAddr, seen[0].remoteAddr) << "a new local connection";
  // The stream goes back to the pool just after the last answer went out.
  auto& proxy = *pair_->tunnel()->proxy;
  ASSERT_TRUE(tunnelpair::eventually([&] { return proxy.idleCount() == 1; }));

  // A later public connection takes the same stream.
  c.reset();
  auto later = pair_->connect();
  later->send("GET /later HTTP/1.1\r\nHost: " + publicHost() + "\r\n\r\n");
  auto r = later->readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(pair_->proxyStreams(), 1);
  EXPECT_EQ(pair_->seen().back().remoteAddr, seen[0].remoteAddr);
}

TEST_F(TunnelProxy, EventsCarryTheFinalStatusAndTheBodyBytes) {
  const std::string body = pattern(5000, 7);
  struct Case {
    std::string request, method, path;
    int status;
    std::int64_t bytes;
  } cases[] = {
      {"GET /early HTTP/1.1\r\nHost: " + publicHost() + "\r\n\r\n", "GET", "/early", 200, 2},
      {"POST /echo?resp=chunked HTTP/1.1\r\nHost: " + publicHost() +
           "\r\nContent-Length: 5000\r\n\r\n" + body,
       "POST", "/echo?resp=chunked", 200, 5000},
      {"POST /echo?resp=length HTTP/1.1\r\nHost: " + publicHost() +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 1000),
       "POST", "/echo?resp=length", 200, 5000},
      {"HEAD /a%20b?q HTTP/1.1\r\nHost: " + publicHost() + "\r\n\r\n", "HEAD", "/a%20b?q", 200, 0},
      {"DELETE /status/404 HTTP/1.1\r\nHost: " + publicHost() + "\r\n\r\n", "DELETE", "/status/404",
       404, 7},
  };
  auto c = pair_->connect();
  std::size_t n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    c->send(k.request);
    // A HEAD response has no body, so only its head is read.
    auto r = c->readResponse(k.method == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    // One more event is expected after each request.
    auto events = pair_->waitEvents(++n);
    ASSERT_EQ(events.size(), n);
    auto ev = decodeEvent(events.back());
    EXPECT_EQ(ev.Method, k.method);
    EXPECT_EQ(ev.Path, k.path);
    EXPECT_EQ(ev.Status, k.status);
    EXPECT_EQ(ev.Bytes, k.bytes);
    EXPECT_EQ(ev.Err, "");
  }
}

}  // namespace

namespace {

TEST_F(TunnelProxy, QueuedEventsAllArriveInOrderAsSeparateLines) {
  // Events queued faster than the events stream drains leave in batches; each must still
  // reach the client as its own line, none lost, in the order queued.
  constexpr int kCount = 200;  // within the queue's bound, more than one batch
  // Padding makes each line long, so batches are larger and lines that run together would show.
  const std::string pad(150, 'p');
  for (int i = 0; i < kCount; ++i) {
    proto::Event ev;
    ev.Method = "GET";
    ev.Path = "/e/" + std::to_string(i) + "/" + pad;
    ev.Status = 200;
    // Pushed straight into the tunnel's queue, bypassing requests; a false return would mean the
    // queue refused it.
    ASSERT_TRUE(pair_->tunnel()->events.tryPush(std::move(ev))) << i;
  }
  auto events = pair_->waitEvents(kCount);
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(decodeEvent(events[i]).Path, "/e/" + std::to_string(i) + "/" + pad) << i;
  }
}

TEST_F(TunnelProxy, ExpectContinueGetsOneInterimAnswer) {
  auto c = pair_->connect();
  c->send("POST /echo?resp=length HTTP/1.1\r\nHost: " + publicHost() +
          "\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The body is held back until the local service asks for it.
  auto cont = c->readUntil("\r\n\r\n");
  ASSERT_TRUE(cont);
  EXPECT_TRUE(cont->starts_with("HTTP/1.1 100 Continue\r\n")) << *cont;
  c->send("hello");
  auto r = c->readResponse();
  ASSERT_TRUE(r);
  // The failure message reads interimHeads[0] only when the check fails, which is when that
  // element exists.
  EXPECT_TRUE(r->interimHeads.empty()) << r->interimHeads[0];
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  auto seen = pair_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header["Expect"], "100-continue");
}

TEST_F(TunnelProxy, ConcurrentConnectionsKeepTheirBodiesApart) {
  constexpr int kClients = 6;
  constexpr int kRounds = 3;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kClients);
  for (int i = 0; i < kClients; ++i) {
    // Each thread has its own socket and writes only its own failures slot, so no lock is needed.
    threads.emplace_back([&, i] {
      PublicClient c(pair_->publicPort());
      for (int round = 0; round < kRounds; ++round) {
        // Seeds 100*i + round differ for each client and round, so a body handed to the wrong
        // exchange would not match.
        auto body = pattern(64 * 1024 + i, 100 * i + round);
        c.send("POST /echo?resp=" + std::string(round % 2 ? "chunked" : "length") +
               " HTTP/1.1\r\nHost: " + publicHost() +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        auto r = c.readResponse();
        if (!r || r->status != 200 || r->body != body) {
          failures[i] = "round " + std::to_string(round) + " came back wrong";
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;
  // 6 clients times 3 rounds gives 18 bodies.
  EXPECT_EQ(bodies().size(), static_cast<std::size_t>(kClients * kRounds));
  // Streams are reused once free: never more than one per exchange in flight.
  EXPECT_GE(pair_->proxyStreams(), 1);
  // At most one stream per client, since each client has one exchange in flight at a time.
  EXPECT_LE(pair_->proxyStreams(), kClients);
  EXPECT_LE(pair_->tunnel()->proxy->idleCount(), static_cast<std::size_t>(kClients));
}

}  // namespace

namespace {

TEST_F(TunnelProxy, UnreachableLocalServiceIsAnsweredByTheClient) {
  auto c = pair_->connect();
  const std::string get = "GET /x HTTP/1.1\r\nHost: " + publicHost() + "\r\n\r\n";
  c->send(get);
  auto first = c->readResponse();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->body, "ok");
  // Closes the local service's connections too, including the one behind the kept stream.
  pair_->stopLocal();
  // The kept stream's local connection is gone too; the next request gets the client's answer.
  c->send(get);
  auto r = c->readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502) << r->head;
  EXPECT_EQ(r->get("Content-Type"), "text/plain");
  EXPECT_EQ(r->body, "local service unreachable\n");
  auto events = pair_->waitEvents(2);
  ASSERT_EQ(events.size(), 2u);
  auto ev = decodeEvent(events[1]);
  EXPECT_EQ(ev.Status, 502);
  // 26 is the length of "local service unreachable\n".
  EXPECT_EQ(ev.Bytes, 26);
  // That answer closed its stream, so none is kept.
  EXPECT_EQ(pair_->tunnel()->proxy->idleCount(), 0u);
}

}  // namespace

namespace {

TEST_F(TunnelProxy, TruncatedLocalBodyDropsThePublicConnectionWithoutAnEvent) {
  {
    auto c = pair_->connect();
    c->send("GET /short HTTP/1.1\r\nHost: " + publicHost() + "\r\n\r\n");
    bool closed = false;
    // The relay ends the connection after the ten bytes, so reading to the end returns exactly
    // what was sent.
    auto got = c->readToEof(&closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_NE(got.find("\r\nContent-Length: 100\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n0123456789")) << got;
  }
  // The stream that carried the short body is not returned to the pool.
  EXPECT_EQ(pair_->tunnel()->proxy->idleCount(), 0u);
  // An event for the cut request would have been queued before the connection was dropped,
  // so it would come ahead of this one.
  auto c = pair_->connect();
  c->send("GET /next HTTP/1.1\r\nHost: " + publicHost() + "\r\n\r\n");
  auto r = c->readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  // Only one event, for /next, so no event was queued for the cut request.
  auto events = pair_->waitEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(decodeEvent(events[0]).Path, "/next");
}

}  // namespace
