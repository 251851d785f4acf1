// The buffer a body copy goes through.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/buffer.hpp>

namespace net {

namespace asio = boost::asio;

// One buffer per copy, never one per chunk. It starts at `start` bytes, so a small exchange
// does not pay for a large allocation, and grows to `max` once a read fills it. Left
// uninitialised: reads overwrite it.
class CopyBuffer {
 public:
  CopyBuffer(std::size_t start, std::size_t max)
      : size_(start < max ? start : max), max_(max), data_(new char[size_]) {}
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  asio::mutable_buffer buffer() { return {data_.get(), size_}; }
  // Called once the `n` bytes last read into the buffer were used.
  void used(std::size_t n) {
    if (n == size_ && size_ < max_) {
      size_ = max_;
      data_.reset(new char[size_]);
    }
  }

 private:
  std::size_t size_;
  std::size_t max_;
  std::unique_ptr<char[]> data_;
};

}  // namespace net
