// A generic HTTP reverse proxy over an HTTP/1.1 client transport. The caller supplies how a
// connection is opened (dial), how the outbound request is adjusted (rewrite) and how a
// failed exchange is answered (onError); the proxy does the rest: hop-by-hop cleanup,
// request and response streaming with flushes after every write, interim responses,
// trailers, protocol switches and a pool of idle connections for reuse.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "http/handler.h"
#include "net/any_stream.h"

namespace web {

// The request as it will be sent upstream. The rewrite hook may change any of it.
struct OutboundRequest {
  std::string method;
  std::string target;  // origin form: path and query
  std::string scheme{"http"};
  std::string urlHost;  // host of the outbound URL; sent as Host when `host` is empty
  std::string host;     // Host header to send
  Fields header;        // Host and the body framing are written by the transport
};

struct ProxyOptions {
  // Opens a connection: the error text (empty on success) and the connection.
  std::function<asio::awaitable<std::pair<std::string, net::AnyStreamPtr>>()> dial;
  // Adjusts the outbound request after the proxy's own changes.
  std::function<void(const Request& in, OutboundRequest& out)> rewrite;
  // Answers the public client when forwarding failed; the default sends a bare 502.
  std::function<asio::awaitable<void>(ResponseWriter&, const Request&, const std::string& err)>
      onError;
  std::size_t maxIdle = 64;
  std::size_t maxIdlePerHost = 32;
  std::chrono::milliseconds idleTimeout{90000};
  std::chrono::milliseconds expectContinueTimeout{1000};
};

class ReverseProxy {
 public:
  explicit ReverseProxy(ProxyOptions opts);
  ~ReverseProxy();
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  // Forwards one request and writes the response (or the error hook's answer) to `w`.
  // Returns once the response body was copied, or once a switched connection has ended.
  // Throws AbortHandler when the body copy fails after the status was sent. Safe to call
  // from many coroutines on different strands at once.
  asio::awaitable<void> serve(ResponseWriter& w, Request& in);

  // Closes every idle connection now.
  void closeIdle();
  // Number of idle connections kept for reuse.
  std::size_t idleCount() const;

  struct Pool;

 private:
  ProxyOptions opts_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace web
