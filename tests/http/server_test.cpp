/*
 * Tests web::Server over real loopback sockets. Each test builds a Harness around a handler
 * coroutine, sends raw HTTP/1.x bytes with RawClient, and checks the exact bytes or the parsed
 * responses that come back. Handlers run on the harness's io_context thread while the test thread
 * blocks on the client, so the two sides meet through promises, atomics and Gates. Covered areas
 * are keep-alive, pipelining, refusals, body framing, interim responses, trailers, hijacking,
 * 100-continue, request bodies, time-outs, shutdown, handler exceptions, redirects and
 * listenAndServe.
 */
#include "http/server.h"

#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/write.hpp>

#include "http/server_harness.h"

namespace webtest {
namespace {

using web::Request;
using web::ResponseWriter;
using error_code = boost::system::error_code;

asio::awaitable<void> writeText(ResponseWriter& w, std::string_view s) {
  // The write error is dropped; tests that use this helper check only what the client receives.
  error_code ec;
  co_await w.write(s, ec);
}

std::string get(std::string_view target, std::string_view extra = "") {
  // get("/a") yields "GET /a HTTP/1.1\r\nHost: example.test\r\n\r\n". Each `extra` header must end
  // in \r\n, and the final \r\n closes the header block.
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: example.test\r\n" + std::string(extra) +
         "\r\n";
}

// Echoes the target and the peer address, so that two answers can be told to come from
// the same connection.
asio::awaitable<void> echoTarget(ResponseWriter& w, Request& r) {
  co_await writeText(w, r.target + " from " + r.remoteAddr);
}

TEST(HttpServer, KeepAliveServesTwoRequestsOnOneConnection) {
  Harness h(echoTarget);
  RawClient c(h.port());
  ASSERT_TRUE(c.connected());
  c.send(get("/one"));
  auto r1 = c.readResponse();
  ASSERT_TRUE(r1);
  c.send(get("/two"));
  auto r2 = c.readResponse();
  ASSERT_TRUE(r2);
  // Both bodies name the same client port, so both requests travelled on one connection.
  EXPECT_EQ(r1->body(), "/one from " + c.localAddr());
  EXPECT_EQ(r2->body(), "/two from " + c.localAddr());
  EXPECT_EQ(r2->result_int(), 200);
  // The handler finished before anything was flushed, so the server knew the length and sent it
  // instead of chunking.
  EXPECT_EQ((*r2)[http::field::content_length], std::to_string(r2->body().size()));
  EXPECT_FALSE((*r2)[http::field::date].empty());
  EXPECT_TRUE(r2->keep_alive());
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  Harness h(echoTarget);
  RawClient c(h.port());
  // All three requests go out in one send; only the last asks the server to close.
  c.send(get("/a") + get("/b") + get("/c", "Connection: close\r\n"));
  for (auto t : {"/a", "/b", "/c"}) {
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body().substr(0, 2), t);
  }
  bool closed = false;
  // readResponse already consumed all three responses, so nothing may follow before the close.
  EXPECT_EQ(c.readToEof(&closed), "");
  EXPECT_TRUE(closed);
}

TEST(HttpServer, Http10ClosesUnlessKeepAliveRequested) {
  Harness h(echoTarget);
  {
    RawClient c(h.port());
    c.send("GET /old HTTP/1.0\r\n\r\n");
    bool closed = false;
    auto all = c.readToEof(&closed);
    EXPECT_TRUE(closed);
    // rfind with position 0 is a prefix test; the reply is labelled HTTP/1.1 even though the
    // request was HTTP/1.0.
    EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << all;
    EXPECT_NE(all.find("/old from"), std::string::npos);
  }
  {
    RawClient c(h.port());
    c.send("GET /k1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[http::field::connection], "keep-alive");
    c.send("GET /k2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r2 = c.readResponse();
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->body().substr(0, 3), "/k2");
  }
}

TEST(HttpServer, MissingHostGetsExact400AndClose) {
  bool called = false;
  Harness h([&](ResponseWriter&, Request&) -> asio::awaitable<void> {
    called = true;
    co_return;
  });
  RawClient c(h.port());
  c.send("GET / HTTP/1.1\r\n\r\n");
  bool closed = false;
  // Exact bytes: no Content-Length, so the body ends with the close, and the handler is never
  // called.
  EXPECT_EQ(c.readToEof(&closed),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request: missing required Host header");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(called);
}

TEST(HttpServer, BadRequestsAreRefusedAndClosed) {
  struct Case {
    std::string request;
    std::string statusLine;
  };
  // The cases cover a malformed request line, a header without a colon, a duplicate Host, an
  // unsupported version and an unknown Expect value. The last carries a 2000-byte header.
  const std::vector<Case> cases = {
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\n\r\n", "HTTP/1.1 417 Expectation Failed\r\n"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  web::ServerOptions o;
  // 1024 is below the 2000-byte X-Big value, so only that case draws a 431.
  o.maxHeaderBytes = 1024;
  Harness h(echoTarget, o);
  for (const auto& tc : cases) {
    // Every refusal closes its connection, so each case needs a new client.
    RawClient c(h.port());
    c.send(tc.request);
    bool closed = false;
    auto all = c.readToEof(&closed);
    EXPECT_EQ(all.rfind(tc.statusLine, 0), 0u) << tc.request << " -> " << all;
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(closed) << tc.request;
  }
}

TEST(HttpServer, FramingFollowsBodySizeFlushAndVersion) {
  struct Case {
    std::size_t size;
    bool flushFirst;
    std::string version;
    bool wantChunked;
    bool wantLength;
  };
  const std::vector<Case> cases = {
      {0, false, "1.1", false, true},       // empty body: Content-Length: 0
      {100, false, "1.1", false, true},     // small body, handler done: Content-Length
      {100, true, "1.1", true, false},      // flushed before the end: chunked
      {100000, false, "1.1", true, false},  // bigger than the buffer: chunked
      {100, true, "1.0", false, false},     // HTTP/1.0 cannot chunk: ends with close
  };
  Harness h([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // The size comes from the path and the flush flag from any query. For "/100?flush" the handler
    // writes 'a', flushes, then writes 99 'b's, which is 100 bytes in all.
    auto size = std::stoul(std::string(r.path().substr(1)));
    bool flushFirst = r.hasQuery();
    error_code ec;
    if (flushFirst) {
      co_await w.write(std::string(1, 'a'), ec);
      co_await w.flush(ec);
      --size;
    }
    co_await w.write(std::string(size, 'b'), ec);
  });
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.size) + (tc.flushFirst ? " flush " : " ") + tc.version);
    RawClient c(h.port());
    std::string target = "/" + std::to_string(tc.size) + (tc.flushFirst ? "?flush" : "");
    c.send("GET " + target + " HTTP/" + tc.version + "\r\nHost: a\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body().size(), tc.size);
    EXPECT_EQ(r->chunked(), tc.wantChunked);
    EXPECT_EQ(r->has_content_length(), tc.wantLength);
    // Only the length-framed cases check the exact header value.
    if (tc.wantLength) {
      EXPECT_EQ((*r)[http::field::content_length], std::to_string(tc.size));
    }
  }
}

TEST(HttpServer, DeclaredContentLengthIsHonoured) {
  std::promise<error_code> overflowSeen;
  bool first = true;
  Harness h([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    // Declares 5000 bytes, writes them, then tries 5 more; the second write must fail instead of
    // sending.
    w.header().set(http::field::content_length, "5000");
    error_code ec, overflow;
    co_await w.write(std::string(5000, 'x'), ec);
    co_await w.write(std::string_view("extra"), overflow);
    // The handler runs once per request. The flag, touched only on the io thread, lets just the
    // first run set the promise.
    if (std::exchange(first, false)) overflowSeen.set_value(overflow);
  });
  RawClient c(h.port());
  c.send(get("/"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->chunked());
  EXPECT_EQ(r->body(), std::string(5000, 'x'));
  c.send(get("/"));  // the connection is still usable: no stray bytes followed
  ASSERT_TRUE(c.readResponse());
  // The second response was parsed, so the first handler has finished and the promise is set.
  auto overflow = overflowSeen.get_future();
  ASSERT_EQ(overflow.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(overflow.get(), web::ServerErrc::contentLength);
}

TEST(HttpServer, HeadAndNoContentCarryNoBody) {
  error_code noBodyErr;
  Harness h([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    error_code ec;
    if (r.target == "/204") {
      co_await w.writeHeader(204, ec);
      co_await w.write(std::string_view("nope"), noBodyErr);
      co_return;
    }
    co_await w.write(std::string_view("hello"), ec);
  });
  RawClient c(h.port());
  c.send("HEAD / HTTP/1.1\r\nHost: a\r\n\r\n");
  // true tells the parser that HEAD answers carry no body; Content-Length still shows the 5 bytes
  // a GET would get.
  auto r = c.readResponse(true);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[http::field::content_length], "5");
  c.send(get("/204"));
  auto r2 = c.readResponse();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->result_int(), 204);
  EXPECT_FALSE(r2->has_content_length());
  EXPECT_FALSE(r2->chunked());
  // Any body byte sent for the two answers above would spoil this third one.
  c.send(get("/"));
  auto r3 = c.readResponse();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->body(), "hello");
  // Read after r3 arrived, by which time the /204 handler had returned.
  EXPECT_EQ(noBodyErr, web::ServerErrc::bodyNotAllowed);
}

TEST(HttpServer, InterimResponseThenFinal) {
  Harness h([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    error_code ec;
    // Set before the 103 response, so it goes out with it. The same header map also reaches the
    // final 201 response.
    w.header().set(http::field::link, "</style.css>; rel=preload");
    co_await w.writeHeader(103, ec);
    co_await w.writeHeader(201, ec);
    co_await w.writeHeader(500, ec);  // ignored: the final code is already noted
    co_await w.write(std::string_view("made"), ec);
  });
  RawClient c(h.port());
  c.send(get("/"));
  // Consumes the interim block so that readResponse starts at the final status line.
  auto interim = c.readUntil("\r\n\r\n");
  EXPECT_EQ(interim, "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 201);
  EXPECT_EQ((*r)[http::field::link], "</style.css>; rel=preload");
  EXPECT_EQ(r->body(), "made");
}

TEST(HttpServer, TrailersFollowTheLastChunk) {
  Harness h([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    error_code ec;
    // Declares X-Sum and X-Missing. Only declared trailers that were set are expected, so
    // X-Missing (never set) and X-Undeclared (not declared) do not appear.
    w.header().set(http::field::trailer, "X-Sum, X-Missing");
    co_await w.write(std::string_view("data"), ec);
    w.trailers().set("X-Sum", "42");
    w.trailers().set("X-Undeclared", "no");
  });
  RawClient c(h.port());
  c.send(get("/"));
  // Stops after the last-chunk line; what follows is the trailer block.
  auto raw = c.readUntil("\r\n0\r\n");
  EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(c.readUntil("\r\n\r\n"), "X-Sum: 42\r\n\r\n");
}

TEST(HttpServer, FlushedChunkArrivesBeforeHandlerEnds) {
  Gate* gate = nullptr;
  Harness h([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    error_code ec;
    co_await w.write(std::string_view("first"), ec);
    co_await w.flush(ec);
    co_await gate->wait();
    co_await w.write(std::string_view("second"), ec);
  });
  // Set after the Harness is built but before any request is sent; the handler reads it only when
  // a request arrives.
  gate = &h.makeGate();
  RawClient c(h.port());
  c.send(get("/"));
  auto head = c.readUntil("first\r\n");
  // The flushed chunk "5\r\nfirst\r\n" directly follows the header while the handler is still
  // blocked on the gate.
  EXPECT_NE(head.find("\r\n\r\n5\r\nfirst\r\n"), std::string::npos) << head;
  gate->open();
  // 6 is the hex length of "second", followed by the terminating zero chunk.
  EXPECT_EQ(c.readUntil("0\r\n\r\n"), "6\r\nsecond\r\n0\r\n\r\n");
}

TEST(HttpServer, HijackedConnectionEchoesAndOutlivesClose) {
  // With and without client bytes already read past the request (the server watches an
  // idle socket for the client's departure only in the second case).
  for (std::string early : {"early", ""}) {
    SCOPED_TRACE(early);
    Harness* hp = nullptr;
    Harness h([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      error_code ec;
      auto hj = w.hijack(ec);
      if (ec) co_return;
      std::string greeting =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n\r\n[" + hj.buffered + "]";
      co_await asio::async_write(*hj.conn, asio::buffer(greeting),
                                 asio::as_tuple(asio::use_awaitable));
      // The server no longer owns this connection: closing the server leaves it alone.
      hp->server().close();
      char buf[256];
      for (;;) {
        auto [rec, n] = co_await hj.conn->async_read_some(asio::buffer(buf),
                                                          asio::as_tuple(asio::use_awaitable));
        // The loop ends when the client closes; the client is destroyed before the Harness.
        if (rec) break;
        auto [wec, m] = co_await asio::async_write(*hj.conn, asio::buffer(buf, n),
                                                   asio::as_tuple(asio::use_awaitable));
        if (wec) break;
      }
    });
    hp = &h;
    RawClient c(h.port());
    c.send(get("/", "Upgrade: echo\r\nConnection: Upgrade\r\n") + early);
    EXPECT_EQ(c.readUntil("]"),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n\r\n[" + early + "]");
    // served() is ready although the hijacked connection still echoes, since serve() returned.
    ASSERT_TRUE(h.served());
    c.send("ping");
    EXPECT_EQ(c.readUntil("ping"), "ping");
    c.send("pong");
    EXPECT_EQ(c.readUntil("pong"), "pong");
  }
}

TEST(HttpServer, ExpectContinueIsAnsweredWhenBodyIsRead) {
  Harness h([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    error_code ec;
    if (r.target == "/ignore") {
      co_await w.write(std::string_view("ignored"), ec);
      co_return;
    }
    std::string body;
    char buf[64];
    for (;;) {
      auto n = co_await r.body->read(asio::buffer(buf), ec);
      if (ec || n == 0) break;
      body.append(buf, n);
    }
    co_await w.write("got " + body, ec);
  });
  {
    RawClient c(h.port());
    c.send("POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The 100 Continue is sent only once the handler starts reading the body.
    EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("hello");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "got hello");
    EXPECT_TRUE(r->keep_alive());
  }
  {
    // The client holds its body back; the server answers without asking for it and so
    // cannot reuse the connection.
    RawClient c(h.port());
    c.send("POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "ignored");
    // The 5 body bytes were never sent, so the server cannot tell where a next request would start
    // and does not keep the connection.
    EXPECT_FALSE(r->keep_alive());
    bool closed = false;
    c.readToEof(&closed);
    EXPECT_TRUE(closed);
  }
}

TEST(HttpServer, ChunkedRequestBodyAndTrailersStream) {
  Harness h([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    error_code ec;
    std::string body;
    // A 3-byte buffer makes the body, with chunk sizes 5 and 7 in hex (12 bytes in all), cross
    // many read calls.
    char buf[3];  // small reads: the body crosses many calls
    for (;;) {
      auto n = co_await r.body->read(asio::buffer(buf), ec);
      if (ec || n == 0) break;
      body.append(buf, n);
    }
    // Trailers are read after the body loop ends, when the last chunk has been parsed.
    std::string trailer(r.body->trailers()["X-Check"]);
    co_await w.write(body + "|" + trailer + "|" + (r.body->chunked() ? "chunked" : "plain"), ec);
  });
  RawClient c(h.port());
  c.send(
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n7\r\n, world\r\n0\r\nX-Check: ok\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "hello, world|ok|chunked");
}

TEST(HttpServer, UnreadBodyIsDrainedBeforeNextRequest) {
  Harness h(echoTarget);
  RawClient c(h.port());
  // echoTarget never reads the 10 body bytes; the server must skip them to find /second.
  c.send("POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789" +
         get("/second"));
  auto r1 = c.readResponse();
  auto r2 = c.readResponse();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body().substr(0, 6), "/first");
  EXPECT_EQ(r2->body().substr(0, 7), "/second");
}

TEST(HttpServer, CloseCutsIdleAndBusyConnections) {
  std::atomic<bool> goneFired{false};
  Gate* never = nullptr;
  std::promise<void> busy;
  Harness h([&](ResponseWriter&, Request& r) -> asio::awaitable<void> {
    if (r.target != "/busy") co_return;
    // The gate opens only from this callback, so the busy handler returns only if close() reports
    // the client as gone.
    r.gone->onGone([&] {
      goneFired = true;
      never->open();
    });
    busy.set_value();
    co_await never->wait();
  });
  never = &h.makeGate();
  RawClient idle(h.port());
  idle.send(get("/"));
  ASSERT_TRUE(idle.readResponse());
  RawClient working(h.port());
  working.send(get("/busy"));
  // Waits until the busy handler has registered onGone before closing.
  ASSERT_EQ(busy.get_future().wait_for(kWait), std::future_status::ready);

  h.server().close();
  bool idleClosed = false, busyClosed = false;
  idle.readToEof(&idleClosed);
  working.readToEof(&busyClosed);
  EXPECT_TRUE(idleClosed);
  EXPECT_TRUE(busyClosed);
  EXPECT_TRUE(goneFired);
  // An empty string is what serve() returns on a clean close.
  EXPECT_EQ(h.served(), std::optional<std::string>(""));
  RawClient late(h.port());
  // The listener is closed, so a new connect fails.
  EXPECT_FALSE(late.connected());
}

TEST(HttpServer, HeaderTimeoutDropsSlowClient) {
  web::ServerOptions o;
  o.headerTimeout = 150ms;
  Harness h(echoTarget, o);
  RawClient c(h.port());
  // No blank line ends the header, so the request never completes.
  c.send("GET / HTTP/1.1\r\nHost: a\r\n");  // never finished
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  EXPECT_EQ(c.readToEof(&closed), "");
  EXPECT_TRUE(closed);
  // Closing well before kWait shows the server timed out, not the client's receive time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWait);
}

TEST(HttpServer, IdleTimeoutEndsKeptAliveConnection) {
  web::ServerOptions o;
  o.idleTimeout = 150ms;
  Harness h(echoTarget, o);
  RawClient c(h.port());
  c.send(get("/"));
  ASSERT_TRUE(c.readResponse());
  bool closed = false;
  EXPECT_EQ(c.readToEof(&closed), "");
  EXPECT_TRUE(closed);
}

TEST(HttpServer, LaterDeadlineReplacesAnEarlierOne) {
  // The header time-out of a request is replaced by the longer idle time-out once the
  // response is out: the connection must outlive the first and still end at the second.
  web::ServerOptions o;
  o.headerTimeout = 100ms;
  o.idleTimeout = 600ms;
  Harness h(echoTarget, o);
  RawClient c(h.port());
  c.send(get("/one"));
  ASSERT_TRUE(c.readResponse());
  const auto idleFrom = std::chrono::steady_clock::now();
  // After this sleep the 100ms header time-out would have expired had it still been set.
  std::this_thread::sleep_for(300ms);  // past the header time-out, within the idle one
  c.send(get("/two"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body().substr(0, 4), "/two");
  bool closed = false;
  EXPECT_EQ(c.readToEof(&closed), "");
  EXPECT_TRUE(closed);
  // idleFrom comes before the 300ms sleep, and a full 600ms idle period starts again after /two's
  // response, giving at least 900ms.
  EXPECT_GE(std::chrono::steady_clock::now() - idleFrom, 300ms + 600ms);
}

TEST(HttpServer, SlowHandlerIsNotCutByHeaderTimeout) {
  web::ServerOptions o;
  o.headerTimeout = 100ms;
  o.idleTimeout = 100ms;
  // The handler sleeps 400ms, longer than either 100ms time-out.
  Harness h(
      [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        // Longer than both time-outs: neither bounds the handler.
        asio::steady_timer t(co_await asio::this_coro::executor, 400ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await writeText(w, "late");
      },
      o);
  RawClient c(h.port());
  c.send(get("/"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "late");
}

TEST(HttpServer, ClientGoneFiresWhileHandlerWaits) {
  std::promise<void> started;
  std::promise<void> gone;
  Gate* gate = nullptr;
  Harness h([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    r.gone->onGone([&] {
      gone.set_value();
      // Opening the gate lets the handler finish; its write to the closed connection fails, and
      // writeText ignores the error.
      gate->open();
    });
    started.set_value();
    co_await gate->wait();
    co_await writeText(w, "too late");
  });
  gate = &h.makeGate();
  RawClient c(h.port());
  c.send(get("/"));
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  c.close();
  EXPECT_EQ(gone.get_future().wait_for(kWait), std::future_status::ready);
}

TEST(HttpServer, HandlerExceptionsCloseTheConnection) {
  Harness h([](ResponseWriter&, Request& r) -> asio::awaitable<void> {
    if (r.target == "/abort") throw web::AbortHandler();
    throw std::runtime_error("boom");
    // The co_return makes the lambda a coroutine, so the exceptions are thrown inside the
    // awaitable rather than when it is created.
    co_return;
  });
  {
    RawClient c(h.port());
    c.send(get("/panic"));
    bool closed = false;
    EXPECT_EQ(c.readToEof(&closed), "");
    EXPECT_TRUE(closed);
    auto line = h.waitDiag("boom");
    ASSERT_TRUE(line);
    // An ordinary exception closes the connection with no response and logs one line naming the
    // peer.
    EXPECT_EQ(*line, "http: panic serving " + c.localAddr() + ": boom");
  }
  {
    RawClient c(h.port());
    c.send(get("/abort"));
    bool closed = false;
    EXPECT_EQ(c.readToEof(&closed), "");
    EXPECT_TRUE(closed);
  }
  // AbortHandler closes just the same but logs nothing, so only the "boom" line exists.
  EXPECT_EQ(h.diags().size(), 1u);
}

TEST(HttpServer, RedirectWritesLocationTypeAndBody) {
  Harness h([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // The target mixes non-ASCII bytes with characters that HTML must escape.
    co_await web::redirect(w, r, "https://example.test/caf\xc3\xa9?a=1&b=<2>", 308);
  });
  struct Case {
    std::string method;
    bool wantType;
    std::string wantBody;
  };
  // GET gets an HTML body with &, < and > escaped; HEAD keeps the type but has no body; POST gets
  // neither.
  const std::vector<Case> cases = {
      {"GET", true,
       "<a href=\"https://example.test/caf\xc3\xa9?a=1&amp;b=&lt;2&gt;\">Permanent Redirect"
       "</a>.\n\n"},
      {"HEAD", true, ""},
      {"POST", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    RawClient c(h.port());
    // Content-Length: 0 gives each method, POST included, a defined empty request body.
    c.send(tc.method + " / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
    auto r = c.readResponse(tc.method == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 308);
    // The é bytes are percent-encoded, while ?, &, < and > are left as they are.
    EXPECT_EQ((*r)[http::field::location], "https://example.test/caf%C3%A9?a=1&b=<2>");
    EXPECT_EQ((*r)[http::field::content_type], tc.wantType ? "text/html; charset=utf-8" : "");
    EXPECT_EQ(r->body(), tc.wantBody);
  }
}

TEST(HttpServer, ListenAndServeReportsBindFailureAndCleanClose) {
  asio::io_context ioc;
  // Holding this port makes the first listenAndServe fail at bind.
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  web::Server s(ioc, echoTarget);
  std::optional<std::string> failed, clean;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { failed = co_await s.listenAndServe(addr); },
      asio::detached);
  web::Server s2(ioc, echoTarget);
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { clean = co_await s2.listenAndServe("127.0.0.1:0"); },
      asio::detached);
  // Queued after both coroutines were spawned, so s2 is closed only once they have started
  // running.
  asio::post(ioc, [&] { s2.close(); });
  // run_for bounds the test if either coroutine never finishes.
  ioc.run_for(kWait);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "listen tcp " + addr + ": bind: address already in use");
  EXPECT_EQ(clean, std::optional<std::string>(""));
}

}  // namespace
}  // namespace webtest
