#include "net/buffered.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net {

void BufferedReader::consume(std::size_t n) {
  begin_ += std::min(n, end_ - begin_);
  if (begin_ == end_) begin_ = end_ = 0;
}

asio::awaitable<error_code> BufferedReader::fill() {
  begin_ = end_ = 0;
  auto [ec, n] =
      co_await stream_.async_read_some(asio::buffer(buf_), asio::as_tuple(asio::use_awaitable));
  end_ = n;
  // A stream may hand over its last bytes together with its end; keep them and report the end
  // only once they are used up.
  if (n > 0) co_return error_code{};
  co_return ec ? ec : error_code(asio::error::eof);
}

asio::awaitable<error_code> BufferedReader::readLine(std::string& line, std::size_t limit) {
  for (;;) {
    if (begin_ == end_) {
      if (auto ec = co_await fill()) co_return ec;
    }
    auto avail = buffered();
    auto nl = avail.find('\n');
    if (nl != std::string_view::npos) {
      line.append(avail.data(), nl + 1);
      consume(nl + 1);
      if (line.size() > limit) co_return asio::error::message_size;
      co_return error_code{};
    }
    line.append(avail.data(), avail.size());
    consume(avail.size());
    // Without a newline so far, even the shortest ending would pass the limit: stop here
    // rather than buffer the rest of an oversized line.
    if (line.size() >= limit) co_return asio::error::message_size;
  }
}

asio::awaitable<std::pair<error_code, std::size_t>> BufferedReader::readSome(
    asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return std::pair{error_code{}, std::size_t{0}};
  if (begin_ == end_) {
    // A large read gains nothing from passing through the buffer.
    if (buf.size() >= kBufferSize) {
      auto [ec, n] = co_await stream_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
      co_return std::pair{n > 0 ? error_code{} : ec, n};
    }
    if (auto ec = co_await fill()) co_return std::pair{ec, std::size_t{0}};
  }
  auto n = std::min(buf.size(), end_ - begin_);
  std::memcpy(buf.data(), buf_.data() + begin_, n);
  consume(n);
  co_return std::pair{error_code{}, n};
}

std::size_t BufferedStream::takeLeftover(asio::mutable_buffer buf) {
  auto n = std::min(buf.size(), leftover_.size() - offset_);
  if (n > 0) std::memcpy(buf.data(), leftover_.data() + offset_, n);
  offset_ += n;
  if (offset_ == leftover_.size()) {
    // Free the replayed bytes once they are all handed out.
    std::string().swap(leftover_);
    offset_ = 0;
  }
  return n;
}

std::size_t BufferedStream::tryReadSome(asio::mutable_buffer buf, error_code& ec) {
  if (offset_ == leftover_.size()) return conn_->tryReadSome(buf, ec);
  ec = {};
  return takeLeftover(buf);
}

void BufferedStream::waitReadable(WaitHandler handler) {
  if (offset_ == leftover_.size()) return conn_->waitReadable(std::move(handler));
  asio::post(conn_->get_executor(), asio::append(std::move(handler), error_code{}));
}

void BufferedStream::readSome(asio::mutable_buffer buf, IoHandler handler) {
  if (offset_ < leftover_.size() || buf.size() == 0) {
    auto n = takeLeftover(buf);
    // Never complete inside the initiating call.
    asio::post(conn_->get_executor(), asio::append(std::move(handler), error_code{}, n));
    return;
  }
  conn_->readSome(buf, std::move(handler));
}

}  // namespace net
