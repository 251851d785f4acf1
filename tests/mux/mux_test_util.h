// Helpers for the multiplexer tests: a session on a loopback TCP pair, run on a background
// io_context, and a raw peer that reads and writes frame bytes itself.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "mux/session.h"
#include "net/tcp.h"

namespace muxtest {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using asio::as_tuple;
using asio::use_awaitable;

inline constexpr auto kWait = 10s;  // generous bound for events under sanitizers

// A connected loopback pair made synchronously on `ex`'s context.
inline std::pair<tcp::socket, tcp::socket> tcpPair(asio::io_context& ioc) {
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(ioc), b(ioc);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

// Runs an io_context on `threads` background threads until destroyed.
class Runner {
 public:
  explicit Runner(int threads = 1) : work_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Runner() { stop(); }
  void stop() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  asio::io_context& ioc() { return ioc_; }

  // Runs a coroutine on the context and waits for its result.
  template <class T>
  T run(asio::awaitable<T> a) {
    auto fut = asio::co_spawn(ioc_, std::move(a), asio::use_future);
    if (fut.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      throw std::runtime_error("timeout");
    }
    return fut.get();
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> a) {
    return asio::co_spawn(ioc_, std::move(a), asio::use_future);
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

struct Frame {
  mux::FrameHeader h;
  std::string payload;
};

// The far end of the session's connection, spoken frame by frame from the test thread.
class RawPeer {
 public:
  explicit RawPeer(tcp::socket s) : fd_(s.release()) {}
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }

  void send(const mux::FrameHeader& h, const std::string& payload = {}) {
    auto b = mux::encodeHeader(h);
    std::string out(reinterpret_cast<const char*>(b.data()), b.size());
    out += payload;
    sendRaw(out);
  }
  void send(mux::FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t len,
            const std::string& payload = {}) {
    send(mux::FrameHeader::make(t, flags, id, len), payload);
  }
  void sendRaw(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      auto n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      off += static_cast<std::size_t>(n);
    }
  }

  // Exactly n bytes, or nullopt on time-out or end of stream.
  std::optional<std::string> readExact(std::size_t n, std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buf_.size() < n) {
      if (!fillSome(deadline)) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  std::optional<Frame> readFrame(std::chrono::milliseconds timeout = kWait) {
    auto hdr = readExact(mux::kHeaderSize, timeout);
    if (!hdr) return std::nullopt;
    Frame f;
    f.h = mux::decodeHeader(reinterpret_cast<const std::uint8_t*>(hdr->data()));
    if (f.h.type == static_cast<std::uint8_t>(mux::FrameType::kData) && f.h.length > 0) {
      auto p = readExact(f.h.length, timeout);
      if (!p) return std::nullopt;
      f.payload = std::move(*p);
    }
    return f;
  }

  // Skips frames until one matches; keep-alive pings and the like may come between.
  template <class Pred>
  std::optional<Frame> readUntil(Pred pred, std::chrono::milliseconds timeout = kWait) {
    for (;;) {
      auto f = readFrame(timeout);
      if (!f || pred(*f)) return f;
    }
  }

  // True when the connection ends (with no further bytes) within the time-out.
  bool readsEof(std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buf_.empty()) {
      if (!fillSome(deadline)) return eof_;
    }
    return false;
  }
  std::size_t buffered() const { return buf_.size(); }

 private:
  bool fillSome(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// Polls a condition until it holds or the time-out passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = kWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline asio::awaitable<std::pair<error_code, std::size_t>> writeAll(mux::Stream& s,
                                                                    std::string data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), as_tuple(use_awaitable));
  co_return std::pair{ec, n};
}

inline asio::awaitable<std::pair<error_code, std::string>> readSome(mux::Stream& s,
                                                                    std::size_t max = 65536) {
  std::string buf(max, '\0');
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
  buf.resize(n);
  co_return std::pair{ec, buf};
}

// Reads until n bytes or an error.
inline asio::awaitable<std::pair<error_code, std::string>> readN(mux::Stream& s, std::size_t n) {
  std::string buf(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(buf), as_tuple(use_awaitable));
  buf.resize(got);
  co_return std::pair{ec, buf};
}

}  // namespace muxtest
