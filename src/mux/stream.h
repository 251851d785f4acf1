// One flow-controlled, two-way stream of a multiplexed session. A Stream is a net::AnyStream,
// so Asio and Beast run on it as on a socket. It may be used from any executor or thread;
// handlers run on their associated executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/small_vector.hpp>

#include "mux/errors.h"
#include "mux/frame.h"
#include "net/any_stream.h"

namespace mux {

namespace asio = boost::asio;
class Session;

namespace detail {

// A handler taken out of a stream under the session lock, completed after the lock is dropped.
struct Completion {
  net::IoHandler handler;
  error_code ec;
  std::size_t bytes = 0;
  asio::any_completion_executor work;  // keeps the handler's executor busy until it runs
};
using Completions = boost::container::small_vector<Completion, 2>;

}  // namespace detail

class Stream final : public net::AnyStream, public std::enable_shared_from_this<Stream> {
 public:
  using Clock = std::chrono::steady_clock;

  enum class State {
    kSynSent,      // opened here, not yet acknowledged
    kSynReceived,  // opened by the peer, not yet acknowledged
    kEstablished,
    kLocalClose,   // FIN sent
    kRemoteClose,  // FIN received
    kClosed,       // both FINs, or closed by force
    kReset,
  };

  struct Token {
   private:
    friend class Session;
    Token() = default;
  };
  Stream(Token, std::shared_ptr<Session> sess, std::uint32_t id, State st);
  ~Stream() override;

  std::uint32_t id() const { return id_; }
  State state() const;

  executor_type get_executor() override;
  // Returns buffered bytes; after the peer's FIN (or the end of the session) buffered bytes
  // and then asio::error::eof.
  void readSome(asio::mutable_buffer buf, net::IoHandler handler) override;
  // Sends one Data frame of as many bytes as the send window allows and completes once it is
  // written. The caller's buffers are referenced, not copied, until then.
  void writeSome(const net::ConstBuffers& bufs, net::IoHandler handler) override;
  // Sends FIN; reading goes on until the peer's FIN.
  void shutdownSend() override;
  // Sends FIN (unless sent) and gives up reading: pending and later reads and writes fail
  // with "stream closed". The stream must be closed by its user to be released.
  void close() override;
  bool peerClosed() const override;
  std::string remoteAddress() const override;
  std::string localAddress() const override;

  // time_point::max() clears a deadline. A deadline that passes while an operation waits
  // fails it with "i/o deadline reached".
  void setReadDeadline(Clock::time_point tp);
  void setWriteDeadline(Clock::time_point tp);
  void setDeadline(Clock::time_point tp) {
    setReadDeadline(tp);
    setWriteDeadline(tp);
  }

 private:
  friend class Session;

  enum class WritePhase { kNone, kWaitWindow, kQueued, kInFlight };

  // All below is guarded by the session's mutex unless marked otherwise.
  bool remoteDoneLocked() const;
  bool ownsPlace() const { return holdsPlace_; }
  std::size_t takeLocked(asio::mutable_buffer buf, bool& wake);
  void queueDataLocked(bool& wake);
  void sendFinLocked(bool& wake, bool& startCloseTimer, bool& release);
  void failReadLocked(error_code ec, detail::Completions& done);
  void failWriteLocked(error_code ec, detail::Completions& done);
  // Receive buffer (a ring). Only the session's reader grows it, and only the reader writes
  // past the buffered bytes, so it may do so without the lock.
  void reserveLocked(std::size_t n);
  // The free region after the buffered and pending bytes, at most n bytes long.
  asio::mutable_buffer freeRegionLocked(std::size_t n);
  void commitLocked(std::size_t n, bool& wake, detail::Completions& done);
  void appendLocked(const std::uint8_t* p, std::size_t n, bool& wake, detail::Completions& done);

  // Strand only.
  void armReadTimer();
  void armWriteTimer();
  void armLifeTimer(std::chrono::milliseconds after, bool closeTimeout);
  void cancelTimers();
  void onLocalClose(bool startCloseTimer, bool release, bool forgotten);

  const std::shared_ptr<Session> sess_;
  const std::uint32_t id_;
  State state_;
  bool forgotten_ = false;  // no longer in the session's table
  bool sessionEnded_ = false;
  bool readClosed_ = false;  // close() was called
  bool holdsPlace_ = false;  // counts against the unacknowledged-open limit
  std::uint32_t sendWindow_ = kInitialWindow;
  std::uint32_t recvWindow_ = kInitialWindow;

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;  // power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;     // buffered, readable
  std::size_t pending_ = 0;  // announced by a Data header, not yet read off the connection

  struct ReadOp {
    bool active = false;
    asio::mutable_buffer buf;
    net::IoHandler handler;
    asio::any_completion_executor work;
  } rop_;
  struct WriteOp {
    WritePhase phase = WritePhase::kNone;
    net::ConstBuffers bufs;
    std::size_t frameLen = 0;
    bool timedOut = false;
    net::IoHandler handler;
    asio::any_completion_executor work;
  } wop_;

  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  std::uint64_t readGen_ = 0, writeGen_ = 0, lifeGen_ = 0;

  // Strand only.
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  asio::steady_timer lifeTimer_;  // open time-out, then close time-out
};

}  // namespace mux
