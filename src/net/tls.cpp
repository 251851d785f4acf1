/*
 * Presents an Asio SSL stream over a TCP socket as an AnyStream. The handshake and the TLS
 * shutdown are coroutines that hand back an error code instead of throwing. Reads and writes
 * forward to the SSL stream's asynchronous operations. Half-close, close and the address queries
 * act directly on the underlying TCP socket. The SNI and ALPN getters read the OpenSSL handle
 * after the handshake, and tlsErrorText turns errors into diagnostic text.
 */
#include "net/tls.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/tcp.h"

namespace net {

TlsStream::TlsStream(asio::ip::tcp::socket sock, asio::ssl::context& ctx)
    : stream_(std::move(sock), ctx) {}

asio::awaitable<error_code> TlsStream::handshake(HandshakeType type, asio::const_buffer initial) {
  // With bytes already taken from the socket, the buffer overload feeds them to the engine as the
  // start of the peer's data; the count it reports is not used.
  if (initial.size() > 0) {
    auto [ec, n] =
        co_await stream_.async_handshake(type, initial, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }
  auto [ec] = co_await stream_.async_handshake(type, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

bool TlsStream::setServerName(const std::string& name) {
  // OpenSSL signals success with 1, so any other result, including a failure to store the name,
  // comes back as false.
  return SSL_set_tlsext_host_name(stream_.native_handle(), name.c_str()) == 1;
}

asio::awaitable<error_code> TlsStream::shutdownTls() {
  auto [ec] = co_await stream_.async_shutdown(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

void TlsStream::readSome(asio::mutable_buffer buf, IoHandler handler) {
  stream_.async_read_some(buf, std::move(handler));
}

void TlsStream::writeSome(const ConstBuffers& bufs, IoHandler handler) {
  stream_.async_write_some(bufs.sequence(), std::move(handler));
}

void TlsStream::shutdownSend() {
  error_code ec;
  // The error_code overload keeps a failing shutdown, such as on an already closed socket, from
  // throwing; the error is dropped.
  stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void TlsStream::close() {
  error_code ec;
  stream_.next_layer().close(ec);
}

std::string TlsStream::remoteAddress() const {
  error_code ec;
  auto ep = stream_.next_layer().remote_endpoint(ec);
  // A socket that is unconnected or already closed yields "" instead of an exception.
  return ec ? std::string() : formatEndpoint(ep);
}

std::string TlsStream::localAddress() const {
  error_code ec;
  auto ep = stream_.next_layer().local_endpoint(ec);
  return ec ? std::string() : formatEndpoint(ep);
}

std::string TlsStream::alpnProtocol() const {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  // native_handle is not a const member, hence the cast; data stays null when no protocol was
  // negotiated.
  SSL_get0_alpn_selected(const_cast<Stream&>(stream_).native_handle(), &data, &len);
  return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

std::string TlsStream::serverName() const {
  const char* name =
      SSL_get_servername(const_cast<Stream&>(stream_).native_handle(), TLSEXT_NAMETYPE_host_name);
  return name ? std::string(name) : std::string();
}

std::string tlsErrorText(const error_code& ec) {
  // A peer that drops TCP without close_notify (stream_truncated) is reported the same way as a
  // clean end of stream.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  auto msg = ec.message();
  // OpenSSL texts carry a " (SSL routines)" suffix; the reason alone reads better.
  if (auto p = msg.find(" ("); p != std::string::npos && msg.back() == ')') msg.resize(p);
  return msg;
}

}  // namespace net
