// A multiplexed session over one byte stream: any number of flow-controlled streams, framed
// with the 12-byte header of frame.h. The server side numbers its streams 2, 4, 6..., the
// client side 1, 3, 5....
//
// The session runs on a strand of the connection's executor: one reader coroutine, one writer
// coroutine draining an ordered frame queue, a keep-alive task and timers. Streams are used
// from any executor; state shared with them is guarded by one mutex that is never held across
// I/O or while a handler runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "mux/config.h"
#include "mux/errors.h"
#include "mux/frame.h"
#include "mux/stream.h"
#include "net/any_stream.h"

namespace mux {

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;
  using StreamResult = std::pair<error_code, std::shared_ptr<Stream>>;

  static std::shared_ptr<Session> server(net::AnyStreamPtr conn, Config cfg = {});
  static std::shared_ptr<Session> client(net::AnyStreamPtr conn, Config cfg = {});

  struct Token {
   private:
    friend class Session;
    Token() = default;
  };
  Session(Token, net::AnyStreamPtr conn, Config cfg, bool client);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the reader, the writer and the keep-alive. Call once.
  void start();

  // Opens a stream: sends its opening Window Update and completes once that is written.
  asio::awaitable<StreamResult> open();
  // Next stream opened by the peer, acknowledged as it is handed out (acceptStreams only).
  asio::awaitable<StreamResult> accept();

  // Ends the session: closes the connection without GOAWAY, FIN or RST. Safe to call twice.
  void close();
  bool isClosed() const { return ended_.load(std::memory_order_acquire); }
  // Why the session ended (empty while it runs).
  error_code closeReason() const;
  asio::awaitable<void> waitClosed();
  // Runs fn on the session's strand once the session has ended (at once if it has).
  void onClosed(std::function<void()> fn);
  // Sends GOAWAY 0: streams the peer opens from now on are refused with RST.
  error_code goAway();

  std::size_t numStreams() const;
  std::string remoteAddress() const { return remoteAddr_; }
  std::string localAddress() const { return localAddr_; }
  const Config& config() const { return cfg_; }
  asio::any_io_executor get_executor() const { return strand_; }

 private:
  friend class Stream;

  // Strand-only notification that a frame handed to the writer is written (or failed).
  struct SendWaiter {
    bool done = false;
    error_code ec;
    asio::steady_timer* wake = nullptr;
  };
  struct OutFrame {
    HeaderBytes hdr;
    std::uint32_t payload = 0;     // Data: bytes taken from data->wop_.bufs
    std::shared_ptr<Stream> data;  // Data frames only
    SendWaiter* waiter = nullptr;
    Clock::time_point handover;
    std::size_t gatherEnd = 0;  // one past its last buffer in gather_
    bool timedOut = false;
    bool completed = false;
  };
  struct ClosedWaiter {
    asio::any_completion_handler<void()> handler;
    asio::any_completion_executor work;
  };

  std::uint32_t maxWindow() const { return maxWindow_; }

  // Under mu_. Returns true when the caller must wake the writer (wakeWriter / on strand).
  bool enqueueLocked(OutFrame&& f);
  bool sendControlLocked(FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t len,
                         SendWaiter* waiter = nullptr);
  void removeQueuedDataLocked(const Stream* s);
  void forgetLocked(Stream& s);
  // Frees an unacknowledged-open place; true when waiting opens must be woken.
  bool releasePlaceLocked(Stream& s);

  void wakeWriter();        // any thread
  void wakePlaceWaiters();  // any thread
  // Runs the handlers on their executors; `immediate` when called from inside an initiating
  // function or a user's call, where a handler must not run inline.
  void complete(detail::Completions& done, bool immediate = false);
  void post(std::function<void()> fn);

  // Ends the session (any thread). goAwayCode >= 0 first sends that GOAWAY.
  void shutdown(error_code reason, int goAwayCode = -1);
  void finishShutdown(std::vector<std::shared_ptr<Stream>> streams);  // strand

  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  void keepAliveArm();
  void keepAliveWait();
  void keepAliveWoken();
  asio::awaitable<StreamResult> openOnStrand();
  error_code beginOpenLocked(std::shared_ptr<Stream>& s, SendWaiter* w, bool& mustWait, bool& wake);
  error_code takeAcceptedLocked(std::shared_ptr<Stream>& s, bool& mustWait, bool& wake);
  bool sendPing(SendWaiter* w);
  asio::awaitable<StreamResult> acceptOnStrand();
  asio::awaitable<bool> fill(std::size_t n);
  // `s` is null for a payload that is thrown away; the caller keeps the stream alive.
  asio::awaitable<bool> receivePayload(Stream* s, std::uint32_t len);
  // Applies a Data/Window Update header; returns false on a protocol error.
  bool handleStreamHeader(const FrameHeader& h, std::shared_ptr<Stream>& target);
  void handlePing(const FrameHeader& h);
  void armWatchdog();
  void onWatchdog();
  asio::awaitable<error_code> writeGather();
  // Completes the batch's frames whose buffers end at or before gather_[upTo].
  void completeBatch(std::size_t upTo, error_code ec);
  asio::awaitable<error_code> waitSent(SendWaiter& w, asio::steady_timer& timer);

  const Config cfg_;
  const bool isClient_;
  const std::uint32_t maxWindow_;
  net::AnyStreamPtr conn_;
  asio::any_io_executor ioEx_;
  asio::any_io_executor strand_;  // a strand
  std::string remoteAddr_, localAddr_;

  mutable std::mutex mu_;
  std::atomic<bool> ended_{false};
  error_code reason_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::uint64_t nextId_;
  int pendingOpens_ = 0;  // streams opened here awaiting acknowledgement
  int placeWaiters_ = 0;
  int backlogUsed_ = 0;  // peer's streams held (never released) or awaiting accept()
  std::list<std::shared_ptr<Stream>> acceptQueue_;  // a list allocates nothing while empty
  bool acceptWaiting_ = false;
  bool localGoAway_ = false;
  bool remoteGoAway_ = false;
  std::vector<OutFrame> queue_;
  bool writerIdle_ = false;  // waiting for writerSignal_
  bool flushThenClose_ = false;
  bool closedFired_ = false;
  std::vector<std::function<void()>> closedCallbacks_;
  std::vector<ClosedWaiter> closedWaiters_;

  // Strand only.
  std::vector<OutFrame> batch_;
  std::size_t batchDone_ = 0;
  std::vector<asio::const_buffer> gather_;
  net::ConstBuffers wbufs_;
  bool writing_ = false;
  bool writerExited_ = false;
  bool watchdogArmed_ = false;
  bool started_ = false;
  std::uint32_t pingCounter_ = 0;
  std::uint32_t pingOutstanding_ = 0;
  bool pingWaiting_ = false;
  bool pingAcked_ = false;
  enum class KeepAlivePhase : std::uint8_t { kIdle, kSending, kAwaitingAnswer };
  KeepAlivePhase kaPhase_ = KeepAlivePhase::kIdle;
  SendWaiter kaWaiter_;  // the ping in flight
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::size_t rcap_ = 0, rpos_ = 0, rend_ = 0;
  asio::experimental::concurrent_channel<void(error_code)> writerSignal_;
  asio::steady_timer placeTimer_;
  asio::steady_timer acceptTimer_;
  asio::steady_timer kaTimer_;
  asio::steady_timer watchdog_;
  asio::steady_timer closeTimer_;
};

}  // namespace mux
