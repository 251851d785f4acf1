// One connected client (Tunnel) and the table of live tunnels (registry).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/any_stream.h"
#include "proto/proto.h"
#include "relay/sync.h"

namespace mux {
class Session;
}
namespace web {
class ReverseProxy;
}

namespace relay {

inline constexpr std::size_t kEventQueueCapacity = 256;

struct Tunnel {
  std::string Hostname;
  std::string Subdomain;
  std::string LocalAddr;
  std::string HostHeader;
  std::string Client;
  std::string RemoteAddr;
  std::chrono::steady_clock::time_point Created;

  std::shared_ptr<mux::Session> sess;
  std::unique_ptr<web::ReverseProxy> proxy;
  // Filled by public requests without waiting; drained by the events task. Closing it is
  // the tunnel's `done` signal.
  BoundedQueue<proto::Event> events{kEventQueueCapacity};
  std::atomic<std::int64_t> requests{0};

  Tunnel();
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Offers an event to the queue; drops it when the queue is full.
  void emit(proto::Event ev) { events.tryPush(std::move(ev)); }
  // Fires `done`: the events task ends.
  void closeDone() { events.close(); }
  bool isDone() const { return events.closed(); }

  // Opens a proxy stream: a new stream on the session whose first byte is StreamProxy.
  asio::awaitable<std::pair<std::string, net::AnyStreamPtr>> openProxyStream();
};

using TunnelPtr = std::shared_ptr<Tunnel>;

class registry {
 public:
  explicit registry(std::int64_t max) : max_(max) {}

  // "" on success, else "relay is at capacity" or "subdomain already in use".
  const std::string& add(const std::string& hostname, const TunnelPtr& t);
  void remove(const std::string& hostname, const Tunnel* t);
  TunnelPtr get(const std::string& hostname) const;
  bool has(const std::string& hostname) const { return get(hostname) != nullptr; }
  std::vector<TunnelPtr> list() const;
  std::size_t count() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, TunnelPtr> byHost_;
  std::int64_t max_;
};

// The two fixed registration failures.
extern const std::string kErrAtCapacity;
extern const std::string kErrSubdomainInUse;

}  // namespace relay
