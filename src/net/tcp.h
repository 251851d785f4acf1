// Plain TCP behind AnyStream, and listening on "host:port" addresses as users write them.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "net/any_stream.h"

namespace net {

class TcpStream final : public AnyStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {}

  executor_type get_executor() override { return sock_.get_executor(); }
  void readSome(asio::mutable_buffer buf, IoHandler handler) override;
  void writeSome(const ConstBuffers& bufs, IoHandler handler) override;
  std::size_t tryReadSome(asio::mutable_buffer buf, error_code& ec) override;
  void waitReadable(WaitHandler handler) override;
  void shutdownSend() override;
  void close() override;
  std::string remoteAddress() const override;
  std::string localAddress() const override;

  asio::ip::tcp::socket& socket() { return sock_; }

 private:
  asio::ip::tcp::socket sock_;
};

// "host:port" text for an endpoint: 1.2.3.4:80, [::1]:80.
std::string formatEndpoint(const asio::ip::tcp::endpoint& ep);

// Opens a listening socket on a "host:port" address as a user writes it (":7000",
// "127.0.0.1:0", "[::1]:8080", "localhost:80"). An empty host listens on every address
// (IPv6 with IPv4 mapped where available). Errors read like
// "listen tcp :80: bind: address already in use".
struct ListenResult {
  asio::ip::tcp::acceptor acceptor;
  std::string error;  // empty on success
};
ListenResult listenTcp(const asio::any_io_executor& ex, const std::string& addr);

}  // namespace net
