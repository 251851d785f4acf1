// Message framing on the control connection and the events stream: one JSON value per line,
// at most MaxMessageSize bytes with its newline. Header-only so that the proto library itself
// needs no I/O; users of these two functions link the net module.
#pragma once

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/any_stream.h"
#include "net/buffered.h"
#include "proto/json.h"

namespace proto {

namespace detail {

// Text of a stream failure as reported to callers; the end of the stream reads "EOF".
inline std::string ioErrorText(const net::error_code& ec) {
  if (ec == boost::asio::error::eof) return "EOF";
  return ec.message();
}

}  // namespace detail

// Encodes `msg` and writes it with its newline in one write operation, so a message is never
// interleaved with other writes of the caller. Returns "" or the error text; a message that
// does not fit MaxMessageSize is refused with "proto: message too large" and nothing is written.
template <class T>
boost::asio::awaitable<std::string> WriteJSON(net::AnyStream& out, const T& msg) {
  namespace asio = boost::asio;
  std::string line;
  if (auto err = encodeLine(msg, line); !err.empty()) co_return err;
  auto [ec, n] =
      co_await asio::async_write(out, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return detail::ioErrorText(ec);
  co_return std::string();
}

// Reads one line (up to and including the first '\n'; what follows stays in `in`) and decodes
// it into `msg`. A stream that ends before the newline gives "EOF" and the partial line is
// dropped; a line over MaxMessageSize gives "proto: message too large", found as soon as the
// line has grown past the limit. Otherwise returns the decoder's error text, or "".
template <class T>
boost::asio::awaitable<std::string> ReadJSON(net::BufferedReader& in, T& msg) {
  std::string line;
  auto ec = co_await in.readLine(line, MaxMessageSize);
  if (ec == boost::asio::error::message_size) co_return std::string(kErrMessageTooLarge);
  if (ec) co_return detail::ioErrorText(ec);
  co_return decode(line, msg);
}

}  // namespace proto
