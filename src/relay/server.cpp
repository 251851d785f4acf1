#include "relay/server.h"

#include <condition_variable>
#include <deque>
#include <optional>

#include <openssl/sha.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "http/proxy.h"
#include "http/server.h"
#include "net/tcp.h"
#include "net/tls.h"

namespace relay {

mux::Config sessionConfig() {
  mux::Config c;
  c.acceptBacklog = 256;
  c.enableKeepAlive = true;
  c.keepAliveInterval = std::chrono::seconds(20);
  c.connectionWriteTimeout = std::chrono::seconds(20);
  c.maxStreamWindowSize = 1u << 20;
  c.streamOpenTimeout = std::chrono::seconds(75);
  c.streamCloseTimeout = std::chrono::minutes(5);
  c.acceptStreams = false;  // the relay never accepts streams opened by the client
  return c;
}

Server::Server(Config c, Settings s)
    : cfg(std::move(c)), log(cfg.Log), reg(cfg.MaxTunnels), settings_(std::move(s)) {}

namespace {
// How long a stopping relay waits for its tunnels to close.
constexpr auto kTunnelDrain = std::chrono::seconds(2);
}  // namespace

Server::~Server() {
  // A tunnel whose control handler did not get to run again before the stop still has its
  // events task waiting on the tunnel's queue, which the task itself keeps alive. Closing the
  // queue hands that wait to the io_context, which frees it below.
  for (auto& t : reg.list()) t->closeDone();
  ioc_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  closers.clear();
  for (auto& t : reg.list()) reg.remove(t->Hostname, t.get());
}

std::pair<std::unique_ptr<Server>, std::string> Server::New(Config c, Settings settings) {
  c.setDefaults();
  if (auto err = c.Validate(); !err.empty()) return {nullptr, err};
  std::unique_ptr<Server> s(new Server(std::move(c), std::move(settings)));
  s->scheme = "https";
  if (s->cfg.TLSMode == "off") s->scheme = "http";
  if (!s->cfg.PublicScheme.empty()) s->scheme = s->cfg.PublicScheme;
  s->tokens.reserve(s->cfg.Tokens.size());
  for (const auto& tok : s->cfg.Tokens) {
    Digest d;
    SHA256(reinterpret_cast<const unsigned char*>(tok.data()), tok.size(), d.data());
    s->tokens.push_back(d);
  }
  if (auto err = s->setupTLS(); !err.empty()) return {nullptr, err};
  return {std::move(s), std::string()};
}

std::string Server::publicAddr() const {
  if (!cfg.PublicScheme.empty()) return {};
  if (cfg.TLSMode == "off") return cfg.HTTPAddr;
  return cfg.HTTPSAddr;
}

std::string Server::publicURL(const std::string& host) const {
  std::string url = scheme + "://" + host;
  if (auto port = explicitPort(publicAddr()); !port.empty()) url += ":" + port;
  return url;
}

void Server::onClose(std::function<void()> action) {
  std::lock_guard lk(mu);
  closers.push_back(std::move(action));
}

void Server::shutdown() {
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lk(mu);
    actions.swap(closers);
  }
  for (auto& a : actions) a();
  for (const auto& t : reg.list()) {
    if (t->sess) t->sess->close();
  }
}

namespace {

// The error queue of one run: one slot per serving task, so posting never blocks.
class ErrorQueue {
 public:
  void post(std::string err) {
    {
      std::lock_guard lk(mu_);
      items_.push_back(std::move(err));
    }
    cv_.notify_all();
  }
  void wake() { cv_.notify_all(); }
  // Waits for a value or for `stopped` to become true; nullopt when stopped first.
  std::optional<std::string> wait(const StopSource& stop) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty() || stop.stopped(); });
    if (!items_.empty()) {
      auto v = std::move(items_.front());
      items_.pop_front();
      return v;
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
};

}  // namespace

std::string Server::Run(StopSource& stop) {
  auto errors = std::make_shared<ErrorQueue>();
  // The run's own stop follows the caller's.
  auto stopId = stop.add([this] { runStop_.stop(); });
  runStop_.add([errors] { errors->wake(); });

  auto work = asio::make_work_guard(ioc_);
  // By default one I/O thread for every two cores. A request crosses the relay in a few tens of
  // microseconds, and on two threads of one io_context the hand-offs between them (wake-ups,
  // strand queues) cost more than the work they spread: one thread on a 2-core host took 49 us
  // of CPU per proxied request, two threads 75 us. The other cores are left to the kernel's
  // network work and to whatever shares the host.
  int n = settings_.threads > 0
              ? settings_.threads
              : static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2));
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
  auto finish = [&] {
    stop.remove(stopId);
    work.reset();
  };

  // Control listener.
  auto lnStrand = asio::make_strand(ioc_);
  auto ln = net::listenTcp(lnStrand, cfg.ControlAddr);
  if (!ln.error.empty()) {
    runStop_.stop();
    finish();
    return "control listener: " + ln.error;
  }
  if (cfg.TLSMode == "off") {
    log->warn(
        "control connections are UNENCRYPTED (--tls=off); tokens cross the network in the clear");
  }
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(std::move(ln.acceptor));
  onClose([acceptor, lnStrand] {
    asio::post(lnStrand, [acceptor] {
      boost::system::error_code ec;
      acceptor->close(ec);
    });
  });
  log->info("control listener up", {{"addr", cfg.ControlAddr}, {"tls", cfg.TLSMode != "off"}});
  asio::co_spawn(lnStrand, serveControl(acceptor),
                 [errors](std::exception_ptr ep, std::string err) {
                   if (ep) err = "control listener: unexpected failure";
                   errors->post(std::move(err));
                 });

  // Public servers.
  web::ServerOptions plainOpts;
  plainOpts.headerTimeout = settings_.httpHeaderTimeout;
  plainOpts.idleTimeout = settings_.httpIdleTimeout;
  auto plain = std::make_shared<web::Server>(ioc_.get_executor(), httpEntrypoint(), plainOpts);
  onClose([plain] { plain->close(); });
  log->info("http listener up", {{"addr", cfg.HTTPAddr}});
  // The completion handlers hold the servers: their serve loops use them until they end,
  // which may be after Run has returned.
  asio::co_spawn(ioc_, plain->listenAndServe(cfg.HTTPAddr),
                 [errors, plain](std::exception_ptr ep, std::string err) {
                   if (ep) err = "unexpected failure";
                   errors->post(err.empty() ? err : "http listener: " + err);
                 });

  if (!cfg.HTTPSAddr.empty() && cfg.TLSMode != "off") {
    web::ServerOptions tlsOpts = plainOpts;
    tlsOpts.tls = tlsConf;
    auto secure = std::make_shared<web::Server>(
        ioc_.get_executor(),
        [this](web::ResponseWriter& w, web::Request& r) { return serveHTTP(w, r); }, tlsOpts);
    onClose([secure] { secure->close(); });
    log->info("https listener up", {{"addr", cfg.HTTPSAddr}, {"mode", cfg.TLSMode}});
    asio::co_spawn(ioc_, secure->listenAndServe(cfg.HTTPSAddr),
                   [errors, secure](std::exception_ptr ep, std::string err) {
                     if (ep) err = "unexpected failure";
                     errors->post(err.empty() ? err : "https listener: " + err);
                   });
  }

  auto first = errors->wait(runStop_);
  shutdown();
  runStop_.stop();
  finish();
  // The stop told every tunnel's session to close; give their handlers a moment to finish
  // (their records, the registry) before the io_context goes away under them.
  const auto deadline = std::chrono::steady_clock::now() + kTunnelDrain;
  while (reg.count() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!first) return {};
  return *first;
}

asio::awaitable<std::string> Server::serveControl(std::shared_ptr<asio::ip::tcp::acceptor> ln) {
  for (;;) {
    asio::ip::tcp::socket sock(asio::make_strand(ioc_));
    auto [ec] = co_await ln->async_accept(sock, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (runStop_.stopped()) co_return std::string();
      if (ec == asio::error::timed_out || ec == asio::error::would_block ||
          ec == asio::error::try_again || ec == asio::error::connection_aborted) {
        continue;
      }
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        // Out of file descriptors or memory is passing: pause briefly instead of busy looping.
        asio::steady_timer pause(ln->get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        co_return std::string("accept tcp " + cfg.ControlAddr +
                              ": use of closed network connection");
      }
      co_return "accept tcp " + cfg.ControlAddr + ": " + ec.message();
    }
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    auto ex = sock.get_executor();
    net::AnyStreamPtr conn;
    if (tlsConf) {
      conn = std::make_shared<net::TlsStream>(std::move(sock), *tlsConf);
    } else {
      conn = std::make_shared<net::TcpStream>(std::move(sock));
    }
    asio::co_spawn(ex, handleControl(std::move(conn)), asio::detached);
  }
}

}  // namespace relay
