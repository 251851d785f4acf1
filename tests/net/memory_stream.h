// Test doubles for byte streams: a scripted in-memory AnyStream and a helper that runs one
// coroutine to completion.
#pragma once

#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/append.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "net/any_stream.h"

namespace nettest {

namespace asio = boost::asio;
using net::error_code;

// Serves its chunks in order (one read never crosses a chunk), then `repeat` copies of a fill
// byte if set, then completes every further read with `endError`. Writes are appended to
// `written` whole, or fail with `writeError`.
class MemoryStream final : public net::AnyStream {
 public:
  explicit MemoryStream(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  void addChunk(std::string chunk) {
    if (!chunk.empty()) chunks_.push_back(std::move(chunk));
  }
  void addFill(char c, std::size_t count) {
    fill_ = c;
    fillLeft_ = count;
  }

  error_code endError = asio::error::eof;
  error_code writeError;
  std::string written;
  int writeCalls = 0;
  std::size_t bytesRead = 0;
  bool closed = false;
  bool sendShut = false;

  executor_type get_executor() override { return ex_; }

  void readSome(asio::mutable_buffer buf, net::IoHandler handler) override {
    std::size_t n = 0;
    error_code ec;
    if (buf.size() == 0) {
      // nothing to do
    } else if (!chunks_.empty()) {
      auto& front = chunks_.front();
      n = std::min(buf.size(), front.size());
      std::memcpy(buf.data(), front.data(), n);
      front.erase(0, n);
      if (front.empty()) chunks_.pop_front();
    } else if (fillLeft_ > 0) {
      n = std::min(buf.size(), fillLeft_);
      std::memset(buf.data(), fill_, n);
      fillLeft_ -= n;
    } else {
      ec = endError;
    }
    bytesRead += n;
    asio::post(ex_, asio::append(std::move(handler), ec, n));
  }

  void writeSome(const net::ConstBuffers& bufs, net::IoHandler handler) override {
    ++writeCalls;
    if (writeError) {
      asio::post(ex_, asio::append(std::move(handler), writeError, std::size_t{0}));
      return;
    }
    for (const auto& b : bufs.sequence())
      written.append(static_cast<const char*>(b.data()), b.size());
    asio::post(ex_, asio::append(std::move(handler), error_code{}, bufs.totalSize()));
  }

  void shutdownSend() override { sendShut = true; }
  void close() override { closed = true; }
  bool peerClosed() const override { return chunks_.empty() && fillLeft_ == 0; }
  std::string remoteAddress() const override { return "192.0.2.1:4000"; }
  std::string localAddress() const override { return "127.0.0.1:7000"; }

 private:
  asio::any_io_executor ex_;
  std::deque<std::string> chunks_;
  char fill_ = 0;
  std::size_t fillLeft_ = 0;
};

// Runs `aw` on `io` until it finishes and returns its result; rethrows what it threw.
template <class T>
T runAwaitable(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) result.emplace(std::move(v));
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace nettest
