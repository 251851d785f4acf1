// Buffered reading over an AnyStream: line reads for the control handshake, and a stream that
// replays the bytes a reader had already buffered before handing reads on to the connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "net/any_stream.h"

namespace net {

class BufferedReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // The reader does not own the stream; the stream must outlive it.
  explicit BufferedReader(AnyStream& stream) : stream_(stream) {}
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  AnyStream& stream() { return stream_; }

  // Appends the bytes up to and including the first '\n' to `line`; bytes behind it stay
  // buffered. Fails with the stream's error (asio::error::eof at its end) when no newline
  // comes, leaving what was read in `line`. Fails with asio::error::message_size once the line
  // would be longer than `limit` bytes, newline included, without reading any further than
  // needed to know it.
  asio::awaitable<error_code> readLine(std::string& line,
                                       std::size_t limit = std::numeric_limits<std::size_t>::max());

  // Reads at least one byte into `buf` (unless it is empty): buffered bytes first, otherwise one
  // read of the stream straight into `buf`.
  asio::awaitable<std::pair<error_code, std::size_t>> readSome(asio::mutable_buffer buf);

  // The bytes read from the stream but not yet handed out.
  std::string_view buffered() const { return {buf_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t n);

 private:
  // Refills the empty buffer with one read of the stream.
  asio::awaitable<error_code> fill();

  AnyStream& stream_;
  std::array<char, kBufferSize> buf_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The connection under a session after a buffered handshake: reads return the bytes that the
// handshake reader had already taken from the connection, then whatever the connection
// delivers. Everything else passes straight to the connection.
class BufferedStream final : public AnyStream {
 public:
  BufferedStream(AnyStreamPtr conn, std::string leftover)
      : conn_(std::move(conn)), leftover_(std::move(leftover)) {}

  executor_type get_executor() override { return conn_->get_executor(); }
  void readSome(asio::mutable_buffer buf, IoHandler handler) override;
  void writeSome(const ConstBuffers& bufs, IoHandler handler) override {
    conn_->writeSome(bufs, std::move(handler));
  }
  std::size_t tryReadSome(asio::mutable_buffer buf, error_code& ec) override;
  void waitReadable(WaitHandler handler) override;
  void shutdownSend() override { conn_->shutdownSend(); }
  void close() override { conn_->close(); }
  bool peerClosed() const override { return conn_->peerClosed(); }
  std::string remoteAddress() const override { return conn_->remoteAddress(); }
  std::string localAddress() const override { return conn_->localAddress(); }

  AnyStream& inner() { return *conn_; }
  // Leftover bytes not yet read.
  std::size_t pending() const { return leftover_.size() - offset_; }

 private:
  // Copies leftover bytes into `buf`; frees them once all are handed out.
  std::size_t takeLeftover(asio::mutable_buffer buf);

  AnyStreamPtr conn_;
  std::string leftover_;
  std::size_t offset_ = 0;
};

}  // namespace net
