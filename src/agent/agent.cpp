/*
 * Serves the streams a relay opens over a multiplexed session. serveStream reads one kind byte and
 * hands the stream to serveProxy or serveEvents; any other kind, or a failed first read, just
 * closes it. serveProxy connects to the configured local TCP address and runs two detached pipe
 * coroutines, one per direction, closing both ends once both have finished. serveEvents buffers
 * bytes across reads and passes each complete line to the onEvent callback.
 */
#include "agent/agent.h"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/text.h"
#include "mux/stream.h"
#include "net/copy_buffer.h"
#include "net/tcp.h"
#include "proto/proto.h"

namespace agent {

using asio::ip::tcp;
using error_code = boost::system::error_code;

asio::awaitable<void> pipe(net::AnyStreamPtr from, net::AnyStreamPtr to) {
  // Most exchanges are a few kilobytes, and every proxy stream runs two of these.
  net::CopyBuffer buf(16 * 1024, 128 * 1024);
  for (;;) {
    auto [ec, n] =
        co_await from->async_read_some(buf.buffer(), asio::as_tuple(asio::use_awaitable));
    // Bytes that came back together with an error, such as the last piece before end of stream,
    // are still forwarded before the loop checks ec.
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    if (ec) break;
    buf.used(n);
  }
  // Only the sending side is shut, so the opposite direction's pipe keeps carrying data until it
  // ends on its own.
  to->shutdownSend();
}

namespace {

asio::awaitable<void> serveProxy(std::shared_ptr<mux::Stream> s, const Options& o) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = text::splitHostPort(o.local);
  if (!hp) {
    s->close();
    co_return;
  }
  tcp::socket sock(ex);
  error_code rec;
  // An IP literal needs no resolver, whose lookups run on a thread of their own.
  error_code aec;
  auto ip = asio::ip::make_address(hp->host, aec);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (!aec && perr == std::errc() && end == hp->port.data() + hp->port.size() && port <= 65535) {
    auto [cec] = co_await sock.async_connect(tcp::endpoint(ip, static_cast<std::uint16_t>(port)),
                                             asio::as_tuple(asio::use_awaitable));
    rec = cec;
  } else {
    tcp::resolver res(ex);
    auto [lec, eps] =
        co_await res.async_resolve(hp->host, hp->port, asio::as_tuple(asio::use_awaitable));
    rec = lec;
    if (!rec) {
      auto [cec, ep] = co_await asio::async_connect(sock, eps, asio::as_tuple(asio::use_awaitable));
      rec = cec;
    }
  }
  // Any resolve or connect failure becomes an HTTP 502, so the remote client gets a reply;
  // Content-Length 26 is the 25 characters of the text plus its newline, and the write's own error
  // is ignored because the stream is closed right after.
  if (rec) {
    static const std::string bad =
        "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 26\r\n"
        "Connection: close\r\n\r\nlocal service unreachable\n";
    co_await asio::async_write(*s, asio::buffer(bad), asio::as_tuple(asio::use_awaitable));
    s->close();
    co_return;
  }
  sock.set_option(tcp::no_delay(true));
  auto local = std::make_shared<net::TcpStream>(std::move(sock));
  net::AnyStreamPtr remote = s;
  // Each pipe's completion handler bumps the counter, and only the second one to finish (fetch_add
  // returns 1) closes both ends. The handlers hold shared pointers, so both streams outlive
  // serveProxy, which returns as soon as the pipes are spawned.
  auto done = std::make_shared<std::atomic<int>>(0);
  auto finish = [local, remote, done](std::exception_ptr) {
    if (done->fetch_add(1) == 1) {
      local->close();
      remote->close();
    }
  };
  asio::co_spawn(ex, pipe(remote, local), finish);
  asio::co_spawn(ex, pipe(local, remote), finish);
}

// Lines are passed without their newline; when the stream ends, a last piece that has no newline
// is not delivered.
asio::awaitable<void> serveEvents(std::shared_ptr<mux::Stream> s, const Options& o) {
  std::string line;
  std::vector<char> buf(4096);
  for (;;) {
    auto [ec, n] =
        co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // n can be nonzero even when ec is set, so the data is appended before the error is looked at.
    line.append(buf.data(), n);
    // One read may carry many lines: hand them all out, then drop them in one go.
    std::size_t start = 0, nl;
    while ((nl = line.find('\n', start)) != std::string::npos) {
      if (o.onEvent) o.onEvent(std::string_view(line).substr(start, nl - start));
      start = nl + 1;
    }
    line.erase(0, start);
    if (ec) break;
  }
  s->close();
}

}  // namespace

// async_read waits for exactly one byte, so the kind is known before the stream is handed on.
asio::awaitable<void> serveStream(std::shared_ptr<mux::Stream> s, const Options& o) {
  unsigned char kind = 0;
  auto [ec, n] =
      co_await asio::async_read(*s, asio::buffer(&kind, 1), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    s->close();
    co_return;
  }
  if (kind == proto::StreamProxy) {
    co_await serveProxy(std::move(s), o);
  } else if (kind == proto::StreamEvents) {
    co_await serveEvents(std::move(s), o);
  } else {
    s->close();
  }
}

}  // namespace agent
