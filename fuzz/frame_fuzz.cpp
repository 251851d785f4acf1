// fuzz-sources: src/mux/frame.cpp src/mux/errors.cpp src/mux/session.cpp src/mux/stream.cpp
// fuzz-libs: -lpthread -fno-sanitize=function
//
// (clang 14 cannot emit UBSan's function-type check for coroutine code, hence the flag.)
//
// Feeds arbitrary bytes to a session's frame reader as if a peer had sent them, with a stream
// of our own open and every stream the peer opens read and answered. Whatever arrives, the
// session must not crash and must end cleanly once the bytes run out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "mux/session.h"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Serves the input in pieces whose sizes come from the input itself, then end of stream;
// takes every write whole.
class ScriptedStream final : public net::AnyStream {
 public:
  ScriptedStream(asio::io_context& ioc, const std::uint8_t* data, std::size_t size)
      : ex_(ioc.get_executor()), data_(data), size_(size) {}

  executor_type get_executor() override { return ex_; }

  void readSome(asio::mutable_buffer buf, net::IoHandler handler) override {
    std::size_t n = 0;
    error_code ec;
    if (closed_) {
      ec = asio::error::operation_aborted;
    } else if (pos_ >= size_) {
      ec = asio::error::eof;
    } else {
      // Piece sizes vary with the bytes, so frames straddle reads in many ways.
      std::size_t piece = 1 + (data_[pos_] % 61) * 37;
      n = std::min({buf.size(), size_ - pos_, piece});
      std::memcpy(buf.data(), data_ + pos_, n);
      pos_ += n;
    }
    asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  void writeSome(const net::ConstBuffers& bufs, net::IoHandler handler) override {
    error_code ec = closed_ ? asio::error::operation_aborted : error_code{};
    std::size_t n = closed_ ? 0 : bufs.totalSize();
    asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  void close() override { closed_ = true; }
  std::string remoteAddress() const override { return "127.0.0.1:2"; }
  std::string localAddress() const override { return "127.0.0.1:1"; }

 private:
  asio::any_io_executor ex_;
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

asio::awaitable<void> serveStream(std::shared_ptr<mux::Stream> s) {
  char buf[4096];
  for (;;) {
    auto [ec, n] =
        co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(*s, asio::buffer(buf, std::min<std::size_t>(n, 16)),
                                               asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  s->close();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<mux::Session> sess) {
  for (;;) {
    auto [ec, s] = co_await sess->accept();
    if (ec) co_return;
    auto serve = serveStream(s);
    asio::co_spawn(sess->get_executor(), std::move(serve), asio::detached);
  }
}

asio::awaitable<void> openOne(std::shared_ptr<mux::Session> sess) {
  auto [ec, s] = co_await sess->open();
  if (ec) co_return;
  auto serve = serveStream(s);
  co_await std::move(serve);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  asio::io_context ioc;
  mux::Config cfg;
  cfg.enableKeepAlive = false;
  cfg.acceptStreams = (data[0] & 1) != 0;
  cfg.acceptBacklog = 4;
  auto conn = std::make_shared<ScriptedStream>(ioc, data + 1, size - 1);
  auto sess = (data[0] & 2) ? mux::Session::client(conn, cfg) : mux::Session::server(conn, cfg);
  sess->start();
  auto opener = openOne(sess);
  asio::co_spawn(ioc, std::move(opener), asio::detached);
  if (cfg.acceptStreams) {
    auto acceptor = acceptLoop(sess);
    asio::co_spawn(ioc, std::move(acceptor), asio::detached);
  }
  // The input runs out, the session ends, and every task with it.
  ioc.run();
  if (!sess->isClosed()) __builtin_trap();
  return 0;
}
