// A byte stream behind a virtual interface, usable wherever Asio or Beast expect an
// AsyncReadStream / AsyncWriteStream. Plain TCP, TLS over TCP and multiplexed streams all
// implement it, so the HTTP server, the reverse proxy and the tunnel code are written once.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace net {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
using WaitHandler = asio::any_completion_handler<void(error_code)>;

// Up to kMaxGather buffers of one gathered write, copied by value so that the caller's
// buffer sequence object need not outlive the call.
inline constexpr std::size_t kMaxGather = 16;
struct ConstBuffers {
  std::array<asio::const_buffer, kMaxGather> bufs{};
  std::size_t count = 0;
  std::span<const asio::const_buffer> sequence() const { return {bufs.data(), count}; }
  std::size_t totalSize() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) n += bufs[i].size();
    return n;
  }
};

class AnyStream {
 public:
  using executor_type = asio::any_io_executor;

  virtual ~AnyStream() = default;

  virtual executor_type get_executor() = 0;

  // Reads at least one byte unless `buf` is empty; completes with an error at the end of the
  // stream (asio::error::eof) or on failure. The handler runs on its associated executor.
  virtual void readSome(asio::mutable_buffer buf, IoHandler handler) = 0;
  // Writes some prefix of the buffers; a short count is allowed.
  virtual void writeSome(const ConstBuffers& bufs, IoHandler handler) = 0;

  // Reads what has already arrived, without waiting: asio::error::would_block when nothing
  // has. Streams that cannot read without waiting always answer would_block.
  virtual std::size_t tryReadSome(asio::mutable_buffer, error_code& ec) {
    ec = asio::error::would_block;
    return 0;
  }
  // Completes once a read would find bytes (or the end, or an error), reading nothing; lets
  // an idle reader wait without holding a buffer. Streams that cannot tell complete at once.
  virtual void waitReadable(WaitHandler handler) {
    asio::post(get_executor(), asio::append(std::move(handler), error_code{}));
  }

  // Half-close: no more writes from this side (TCP shutdown(send), a multiplexed FIN).
  virtual void shutdownSend() {}
  // Closes the stream; pending operations complete with an error. Safe to call twice.
  virtual void close() = 0;

  // True once the peer is known to have closed or reset its side (no further bytes will come
  // beyond what is buffered). Streams that cannot tell answer false.
  virtual bool peerClosed() const { return false; }

  virtual std::string remoteAddress() const = 0;  // host:port, IPv6 in brackets
  virtual std::string localAddress() const = 0;

  // Asio-style entry points, so asio::async_read/async_write and Beast work on it.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          readSome(b, IoHandler(std::move(handler)));
        },
        token, first);
  }

  template <class Token>
  auto async_wait_readable(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) { waitReadable(WaitHandler(std::move(handler))); }, token);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    ConstBuffers cb;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && cb.count < kMaxGather; ++it) {
      asio::const_buffer b(*it);
      if (b.size() > 0) cb.bufs[cb.count++] = b;
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          writeSome(b, IoHandler(std::move(handler)));
        },
        token, cb);
  }
};

// Shared, so a multiplexed stream can be held by its session and its user at once.
using AnyStreamPtr = std::shared_ptr<AnyStream>;

}  // namespace net
