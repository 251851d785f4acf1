// The interface between the HTTP/1.1 server engine and the code that answers requests:
// a request whose body is streamed, and a response writer that can send interim responses,
// stream and flush its body, send trailers and hand over its connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "net/any_stream.h"

namespace web {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using error_code = boost::system::error_code;
using Fields = http::fields;

// The streamed body of a request. read() returns 0 bytes with no error once the body has
// ended (an empty body ends at once); a broken body reports the error.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual asio::awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec) = 0;
  // Declared Content-Length, or nullopt when the body is chunked or runs to close.
  virtual std::optional<std::uint64_t> contentLength() const = 0;
  virtual bool chunked() const = 0;
  // Trailer fields of a chunked body, complete once read() has reported the end.
  virtual const Fields& trailers() const = 0;
};

// Fires once when the server learns that the public client has gone away (the connection
// closed or broke while the handler still ran). Handlers use it to cancel outbound work.
class ClientGone {
 public:
  void onGone(std::function<void()> fn) {
    if (gone_) {
      if (fn) fn();
      return;
    }
    fn_ = std::move(fn);
  }
  void fire() {
    if (gone_) return;
    gone_ = true;
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }
  bool gone() const { return gone_; }

 private:
  bool gone_ = false;
  std::function<void()> fn_;
};

struct Request {
  http::verb method = http::verb::unknown;
  std::string methodText;  // as received
  std::string target;      // request-target as received (origin form normally)
  unsigned version = 11;   // 10 or 11
  Fields header;           // every header field as received, Host included
  std::string host;        // the Host value ("" when absent)
  std::string remoteAddr;  // peer "host:port"
  bool tls = false;        // arrived over TLS
  BodyReader* body = nullptr;
  ClientGone* gone = nullptr;

  // Path part of the target (before '?'), and the raw query (after the first '?').
  std::string_view path() const;
  std::string_view rawQuery() const;
  bool hasQuery() const;
};

// Thrown by a handler to drop the public connection without finishing the response (the
// body copy of a forwarded response failed after its status was sent). The server closes
// the connection and logs nothing.
struct AbortHandler : std::runtime_error {
  AbortHandler() : std::runtime_error("http: abort handler") {}
};

// A connection taken over by a handler (protocol switch). `buffered` holds bytes the server
// had already read from the client beyond the request.
struct Hijacked {
  net::AnyStreamPtr conn;
  std::string buffered;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Response header map; changes after the header was sent have no effect (except trailers
  // announced in a "Trailer" header, whose values are taken from trailers()).
  virtual Fields& header() = 0;
  // Trailer values, sent after a chunked body.
  virtual Fields& trailers() = 0;

  // 1xx codes other than 101 are sent at once with the current header map. Any other code is
  // the final status: noted, sent with the first write or flush; later calls are ignored.
  virtual asio::awaitable<void> writeHeader(int code, error_code& ec) = 0;
  // Body bytes; sends the header (status 200 unless set) first. May buffer a little until
  // flush() or the handler's return.
  virtual asio::awaitable<std::size_t> write(asio::const_buffer data, error_code& ec) = 0;
  // Sends the header and everything buffered now.
  virtual asio::awaitable<void> flush(error_code& ec) = 0;
  // Takes over the connection; the server then forgets it. Fails once a response was sent
  // or when the writer cannot hand over (wraps nothing).
  virtual Hijacked hijack(error_code& ec) = 0;
  virtual bool canHijack() const { return true; }
  // The writer this one wraps, if any.
  virtual ResponseWriter* unwrap() { return nullptr; }

  // Convenience for text bodies.
  asio::awaitable<std::size_t> write(std::string_view s, error_code& ec) {
    return write(asio::const_buffer(s.data(), s.size()), ec);
  }
};

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

// The standard reason phrase ("Permanent Redirect") for a code; "" when unknown.
std::string_view statusText(int code);

}  // namespace web
