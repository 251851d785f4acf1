/*
 * Tests for the reverse proxy against a real HTTP/1.1 service on a loopback port. Upstream accepts
 * connections, parses each request with Beast, records it, and lets each test script the raw bytes
 * of the answer. ProxyTest drives one io_context on the test thread: options() dials the upstream
 * and wraps each connection in a PeekStream that counts writes and can see a peer close. onError
 * records the message and answers 502. FakeBody supplies request bodies and FakeWriter records
 * what reaches the public client. The final tests run Upstream on its own thread and go through
 * the server harness and a raw client.
 */
#include "http/proxy.h"

#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/server_harness.h"
#include "net/tcp.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;
using asio::use_awaitable;
// A completion token that returns the error code inside a tuple instead of throwing, so every
// await below checks its ec explicitly.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

// A one-shot event for coroutines on the test's single thread.
class Event {
 public:
  // The timer expires at the maximum time point, so a wait on it only finishes when cancel is
  // called.
  explicit Event(asio::io_context& ioc) : timer_(ioc, asio::steady_timer::time_point::max()) {}
  void set() {
    // Set before cancelling, so a waiter woken by the cancel sees true and leaves its loop.
    set_ = true;
    timer_.cancel();
  }
  bool isSet() const { return set_; }
  // Loops because a wait also completes on cancellation. If set() ran earlier, the loop body never
  // runs and wait returns at once. Only one thread runs the context, so the flag needs no locking.
  asio::awaitable<void> wait() {
    while (!set_) co_await timer_.async_wait(kTuple);
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// What the upstream service received.
struct UpRequest {
  std::string method, target;
  web::Fields header;  // trailers of a chunked body included
  std::string body;
  // Taken from the parser after the header is read and before the body is read.
  bool chunked = false;
  int conn = 0;  // which accepted connection carried it (1-based)
};

// A small HTTP/1.1 service on a loopback port. Each request is handed to `respond`, which
// writes the raw response and says whether the connection stays open.
class Upstream {
 public:
  using Respond = std::function<asio::awaitable<bool>(const UpRequest&, tcp::socket&)>;

  // Binding port 0 lets the system pick a free port, which is read back into port_. Accepting
  // starts only once the io_context runs.
  explicit Upstream(asio::io_context& ioc) : ioc_(ioc), acceptor_(ioc) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc, acceptLoop(), asio::detached);
  }
  // Closing the acceptor makes the pending accept fail, which ends acceptLoop. The error_code
  // overload keeps the destructor from throwing.
  ~Upstream() {
    error_code ec;
    acceptor_.close(ec);
  }

  unsigned short port() const { return port_; }
  // Counts accepted connections; tests use it to show that the proxy reused one connection.
  int accepts = 0;
  // Every fully read request, in arrival order, across all connections.
  std::vector<UpRequest> requests;
  // Default answer: a 200 with the two-byte body "ok", keeping the connection open.
  Respond respond = [](const UpRequest&, tcp::socket& s) -> asio::awaitable<bool> {
    co_await asio::async_write(s, asio::buffer(std::string_view(kOk)), kTuple);
    co_return true;
  };
  // Runs once the request head is read, before the body (interim responses).
  std::function<asio::awaitable<void>(tcp::socket&)> onHead;
  // Shared owners of every accepted socket, so each one outlives the coroutine serving it.
  std::vector<std::shared_ptr<tcp::socket>> sockets;

  static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

 private:
  // Runs until accept fails. The running count of accepts numbers connections 1, 2, and so on,
  // which serveConn stores as UpRequest::conn.
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      ++accepts;
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      sockets.push_back(s);
      asio::co_spawn(ioc_, serveConn(s, accepts), asio::detached);
    }
  }

  // Serves requests one after another on one connection. buf lives across iterations so bytes
  // already read for the next request are not lost. A new parser is built per request because a
  // Beast parser handles a single message.
  asio::awaitable<void> serveConn(std::shared_ptr<tcp::socket> s, int id) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> p;
      // Lifts Beast's default body size limit so large test bodies are never refused by the
      // upstream.
      p.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read_header(*s, buf, p, kTuple);
      if (ec) co_return;
      // Runs between header and body, so a test can answer 100 Continue before the proxy sends the
      // body.
      if (onHead) co_await onHead(*s);
      bool chunked = p.chunked();
      auto [bec, bn] = co_await http::async_read(*s, buf, p, kTuple);
      if (bec) co_return;
      UpRequest r;
      auto& m = p.get();
      r.method = std::string(m.method_string());
      r.target = std::string(m.target());
      r.header = m.base();
      r.body = m.body();
      r.chunked = chunked;
      r.conn = id;
      requests.push_back(r);
      // Passes the stored copy. respond may write any bytes, including a broken or partial answer,
      // or nothing at all.
      bool keep = co_await respond(requests.back(), *s);
      // Returning false closes the socket, so a test can make the upstream drop the connection
      // with or without an answer.
      if (!keep) {
        error_code cec;
        s->close(cec);
        co_return;
      }
    }
  }

  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
};

// A TCP stream that can tell that its peer closed, by peeking at the socket.
class PeekStream final : public net::AnyStream {
 public:
  explicit PeekStream(tcp::socket s) : inner_(std::move(s)) {}
  executor_type get_executor() override { return inner_.get_executor(); }
  void readSome(asio::mutable_buffer b, net::IoHandler h) override {
    inner_.readSome(b, std::move(h));
  }
  void writeSome(const net::ConstBuffers& b, net::IoHandler h) override {
    // Counts write calls so a test can show that nothing was sent on a connection.
    ++writes;
    inner_.writeSome(b, std::move(h));
  }
  void close() override { inner_.close(); }
  // recv with MSG_PEEK and MSG_DONTWAIT looks at the socket without consuming data or blocking. It
  // returns 0 only after the peer's orderly close; an open connection with nothing pending returns
  // -1, which reports false.
  bool peerClosed() const override {
    char c;
    auto fd = const_cast<PeekStream*>(this)->inner_.socket().native_handle();
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  std::string remoteAddress() const override { return inner_.remoteAddress(); }
  std::string localAddress() const override { return inner_.localAddress(); }
  int writes = 0;

 private:
  net::TcpStream inner_;
};

class FakeBody : public web::BodyReader {
 public:
  // Each piece is handed out in order. A piece larger than the read buffer is split across several
  // reads.
  FakeBody(std::vector<std::string> pieces, std::optional<std::uint64_t> length, bool chunked)
      : pieces_(pieces.begin(), pieces.end()), length_(length), chunked_(chunked) {}
  // Returns 0 once all pieces are gone, as the end of the body. With failAtEnd, that end carries
  // connection_reset instead.
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec) override {
    ec = {};
    ++reads;
    if (pieces_.empty()) {
      if (failAtEnd) ec = asio::error::connection_reset;
      co_return 0;
    }
    auto& front = pieces_.front();
    std::size_t n = asio::buffer_copy(buf, asio::buffer(front));
    front.erase(0, n);
    if (front.empty()) pieces_.pop_front();
    co_return n;
  }
  std::optional<std::uint64_t> contentLength() const override { return length_; }
  bool chunked() const override { return chunked_; }
  const web::Fields& trailers() const override { return trailers_; }
  web::Fields trailers_;
  // Counts calls to read, including the final one that returns 0.
  int reads = 0;
  bool failAtEnd = false;

 private:
  std::deque<std::string> pieces_;
  std::optional<std::uint64_t> length_;
  bool chunked_;
};

// Records what the proxy did to the public response.
class FakeWriter : public web::ResponseWriter {
 public:
  web::Fields& header() override { return header_; }
  web::Fields& trailers() override { return trailers_; }
  // A 1xx code other than 101 is recorded as interim with a copy of the header at that moment and
  // does not fix the status. Only the first final code counts; later ones are ignored. sentHeader
  // is a snapshot, so header changes made afterwards do not appear in it.
  asio::awaitable<void> writeHeader(int code, error_code& ec) override {
    ec = {};
    if (code >= 100 && code < 200 && code != 101) {
      interim.emplace_back(code, header_);
    } else if (status == 0) {
      status = code;
      sentHeader = header_;
    }
    co_return;
  }
  // A first write without writeHeader fixes an implicit 200, as a real writer would. With
  // failWrites, the status is still fixed but the write returns broken_pipe with 0 bytes.
  asio::awaitable<std::size_t> write(asio::const_buffer data, error_code& ec) override {
    ec = {};
    if (status == 0) {
      status = 200;
      sentHeader = header_;
    }
    if (failWrites) {
      ec = asio::error::broken_pipe;
      co_return 0;
    }
    body.append(static_cast<const char*>(data.data()), data.size());
    co_return data.size();
  }
  // Records the body size at each flush, so 0 means the head went out alone and 5 means the head
  // left together with five body bytes.
  asio::awaitable<void> flush(error_code& ec) override {
    ec = {};
    if (status == 0) {
      status = 200;
      sentHeader = header_;
    }
    flushes.push_back(body.size());
    if (onFlush) onFlush();
    co_return;
  }
  // Moves hijackConn out, so a second call finds it empty and fails with operation_not_supported.
  // hijackBuffered is handed over with the connection as bytes already read from the public
  // client.
  web::Hijacked hijack(error_code& ec) override {
    if (!hijackConn) {
      ec = asio::error::operation_not_supported;
      return {};
    }
    ec = {};
    return {std::move(hijackConn), hijackBuffered};
  }
  // Controlled separately from hijackConn, so a test can refuse the switch while hijackConn is
  // still unset.
  bool canHijack() const override { return canHijack_; }

  web::Fields header_, trailers_, sentHeader;
  std::vector<std::pair<int, web::Fields>> interim;
  int status = 0;
  std::string body;
  // For example, {0, 5} would mean one flush with only the head, then one after five body bytes.
  std::vector<std::size_t> flushes;  // body size at each flush
  std::function<void()> onFlush;
  bool failWrites = false;
  bool canHijack_ = true;
  net::AnyStreamPtr hijackConn;
  std::string hijackBuffered;
};

class ProxyTest : public ::testing::Test {
 protected:
  // up is declared after ioc, so the context exists before Upstream opens its acceptor on it.
  ProxyTest() : up(ioc) {}

  web::ProxyOptions options() {
    web::ProxyOptions o;
    // Counts every dial. A set dialError fails without touching the network. On success, the error
    // string is empty and the PeekStream is also kept in streams for later inspection.
    o.dial = [this]() -> asio::awaitable<std::pair<std::string, net::AnyStreamPtr>> {
      ++dials;
      if (dialError) co_return std::make_pair(std::string(*dialError), net::AnyStreamPtr());
      tcp::socket s(ioc);
      auto [ec] = co_await s.async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), up.port()), kTuple);
      if (ec) co_return std::make_pair("dial tcp: " + ec.message(), net::AnyStreamPtr());
      // Disables delayed small writes so timing-sensitive tests do not stall; an error from
      // setting it is ignored.
      s.set_option(tcp::no_delay(true), ec);
      auto ps = std::make_shared<PeekStream>(std::move(s));
      streams.push_back(ps);
      co_return std::make_pair(std::string(), net::AnyStreamPtr(ps));
    };
    // Records the message and answers 502 with no body; the tests check both.
    o.onError = [this](web::ResponseWriter& w, const web::Request&,
                       const std::string& err) -> asio::awaitable<void> {
      errors.push_back(err);
      error_code ec;
      co_await w.writeHeader(502, ec);
    };
    return o;
  }

  // A plain GET whose Host appears both in r.host and in the header, with a fixed remote address.
  web::Request get(std::string target = "/") {
    web::Request r;
    r.method = http::verb::get;
    r.methodText = "GET";
    r.target = std::move(target);
    r.host = "example.test";
    r.header.set(http::field::host, r.host);
    r.remoteAddr = "192.0.2.1:5000";
    return r;
  }

  // Runs a coroutine on the test thread until it finishes; a hang fails the test.
  void run(std::function<asio::awaitable<void>()> fn) {
    // done and err are set by the completion handler, which runs on this thread inside
    // run_one_for.
    bool done = false;
    std::exception_ptr err;
    asio::co_spawn(ioc, fn(), [&](std::exception_ptr e) {
      done = true;
      err = e;
    });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < deadline) ioc.run_one_for(50ms);
    ASSERT_TRUE(done) << "timed out";
    // Exceptions thrown inside the coroutine surface on the test thread.
    if (err) std::rethrow_exception(err);
  }

  // Serves one request through `proxy`; true when it ended by AbortHandler.
  bool serve(web::ReverseProxy& proxy, FakeWriter& w, web::Request& r) {
    // AbortHandler is caught inside the coroutine and turned into true; any other exception is
    // rethrown by run.
    bool aborted = false;
    run([&]() -> asio::awaitable<void> {
      try {
        co_await proxy.serve(w, r);
      } catch (const web::AbortHandler&) {
        aborted = true;
      }
    });
    return aborted;
  }

  // Polls `cond` on the test thread until it holds or a deadline passes.
  bool pollUntil(const std::function<bool()>& cond) {
    // Runs the context in 5 ms slices and checks cond between them, giving up after 5 s.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ioc.run_one_for(5ms);
    }
    return true;
  }

  asio::io_context ioc;
  Upstream up;
  int dials = 0;
  std::optional<std::string> dialError;
  // Every dialed stream in dial order; streams[0] is the first connection the proxy opened.
  std::vector<std::shared_ptr<PeekStream>> streams;
  std::vector<std::string> errors;
};

// Takes a view, copied before the first suspension, so callers pass literals freely.
asio::awaitable<void> writeRaw(tcp::socket& s, std::string_view text) {
  std::string data(text);
  co_await asio::async_write(s, asio::buffer(data), kTuple);
}

// Echoes what the peer sends until it closes: the raw side of an upgraded connection.
asio::awaitable<void> echoUntilClosed(tcp::socket& s) {
  // Reads up to 256 bytes at a time and writes each piece straight back. Any error, including end
  // of stream, ends the loop.
  char buf[256];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    co_await writeRaw(s, std::string_view(buf, n));
  }
}

TEST_F(ProxyTest, RemovesHopByHopAndForwardingHeadersBeforeRewrite) {
  // rewrite must see out.header after hop-by-hop and forwarding headers are removed. Whatever it
  // sets (host and X-Forwarded-For) must be what the upstream receives.
  web::ProxyOptions o = options();
  web::Fields seenByRewrite;
  o.rewrite = [&](const web::Request& in, web::OutboundRequest& out) {
    seenByRewrite = out.header;
    EXPECT_EQ(out.host, in.host);
    out.host = "backend.local:8080";
    out.header.set("X-Forwarded-For", "198.51.100.7");
  };
  web::ReverseProxy proxy(o);
  up.respond = [](const UpRequest&, tcp::socket& s) -> asio::awaitable<bool> {
    co_await writeRaw(s,
                      "HTTP/1.1 200 OK\r\nConnection: X-Resp-Hop\r\nX-Resp-Hop: 1\r\n"
                      "Keep-Alive: timeout=5\r\nProxy-Authenticate: Basic\r\nX-End: yes\r\n"
                      "Content-Length: 5\r\n\r\nhello");
    co_return true;
  };
  auto r = get();
  // X-Custom is named in Connection, so it is hop-by-hop for this message and must not be
  // forwarded.
  r.header.insert("Connection", "keep-alive, X-Custom");
  r.header.insert("X-Custom", "secret");
  r.header.insert("Keep-Alive", "timeout=5");
  r.header.insert("Proxy-Authorization", "Basic abc");
  r.header.insert("Proxy-Connection", "keep-alive");
  r.header.insert("Forwarded", "for=1.2.3.4");
  r.header.insert("X-Forwarded-For", "1.2.3.4");
  r.header.insert("X-Forwarded-Host", "evil");
  r.header.insert("X-Forwarded-Proto", "https");
  r.header.insert("Accept-Encoding", "gzip");
  r.header.insert("X-Keep", "1");
  FakeWriter w;
  ASSERT_FALSE(serve(proxy, w, r));

  for (auto name : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto",
                    "X-Custom", "Connection", "Keep-Alive"}) {
    // The client's forwarding headers are already gone before rewrite runs, so rewrite starts from
    // a clean set.
    EXPECT_EQ(seenByRewrite.count(name), 0u) << name;
  }
  ASSERT_EQ(up.requests.size(), 1u);
  const auto& h = up.requests[0].header;
  // Besides the removed headers, the proxy must add no User-Agent, and Te is dropped because it
  // does not list trailers.
  for (auto name : {"X-Custom", "Keep-Alive", "Proxy-Authorization", "Proxy-Connection",
                    "Forwarded", "X-Forwarded-Host", "X-Forwarded-Proto", "User-Agent", "Te"}) {
    EXPECT_EQ(h.count(name), 0u) << name;
  }
  EXPECT_EQ(h["X-Forwarded-For"], "198.51.100.7");
  EXPECT_EQ(h["Host"], "backend.local:8080");
  EXPECT_EQ(h["Accept-Encoding"], "gzip");
  EXPECT_EQ(h["X-Keep"], "1");

  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "hello");
  // On the response side, X-Resp-Hop is named in Connection and is dropped along with the standard
  // hop-by-hop headers, while X-End and Content-Length pass through.
  for (auto name : {"Connection", "X-Resp-Hop", "Keep-Alive", "Proxy-Authenticate"}) {
    EXPECT_EQ(w.sentHeader.count(name), 0u) << name;
  }
  EXPECT_EQ(w.sentHeader["X-End"], "yes");
  EXPECT_EQ(w.sentHeader["Content-Length"], "5");
}

TEST_F(ProxyTest, TeTrailersIsKeptOnlyWhenListed) {
  struct Case {
    const char* te;
    const char* want;  // nullptr: absent
  };
  // The match is case-insensitive on whole tokens: "gzip, Trailers" keeps Te as exactly
  // "trailers", while "trailersx" does not match.
  for (auto c : {Case{"trailers", "trailers"}, Case{"gzip, Trailers", "trailers"},
                 Case{"gzip", nullptr}, Case{"trailersx", nullptr}}) {
    web::ReverseProxy proxy(options());
    auto r = get();
    r.header.insert("Te", c.te);
    FakeWriter w;
    // All cases share one upstream, so its record is cleared before each case.
    up.requests.clear();
    ASSERT_FALSE(serve(proxy, w, r));
    ASSERT_EQ(up.requests.size(), 1u);
    const auto& h = up.requests[0].header;
    if (c.want) {
      EXPECT_EQ(h["Te"], c.want) << c.te;
    } else {
      EXPECT_EQ(h.count("Te"), 0u) << c.te;
    }
  }
}

TEST_F(ProxyTest, RebuildsOnlyBrokenQueries) {
  struct Case {
    const char* in;
    const char* want;
  };
  web::ReverseProxy proxy(options());
  // Valid queries pass untouched, unsorted, as with "z=1&a=2&a=1". A query with a broken pair is
  // rebuilt from its valid pairs, sorted by key with repeated values in order. For example,
  // "k=v;x" is dropped, %20 becomes "+", %2F stays encoded and %41 becomes "A". "a=1;b=2" is one
  // invalid pair, so nothing is left and the "?" goes too.
  for (auto c :
       {Case{"/p?a=1;b=2", "/p"}, Case{"/p?b=2&a=1&x=%zz", "/p?a=1&b=2"},
        Case{"/p?z=1&a=2&a=1", "/p?z=1&a=2&a=1"}, Case{"/p?q=a+b&bad=%2&c=%41", "/p?c=A&q=a+b"},
        Case{"/p?k=v;x&m=%20&m=%2F&k=1", "/p?k=1&m=+&m=%2F"}, Case{"/plain", "/plain"}}) {
    auto r = get(c.in);
    FakeWriter w;
    up.requests.clear();
    ASSERT_FALSE(serve(proxy, w, r));
    ASSERT_EQ(up.requests.size(), 1u);
    EXPECT_EQ(up.requests[0].target, c.want) << c.in;
  }
}

TEST_F(ProxyTest, RequestBodiesKeepTheirFraming) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<std::uint64_t> length;
    bool chunked;
    const char* method;
    bool wantChunked;
    const char* wantLength;  // nullptr: no Content-Length
    std::string wantBody;
  };
  // A declared zero-length body keeps "Content-Length: 0" on POST but loses it on GET. A chunked
  // body stays chunked and carries its trailer, and the large piece must arrive whole.
  std::vector<Case> cases = {
      {"length", {"hello ", "world"}, 11, false, "PUT", false, "11", "hello world"},
      {"chunked",
       {"abc", "defg", std::string(70000, 'z')},
       std::nullopt,
       true,
       "POST",
       true,
       nullptr,
       "abcdefg" + std::string(70000, 'z')},
      {"declared zero POST", {}, 0, false, "POST", false, "0", ""},
      {"declared zero GET", {}, 0, false, "GET", false, nullptr, ""},
  };
  web::ReverseProxy proxy(options());
  for (auto& c : cases) {
    auto r = get("/upload");
    r.methodText = c.method;
    // Added for every case, but X-Sum is only expected upstream when the body is chunked and
    // carries it as a trailer.
    r.header.insert("Trailer", "X-Sum");
    FakeBody body(c.pieces, c.length, c.chunked);
    if (c.chunked) body.trailers_.insert("X-Sum", "42");
    // A raw pointer to a stack object; it stays valid because serve finishes before body goes out
    // of scope.
    r.body = &body;
    FakeWriter w;
    up.requests.clear();
    ASSERT_FALSE(serve(proxy, w, r)) << c.name;
    ASSERT_EQ(up.requests.size(), 1u) << c.name;
    const auto& got = up.requests[0];
    EXPECT_EQ(got.method, c.method) << c.name;
    EXPECT_EQ(got.body, c.wantBody) << c.name;
    EXPECT_EQ(got.chunked, c.wantChunked) << c.name;
    if (c.wantLength) {
      EXPECT_EQ(got.header["Content-Length"], c.wantLength) << c.name;
    } else {
      EXPECT_EQ(got.header.count("Content-Length"), 0u) << c.name;
    }
    if (c.chunked) {
      EXPECT_EQ(got.header["X-Sum"], "42") << c.name;
    }
    EXPECT_EQ(w.status, 200) << c.name;
  }
  EXPECT_EQ(up.accepts, 1);  // every body was sent completely, so the connection was reused
}

TEST_F(ProxyTest, ChunkedResponseWithTrailers) {
  // The trailer values belong in the writer's trailers and never in the header. Transfer-Encoding
  // is not passed on, while the Trailer announcement is. The body was read to its end, so the
  // connection goes back to the pool.
  web::ReverseProxy proxy(options());
  up.respond = [](const UpRequest&, tcp::socket& s) -> asio::awaitable<bool> {
    co_await writeRaw(s,
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Digest\r\n"
                      "\r\n4\r\nwiki\r\n5\r\npedia\r\n0\r\nX-Digest: abc\r\n\r\n");
    co_return true;
  };
  auto r = get();
  FakeWriter w;
  ASSERT_FALSE(serve(proxy, w, r));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "wikipedia");
  EXPECT_EQ(w.sentHeader.count("Transfer-Encoding"), 0u);
  EXPECT_EQ(w.sentHeader["Trailer"], "X-Digest");
  EXPECT_EQ(w.trailers_["X-Digest"], "abc");
  EXPECT_EQ(w.sentHeader.count("X-Digest"), 0u);
  EXPECT_EQ(proxy.idleCount(), 1u);
}

TEST_F(ProxyTest, InterimResponseGoesOutBeforeTheFinalOne) {
  web::ReverseProxy proxy(options());
  up.respond = [](const UpRequest&, tcp::socket& s) -> asio::awaitable<bool> {
    co_await writeRaw(s,
                      "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
                      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    co_return true;
  };
  auto r = get();
  FakeWriter w;
  // A header set before serve must survive into the final response, even though the interim
  // response carries other fields.
  w.header_.set("X-Before", "1");
  ASSERT_FALSE(serve(proxy, w, r));
  ASSERT_EQ(w.interim.size(), 1u);
  EXPECT_EQ(w.interim[0].first, 103);
  // The 103 goes out through writeHeader with its own Link field, and that field must not leak
  // into the final header.
  EXPECT_EQ(w.interim[0].second["Link"], "</style.css>; rel=preload");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeader.count("Link"), 0u);
  EXPECT_EQ(w.sentHeader["X-Before"], "1");
  EXPECT_EQ(w.body, "ok");
}

TEST_F(ProxyTest, StreamsResponseBodyPieceByPiece) {
  web::ReverseProxy proxy(options());
  Event headSeen(ioc);
  Event firstSeen(ioc);
  bool upstreamFinished = false;
  // The upstream waits on events that only the writer's flushes can set. If the proxy buffered
  // instead of flushing, the upstream would never send more and run would time out.
  up.respond = [&](const UpRequest&, tcp::socket& s) -> asio::awaitable<bool> {
    co_await writeRaw(s,
                      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n");
    co_await headSeen.wait();  // the head goes out before any body exists
    co_await writeRaw(s, "7\r\nevent 1\r\n");
    co_await firstSeen.wait();  // the public side must see piece 1 before piece 2 exists
    co_await writeRaw(s, "7\r\nevent 2\r\n0\r\n\r\n");
    upstreamFinished = true;
    co_return true;
  };
  auto r = get();
  FakeWriter w;
  bool flushedBeforeEnd = false;
  w.onFlush = [&] {
    // A flush with an empty body means the head went out alone, which releases the first chunk.
    if (w.body.empty()) headSeen.set();
    // Piece 2 does not exist yet, so this flush shows that piece 1 was passed on before the
    // upstream finished.
    if (w.body == "event 1" && !upstreamFinished) {
      flushedBeforeEnd = true;
      firstSeen.set();
    }
  };
  ASSERT_FALSE(serve(proxy, w, r));
  EXPECT_TRUE(flushedBeforeEnd);
  EXPECT_EQ(w.body, "event 1event 2");
  ASSERT_FALSE(w.flushes.empty());
  EXPECT_EQ(w.flushes.front(), 0u);  // the header was flushed on its own
}

// Body bytes that arrived together with the head leave with it in one flush.
TEST_F(ProxyTest, HeadAndBodyThatArriveTogetherLeaveTogether) {
  web::ReverseProxy proxy(options());
  up.respond = [](const UpRequest&, tcp::socket& s) -> asio::awaitable<bool> {
    co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    co_return true;
  };
  auto r = get();
  FakeWriter w;
  ASSERT_FALSE(serve(proxy, w, r));
  EXPECT_EQ(w.body, "hello");
  ASSERT_FALSE(w.flushes.empty());
  // The first flush already held all 5 bytes, so the head did not go out in a flush of its own.
  EXPECT_EQ(w.flushes.front(), 5u);
}

// A body of declared length is copied byte for byte whatever pieces it arrives in, and
// nothing past the declared length reaches the client.
TEST_F(ProxyTest, DeclaredLengthBodyPassesThroughExactly) {
  std::string big(300 * 1024, '\0');
  // A repeating a to z pattern, so a missing, doubled or misplaced range changes the content and
  // not just the length.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // written one by one after the head
    std::string withHead;             // body bytes sent in the head's write
    std::string trailing;             // bytes past the body, in its last write
    std::string want;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"larger than the copy buffer, in pieces",
       {big.substr(0, 1000), big.substr(1000, 150000), big.substr(151000)},
       "",
       "",
       big,
       true},
      {"part with the head, the rest later", {"world"}, "hello ", "", "hello world", true},
      {"bytes past the declared length", {}, "hello", "JUNK", "hello", false},
      {"bytes past the declared length, later", {"world"}, "hello ", "JUNK", "hello world", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::ReverseProxy proxy(options());
    up.respond = [&](const UpRequest&, tcp::socket& s) -> asio::awaitable<bool> {
      // The declared length counts only the body. Trailing bytes are extra, so they end up past
      // the declared end.
      std::size_t len = c.withHead.size();
      for (const auto& p : c.pieces) len += p.size();
      // Named strings only: g++ 12 mishandles temporaries inside co_await expressions.
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n" +
                        c.withHead + (c.pieces.empty() ? c.trailing : "");
      co_await writeRaw(s, out);
      for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        // A short pause between writes so the pieces tend to reach the proxy in separate reads.
        asio::steady_timer t(s.get_executor(), std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
        out = c.pieces[i] + (i + 1 == c.pieces.size() ? c.trailing : "");
        co_await writeRaw(s, out);
      }
      co_return true;
    };
    auto r = get();
    FakeWriter w;
    ASSERT_FALSE(serve(proxy, w, r));
    EXPECT_EQ(w.status, 200);
    EXPECT_TRUE(w.body == c.want) << "got " << w.body.size() << " bytes, want " << c.want.size();
    // Trailing bytes leave the connection in an unknown state, so it must not be pooled; idleCount
    // is 1 exactly when a case has no trailing bytes.
    EXPECT_EQ(proxy.idleCount(), c.reused ? 1u : 0u);
  }
}

TEST_F(ProxyTest, UpgradeEchoesRawBytesBothWays) {
  web::ReverseProxy proxy(options());
  up.respond = [](const UpRequest& req, tcp::socket& s) -> asio::awaitable<bool> {
    EXPECT_EQ(req.header["Connection"], "Upgrade");
    EXPECT_EQ(req.header["Upgrade"], "websocket");
    co_await writeRaw(s,
                      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                      "Upgrade: websocket\r\n\r\nhi!");
    co_await echoUntilClosed(s);
    co_return false;
  };

  // The public connection: `client` is the public client, `serverSide` what the writer hands over.
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // A real socket pair stands in for the public connection; its server side is handed to the proxy
  // through hijack.
  tcp::socket client(ioc);
  client.connect(acc.local_endpoint());
  auto serverSide = acc.accept();

  auto r = get("/ws");
  r.header.insert("Connection", "keep-alive, Upgrade");
  r.header.insert("Upgrade", "websocket");
  FakeWriter w;
  w.hijackConn = std::make_shared<net::TcpStream>(std::move(serverSide));
  // Bytes the server read from the public client before the switch. The proxy must send them
  // upstream first, so their echo follows the upstream's "hi!".
  w.hijackBuffered = "early";
  bool served = false;
  // serve is spawned on its own because it lasts as long as the pipe, alongside the client
  // coroutine run below.
  asio::co_spawn(ioc, proxy.serve(w, r), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    served = true;
  });
  run([&]() -> asio::awaitable<void> {
    std::string got;
    auto [ec, n] =
        co_await asio::async_read_until(client, asio::dynamic_buffer(got), "\r\n\r\n", kTuple);
    EXPECT_FALSE(ec);
    std::string head = got.substr(0, n);
    got.erase(0, n);
    EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Upgrade: websocket\r\n"), std::string::npos) << head;
    // Bytes after the upstream's head, then the echo of the bytes buffered before hijack.
    auto [ec2, n2] = co_await asio::async_read(client, asio::dynamic_buffer(got),
                                               asio::transfer_exactly(8 - got.size()), kTuple);
    EXPECT_FALSE(ec2);
    EXPECT_EQ(got, "hi!early");
    co_await writeRaw(client, "ping");
    std::string echo(4, '\0');
    auto [ec3, n3] = co_await asio::async_read(client, asio::buffer(echo), kTuple);
    EXPECT_FALSE(ec3);
    EXPECT_EQ(echo, "ping");
    // Closing the client ends the pipe: the upstream echo sees end of stream and serve can finish.
    client.close();
  });
  EXPECT_TRUE(pollUntil([&] { return served; }));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(w.status, 0);  // nothing went through the writer itself
}

TEST_F(ProxyTest, UpgradeFailuresGoToTheErrorHook) {
  struct Case {
    const char* name;
    const char* reqUpgrade;
    const char* respUpgrade;
    bool canHijack;
    const char* wantError;
    bool wantDial;
  };
  for (auto c :
       {Case{"invalid request protocol", "web\x01socket", "websocket", true,
             "client tried to switch to invalid protocol \"web\\x01socket\"", false},
        Case{"mismatch", "websocket", "h2c", true,
             "backend tried to switch protocol \"h2c\" when \"websocket\" was requested", true},
        Case{"no hijack", "websocket", "websocket", false, "can't switch protocols", true}}) {
    web::ReverseProxy proxy(options());
    std::string resp = std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n") +
                       "Upgrade: " + c.respUpgrade + "\r\n\r\n";
    up.respond = [resp](const UpRequest&, tcp::socket& s) -> asio::awaitable<bool> {
      co_await writeRaw(s, resp);
      co_return true;
    };
    auto r = get("/ws");
    r.header.insert("Connection", "Upgrade");
    r.header.insert("Upgrade", c.reqUpgrade);
    FakeWriter w;
    w.canHijack_ = c.canHijack;
    errors.clear();
    dials = 0;
    ASSERT_FALSE(serve(proxy, w, r)) << c.name;
    ASSERT_EQ(errors.size(), 1u) << c.name;
    // rfind with position 0 checks that the message starts with the expected text.
    EXPECT_EQ(errors[0].rfind(c.wantError, 0), 0u) << c.name << ": " << errors[0];
    EXPECT_EQ(dials > 0, c.wantDial) << c.name;
    EXPECT_EQ(proxy.idleCount(), 0u) << c.name;
  }
}

TEST_F(ProxyTest, DialFailureGoesToTheErrorHook) {
  // The dial error text is passed to onError unchanged and the client gets its 502.
  dialError = "stream open failed: session closed";
  web::ReverseProxy proxy(options());
  auto r = get();
  FakeWriter w;
  ASSERT_FALSE(serve(proxy, w, r));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "stream open failed: session closed");
  EXPECT_EQ(w.status, 502);
}

TEST_F(ProxyTest, BrokenResponseHeadGoesToTheErrorHook) {
  struct Case {
    const char* raw;
    const char* want;
  };
  // Nothing at all gives "EOF", a head cut off mid-field gives "unexpected EOF", and a non-HTTP
  // line is quoted as malformed. All three are answered with a 502 and no body.
  for (auto c : {Case{"", "EOF"}, Case{"HTTP/1.1 200 OK\r\nContent-Le", "unexpected EOF"},
                 Case{"garbage\r\n\r\n", "malformed HTTP response \"garbage\""}}) {
    web::ReverseProxy proxy(options());
    std::string raw = c.raw;
    up.respond = [raw](const UpRequest&, tcp::socket& s) -> asio::awaitable<bool> {
      co_await writeRaw(s, raw);
      co_return false;  // close
    };
    auto r = get();
    FakeWriter w;
    errors.clear();
    ASSERT_FALSE(serve(proxy, w, r)) << c.raw;
    ASSERT_EQ(errors.size(), 1u) << c.raw;
    EXPECT_EQ(errors[0], c.want);
    EXPECT_EQ(w.status, 502);
    EXPECT_TRUE(w.body.empty());
  }
}

TEST_F(ProxyTest, BodyCopyFailureAbortsTheHandler) {
  // The upstream promises 100 bytes and sends 10.
  {
    web::ReverseProxy proxy(options());
    up.respond = [](const UpRequest&, tcp::socket& s) -> asio::awaitable<bool> {
      co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      co_return false;
    };
    auto r = get();
    FakeWriter w;
    EXPECT_TRUE(serve(proxy, w, r));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "0123456789");
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(proxy.idleCount(), 0u);
  }
  // The public client cannot take the body.
  {
    web::ReverseProxy proxy(options());
    up.respond = [](const UpRequest&, tcp::socket& s) -> asio::awaitable<bool> {
      co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
      co_return true;
    };
    auto r = get();
    FakeWriter w;
    // The status is fixed by the first write, which then fails, so serve must abort and drop the
    // upstream connection.
    w.failWrites = true;
    EXPECT_TRUE(serve(proxy, w, r));
    EXPECT_EQ(proxy.idleCount(), 0u);
  }
}

TEST_F(ProxyTest, ReusesOneConnectionForSequentialRequests) {
  web::ReverseProxy proxy(options());
  // Alternates GET and POST; each POST body is complete, so the one connection can be reused for
  // all five.
  for (int i = 0; i < 5; ++i) {
    auto r = get("/n" + std::to_string(i));
    FakeBody body({"payload"}, 7, false);
    if (i % 2 == 1) {
      r.methodText = "POST";
      r.body = &body;
    }
    FakeWriter w;
    ASSERT_FALSE(serve(proxy, w, r));
    EXPECT_EQ(w.body, "ok");
  }
  EXPECT_EQ(up.accepts, 1);
  EXPECT_EQ(dials, 1);
  ASSERT_EQ(up.requests.size(), 5u);
  // requests[3] is the i == 3 exchange, a POST whose body must have arrived.
  EXPECT_EQ(up.requests[3].body, "payload");
  EXPECT_EQ(proxy.idleCount(), 1u);
  proxy.closeIdle();
  EXPECT_EQ(proxy.idleCount(), 0u);
}

TEST_F(ProxyTest, ConnectionThatAskedToCloseIsNotKept) {
  web::ReverseProxy proxy(options());
  up.respond = [](const UpRequest&, tcp::socket& s) -> asio::awaitable<bool> {
    // Because the upstream asked to close, neither answer's connection is pooled, so two requests
    // need two dials.
    co_await writeRaw(s, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
    co_return true;
  };
  for (int i = 0; i < 2; ++i) {
    auto r = get();
    FakeWriter w;
    ASSERT_FALSE(serve(proxy, w, r));
    EXPECT_EQ(w.body, "ok");
    EXPECT_EQ(proxy.idleCount(), 0u);
  }
  EXPECT_EQ(dials, 2);
}

TEST_F(ProxyTest, IdleConnectionClosedByPeerIsNotReused) {
  web::ReverseProxy proxy(options());
  // The upstream closes silently once the first answer sits in the pool.
  Event closeNow(ioc);
  up.respond = [&](const UpRequest&, tcp::socket& s) -> asio::awaitable<bool> {
    co_await writeRaw(s, Upstream::kOk);
    // Holds the connection open until the first exchange has put it in the pool; returning false
    // then closes it.
    if (!closeNow.isSet()) co_await closeNow.wait();
    co_return false;
  };
  auto r1 = get();
  FakeWriter w1;
  ASSERT_FALSE(serve(proxy, w1, r1));
  ASSERT_EQ(streams.size(), 1u);
  ASSERT_EQ(proxy.idleCount(), 1u);
  closeNow.set();
  // Waits until the close is visible to a peek, so the proxy gets a connection that is already
  // closed when it handles the second request.
  ASSERT_TRUE(pollUntil([&] { return streams[0]->peerClosed(); }));
  int writesBefore = streams[0]->writes;

  auto r2 = get();
  FakeWriter w2;
  ASSERT_FALSE(serve(proxy, w2, r2));
  EXPECT_EQ(w2.body, "ok");
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(streams[0]->writes, writesBefore);  // nothing was sent on the closed connection
}

TEST_F(ProxyTest, RetriesOnlyRequestsWhoseBodyWasNotConsumed) {
  web::ReverseProxy proxy(options());
  // A kept connection dies under its second request, before any answer: the upstream read
  // the whole request (body included) and closed.
  std::map<int, int> perConn;
  up.respond = [&](const UpRequest& req, tcp::socket& s) -> asio::awaitable<bool> {
    // The second request on any connection gets no answer and the connection is closed. r1 uses
    // conn 1. r2 dies on conn 1 and is sent again on conn 2. r3 reuses conn 2, dies there, and is
    // not sent again, which gives four upstream requests in all.
    if (++perConn[req.conn] > 1) co_return false;
    co_await writeRaw(s, Upstream::kOk);
    co_return true;
  };
  auto r1 = get();
  FakeWriter w1;
  ASSERT_FALSE(serve(proxy, w1, r1));
  EXPECT_EQ(dials, 1);

  // A GET is sent again on a new connection.
  auto r2 = get();
  FakeWriter w2;
  ASSERT_FALSE(serve(proxy, w2, r2));
  EXPECT_EQ(w2.status, 200);
  EXPECT_EQ(w2.body, "ok");
  EXPECT_EQ(dials, 2);
  EXPECT_TRUE(errors.empty());

  // A POST whose body went out is not.
  auto r3 = get("/upload");
  r3.methodText = "POST";
  FakeBody body({"data"}, 4, false);
  r3.body = &body;
  FakeWriter w3;
  ASSERT_FALSE(serve(proxy, w3, r3));
  // The body was consumed by the first attempt, so the proxy reports "EOF" through onError instead
  // of dialing again.
  EXPECT_EQ(w3.status, 502);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "EOF");
  EXPECT_EQ(dials, 2);
  ASSERT_EQ(up.requests.size(), 4u);
  EXPECT_EQ(up.requests[3].body, "data");
}

TEST_F(ProxyTest, ClientGoneBeforeHeadCancelsTheExchange) {
  web::ReverseProxy proxy(options());
  Event received(ioc);
  Event never(ioc);
  // Records that the request arrived and then never answers, so only the client going away can end
  // the exchange.
  up.respond = [&](const UpRequest&, tcp::socket&) -> asio::awaitable<bool> {
    received.set();
    co_await never.wait();
    co_return false;
  };
  web::ClientGone gone;
  auto r = get();
  r.gone = &gone;
  FakeWriter w;
  bool served = false;
  // Spawned directly because gone must fire while serve is suspended.
  asio::co_spawn(ioc, proxy.serve(w, r), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    served = true;
  });
  ASSERT_TRUE(pollUntil([&] { return received.isSet(); }));
  gone.fire();
  ASSERT_TRUE(pollUntil([&] { return served; }));
  ASSERT_EQ(errors.size(), 1u);
  // serve returns without throwing and reports the cancellation through onError; the connection
  // with an unfinished exchange is not pooled.
  EXPECT_EQ(errors[0], "context canceled");
  EXPECT_EQ(proxy.idleCount(), 0u);
  // Releases the upstream coroutine so it does not stay suspended after the test.
  never.set();
}

TEST_F(ProxyTest, IdleConnectionsExpireAndAreBounded) {
  web::ProxyOptions o = options();
  o.idleTimeout = 30ms;
  web::ReverseProxy proxy(o);
  auto r = get();
  FakeWriter w;
  ASSERT_FALSE(serve(proxy, w, r));
  EXPECT_EQ(proxy.idleCount(), 1u);
  // The 30 ms idle timeout expires while pollUntil runs the context, which empties the pool.
  EXPECT_TRUE(pollUntil([&] { return proxy.idleCount() == 0; }));

  // Three exchanges at once need three connections; only two may stay idle.
  web::ProxyOptions small = options();
  small.maxIdlePerHost = 2;
  web::ReverseProxy bounded(small);
  Event release(ioc);
  int waiting = 0;
  // Each request is held until release, so all three exchanges are in flight at once and each
  // needs its own connection.
  up.respond = [&](const UpRequest&, tcp::socket& s) -> asio::awaitable<bool> {
    ++waiting;
    co_await release.wait();
    co_await writeRaw(s, Upstream::kOk);
    co_return true;
  };
  // Three copies of one GET; each exchange has its own writer.
  std::vector<web::Request> reqs(3, get());
  std::vector<FakeWriter> writers(3);
  int done = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(ioc, bounded.serve(writers[i], reqs[i]), [&](std::exception_ptr) { ++done; });
  }
  ASSERT_TRUE(pollUntil([&] { return waiting == 3; }));
  release.set();
  ASSERT_TRUE(pollUntil([&] { return done == 3; }));
  // Three connections come back, but only two fit under maxIdlePerHost.
  EXPECT_EQ(bounded.idleCount(), 2u);
}

TEST_F(ProxyTest, ReuseRestartsTheIdleTimeout) {
  // A connection put back shortly before its idle time-out gets a whole period again.
  web::ProxyOptions o = options();
  o.idleTimeout = 300ms;
  web::ReverseProxy proxy(o);
  // Runs the context for a fixed time instead of a condition. For example, the connection goes
  // back at about 0 ms, is reused and put back at about 200 ms, and the check comes at about 400
  // ms. That is past the first 300 ms deadline but within the second, which ends at about 500 ms.
  auto runFor = [&](std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) ioc.run_one_for(5ms);
  };
  for (int i = 0; i < 2; ++i) {
    auto r = get();
    FakeWriter w;
    ASSERT_FALSE(serve(proxy, w, r));
    EXPECT_EQ(proxy.idleCount(), 1u);
    runFor(200ms);  // within the time-out
  }
  // 400 ms after the first put: past its deadline, within the second's.
  EXPECT_EQ(proxy.idleCount(), 1u);
  ASSERT_EQ(up.requests.size(), 2u);
  EXPECT_EQ(up.requests[1].conn, 1);  // the same connection carried both
  // Eventually the second deadline passes too and the pool empties.
  EXPECT_TRUE(pollUntil([&] { return proxy.idleCount() == 0; }));
}

TEST_F(ProxyTest, ExpectContinueWaitsForTheInterimResponse) {
  web::ProxyOptions o = options();
  // The 100 from onHead is also forwarded to the public writer as an interim response.
  o.expectContinueTimeout = 60s;  // only the 100 can release the body within the test
  web::ReverseProxy proxy(o);
  up.onHead = [](tcp::socket& s) -> asio::awaitable<void> {
    co_await writeRaw(s, "HTTP/1.1 100 Continue\r\n\r\n");
  };
  auto r = get("/upload");
  r.methodText = "PUT";
  r.header.insert("Expect", "100-continue");
  FakeBody body({"data"}, 4, false);
  r.body = &body;
  FakeWriter w;
  ASSERT_FALSE(serve(proxy, w, r));
  ASSERT_EQ(up.requests.size(), 1u);
  EXPECT_EQ(up.requests[0].body, "data");
  EXPECT_EQ(w.status, 200);
  ASSERT_EQ(w.interim.size(), 1u);
  EXPECT_EQ(w.interim[0].first, 100);
}

TEST_F(ProxyTest, ExpectContinueSendsTheBodyAfterTheTimeout) {
  web::ProxyOptions o = options();
  // The upstream never sends 100 Continue, so the body can only go out once the 20 ms wait ends.
  o.expectContinueTimeout = 20ms;
  web::ReverseProxy proxy(o);
  auto r = get("/upload");
  r.methodText = "PUT";
  r.header.insert("Expect", "100-continue");
  FakeBody body({"data"}, 4, false);
  r.body = &body;
  FakeWriter w;
  ASSERT_FALSE(serve(proxy, w, r));
  ASSERT_EQ(up.requests.size(), 1u);
  EXPECT_EQ(up.requests[0].body, "data");
  EXPECT_EQ(w.status, 200);
}

TEST_F(ProxyTest, NoDefaultUserAgentOrAcceptEncoding) {
  web::ReverseProxy proxy(options());
  // The proxy adds no Accept-Encoding, so an encoded answer must pass through as it came: the four
  // bytes arrive unchanged and Content-Encoding is kept.
  up.respond = [](const UpRequest&, tcp::socket& s) -> asio::awaitable<bool> {
    using namespace std::string_view_literals;
    co_await writeRaw(s,
                      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n"
                      "\x1f\x8b\x08\x00"sv);
    co_return true;
  };
  auto r = get();
  FakeWriter w;
  ASSERT_FALSE(serve(proxy, w, r));
  ASSERT_EQ(up.requests.size(), 1u);
  EXPECT_EQ(up.requests[0].header.count("User-Agent"), 0u);
  EXPECT_EQ(up.requests[0].header.count("Accept-Encoding"), 0u);
  EXPECT_EQ(w.sentHeader["Content-Encoding"], "gzip");
  EXPECT_EQ(w.body, std::string("\x1f\x8b\x08\x00", 4));
}

// The upstream service on its own thread, for tests that go through the real server.
struct UpstreamThread {
  asio::io_context ioc;
  Upstream up{ioc};
  std::thread thread;
  void start() {
    thread = std::thread([this] { ioc.run(); });
  }
  ~UpstreamThread() {
    // Stopping comes first because acceptLoop keeps run() busy forever, so join would never
    // return.
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
};

// Dials on the executor of the coroutine that called it, so each connection belongs to whatever
// context runs the proxy. onError sends a text body so the raw client can read the failure
// message.
web::ProxyOptions serverOptions(unsigned short port) {
  web::ProxyOptions o;
  o.dial = [port]() -> asio::awaitable<std::pair<std::string, net::AnyStreamPtr>> {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] =
        co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
    if (ec) co_return std::make_pair("dial tcp: " + ec.message(), net::AnyStreamPtr());
    s.set_option(tcp::no_delay(true), ec);
    co_return std::make_pair(std::string(), std::make_shared<net::TcpStream>(std::move(s)));
  };
  o.onError = [](web::ResponseWriter& w, const web::Request&,
                 const std::string& err) -> asio::awaitable<void> {
    error_code ec;
    std::string body = "proxy error: " + err;
    w.header().set(http::field::content_type, "text/plain");
    co_await w.writeHeader(502, ec);
    co_await w.write(asio::const_buffer(body.data(), body.size()), ec);
  };
  return o;
}

TEST(ProxyThroughServer, ForwardsBodiesTrailersAndKeepsTheClientConnection) {
  UpstreamThread u;
  u.up.respond = [](const UpRequest& req, tcp::socket& s) -> asio::awaitable<bool> {
    std::string resp =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Count\r\n"
        "Connection: X-Hop\r\nX-Hop: 1\r\n\r\n";
    std::string echo = req.method + " " + req.target + " " + req.body;
    char size[16];
    // The chunk size is written in hex, so the 16 bytes of "POST /echo hello" give "10".
    std::snprintf(size, sizeof size, "%zx\r\n", echo.size());
    resp += size + echo + "\r\n0\r\nX-Count: " + std::to_string(req.conn) + "\r\n\r\n";
    co_await writeRaw(s, resp);
    co_return true;
  };
  u.start();
  // The proxy goes before the server's io_context, which its idle connections use.
  web::ReverseProxy* pp = nullptr;
  // h is declared before the proxy, so the proxy is destroyed first. The handler reaches the proxy
  // through pp, which is set before any request is sent.
  webtest::Harness h([&pp](web::ResponseWriter& w, web::Request& r) { return pp->serve(w, r); });
  web::ReverseProxy proxy(serverOptions(u.up.port()));
  pp = &proxy;
  webtest::RawClient c(h.port());
  ASSERT_TRUE(c.connected());
  c.send(
      "POST /echo?a=1;b=2 HTTP/1.1\r\nHost: pub.example\r\nTE: trailers\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  auto r1 = c.readResponse();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->result_int(), 200);
  // The query "a=1;b=2" has no valid pair and is dropped, so the upstream sees /echo.
  EXPECT_EQ(r1->body(), "POST /echo hello");
  EXPECT_EQ((*r1)["X-Count"], "1");  // the trailer, merged by the client's parser
  // The hop-by-hop header named in the upstream's Connection field never reaches the public
  // client.
  EXPECT_EQ(r1->count("X-Hop"), 0u);

  c.send("GET /again HTTP/1.1\r\nHost: pub.example\r\n\r\n");
  auto r2 = c.readResponse();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body(), "GET /again ");
  // The trailer counts the upstream connection, so 1 again shows that the proxy reused its
  // connection for the second request.
  EXPECT_EQ((*r2)["X-Count"], "1");  // same upstream connection
}

TEST(ProxyThroughServer, FailuresBeforeAndAfterTheHead) {
  UpstreamThread u;
  u.up.respond = [](const UpRequest& req, tcp::socket& s) -> asio::awaitable<bool> {
    if (req.target == "/short") {
      // Promises 50 bytes and sends 7, then closes.
      co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\npartial");
    }
    co_return false;  // "/none" gets no answer at all
  };
  u.start();
  // The proxy goes before the server's io_context, which its idle connections use.
  web::ReverseProxy* pp = nullptr;
  webtest::Harness h([&pp](web::ResponseWriter& w, web::Request& r) { return pp->serve(w, r); });
  web::ReverseProxy proxy(serverOptions(u.up.port()));
  pp = &proxy;
  {
    webtest::RawClient c(h.port());
    c.send("GET /none HTTP/1.1\r\nHost: pub.example\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 502);
    // No answer at all is reported before any head went out, so the client gets onError's 502 with
    // its text body.
    EXPECT_EQ(r->body(), "proxy error: EOF");
  }
  {
    webtest::RawClient c(h.port());
    c.send("GET /short HTTP/1.1\r\nHost: pub.example\r\n\r\n");
    bool closed = false;
    // Here the head was already forwarded, so instead of a 502 the client gets the 200 head and
    // the partial body, and then the connection closes.
    std::string got = c.readToEof(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("Content-Length: 50\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("partial")) << got;
  }
}

TEST(ProxyThroughServer, WebSocketUpgradeBecomesARawPipe) {
  UpstreamThread u;
  u.up.respond = [](const UpRequest&, tcp::socket& s) -> asio::awaitable<bool> {
    co_await writeRaw(s,
                      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                      "Upgrade: websocket\r\n\r\n");
    co_await echoUntilClosed(s);
    co_return false;
  };
  u.start();
  // The proxy goes before the server's io_context, which its idle connections use.
  web::ReverseProxy* pp = nullptr;
  webtest::Harness h([&pp](web::ResponseWriter& w, web::Request& r) { return pp->serve(w, r); });
  web::ReverseProxy proxy(serverOptions(u.up.port()));
  pp = &proxy;
  webtest::RawClient c(h.port());
  c.send(
      "GET /ws HTTP/1.1\r\nHost: pub.example\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\n\r\n");
  // After the 101 the connection is a raw pipe; each word sent must come back unchanged from the
  // upstream's echo.
  std::string head = c.readUntil("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Upgrade: websocket\r\n"), std::string::npos) << head;
  c.send("ping");
  EXPECT_EQ(c.readUntil("ping"), "ping");
  c.send("pong");
  EXPECT_EQ(c.readUntil("pong"), "pong");
}

}  // namespace
