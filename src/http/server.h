// The HTTP/1.1 server engine: accepts connections (plain or TLS), parses requests with the
// body streamed, runs a Handler per request and writes its response with Content-Length,
// chunked or close-delimited framing. One coroutine per connection, on its own strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/handler.h"

namespace web {

struct ServerOptions {
  // Bounds the TLS handshake plus the request header, counted from the first byte of a
  // request (from the accept for a new connection).
  std::chrono::milliseconds headerTimeout{20000};
  // Bounds the wait for the next request on a kept-alive connection.
  std::chrono::milliseconds idleTimeout{120000};
  std::size_t maxHeaderBytes = 1 << 20;
  // How long a closing connection waits for the client to take the last bytes before the
  // socket is closed (avoids a reset that would destroy the response in flight).
  std::chrono::milliseconds lingerTimeout{500};
  std::shared_ptr<asio::ssl::context> tls;  // null = plaintext
  // The server's own diagnostics; the default writes "YYYY/MM/DD HH:MM:SS msg\n" (local
  // time) to standard error.
  std::function<void(std::string_view)> diag;
};

// Errors reported by the response writer.
enum class ServerErrc {
  bodyNotAllowed = 1,  // HEAD-less write for a status without a body (1xx, 204, 304)
  contentLength,       // more bytes than the declared Content-Length
  hijacked,            // the connection was taken over
  alreadyWritten,      // hijack after the response header went out
  badStatus,           // status code outside 100..999
};
const boost::system::error_category& serverCategory();
error_code make_error_code(ServerErrc e);

// Writes one diagnostics line to standard error, prefixed with the local date and time.
void writeDiagLine(std::string_view msg);

class Server {
 public:
  Server(asio::any_io_executor ex, Handler handler, ServerOptions opts = {});
  Server(asio::io_context& ioc, Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on a "host:port" address and serves until close(). Returns "" once close() was
  // called, else the error text (the listen failure, or an accept failure).
  asio::awaitable<std::string> listenAndServe(std::string addr);
  // Serves connections from an already listening acceptor (tests use port 0).
  asio::awaitable<std::string> serve(asio::ip::tcp::acceptor acceptor);

  // Thread-safe. Closes the listeners and every connection being served, idle or busy;
  // requests in flight are cut off. Connections taken over by a handler are left alone.
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Replies with a redirect to `url`: Location (non-ASCII bytes percent-encoded), a short HTML
// body for GET, and the status `code`.
asio::awaitable<void> redirect(ResponseWriter& w, const Request& r, std::string url, int code);

}  // namespace web

template <>
struct boost::system::is_error_code_enum<web::ServerErrc> : std::true_type {};
