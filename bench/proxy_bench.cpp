// HTTP forwarding figures on loopback, all in one process so direct and tunnelled runs see the
// same conditions: requests/s for 64-byte responses over 64 keep-alive connections, and MB/s
// for one 100 MiB body, each measured straight against a local web service and through the
// relay's public server, a multiplexed session pair and the client's stream service.
//
// Usage: proxy_bench [seconds]   (or PROXY_BENCH_SECONDS; seconds per requests/s run, default 5)
// Exits 1 when any response was wrong or a run did not finish in time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include "agent/agent.h"
#include "http/proxy.h"
#include "http/server.h"
#include "mux/session.h"
#include "net/tcp.h"
#include "proto/proto.h"
#include "relay/server.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using asio::as_tuple;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kConnections = 64;
constexpr std::size_t kSmallLen = 64;
constexpr std::uint64_t kBigLen = std::uint64_t{100} << 20;
constexpr std::size_t kChunk = 64 * 1024;
constexpr int kBigRuns = 3;
constexpr const char* kHost = "bench.localhost";
// Bounds on how long a run may overrun its nominal length before it counts as failed.
constexpr auto kGrace = 10s;
constexpr auto kBigLimit = 30s;
constexpr auto kSetupLimit = 10s;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

const std::string& smallBody() {
  static const std::string body = [] {
    std::string s;
    for (std::size_t i = 0; i < kSmallLen; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  }();
  return body;
}

// The local web service: /small answers at once, /big streams its body in 64 KiB writes.
asio::awaitable<void> serveLocal(web::ResponseWriter& w, web::Request& r) {
  error_code ec;
  if (r.path() == "/small") {
    w.header().set(http::field::content_type, "text/plain");
    w.header().set(http::field::content_length, std::to_string(kSmallLen));
    co_await w.write(smallBody(), ec);
  } else if (r.path() == "/big") {
    static const std::string chunk(kChunk, 'z');
    w.header().set(http::field::content_type, "application/octet-stream");
    w.header().set(http::field::content_length, std::to_string(kBigLen));
    for (std::uint64_t sent = 0; sent < kBigLen && !ec; sent += kChunk) {
      co_await w.write(asio::buffer(chunk), ec);
    }
  } else {
    co_await w.writeHeader(404, ec);
  }
}

web::ServerOptions quietOptions() {
  web::ServerOptions o;
  o.diag = [](std::string_view) {};
  return o;
}

// The server side of the bench: the local service, the relay with one tunnel whose session
// pair runs over loopback TCP, the client's stream service and the relay's public server, on
// one io_context with two threads.
class Rig {
 public:
  Rig() : work_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  ~Rig() { stop(); }

  // "" or what failed.
  std::string start() {
    relay::Config cfg;
    cfg.Domain = "localhost";
    cfg.TLSMode = "off";
    cfg.Tokens = {"bench-token"};
    auto [srv, err] = relay::Server::New(cfg, relay::Settings{});
    if (!err.empty()) return "relay: " + err;
    relay_ = std::move(srv);

    local_ = std::make_unique<web::Server>(ioc_, serveLocal, quietOptions());
    localPort_ = serveOnLoopback(*local_, localDone_);

    auto [clientSock, relaySock] = tcpPair();
    auto relayConn = std::make_shared<net::TcpStream>(std::move(relaySock));
    auto remote = relayConn->remoteAddress();
    relaySess_ = mux::Session::server(relayConn, relay::sessionConfig());
    mux::Config cc;
    cc.acceptStreams = true;
    clientSess_ = mux::Session::client(std::make_shared<net::TcpStream>(std::move(clientSock)), cc);
    relaySess_->start();
    clientSess_->start();

    agent_.local = "127.0.0.1:" + std::to_string(localPort_);
    agent_.onEvent = [this](std::string_view) { events_.fetch_add(1); };
    acceptDone_ = asio::co_spawn(asio::make_strand(ioc_), acceptLoop(), asio::use_future);

    proto::HandshakeRequest req;
    req.Version = proto::ProtocolVersion;
    req.LocalAddr = agent_.local;
    req.Client = "proxy-bench";
    tunnel_ = relay_->newTunnel(kHost, relaySess_, req, remote, relay_->publicScheme());
    if (auto e = relay_->tunnels().add(tunnel_->Hostname, tunnel_); !e.empty()) {
      return "tunnel: " + e;
    }
    pumpDone_ = asio::co_spawn(ioc_, relay_->pumpEvents(tunnel_), asio::use_future);
    // The events stream is the first one the client accepts.
    auto deadline = Clock::now() + kSetupLimit;
    while (accepted_.load() < 1) {
      if (Clock::now() > deadline) return "no events stream";
      std::this_thread::sleep_for(1ms);  // a poll interval, not a wait for an outcome
    }

    public_ = std::make_unique<web::Server>(ioc_, relay_->httpEntrypoint(), quietOptions());
    publicPort_ = serveOnLoopback(*public_, publicDone_);
    return "";
  }

  // Closes everything, waiting a bounded time for each task to end.
  void stop() {
    if (threads_.empty()) return;
    if (public_) public_->close();
    if (local_) local_->close();
    if (tunnel_) {
      relay_->tunnels().remove(tunnel_->Hostname, tunnel_.get());
      tunnel_->closeDone();
      tunnel_->proxy->closeIdle();
    }
    if (clientSess_) clientSess_->close();
    if (relaySess_) relaySess_->close();
    for (auto* f : {&publicDone_, &localDone_, &acceptDone_, &pumpDone_}) {
      if (f->valid()) f->wait_for(kSetupLimit);
    }
    work_.reset();
    auto deadline = Clock::now() + kSetupLimit;
    while (!ioc_.stopped() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ioc_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  tcp::endpoint localEndpoint() const { return loopback(localPort_); }
  tcp::endpoint publicEndpoint() const { return loopback(publicPort_); }
  // Proxy streams the client side accepted (the events stream left out).
  int proxyStreams() const { return std::max(0, accepted_.load() - 1); }
  long eventLines() const { return events_.load(); }

 private:
  static tcp::endpoint loopback(unsigned short port) {
    return {asio::ip::make_address("127.0.0.1"), port};
  }

  std::pair<tcp::socket, tcp::socket> tcpPair() {
    tcp::acceptor acc(ioc_, loopback(0));
    tcp::socket a(ioc_), b(ioc_);
    a.connect(acc.local_endpoint());
    acc.accept(b);
    a.set_option(tcp::no_delay(true));
    b.set_option(tcp::no_delay(true));
    return {std::move(a), std::move(b)};
  }

  static asio::awaitable<void> serveTask(web::Server* s, tcp::acceptor acc) {
    auto err = co_await s->serve(std::move(acc));
    if (!err.empty()) std::fprintf(stderr, "proxy_bench: server: %s\n", err.c_str());
  }

  unsigned short serveOnLoopback(web::Server& s, std::future<void>& done) {
    tcp::acceptor acc(ioc_, loopback(0));
    auto port = acc.local_endpoint().port();
    done = asio::co_spawn(ioc_, serveTask(&s, std::move(acc)), asio::use_future);
    return port;
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await clientSess_->accept();
      if (ec) co_return;
      accepted_.fetch_add(1);
      asio::co_spawn(asio::make_strand(ioc_), agent::serveStream(s, agent_), asio::detached);
    }
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::unique_ptr<relay::Server> relay_;
  std::unique_ptr<web::Server> local_, public_;
  unsigned short localPort_ = 0, publicPort_ = 0;
  std::future<void> localDone_, publicDone_, acceptDone_, pumpDone_;
  std::shared_ptr<mux::Session> relaySess_, clientSess_;
  relay::TunnelPtr tunnel_;
  agent::Options agent_;
  std::atomic<int> accepted_{0};
  std::atomic<long> events_{0};
};

// A keep-alive HTTP/1.1 client connection that sends GETs one after another and checks each
// response: status 200, Content-Length framing, the expected body length.
class Client {
 public:
  explicit Client(asio::any_io_executor ex) : sock_(ex), buf_(256 * 1024) {}

  asio::awaitable<bool> connect(tcp::endpoint ep) {
    auto [ec] = co_await sock_.async_connect(ep, as_tuple(use_awaitable));
    if (ec) co_return fail("connect: " + ec.message());
    sock_.set_option(tcp::no_delay(true), ec);
    co_return true;
  }

  void close() {
    error_code ec;
    sock_.close(ec);
  }

  // Sends `GET path` and reads the whole response. `expectLen` is the body length wanted;
  // `expectBody`, when set, the exact body.
  asio::awaitable<bool> get(std::string_view path, std::uint64_t expectLen,
                            const std::string* expectBody) {
    std::string req;
    req.reserve(64);
    req.append("GET ").append(path).append(" HTTP/1.1\r\nHost: ").append(kHost).append("\r\n\r\n");
    auto [wec, wn] = co_await asio::async_write(sock_, asio::buffer(req), as_tuple(use_awaitable));
    if (wec) co_return fail("write: " + wec.message());

    // The head: everything through the blank line.
    std::size_t headEnd;
    for (;;) {
      std::string_view have(buf_.data() + begin_, end_ - begin_);
      if (auto p = have.find("\r\n\r\n"); p != std::string_view::npos) {
        headEnd = begin_ + p + 4;
        break;
      }
      if (!co_await fill()) co_return false;
    }
    std::string_view head(buf_.data() + begin_, headEnd - begin_);
    begin_ = headEnd;
    auto len = parseHead(head);
    if (!len) co_return false;
    if (*len != expectLen) {
      co_return fail("Content-Length " + std::to_string(*len) + ", want " +
                     std::to_string(expectLen));
    }

    // The body: what is already buffered, then straight reads.
    std::uint64_t left = *len;
    std::string body;
    while (left > 0) {
      if (begin_ == end_ && !co_await fill()) co_return false;
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, end_ - begin_));
      if (expectBody) body.append(buf_.data() + begin_, n);
      begin_ += n;
      left -= n;
    }
    if (expectBody && body != *expectBody) co_return fail("body differs");
    co_return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string e) {
    if (error_.empty()) error_ = std::move(e);
    return false;
  }

  // Reads more bytes after the unconsumed ones, moving them to the front first.
  asio::awaitable<bool> fill() {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buf_.size()) co_return fail("response head too large");
    auto [ec, n] = co_await sock_.async_read_some(
        asio::buffer(buf_.data() + end_, buf_.size() - end_), as_tuple(use_awaitable));
    if (ec) co_return fail("read: " + ec.message());
    end_ += n;
    co_return true;
  }

  // The body length of a 200 response framed by exactly one valid Content-Length on a
  // connection that stays open; nullopt (with the reason noted) otherwise.
  std::optional<std::uint64_t> parseHead(std::string_view head) {
    auto eol = head.find("\r\n");
    auto status = head.substr(0, eol);
    if (status.size() < 12 || !status.starts_with("HTTP/1.1 ") ||
        (status.size() > 12 && status[12] != ' ')) {
      fail("bad status line: " + std::string(status));
      return std::nullopt;
    }
    if (status.substr(9, 3) != "200") {
      fail("status " + std::string(status.substr(9)));
      return std::nullopt;
    }
    std::optional<std::uint64_t> len;
    auto rest = head.substr(eol + 2);
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      auto line = rest.substr(0, e);
      rest.remove_prefix(e + 2);
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) {
        fail("bad header line: " + std::string(line));
        return std::nullopt;
      }
      auto name = line.substr(0, colon);
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      namespace beast = boost::beast;
      if (beast::iequals(name, "Transfer-Encoding")) {
        fail("unexpected Transfer-Encoding: " + std::string(value));
        return std::nullopt;
      }
      if (beast::iequals(name, "Connection") && beast::iequals(value, "close")) {
        fail("server closes the connection");
        return std::nullopt;
      }
      if (!beast::iequals(name, "Content-Length")) continue;
      std::uint64_t v = 0;
      bool ok = !value.empty() && value.size() <= 19;
      for (char c : value) {
        if (c < '0' || c > '9') ok = false;
        v = v * 10 + static_cast<unsigned>(c - '0');
      }
      if (!ok || (len && *len != v)) {
        fail("bad Content-Length: " + std::string(value));
        return std::nullopt;
      }
      len = v;
    }
    if (!len) fail("no Content-Length");
    return len;
  }

  tcp::socket sock_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
  std::string error_;
};

struct Outcome {
  double rate = 0;  // requests/s or MB/s
  long done = 0;    // complete, correct responses
  long failed = 0;  // connections or fetches that went wrong
  std::string firstError;
  void note(const Client& c) {
    ++failed;
    if (firstError.empty()) firstError = c.error().empty() ? "timed out" : c.error();
  }
};

// The load generator: one thread of its own, so the servers keep the other two.
class Load {
 public:
  Load() : work_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~Load() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  // kConnections connections each asking for /small back to back for `dur`.
  Outcome small(tcp::endpoint ep, Clock::duration dur) {
    return asio::co_spawn(ioc_, smallRun(ep, dur), asio::use_future).get();
  }

  // One connection fetching /big once.
  Outcome big(tcp::endpoint ep) { return asio::co_spawn(ioc_, bigRun(ep), asio::use_future).get(); }

 private:
  // What one run's tasks share; all of it lives on the load thread.
  struct Run {
    explicit Run(const asio::any_io_executor& ex)
        : guard(ex), go(ex, Clock::time_point::max()), allDone(ex, Clock::time_point::max()) {}
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<long> counts;
    std::vector<char> oks;
    asio::steady_timer guard;    // the run's overall limit
    asio::steady_timer go;       // released when every connection has warmed up
    asio::steady_timer allDone;  // released when the last connection stops
    Clock::duration dur{};
    Clock::time_point t0{}, end = Clock::time_point::max();
    int ready = 0, running = 0;
    bool expired = false;
  };

  // Closes every client and releases every wait when the time is up, so a stalled run ends
  // rather than hangs.
  static asio::awaitable<void> watchdog(std::shared_ptr<Run> r) {
    auto [ec] = co_await r->guard.async_wait(as_tuple(use_awaitable));
    if (ec) co_return;
    r->expired = true;
    for (auto& c : r->clients) c->close();
    r->go.cancel();
  }

  static asio::awaitable<void> smallLoop(std::shared_ptr<Run> r, int i, tcp::endpoint ep) {
    auto& c = *r->clients[i];
    // One request before the clock starts: every connection has its proxy stream open.
    bool ok = co_await c.connect(ep) && co_await c.get("/small", kSmallLen, &smallBody());
    if (--r->ready == 0) {
      r->t0 = Clock::now();
      r->end = r->t0 + r->dur;
      r->go.cancel();
    }
    while (ok && r->end == Clock::time_point::max() && !r->expired) {
      co_await r->go.async_wait(as_tuple(use_awaitable));
    }
    while (ok && Clock::now() < r->end) {
      ok = co_await c.get("/small", kSmallLen, &smallBody());
      if (ok) ++r->counts[i];
    }
    r->oks[i] = ok;
    if (--r->running == 0) r->allDone.cancel();
  }

  asio::awaitable<Outcome> smallRun(tcp::endpoint ep, Clock::duration dur) {
    auto ex = co_await asio::this_coro::executor;
    auto r = std::make_shared<Run>(ex);
    for (int i = 0; i < kConnections; ++i) r->clients.push_back(std::make_unique<Client>(ex));
    r->counts.assign(kConnections, 0);
    r->oks.assign(kConnections, 0);
    r->dur = dur;
    r->ready = r->running = kConnections;
    r->guard.expires_after(kSetupLimit + dur + kGrace);
    asio::co_spawn(ex, watchdog(r), asio::detached);
    for (int i = 0; i < kConnections; ++i) asio::co_spawn(ex, smallLoop(r, i, ep), asio::detached);
    while (r->running > 0) co_await r->allDone.async_wait(as_tuple(use_awaitable));
    auto elapsed = Clock::now() - r->t0;
    r->guard.cancel();

    Outcome o;
    for (int i = 0; i < kConnections; ++i) {
      o.done += r->counts[i];
      if (!r->oks[i]) o.note(*r->clients[i]);
      r->clients[i]->close();
    }
    if (r->t0 != Clock::time_point{}) o.rate = o.done / seconds(elapsed);
    co_return o;
  }

  asio::awaitable<Outcome> bigRun(tcp::endpoint ep) {
    auto ex = co_await asio::this_coro::executor;
    auto r = std::make_shared<Run>(ex);
    r->clients.push_back(std::make_unique<Client>(ex));
    r->guard.expires_after(kBigLimit);
    asio::co_spawn(ex, watchdog(r), asio::detached);
    Outcome o;
    auto& c = *r->clients.front();
    if (co_await c.connect(ep)) {
      auto t0 = Clock::now();
      if (co_await c.get("/big", kBigLen, nullptr)) {
        o.done = 1;
        o.rate = kBigLen / seconds(Clock::now() - t0) / 1e6;
      }
    }
    r->guard.cancel();
    if (o.done == 0) o.note(c);
    c.close();
    co_return o;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

Clock::duration runLength(int argc, char** argv) {
  const char* s = argc > 1 ? argv[1] : std::getenv("PROXY_BENCH_SECONDS");
  double v = s ? std::atof(s) : 5.0;
  // Bounded either way: the bench must end by itself.
  v = std::clamp(v, 0.5, 30.0);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(v));
}

bool report(const char* what, const Outcome& o) {
  if (o.failed == 0) return true;
  std::fprintf(stderr, "proxy_bench: %s: %ld failed: %s\n", what, o.failed, o.firstError.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  auto dur = runLength(argc, argv);
  Rig rig;
  if (auto err = rig.start(); !err.empty()) {
    std::fprintf(stderr, "proxy_bench: %s\n", err.c_str());
    return 1;
  }
  Load load;
  bool ok = true;

  auto direct = load.small(rig.localEndpoint(), dur);
  ok &= report("direct /small", direct);
  auto tunnel = load.small(rig.publicEndpoint(), dur);
  ok &= report("tunnel /small", tunnel);

  // Interleaved so both sides see the same conditions on a shared machine.
  double bigDirect = 0, bigTunnel = 0;
  for (int i = 0; i < kBigRuns; ++i) {
    auto d = load.big(rig.localEndpoint());
    ok &= report("direct /big", d);
    bigDirect = std::max(bigDirect, d.rate);
    auto t = load.big(rig.publicEndpoint());
    ok &= report("tunnel /big", t);
    bigTunnel = std::max(bigTunnel, t.rate);
  }
  int streams = rig.proxyStreams();
  long events = rig.eventLines();
  rig.stop();

  auto ratio = [](double a, double b) { return b > 0 ? 100 * a / b : 0.0; };
  std::printf("%-28s %12s %12s %8s\n", "", "direct", "tunnel", "tunnel%");
  std::printf("%-28s %12.0f %12.0f %7.0f%%\n", "GET /small, 64 conns, req/s", direct.rate,
              tunnel.rate, ratio(tunnel.rate, direct.rate));
  std::printf("%-28s %12.0f %12.0f %7.0f%%\n", "GET /big 100 MiB, MB/s best", bigDirect, bigTunnel,
              ratio(bigTunnel, bigDirect));
  std::printf("responses: %ld direct, %ld tunnel in %.1f s each\n", direct.done, tunnel.done,
              seconds(dur));
  std::printf("proxy streams accepted by the client: %d\n", streams);
  std::printf("event lines received by the client: %ld\n", events);
  return ok ? 0 : 1;
}
