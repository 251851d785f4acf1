// A relay and a tunnel client in one process: the relay's public HTTP server, a multiplexed
// session pair over loopback TCP, the client's stream service and a local HTTP service, all on
// one io_context with two threads. Tests speak to the public side over raw sockets, so what
// they check is the bytes on the wire.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/string.hpp>

#include "agent/agent.h"
#include "http/proxy.h"
#include "http/server.h"
#include "mux/session.h"
#include "net/tcp.h"
#include "proto/proto.h"
#include "relay/server.h"

namespace tunnelpair {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

// Bound on any single wait; generous for sanitizer builds.
inline constexpr auto kWait = 10s;

// Polls `cond` until it holds or the deadline passes.
template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit = kWait) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);  // a poll interval, not a wait for an outcome
  }
  return true;
}

// A one-shot signal between threads. A coroutine awaits it with wait(); a test thread with
// waitFor(). Setting it releases every present and future waiter.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : ch_(ex, 1) {}
  void set() {
    {
      std::lock_guard lk(mu_);
      set_ = true;
    }
    cv_.notify_all();
    ch_.close();  // a closed channel completes every receive at once
  }
  bool isSet() const {
    std::lock_guard lk(mu_);
    return set_;
  }
  bool waitFor(std::chrono::milliseconds d = kWait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return set_; });
  }
  asio::awaitable<void> wait() { co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable)); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
  asio::experimental::concurrent_channel<void(error_code)> ch_;
};

// A response as it came over the wire.
struct Response {
  std::vector<std::string> interimHeads;  // 1xx heads other than 101, in order
  std::string head;                       // status line and fields, through the blank line
  int status = 0;
  bool chunked = false;
  std::string body;      // decoded
  std::string trailers;  // raw trailer lines of a chunked body

  // Number of fields named `name` in the head, and the first one's value.
  std::size_t count(std::string_view name) const { return values(name).size(); }
  std::string get(std::string_view name) const {
    auto v = values(name);
    return v.empty() ? std::string() : v.front();
  }
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    std::string_view rest(head);
    rest.remove_prefix(std::min(rest.find("\r\n"), rest.size()));
    while (rest.size() > 2) {
      rest.remove_prefix(2);
      auto end = rest.find("\r\n");
      auto line = rest.substr(0, end);
      rest.remove_prefix(std::min(end, rest.size()));
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (!boost::beast::iequals(line.substr(0, colon), name)) continue;
      auto v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      out.emplace_back(v);
    }
    return out;
  }
};

// A blocking public client with a receive time-out, so a broken relay fails a test instead
// of hanging it.
class PublicClient {
 public:
  explicit PublicClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(std::chrono::seconds(kWait).count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~PublicClient() { close(); }
  PublicClient(const PublicClient&) = delete;
  PublicClient& operator=(const PublicClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view s) {
    while (!s.empty()) {
      auto n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset rather than a FIN.
  void abort() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

  // Everything up to and including `marker`; nullopt when the stream ended or timed out first.
  std::optional<std::string> readUntil(std::string_view marker) {
    for (;;) {
      if (auto p = pending_.find(marker); p != std::string::npos) {
        auto out = pending_.substr(0, p + marker.size());
        pending_.erase(0, p + marker.size());
        return out;
      }
      if (fill() <= 0) return std::nullopt;
    }
  }
  std::optional<std::string> readExactly(std::size_t n) {
    while (pending_.size() < n) {
      if (fill() <= 0) return std::nullopt;
    }
    auto out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }
  // Everything until the peer closes; `closed` tells whether it did (rather than time out).
  std::string readToEof(bool* closed = nullptr) {
    ssize_t n;
    while ((n = fill()) > 0) {
    }
    if (closed) *closed = n == 0 || (n < 0 && errno == ECONNRESET);
    return std::exchange(pending_, {});
  }

  // Reads one response with its interim responses. A 101 returns after its head.
  std::optional<Response> readResponse(bool head = false) {
    Response r;
    for (;;) {
      auto h = readUntil("\r\n\r\n");
      if (!h) return std::nullopt;
      if (h->size() < 12 || !h->starts_with("HTTP/1.")) return std::nullopt;
      r.status = std::stoi(h->substr(9, 3));
      if (r.status >= 100 && r.status < 200 && r.status != 101) {
        r.interimHeads.push_back(*h);
        continue;
      }
      r.head = *h;
      break;
    }
    if (r.status == 101 || r.status == 204 || r.status == 304 || head) return r;
    if (r.get("Transfer-Encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        auto line = readUntil("\r\n");
        if (!line) return std::nullopt;
        std::size_t size = std::stoul(*line, nullptr, 16);
        if (size == 0) break;
        auto data = readExactly(size + 2);
        if (!data || !data->ends_with("\r\n")) return std::nullopt;
        r.body.append(*data, 0, size);
      }
      for (;;) {
        auto line = readUntil("\r\n");
        if (!line) return std::nullopt;
        if (*line == "\r\n") break;
        r.trailers += *line;
      }
      return r;
    }
    if (r.count("Content-Length") > 0) {
      auto body = readExactly(std::stoul(r.get("Content-Length")));
      if (!body) return std::nullopt;
      r.body = std::move(*body);
      return r;
    }
    bool closed = false;
    r.body = readToEof(&closed);
    if (!closed) return std::nullopt;
    return r;
  }

 private:
  ssize_t fill() {
    char buf[16384];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
    return n;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// What the local service received, as its own server parsed it.
struct Seen {
  std::string method, target, remoteAddr;
  web::Fields header;
};

class TunnelPair {
 public:
  static constexpr const char* kDomain = "localhost";
  static constexpr const char* kLabel = "app";

  // `local` answers the requests that reach the local service; `hostHeader` is the host
  // header mode of the first tunnel.
  explicit TunnelPair(web::Handler local, std::string hostHeader = "")
      : work_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });

    relay::Config cfg;
    cfg.Domain = kDomain;
    cfg.TLSMode = "off";
    cfg.Tokens = {"pair-token"};
    auto [srv, err] = relay::Server::New(cfg);
    EXPECT_EQ(err, "");
    relay_ = std::move(srv);

    // The local service.
    web::Handler recordThen = [this, local](web::ResponseWriter& w, web::Request& r) {
      {
        std::lock_guard lk(mu_);
        seen_.push_back({r.methodText, r.target, r.remoteAddr, r.header});
      }
      return local(w, r);
    };
    localServer_ = std::make_unique<web::Server>(ioc_, recordThen, quietOptions());
    localPort_ = serveOnLoopback(*localServer_, localDone_);

    // The session pair: the relay side never accepts streams, the client side does.
    tcp::acceptor acc(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket clientSock(ioc_), relaySock(ioc_);
    clientSock.connect(acc.local_endpoint());
    acc.accept(relaySock);
    clientSock.set_option(tcp::no_delay(true));
    relaySock.set_option(tcp::no_delay(true));
    auto relayConn = std::make_shared<net::TcpStream>(std::move(relaySock));
    clientRemote_ = relayConn->remoteAddress();
    relaySess_ = mux::Session::server(relayConn, relay::sessionConfig());
    mux::Config cc;
    cc.acceptStreams = true;
    clientSess_ = mux::Session::client(std::make_shared<net::TcpStream>(std::move(clientSock)), cc);
    relaySess_->start();
    clientSess_->start();

    agent_.local = localAddr();
    agent_.onEvent = [this](std::string_view line) {
      {
        std::lock_guard lk(mu_);
        events_.emplace_back(line);
      }
      cv_.notify_all();
    };
    acceptDone_ = asio::co_spawn(asio::make_strand(ioc_), acceptLoop(), asio::use_future);

    addTunnel(kLabel, std::move(hostHeader));

    // The public side, with the peer address a test may replace.
    web::Handler entry = relay_->httpEntrypoint();
    web::Handler withPeer = [this, entry](web::ResponseWriter& w, web::Request& r) {
      if (auto p = peer(); !p.empty()) r.remoteAddr = p;
      return entry(w, r);
    };
    publicServer_ = std::make_unique<web::Server>(ioc_, withPeer, quietOptions());
    publicPort_ = serveOnLoopback(*publicServer_, publicDone_);
  }

  ~TunnelPair() {
    publicServer_->close();
    localServer_->close();
    for (auto& t : tunnels_) {
      relay_->tunnels().remove(t->Hostname, t.get());
      t->closeDone();
      t->proxy->closeIdle();
    }
    clientSess_->close();
    relaySess_->close();
    for (auto* f : {&publicDone_, &localDone_}) {
      EXPECT_EQ(f->wait_for(kWait), std::future_status::ready) << "a server did not stop";
    }
    EXPECT_EQ(acceptDone_.wait_for(kWait), std::future_status::ready) << "accept loop runs on";
    for (auto& f : pumps_) {
      EXPECT_EQ(f.wait_for(kWait), std::future_status::ready) << "an events task runs on";
    }
    // Everything ended: the context runs out of work by itself. An exchange that finished
    // just before the end may still hand its stream back to the pool, so idle streams are
    // closed again while waiting.
    work_.reset();
    EXPECT_TRUE(eventually([&] {
      for (auto& t : tunnels_) t->proxy->closeIdle();
      return ioc_.stopped();
    })) << "work left on the context";
    ioc_.stop();
    for (auto& t : threads_) t.join();
    tunnels_.clear();
  }

  TunnelPair(const TunnelPair&) = delete;
  TunnelPair& operator=(const TunnelPair&) = delete;

  // Registers another tunnel on the same session and waits for its events stream.
  relay::TunnelPtr addTunnel(const std::string& label, std::string hostHeader) {
    proto::HandshakeRequest req;
    req.Version = proto::ProtocolVersion;
    req.LocalAddr = localAddr();
    req.HostHeader = std::move(hostHeader);
    req.Client = "tunnel-pair";
    auto before = acceptedStreams();
    auto t = relay_->newTunnel(host(label), relaySess_, req, clientRemote_, relay_->publicScheme());
    EXPECT_EQ(relay_->tunnels().add(t->Hostname, t), "");
    tunnels_.push_back(t);
    pumps_.push_back(asio::co_spawn(ioc_, relay_->pumpEvents(t), asio::use_future));
    EXPECT_TRUE(eventually([&] { return acceptedStreams() == before + 1; }))
        << "no events stream for " << label;
    return t;
  }

  static std::string host(const std::string& label = kLabel) {
    return label + "." + std::string(kDomain);
  }
  unsigned short publicPort() const { return publicPort_; }
  std::string localAddr() const { return "127.0.0.1:" + std::to_string(localPort_); }
  relay::Server& relay() { return *relay_; }
  const relay::TunnelPtr& tunnel() const { return tunnels_.front(); }
  mux::Session& relaySession() { return *relaySess_; }
  mux::Session& clientSession() { return *clientSess_; }
  asio::io_context& ioc() { return ioc_; }
  std::unique_ptr<PublicClient> connect() const {
    auto c = std::make_unique<PublicClient>(publicPort_);
    EXPECT_TRUE(c->connected());
    return c;
  }

  // Stops the local service: its connections close and new ones are refused.
  void stopLocal() {
    localServer_->close();
    EXPECT_EQ(localDone_.wait_for(kWait), std::future_status::ready);
  }

  // Signals live as long as the pair, so handlers may await them to the end.
  Signal& makeSignal() {
    std::lock_guard lk(mu_);
    return *signals_.emplace_back(std::make_unique<Signal>(ioc_.get_executor()));
  }

  // The public peer address handed to the relay ("" keeps the real loopback one).
  void setPeer(std::string addr) {
    std::lock_guard lk(mu_);
    peer_ = std::move(addr);
  }
  std::string peer() const {
    std::lock_guard lk(mu_);
    return peer_;
  }

  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Streams the relay opened, events streams included.
  int acceptedStreams() const { return accepted_.load(); }
  // Proxy streams only.
  int proxyStreams() const { return accepted_.load() - static_cast<int>(tunnels_.size()); }

  // Waits until at least `n` event lines arrived; returns them all.
  std::vector<std::string> waitEvents(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kWait, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<std::string> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  static web::ServerOptions quietOptions() {
    web::ServerOptions o;
    o.lingerTimeout = 50ms;
    o.diag = [](std::string_view) {};
    return o;
  }

  static asio::awaitable<void> serveTask(web::Server* s, tcp::acceptor acc) {
    auto err = co_await s->serve(std::move(acc));
    EXPECT_EQ(err, "");
  }

  unsigned short serveOnLoopback(web::Server& s, std::future<void>& done) {
    tcp::acceptor acc(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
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

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::vector<std::string> events_;
  std::string peer_;
  std::vector<std::unique_ptr<Signal>> signals_;

  std::unique_ptr<relay::Server> relay_;
  std::unique_ptr<web::Server> localServer_, publicServer_;
  unsigned short localPort_ = 0, publicPort_ = 0;
  std::future<void> localDone_, publicDone_, acceptDone_;
  std::vector<std::future<void>> pumps_;
  std::shared_ptr<mux::Session> relaySess_, clientSess_;
  std::string clientRemote_;
  agent::Options agent_;
  std::atomic<int> accepted_{0};
  std::vector<relay::TunnelPtr> tunnels_;
};

}  // namespace tunnelpair
