/*
 * Adapts an Asio TCP socket to AnyStream: reads, writes, waits and shutdown are forwarded to the
 * socket, and errors from shutdown and close are swallowed. tryReadSome instead calls recv itself
 * without blocking. formatEndpoint prints endpoints as "host:port" text. listenTcp turns a
 * user-written address into an open, bound and listening acceptor, reporting every failure as text
 * in ListenResult rather than throwing.
 */
#include "net/tcp.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

#include "common/text.h"

namespace net {

void TcpStream::readSome(asio::mutable_buffer buf, IoHandler handler) {
  sock_.async_read_some(buf, std::move(handler));
}

// Clears ec first so each return path sets it exactly once; a closed socket has no descriptor to
// hand to recv, so it answers bad_descriptor.
std::size_t TcpStream::tryReadSome(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  if (!sock_.is_open()) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  for (;;) {
    // MSG_DONTWAIT leaves the socket's own mode alone for the asynchronous operations.
    const ssize_t n = ::recv(sock_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    // recv returns 0 both for an empty buffer and for the peer's orderly shutdown; only a
    // non-empty buffer lets 0 mean eof.
    if (n == 0) {
      ec = buf.size() == 0 ? error_code{} : error_code(asio::error::eof);
      return 0;
    }
    // errno is read straight after recv; an interrupted call is retried, no data yet maps to
    // would_block, and any other errno becomes a system error.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ec = asio::error::would_block;
    } else {
      ec = error_code(errno, boost::system::system_category());
    }
    return 0;
  }
}

void TcpStream::waitReadable(WaitHandler handler) {
  sock_.async_wait(asio::ip::tcp::socket::wait_read, std::move(handler));
}

void TcpStream::writeSome(const ConstBuffers& bufs, IoHandler handler) {
  // The buffer list is copied into the operation: the caller's list may be a temporary.
  std::array<asio::const_buffer, kMaxGather> list{};
  for (std::size_t i = 0; i < bufs.count; ++i) list[i] = bufs.bufs[i];
  sock_.async_write_some(list, std::move(handler));
}

// The error_code overload keeps shutdown from throwing, e.g. on a socket that was never connected;
// the error is dropped.
void TcpStream::shutdownSend() {
  error_code ec;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

// Dropping the error lets a second close() pass without throwing.
void TcpStream::close() {
  error_code ec;
  sock_.close(ec);
}

std::string formatEndpoint(const asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" +
             std::to_string(ep.port());
    }
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string TcpStream::remoteAddress() const {
  error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  return ec ? std::string() : formatEndpoint(ep);
}

std::string TcpStream::localAddress() const {
  error_code ec;
  auto ep = sock_.local_endpoint(ec);
  return ec ? std::string() : formatEndpoint(ep);
}

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

ListenResult listenTcp(const asio::any_io_executor& ex, const std::string& addr) {
  ListenResult res{asio::ip::tcp::acceptor(ex), {}};
  // Builds "listen tcp <addr>: [op: ]why" and moves res out, so the caller gets the unopened or
  // half-set-up acceptor together with the error.
  auto fail = [&](const std::string& op, const std::string& why) {
    res.error = "listen tcp " + addr + ": " + (op.empty() ? "" : op + ": ") + why;
    return std::move(res);
  };
  auto hp = text::splitHostPort(addr);
  if (!hp) return fail("", "address " + addr + ": missing port in address");
  // An empty port stays 0, letting the system choose one; trailing text such as "80x" or values
  // above 65535 throw and, like non-numeric text, end in "invalid port".
  unsigned long port = 0;
  if (!hp->port.empty()) {
    try {
      std::size_t used = 0;
      port = std::stoul(hp->port, &used);
      if (used != hp->port.size() || port > 65535) throw std::out_of_range("port");
    } catch (...) {
      return fail("", "address " + addr + ": invalid port");
    }
  }
  asio::ip::tcp::endpoint ep;
  error_code ec;
  bool dual = false;
  // An empty host (":7000") binds the IPv6 wildcard with dual stack on.
  if (hp->host.empty()) {
    ep = asio::ip::tcp::endpoint(asio::ip::tcp::v6(), static_cast<unsigned short>(port));
    dual = true;
  } else {
    auto a = asio::ip::make_address(hp->host, ec);
    if (ec) {
      auto h = lower(hp->host);
      if (h == "localhost") {
        a = asio::ip::make_address("127.0.0.1");
        ec.clear();
      } else {
        asio::ip::tcp::resolver r(ex);
        auto results = r.resolve(hp->host, hp->port.empty() ? "0" : hp->port,
                                 asio::ip::resolver_base::passive, ec);
        if (ec || results.empty()) return fail("", "lookup " + hp->host + ": no such host");
        a = results.begin()->endpoint().address();
      }
    }
    ep = asio::ip::tcp::endpoint(a, static_cast<unsigned short>(port));
  }
  res.acceptor.open(ep.protocol(), ec);
  if (ec && dual) {
    // No IPv6 on this host: fall back to IPv4 only.
    ep = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), static_cast<unsigned short>(port));
    dual = false;
    ec.clear();
    res.acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec.message());
  // Errors from both options are cleared, so an unsupported option never stops the listen.
  if (dual) res.acceptor.set_option(asio::ip::v6_only(false), ec);
  res.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  ec.clear();
  res.acceptor.bind(ep, ec);
  // Messages are lowercased so errors read like "bind: address already in use".
  if (ec) {
    auto msg = ec.message();
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return fail("bind", lower(msg));
  }
  res.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", lower(ec.message()));
  return res;
}

}  // namespace net
