// TLS over TCP behind AnyStream. The TLS settings (certificates, ALPN, versions) are built by
// the caller; this class only runs the handshake and moves bytes.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/any_stream.h"

namespace net {

class TlsStream final : public AnyStream {
 public:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;
  using HandshakeType = asio::ssl::stream_base::handshake_type;

  TlsStream(asio::ip::tcp::socket sock, asio::ssl::context& ctx);

  // Runs the handshake. `initial` holds bytes already read from the socket (the server may
  // peek at the first record before deciding to speak TLS). No time-out of its own: close()
  // the stream to abort it.
  asio::awaitable<error_code> handshake(HandshakeType type, asio::const_buffer initial = {});
  // Client side: the name sent as SNI (and nothing else: peer verification is the context's).
  bool setServerName(const std::string& name);
  // Sends close_notify and waits for the peer's answer or its close; bound it by close().
  asio::awaitable<error_code> shutdownTls();

  executor_type get_executor() override { return stream_.get_executor(); }
  void readSome(asio::mutable_buffer buf, IoHandler handler) override;
  void writeSome(const ConstBuffers& bufs, IoHandler handler) override;
  // TLS has no half-close that leaves reading intact in Asio's engine (its shutdown waits for
  // the peer's close_notify), so this ends the TCP send side without close_notify.
  void shutdownSend() override;
  void close() override;
  std::string remoteAddress() const override;
  std::string localAddress() const override;

  // Negotiated ALPN protocol ("" when none) and the SNI name the client sent ("" when none).
  std::string alpnProtocol() const;
  std::string serverName() const;

  Stream& stream() { return stream_; }
  asio::ip::tcp::socket& socket() { return stream_.next_layer(); }

 private:
  Stream stream_;
};

// Text of a TLS or socket error as it appears in diagnostics ("EOF" for a peer that closed).
std::string tlsErrorText(const error_code& ec);

}  // namespace net
