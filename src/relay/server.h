// The relay: configuration, listeners, tunnels and their lifecycle.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/handler.h"
#include "log/log.h"
#include "mux/session.h"
#include "proto/proto.h"
#include "relay/config.h"
#include "relay/sync.h"
#include "relay/tunnel.h"

namespace relay {

namespace asio = boost::asio;
using Digest = std::array<unsigned char, 32>;

// The multiplexer settings every tunnel session uses.
mux::Config sessionConfig();

// Time-outs and sizes that tests may shrink; the defaults are the production values.
struct Settings {
  std::chrono::milliseconds handshakeWindow{15000};
  std::chrono::milliseconds httpHeaderTimeout{20000};
  std::chrono::milliseconds httpIdleTimeout{120000};
  int threads = 0;                        // 0: one per two cores
  mux::Config session = sessionConfig();  // the multiplexer's settings for every tunnel
};

// A random label of n symbols of the label alphabet: (label, error).
std::pair<std::string, std::string> randomLabel(int n);

// Whether the host of an address ("host:port" or a bare host) is a loopback IP literal.
bool isLoopback(std::string_view addr);

class Server {
 public:
  // Completes and checks the configuration, hashes the tokens and prepares TLS. Nothing is
  // opened and nothing is logged.
  static std::pair<std::unique_ptr<Server>, std::string> New(Config cfg, Settings settings = {});
  ~Server();

  // Serves until `stop` is stopped or a listener fails; returns "" after a stop, else the
  // failure. Called once.
  std::string Run(StopSource& stop);

  void onClose(std::function<void()> action);
  void shutdown();

  // Public URLs.
  std::string publicAddr() const;
  std::string publicURL(const std::string& host) const;

  // Control plane.
  bool checkToken(std::string_view token) const;
  // (hostname, label, error)
  std::tuple<std::string, std::string, std::string> authorize(const proto::HandshakeRequest& req);
  asio::awaitable<void> handleControl(net::AnyStreamPtr conn);
  asio::awaitable<void> pumpEvents(TunnelPtr t);
  TunnelPtr newTunnel(const std::string& hostname, std::shared_ptr<mux::Session> sess,
                      const proto::HandshakeRequest& req, const std::string& remote,
                      const std::string& scheme);

  // Public HTTP plane.
  asio::awaitable<void> serveHTTP(web::ResponseWriter& w, web::Request& r);
  web::Handler httpEntrypoint();
  asio::awaitable<void> serveStatus(web::ResponseWriter& w, web::Request& r);
  asio::awaitable<void> serveHealth(web::ResponseWriter& w, web::Request& r);

  const Config& config() const { return cfg; }
  registry& tunnels() { return reg; }
  const std::string& publicScheme() const { return scheme; }
  asio::io_context& context() { return ioc_; }

 private:
  // What a successful handshake leaves for the tunnel.
  struct Accepted {
    proto::HandshakeRequest req;
    std::string hostname;
    std::string leftover;  // bytes read past the request line
  };

  Server(Config c, Settings s);
  asio::awaitable<std::optional<Accepted>> handshake(net::AnyStreamPtr conn,
                                                     const logging::Logger& clog);
  std::string setupTLS();
  asio::awaitable<void> forward(const TunnelPtr& t, web::ResponseWriter& w, web::Request& r);
  asio::awaitable<std::string> serveControl(std::shared_ptr<asio::ip::tcp::acceptor> ln);

  Config cfg;
  std::shared_ptr<logging::Logger> log;
  registry reg;
  std::string scheme;
  std::vector<Digest> tokens;
  std::shared_ptr<asio::ssl::context> tlsConf;
  std::function<web::Handler(web::Handler)> acmeHTTP;
  std::mutex mu;
  std::vector<std::function<void()>> closers;

  Settings settings_;
  asio::io_context ioc_;
  std::vector<std::thread> threads_;
  StopSource runStop_;  // the run's derived stop signal
};

}  // namespace relay
